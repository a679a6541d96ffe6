// Entry of the engine program: reads the command line, then runs the mode it asks for.

#include "cli/Cli.h"
#include "cloud/WaitWatch.h"
#include "core/Platform.h"
#include "core/ProcessState.h"
#include "core/SettingsManager.h"
#include "core/StartArgsHolder.h"
#include "daemon/Dispatcher.h"
#include "daemon/ServiceShell.h"
#include "daemon/Supervisor.h"
#include "localrest/Wiring.h"
#include "utils/CliArgs.h"
#include "utils/FileModes.h"
#include "utils/StringUtil.h"

#include <boost/algorithm/string/predicate.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef QS_ENGINE_TEST_BUILD
// The engine's test build takes its test switches from the environment
// (tests/helpers/EngineTestSwitches.cpp); the shipped program has none.
namespace qs::test {
void applyEngineTestSwitches();
}
#endif

namespace {

// Kept for the life of the process: the supervisor builds its child's command line from it.
std::shared_ptr<qs::StartArgsHolder> startArgs;

// An engine run or supervisor given the service's configuration folder works on the service's
// state folder (unless its own command line places it elsewhere): it knows what the service sent,
// and the state lock keeps it off while the service runs.
void placeOnServiceState(const qs::StartArgsHolder& arguments) {
    if ((!arguments.backupConfig && !arguments.daemonMode) || arguments.configPath.empty()) {
        return;
    }
    auto& settings = *qs::svc<qs::SettingsManager>();
    if (settings.get("ServiceMode") == "1") {
        return;
    }
    for (size_t i = 1; i < arguments.argv.size(); ++i) {
        const std::string key = qs::util::parseKeyValue(arguments.argv[i], false).first;
        if (boost::algorithm::iequals(key, qs::SettingsManager::kAppRoot) || boost::algorithm::iequals(key, qs::SettingsManager::kVarDir)) {
            return;
        }
    }
    const std::string configFolder = settings.get(qs::SettingsManager::kConfigDir);
    if (configFolder.empty() || configFolder == qs::SettingsManager::kNoConfigDir) {
        return;
    }
    for (const auto& [key, value] : qs::serviceStatePlacement(configFolder)) {
        settings.setRunArg(key, value);
    }
}

} // namespace

int main(int argc, char** argv) {
    // First of all, before a setting or the device's information is read: credentials given on the
    // command line leave the argument list that every local user reads (ps, /proc). The
    // arguments are read from a copy taken before.
    const std::vector<std::string> given(argv, argv + argc);
    std::vector<const char*> givenPointers;
    for (const auto& word : given) {
        givenPointers.push_back(word.c_str());
    }
    givenPointers.push_back(nullptr);
    {
        qs::CliArgs tail;
        tail.parse(argc, givenPointers.data());
        qs::platform::hideCredentialArguments(argc, argv, tail.secrets);
    }
#ifndef QS_ENGINE_TCMALLOC
    // Only the C library's allocator needs telling (tcmalloc, app/CMakeLists.txt, keeps freed
    // blocks by itself).
    qs::platform::keepFreedMemory();
#endif
    // Before anything is written: the engine's own files are for its user alone.
    qs::util::keepOwnFilesPrivate();
    // Each layer hands the layers below it what they call upward (the database's owner, the cloud
    // folder creation, the file history's local server probe); the local-server layer wires the
    // layers beneath it first. Nothing of it happens before main, and nothing falls back on a
    // default: the backup process and the command line refuse to start unwired.
    qs::wireLocalRestLayer();
#ifdef QS_ENGINE_TEST_BUILD
    qs::test::applyEngineTestSwitches();
#endif
    try {
        startArgs = std::make_shared<qs::StartArgsHolder>(argc, givenPointers.data());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    if (!startArgs->usageError.empty()) {
        // Nothing has run: a command line that can't be run as written is refused as a whole.
        const std::string app = qs::svc<qs::SettingsManager>()->getApplicationName();
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for the usage.\n", app.c_str(), startArgs->usageError.c_str(),
                     app.c_str());
        return 2;
    }
    if (startArgs->cliArgs.bareCli) {
        qs::endAfterPrinting([] { qs::printCliUsage(); });
    }
    if (startArgs->helpMode || startArgs->cliArgs.command == "help") {
        qs::endAfterPrinting([] {
            qs::printUsage();
            qs::svc<qs::SettingsManager>()->printHelp();
        });
    }
    placeOnServiceState(*startArgs);
    if (startArgs->backupConfig) {
        qs::platform::installSignalHandlers();
        // A run with -e gives up on a service or storage that does not answer; a lasting engine
        // says what it waits for (the start command of the service passes that on).
        qs::wait_watch::start(qs::svc<qs::SettingsManager>()->getBool("ExitOnIdle", false));
        // The backup process works from the settings, which already hold the run arguments.
        startArgs.reset();
        {
            std::optional<qs::Dispatcher> dispatcher;
            try {
                dispatcher.emplace(qs::localServerHooks());
            } catch (const std::logic_error& error) {
                // A layer left unwired: nothing has run yet.
                std::fprintf(stderr, "%s\n", error.what());
                return 1;
            }
            dispatcher->run();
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
