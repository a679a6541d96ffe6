#pragma once
// One-time work on selected items, outside any job: POST:share (one share link for cloud objects
// given by id), POST:restore (the cloud copies of local paths brought back, over the local files
// or, with keepOriginal, beside them under numbered names) and POST:backup (local files or folders
// uploaded into the device's cloud folder). None waits for the work: POST:share answers 202,
// the others 204, and results arrive as UI events, one per share request and one per path.
// All three need a logged-in engine and a JSON body.

namespace qs::http {

class RestRequestHandler;

void registerTransferRoutes(RestRequestHandler& router);

} // namespace qs::http
