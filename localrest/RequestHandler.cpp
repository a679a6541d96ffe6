/*
 * Passes a request along a fixed chain until one link sets a status other than 0. The constructor
 * fills the router with all its routes; handle_request then only reads the hook and the router.
 */
#include "localrest/RequestHandler.h"

#include "core/Platform.h"
#include "core/SettingsManager.h"
#include "localrest/BackendPassThrough.h"
#include "localrest/EventRoutes.h"
#include "localrest/FileRoutes.h"
#include "localrest/InfoRoutes.h"
#include "localrest/PostedEvents.h"
#include "localrest/RestoreJobRoutes.h"
#include "localrest/ReplyWire.h"
#include "localrest/RequestGate.h"
#include "localrest/TransferRoutes.h"
#include "localrest/UserRoutes.h"
#include "localrest/WebAuth.h"

namespace qs::http::server3 {

RequestHandler::RequestHandler() : RequestHandler(platform::findHook(*svc<SettingsManager>(), "webauth")) {}

RequestHandler::RequestHandler(std::optional<Path> webAuthHook)
    : webAuthHook_(std::move(webAuthHook)) {
    registerEventRoutes(router_);
    registerFileRoutes(router_);
    registerPostedEventRoutes(router_);
    registerTransferRoutes(router_);
    registerUserRoutes(router_);
    registerInfoRoutes(router_);
    registerRestoreJobRoutes(router_);
}

// call_once lets simultaneous first requests build the file handler exactly once. The setting is
// read at that moment, so a later change has no effect here; if the building throws, the next
// request tries again.
const FileRequestHandler& RequestHandler::files() const {
    std::call_once(filesChosen_, [this]() { files_.emplace(svc<SettingsManager>()->get("WebUIWWWRoot")); });
    return *files_;
}

void RequestHandler::handle_request(const request& req, reply& rep) const {
    // 0 means "not answered yet" and drives each test below, so a status left in the reply must be
    // cleared first.
    rep.status = 0;
    screenRequest(req, rep);
    if (rep.status == 0 && webAuthHook_ && !req.pathSegments.empty() && req.pathSegments.front() == "rest") {
        webAuthCheck(*webAuthHook_, req, rep);
    }
    if (rep.status == 0) {
        router_.handleRequest(req, rep);
    }
    if (rep.status == 0) {
        backendPassThrough(req, rep);
    }
    if (rep.status == 0) {
        files().handleRequest(req, rep, webAuthHook_);
    }
    if (rep.status == 0) {
        rep = stockReply(400);
    }
}

} // namespace qs::http::server3
