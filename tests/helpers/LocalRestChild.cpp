// A child process for the local REST server tests: starts the server the way the engine does (the
// service handle, whose factory prints "PORT=<port>" or ends the process with 11) and stands in for
// the engine's authentication step: it waits until the settings are released, logs in with the
// stored credentials at the stand-in cloud service and reports the outcome on the lifecycle
// signals, as the engine would. Arguments are key=value settings. Log records up to INFO are
// echoed to standard output as "LOG <level> <message>".
//
// Exit codes: 11 when the server can't start, 3 when WebUIPort gives no server; otherwise it
// runs until a signal or DELETE /rest/user ends it.

#include "cloud/AccountInfo.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestLogin.h"
#include "core/Platform.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "localrest/ServerStart.h"
#include "utils/LogEntry.h"

#include <csignal>
#include <iostream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

void authenticationStandIn() {
    const auto& settings = qs::svc<qs::SettingsManager>();
    while (true) {
        settings->reload();
        const std::string user = qs::ClientInfo::getUserName();
        if (user.empty()) {
            continue;
        }
        const auto result = qs::rest::auth(true, user, qs::ClientInfo::getPasswordHash(), "child");
        if (result.code == 0) {
            qs::eventSignal("login", user);
        } else {
            qs::errorEventSignal("login", result.errorMessage, "ERROR_LOGIN");
        }
        return;
    }
}

} // namespace

int main(int argc, char** argv) {
    const auto& settings = qs::svc<qs::SettingsManager>();
    settings->fillRunArgs(argc, argv);
    static std::mutex echoMutex;
    boost::signals2::scoped_connection echo = qs::logs::logSignal.connect([](const qs::LogEntry& entry) {
        if (entry.level <= qs::logs::INFO) {
            std::lock_guard lock(echoMutex);
            std::cout << "LOG " << entry.level << " " << entry.message << std::endl;
        }
    });
    qs::platform::installSignalHandlers();
    // The state database is named after the device, which the engine learns at log-in.
    qs::svc<qs::AccountInfo>()->setDeviceId(7);
    if (qs::svc<qs::http::server3::server>().empty()) {
        // First use creates the server.
        qs::svc<qs::http::server3::server>().operator->();
    }
    if (qs::svc<qs::http::server3::server>().empty()) {
        std::cout << "NO SERVER" << std::endl;
        return 3;
    }
    std::thread(authenticationStandIn).detach();
    while (true) {
        ::pause();
    }
}
