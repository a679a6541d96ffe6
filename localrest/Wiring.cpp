/*
 * Connects other layers to the local server through callbacks that look the server up when they
 * are called, not when they are installed.
 */
#include "localrest/Wiring.h"

#include "core/FileAccessHistoryDAO.h"
#include "daemon/Wiring.h"
#include "localrest/ServerStart.h"

#include <mutex>

namespace qs {

void wireLocalRestLayer() {
    wireDaemonLayer();
    static std::once_flag wired;
    std::call_once(wired, [] {
        db::FileAccessHistoryDAO::setLocalServerProbe([] { return !svc<http::server3::server>().empty(); });
    });
}

Dispatcher::LocalServerHooks localServerHooks() {
    return {[] {
                // First use creates the server, which prints its port.
                svc<http::server3::server>().operator->();
            },
            [] {
                // Asked first because the arrow operator creates the server on first use: stopping
                // must not bring one into being.
                if (!svc<http::server3::server>().empty()) {
                    svc<http::server3::server>()->stop();
                }
            }};
}

} // namespace qs
