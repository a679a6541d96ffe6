#include "localrest/Wiring.h"

#include "daemon/Dispatcher.h"
#include "daemon/Wiring.h"
#include "localrest/ServerStart.h"

#include <mutex>

namespace qs {

void wireLocalRestLayer() {
    wireDaemonLayer();
    static std::once_flag wired;
    std::call_once(wired, [] {
        Dispatcher::setLocalServerHooks({[] {
                                             // First use creates the server, which prints its port.
                                             svc<http::server3::server>().operator->();
                                         },
                                         [] {
                                             if (!svc<http::server3::server>().empty()) {
                                                 svc<http::server3::server>()->stop();
                                             }
                                         }});
    });
}

} // namespace qs
