// The one entry point of every test executable.
#define BOOST_TEST_MODULE QuillstoneTests
#define BOOST_TEST_NO_MAIN
#include <boost/test/tree/observer.hpp>
#include <boost/test/unit_test.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Boost.Test turns a crash signal into a failed case by jumping back into the case that runs on
// the main thread; a crash on another thread (a worker, the watchdog) then goes on running the
// remaining cases on that thread, into a second crash or a deadlock that lasts until CTest's time
// limit. Its signal catching is off here: a crash ends the program at once, with its signal, after
// this line naming the case that ran.
char runningCase[512] = "(no test case)";

void writeText(const char* text) {
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
}

const char* signalName(int signal) {
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    default:
        return "SIGABRT";
    }
}

// Only async-signal-safe calls; the signal, raised again with its default action, ends the
// program once this handler returns.
extern "C" void reportCrash(int signal) {
    const int savedErrno = errno;
    writeText("fatal signal ");
    writeText(signalName(signal));
    writeText(" in test case ");
    writeText(runningCase);
    writeText("\n");
    std::raise(signal);
    errno = savedErrno;
}

struct CaseNames : boost::unit_test::test_observer {
    void test_unit_start(const boost::unit_test::test_unit& unit) override {
        if (unit.p_type == boost::unit_test::TUT_CASE) {
            std::strncpy(runningCase, unit.full_name().c_str(), sizeof(runningCase) - 1);
        }
    }
};

struct CrashReport {
    CrashReport() {
        for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
            // A sanitizer's own report comes first.
            struct sigaction current {};
            if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) {
                continue;
            }
            struct sigaction action {};
            action.sa_handler = reportCrash;
            action.sa_flags = SA_RESETHAND;
            sigemptyset(&action.sa_mask);
            sigaction(signal, &action, nullptr);
        }
        boost::unit_test::framework::register_observer(names);
    }
    ~CrashReport() { boost::unit_test::framework::deregister_observer(names); }
    CaseNames names;
};

} // namespace

BOOST_TEST_GLOBAL_FIXTURE(CrashReport);

int main(int argc, char* argv[]) {
    // Still set on the command line or in the environment when wanted (a debugger session).
    ::setenv("BOOST_TEST_CATCH_SYSTEM_ERRORS", "no", 0);
    return boost::unit_test::unit_test_main(&init_unit_test, argc, argv);
}
