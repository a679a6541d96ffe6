// A child process for tests that need a process of their own: planned exits, thread bodies that fail,
// stack traces of an executable without debug information and the network log modes. Every log record but the network ones
// is echoed to standard output as "LOG <level> <message>".
//
//   qs_test_child exit <status> <marker file> [throw]
//   qs_test_child thread <standard|boost|other|interrupted> [shutdown]
//   qs_test_child trace
//   qs_test_child netlog <log path> <NetLog value>

#include "core/Log.h"
#include "core/ProcessState.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/StackTrace.h"
#include "utils/LogEntry.h"

#include <boost/exception/exception.hpp>

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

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

// Two overflows of the network log under the given NetLog mode: 10 MiB blocks followed by a
// small one each time. The mode is read once per process, hence a process of its own.
int overflowNetlog(const std::string& logPath, const std::string& netlogMode) {
    const std::string setting = "NetLog=" + netlogMode;
    const char* argv[] = {"qs_test_child", setting.c_str()};
    qs::svc<qs::SettingsManager>()->fillRunArgs(2, argv);
    qs::logs::initDefaultLogger(qs::logs::LoggerConfig(logPath));
    const std::string big(10 * 1024 * 1024, 'n');
    const auto location = QS_SOURCE_LOCATION();
    qs::logs::emitLog(qs::logs::NETLOG_CLIENT, big + "first", location);
    qs::logs::emitLog(qs::logs::NETLOG_SERVER, "second", location);
    qs::logs::emitLog(qs::logs::NETLOG_CLIENT, big + "third", location);
    qs::logs::emitLog(qs::logs::NETLOG_SERVER, "fourth", location);
    qs::logs::resetDefaultLogger();
    std::cout << "pid=" << ::getpid() << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    qs::logs::logSignal.connect([](qs::LogEntry entry) {
        if (entry.level == qs::logs::NETLOG_CLIENT || entry.level == qs::logs::NETLOG_SERVER) {
            return;
        }
        std::cout << "LOG " << qs::logs::levelName(entry.level) << " " << entry.message << std::endl;
    });
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exit" && argc >= 4) {
        return planExit(std::stoi(argv[2]), argv[3], argc > 4 && std::string(argv[4]) == "throw");
    }
    if (mode == "thread" && argc >= 3) {
        return failInThread(argv[2], argc > 3 && std::string(argv[3]) == "shutdown");
    }
    if (mode == "netlog" && argc >= 4) {
        return overflowNetlog(argv[2], argv[3]);
    }
    if (mode == "trace") {
        std::cout << qs::currentStackTrace();
        return 0;
    }
    std::cerr << "usage: qs_test_child exit|thread|trace ..." << std::endl;
    return 2;
}
