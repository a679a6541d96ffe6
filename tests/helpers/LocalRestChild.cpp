// A child process for the local REST server tests: starts the server the way the engine does (the
// service handle, whose factory prints "PORT=<port>" or ends the process with 11) and runs the
// engine's start-up log-in beside it, which waits for credentials, logs in at the stand-in cloud
// service and reports the outcome on the lifecycle signals. Arguments are key=value settings. Log records up to INFO are
// echoed to standard output as "LOG <level> <message>".
//
// With ForceHostname set, the log-in is followed by the engine's device lookup (the device of that
// name in the stand-in service) and the opening of that device's state database, then the line
// "DEVICE READY".
//
// Exit codes: 11 when the server can't start, 3 when WebUIPort gives no server; otherwise it
// runs until a signal or DELETE /rest/user ends it.

#include "cloud/AccountInfo.h"
#include "cloud/ClientInfo.h"
#include "core/CFSDAO.h"
#include "core/Platform.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "daemon/Dispatcher.h"
#include "localrest/ServerStart.h"
#include "localrest/Wiring.h"
#include "utils/LogEntry.h"

#include <csignal>
#include <iostream>
#include <mutex>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    qs::wireLocalRestLayer();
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
    std::thread([] {
        // As in the engine, the configuration file is read before the log-in.
        qs::svc<qs::SettingsManager>()->reload();
        qs::Dispatcher dispatcher(qs::localServerHooks());
        dispatcher.logIn();
        if (!qs::svc<qs::SettingsManager>()->get("ForceHostname").empty()) {
            qs::svc<qs::AccountInfo>()->setDeviceId(0);
            qs::svc<qs::AccountInfo>()->updateHostIfNeeded();
            qs::svc<qs::db::CFSDAO>().operator->();
            std::cout << "DEVICE READY" << std::endl;
        }
    }).detach();
    while (true) {
        ::pause();
    }
}
