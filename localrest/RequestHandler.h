#pragma once
// The local server's chain of request handlers. For every request, while the reply's status is
// still 0: the checks of host, origin and session (RequestGate.h), the web authentication hook (for "/rest..." paths, when the "webauth" hook exists), the
// REST router, the static web files (which answer everything that reaches them), and finally the
// stock 400 reply. The pass-through to the cloud REST API takes its place before the static files.
//
// Built once at server start (the hook is looked up then); handle_request may run on several
// listener threads at once.

#include "localrest/FileRequestHandler.h"
#include "localrest/RestRequestHandler.h"
#include "utils/Types.h"

#include <mutex>
#include <optional>

namespace qs::http::server3 {

class RequestHandler {
public:
    // Looks up the hook and registers the routes of the REST router. The static files' source is
    // chosen from WebUIWWWRoot when the first request reaches them.
    RequestHandler();
    explicit RequestHandler(std::optional<Path> webAuthHook);

    void handle_request(const request& req, reply& rep) const;

    RestRequestHandler& router() { return router_; }

private:
    const FileRequestHandler& files() const;

    std::optional<Path> webAuthHook_;
    RestRequestHandler router_;
    mutable std::once_flag filesChosen_;
    mutable std::optional<FileRequestHandler> files_;
};

} // namespace qs::http::server3
