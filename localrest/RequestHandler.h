#pragma once
// The local server's chain of request handlers. For every request, while the reply's status is
// still 0: the web authentication hook (for "/rest..." paths, when the "webauth" hook exists), the
// REST router, and finally the stock 400 reply. Later members (the pass-through to the cloud REST
// API, the static web files) take their place before the stock reply.
//
// Built once at server start (the hook is looked up then); handle_request may run on several
// listener threads at once.

#include "localrest/RestRequestHandler.h"
#include "utils/Types.h"

#include <optional>

namespace qs::http::server3 {

class RequestHandler {
public:
    // Looks up the hook and registers the routes of the REST router.
    RequestHandler();
    explicit RequestHandler(std::optional<Path> webAuthHook);

    void handle_request(const request& req, reply& rep) const;

    RestRequestHandler& router() { return router_; }

private:
    std::optional<Path> webAuthHook_;
    RestRequestHandler router_;
};

} // namespace qs::http::server3
