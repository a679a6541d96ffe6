#pragma once
// The read-only routes through which the desktop program and the file-manager integrations learn
// the engine's state: GET:jobs (every job with its rule and latest report), GET:files (the recent
// file history), POST:files (the state and overlay icon of given local paths) and POST:menuitems
// (the context-menu items that fit a selection). The two POST routes are called for every
// selection and folder view, so they answer with the time the query took in the header
// "Qs-Request-Duration" ("0.003512s"), also when the query failed.

namespace qs::http {

class RestRequestHandler;

void registerFileRoutes(RestRequestHandler& router);

} // namespace qs::http
