// Entry of the engine program: reads the command line, then runs the mode it asks for.

#include "core/ProcessState.h"
#include "core/SettingsManager.h"
#include "core/StartArgsHolder.h"

#include <cstdio>
#include <exception>
#include <memory>

namespace {

// Kept for the life of the process: the supervisor builds its child's command line from it.
std::shared_ptr<qs::StartArgsHolder> startArgs;

bool modeChosen(const qs::StartArgsHolder& args) {
    return args.backupConfig || args.daemonMode || args.runAsService || args.installService || args.removeService ||
           args.startService || args.stopService || !args.cliArgs.command.empty();
}

} // namespace

int main(int argc, char** argv) {
    try {
        startArgs = std::make_shared<qs::StartArgsHolder>(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    if (startArgs->helpMode) {
        qs::printUsage();
        qs::svc<qs::SettingsManager>()->printHelp();
        std::fflush(stdout);
        qs::platform::exitImmediately(0);
    }
    if (modeChosen(*startArgs)) {
        std::fprintf(stderr, "This run mode is not available in this build\n");
        return 1;
    }
    return 0;
}
