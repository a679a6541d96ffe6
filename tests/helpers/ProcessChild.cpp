// A child process for tests of how the process ends: planned exits, thread bodies that fail and
// stack traces of an executable without debug information. Every log record is echoed to
// standard output as "LOG <level> <message>".
//
//   qs_test_child exit <status> <marker file> [throw]
//   qs_test_child thread <standard|boost|other|interrupted> [shutdown]
//   qs_test_child trace

#include "core/ProcessState.h"
#include "core/Signals.h"
#include "core/StackTrace.h"
#include "utils/LogEntry.h"

#include <boost/exception/exception.hpp>

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

struct BoostFailure : virtual std::runtime_error, virtual boost::exception {
    BoostFailure() : std::runtime_error("boost failure") {}
};

int planExit(int status, const std::string& marker, bool throwInSlot) {
    const auto mainThread = qs::platform::currentThreadId();
    qs::applicationShutdownSignal.connect(qs::shutdownGroupEngine, [=](bool crash) {
        std::ofstream(marker) << "crash=" << crash << " sameThread=" << (qs::platform::currentThreadId() == mainThread);
        if (throwInSlot) {
            throw std::runtime_error("slot failed");
        }
    });
    // No line end: exitApplication must still deliver it.
    std::cout << "pending output";
    qs::platform::exitApplication(status);
}

int failInThread(const std::string& kind, bool shutdown) {
    qs::platform::shuttingDown = shutdown;
    std::thread worker([&] {
        QS_THREAD_PROC({
            if (kind == "standard") {
                throw std::runtime_error("disk on fire");
            }
            if (kind == "boost") {
                throw BoostFailure();
            }
            if (kind == "interrupted") {
                throw qs::thread_interrupted();
            }
            throw 42;
        });
    });
    worker.join();
    std::cout << "survived fatalErrorPending=" << qs::platform::fatalErrorPending << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    qs::logs::logSignal.connect([](qs::LogEntry entry) {
        std::cout << "LOG " << qs::logs::levelName(entry.level) << " " << entry.message << std::endl;
    });
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exit" && argc >= 4) {
        return planExit(std::stoi(argv[2]), argv[3], argc > 4 && std::string(argv[4]) == "throw");
    }
    if (mode == "thread" && argc >= 3) {
        return failInThread(argv[2], argc > 3 && std::string(argv[3]) == "shutdown");
    }
    if (mode == "trace") {
        std::cout << qs::currentStackTrace();
        return 0;
    }
    std::cerr << "usage: qs_test_child exit|thread|trace ..." << std::endl;
    return 2;
}
