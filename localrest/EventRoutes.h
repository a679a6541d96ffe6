#pragma once
// The routes that read and trim the UI events queue: GET:events (the queue; "?delete=true"
// empties it after reading) and DELETE:event/{1} (removes comma-separated ids).

namespace qs::http {

class RestRequestHandler;

void registerEventRoutes(RestRequestHandler& router);

} // namespace qs::http
