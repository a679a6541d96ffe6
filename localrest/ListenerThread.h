#pragma once
// Names the calling thread "http_listener" for debuggers and process listings.

namespace qs::http::server3 {

void nameListenerThread();

} // namespace qs::http::server3
