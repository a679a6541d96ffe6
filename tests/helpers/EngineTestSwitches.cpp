// The test switches of the engine's test build (target Quillstone-Core-test, written as
// testbin/Quillstone-Core beside the build's bin/): the shipped program's main, compiled with
// QS_ENGINE_TEST_BUILD, calls applyEngineTestSwitches() right after wiring the layers. Each switch
// is read from the environment here, and only here, and handed to the engine through one of its
// test seams; the shipped engine reads none of them. Child engines the test build starts (the
// supervisor's child, the service's run) are the test build too, and read them again.
//
//   QS_SUPERVISOR_CHILD  the program the supervisor starts in place of the engine; it receives
//                        what the engine's child would, secrets on its standard input included
//                        (Supervisor::replaceChildProgram)
//   QS_SERVICE_MANAGER   "standin" or "systemd" in place of detecting the service manager
//   QS_SERVICE_DIR       the folder of the service's unit file (both: chooseServiceManager)
//   QS_SUPERVISOR_TIME_SCALE  a factor for every duration of the supervisor (e.g. 0.01)
//   QS_AUTORESTART_STEP_MS    the automatic restart's step in place of 24 hours
//                        (malformed or non-positive values of the two are ignored)
//   QS_HOLD_BEFORE_PLACE a folder holding the FIFOs "held" and "go": the first download about to
//                        place its part writes the part's path as a line to "held", then waits
//                        until "go" is opened and closed (TargetFolder::setBeforePlace)
//   QS_HOLD_BEFORE_OWN_FOLDER a folder holding the FIFOs "held" and "go": a folder download about
//                        to make its own folder writes that folder's path as a line to "held", then
//                        waits until "go" is opened and closed (TargetFolder::setBeforeOwnFolder)
//   QS_STOP_AT_START     set: the process stops itself (SIGSTOP) before anything else the
//                        switches do, and before it reads a setting, so that a test can look at
//                        it as it stands then (its argument list in /proc)
//   QS_DROP_PARTS_BEFORE_RENAME a name start: the part of every file whose name starts with it
//                        is removed after it was checked and right before its rename, as another
//                        user's hand in a folder they may write (TargetFolder::setBeforeRename)
//   QS_READ_BY_MODE      "1": a backup takes a file whose mode gives its owner no read right as
//                        unreadable, also where the engine runs as root, who reads every file
//                        (setReadProbe)
//
// A new switch: one more reading below, passed to a seam of the engine; tests that set it start
// testbin/Quillstone-Core (qs::test::engineProgramPath()).

#include "daemon/Restarter.h"
#include "daemon/ServiceShell.h"
#include "daemon/Supervisor.h"
#include "transfer/EntryRules.h"
#include "transfer/TargetFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <string>

namespace qs::test {

namespace {

std::string testSwitch(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The positive number of the variable; 0 when it is unset or not one.
double positiveSwitch(const char* name) {
    const std::string text = testSwitch(name);
    try {
        const double value = text.empty() ? 0 : std::stod(text);
        return value > 0 ? value : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// Writes the path as a line to the FIFO "held" of the folder `hold`, then waits until the test
// opens and closes "go". Opening a FIFO waits for the other end: each open is the test's signal.
void holdAt(const std::string& hold, const Path& path) {
    {
        std::ofstream held(hold + "/held");
        held << path.string() << std::endl;
    }
    std::ifstream go(hold + "/go");
    std::string rest;
    std::getline(go, rest);
}

} // namespace

void applyEngineTestSwitches() {
    if (!testSwitch("QS_STOP_AT_START").empty()) {
        ::raise(SIGSTOP);
    }
    Supervisor::replaceChildProgram(testSwitch("QS_SUPERVISOR_CHILD"));

    ServiceManagerChoice service;
    const std::string manager = testSwitch("QS_SERVICE_MANAGER");
    if (manager == "standin") {
        service.manager = ServiceManagerChoice::Manager::StandIn;
    } else if (manager == "systemd") {
        service.manager = ServiceManagerChoice::Manager::Systemd;
    }
    service.unitFolder = testSwitch("QS_SERVICE_DIR");
    chooseServiceManager(service);

    if (const double scale = positiveSwitch("QS_SUPERVISOR_TIME_SCALE"); scale > 0) {
        Supervisor::setDefaultTiming(Supervisor::Timing().scaled(scale));
    }
    if (const double step = positiveSwitch("QS_AUTORESTART_STEP_MS"); step > 0) {
        setRestartStep(std::chrono::milliseconds(static_cast<int64_t>(step)));
    }
    if (testSwitch("QS_READ_BY_MODE") == "1") {
        setReadProbe([](Path_cref file) {
            struct stat status {};
            if (::stat(file.c_str(), &status) != 0) {
                return errno;
            }
            if ((status.st_mode & S_IRUSR) == 0) {
                return EACCES;
            }
            const int probe = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            if (probe < 0) {
                return errno;
            }
            ::close(probe);
            return 0;
        });
    }
    if (const std::string hold = testSwitch("QS_HOLD_BEFORE_PLACE"); !hold.empty()) {
        auto first = std::make_shared<std::atomic<bool>>(true);
        TargetFolder::setBeforePlace([hold, first](const Path& folder, const std::string& part) {
            if (first->exchange(false)) {
                holdAt(hold, folder / part);
            }
        });
    }
    if (const std::string hold = testSwitch("QS_HOLD_BEFORE_OWN_FOLDER"); !hold.empty()) {
        auto first = std::make_shared<std::atomic<bool>>(true);
        TargetFolder::setBeforeOwnFolder([hold, first](const Path& folder) {
            if (first->exchange(false)) {
                holdAt(hold, folder);
            }
        });
    }
    if (const std::string start = testSwitch("QS_DROP_PARTS_BEFORE_RENAME"); !start.empty()) {
        // A part's name is "." + the file's name + a tag of its own.
        TargetFolder::setBeforeRename([start](const Path& folder, const std::string& part) {
            if (part.rfind("." + start, 0) == 0) {
                ::unlink((folder / part).c_str());
            }
        });
    }
}

} // namespace qs::test
