// Entry of the engine program: reads the command line, then runs the mode it asks for.

#include "cli/Cli.h"
#include "core/Platform.h"
#include "core/ProcessState.h"
#include "core/SettingsManager.h"
#include "core/StartArgsHolder.h"
#include "daemon/Dispatcher.h"
#include "daemon/ServiceShell.h"
#include "daemon/Supervisor.h"
#include "localrest/ServerStart.h"
#include "utils/FileModes.h"

#ifdef QS_TEST_BUILD
#include "app/TestTimeSwitches.h"
#endif

#include <cstdio>
#include <exception>
#include <memory>

namespace {

// Kept for the life of the process: the supervisor builds its child's command line from it.
std::shared_ptr<qs::StartArgsHolder> startArgs;

// The dispatcher sits below the local server: it learns from here how to start and stop it.
void installLocalServer() {
    qs::Dispatcher::setLocalServerHooks({[] {
                                             // First use creates the server, which prints its port.
                                             qs::svc<qs::http::server3::server>().operator->();
                                         },
                                         [] {
                                             if (!qs::svc<qs::http::server3::server>().empty()) {
                                                 qs::svc<qs::http::server3::server>()->stop();
                                             }
                                         }});
}

} // namespace

int main(int argc, char** argv) {
    qs::platform::keepFreedMemory();
    // Before anything is written: the engine's own files are for its user alone.
    qs::util::keepOwnFilesPrivate();
    try {
        startArgs = std::make_shared<qs::StartArgsHolder>(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
#ifdef QS_TEST_BUILD
    qs::applyTestTimeSwitches();
#endif
    if (startArgs->helpMode) {
        qs::printUsage();
        qs::svc<qs::SettingsManager>()->printHelp();
        std::fflush(stdout);
        qs::platform::exitImmediately(0);
    }
    if (startArgs->backupConfig) {
        qs::platform::installSignalHandlers();
        // The backup process works from the settings, which already hold the run arguments.
        startArgs.reset();
        installLocalServer();
        {
            qs::Dispatcher dispatcher;
            dispatcher.run();
        }
        return 0;
    }
    if (startArgs->daemonMode) {
        return qs::runSupervisor(startArgs);
    }
    if (startArgs->runAsService) {
        return qs::runService(startArgs);
    }
    if (startArgs->installService) {
        return qs::installService(*startArgs);
    }
    if (startArgs->removeService) {
        return qs::removeService();
    }
    if (startArgs->startService) {
        return qs::startService();
    }
    if (startArgs->stopService) {
        return qs::stopService();
    }
    if (!startArgs->cliArgs.command.empty()) {
        qs::platform::installSignalHandlers();
        qs::platform::exitApplication(qs::runCliCommand(startArgs->cliArgs));
    }
    return 0;
}
