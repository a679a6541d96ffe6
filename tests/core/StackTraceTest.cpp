// Labels: logging
#include "core/StackTrace.h"

#include "core/ProcessState.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"
#include "utils/LogEntry.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace {

// A final line break does not produce an extra empty entry, so a trace of two frames that ends in
// a line break gives exactly two lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

// Every line has the frame layout and the numbers run 0, 1, 2 ... without gaps.
void checkLayout(const std::string& trace) {
    // The optional blank in front lines up one-digit frame numbers with two-digit ones. The
    // function name may be missing, but the 16-digit address and the module behind "in" are
    // required.
    static const std::regex layout(R"(^ ?(\d+)# 0x[0-9a-f]{16}( .+)? in .*$)");
    const auto all = lines(trace);
    BOOST_TEST(!all.empty());
    BOOST_TEST(trace.back() == '\n');
    for (size_t i = 0; i < all.size(); ++i) {
        std::smatch match;
        // Ends the case on a mismatch, since the frame number is read from the match on the next
        // line.
        BOOST_TEST_REQUIRE(std::regex_match(all[i], match, layout), all[i]);
        BOOST_TEST(std::stoul(match[1]) == i);
    }
}

// A thread that waits in a function of its own until released.
class ParkedThread {
public:
    // Returns only when the thread has published its id, so a caller can trace it at once. The
    // predicate also covers a thread that signalled before the wait began.
    ParkedThread() : thread_([this] { park(); }) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return id_ != 0; });
    }
    ~ParkedThread() {
        {
            // The flag is changed under the mutex so that the thread can't miss it between testing
            // its predicate and going to sleep. The join then keeps the members alive until the
            // thread has finished.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // Needs no lock: the id is written once, and the constructor has already seen it under the
    // mutex.
    uintmax_t id() const { return id_; }
    bool finishedNormally() const { return finished_; }

private:
    // Kept out of line so that the function has a frame of its own, which the trace is searched
    // for by name.
    __attribute__((noinline)) void park() {
        std::unique_lock lock(mutex_);
        id_ = qs::platform::currentThreadId().value();
        changed_.notify_all();
        // Waiting gives up the mutex, which lets the constructor continue. The thread stays here
        // while it is being traced.
        changed_.wait(lock, [&] { return released_; });
        finished_ = true;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    // Zero means that the thread has not reported yet.
    uintmax_t id_ = 0;
    bool released_ = false;
    bool finished_ = false;
    // Declared last, so the mutex, the condition variable and the flags are ready before the
    // thread starts using them.
    std::thread thread_;
};

} // namespace

BOOST_AUTO_TEST_SUITE(StackTraceTest)

BOOST_AUTO_TEST_CASE(traceOfTheCallerNamesTheTestFunction) {
    // Compared again at the end, to show that taking a trace leaves the working directory as it
    // was.
    const auto cwd = boost::filesystem::current_path();
    const std::string trace = qs::currentStackTrace();
    checkLayout(trace);
    const auto all = lines(trace);
    BOOST_REQUIRE(all.size() >= 2u);
    // The trace begins with the tracing function itself and its caller comes second, so at least
    // two frames are required before indexing.
    BOOST_TEST(all[0].find("qs::currentStackTrace") != std::string::npos, all[0]);
    BOOST_TEST(all[1].find("traceOfTheCallerNamesTheTestFunction") != std::string::npos, all[1]);
    BOOST_TEST(all[1].find(" in tests_core") != std::string::npos, all[1]);
    BOOST_TEST(boost::filesystem::current_path() == cwd);
}

BOOST_AUTO_TEST_CASE(skipCountDropsInnermostFrames) {
    const uintmax_t self = qs::platform::currentThreadId().value();
    const auto full = lines(qs::stack_trace(self, 0));
    BOOST_REQUIRE(full.size() >= 3u);
    BOOST_TEST(full[0].find("qs::stack_trace") != std::string::npos, full[0]);
    BOOST_TEST(full[1].find("skipCountDropsInnermostFrames") != std::string::npos, full[1]);
    const std::string skipped = qs::stack_trace(self, 1);
    // Frame numbers start at 0 again after skipping; checkLayout would fail if they began at 1.
    checkLayout(skipped);
    BOOST_TEST(lines(skipped)[0].find("skipCountDropsInnermostFrames") != std::string::npos);
    // Skipping more frames than the stack has gives an empty text, not an error.
    BOOST_TEST(qs::stack_trace(self, 100000).empty());
}

BOOST_AUTO_TEST_CASE(traceOfAnotherThreadShowsWhereItWaits) {
    std::string trace;
    {
        // The thread ends with this block. The trace is kept as text outside it and is examined
        // when the thread is already gone.
        ParkedThread parked;
        trace = qs::stack_trace(parked.id(), 0);
        // Taken twice: the traced thread answers every time and is not harmed by it.
        BOOST_TEST(!qs::stack_trace(parked.id(), 0).empty());
    }
    checkLayout(trace);
    BOOST_TEST(trace.find("ParkedThread::park") != std::string::npos, trace);
    // The frames of the code that records the stack inside the traced thread must not show up in
    // the result.
    BOOST_TEST(trace.find("recordStackHandler") == std::string::npos, trace);
}

BOOST_AUTO_TEST_CASE(traceOfAnEndedOrForeignThreadIsEmpty) {
    uintmax_t ended = 0;
    // The join makes the id readable here and also ensures that it belongs to a finished thread.
    std::thread([&] { ended = qs::platform::currentThreadId().value(); }).join();
    BOOST_TEST(qs::stack_trace(ended, 0).empty());
    // Process 1's thread is no thread of this process.
    BOOST_TEST(qs::stack_trace(1, 0).empty());
}

BOOST_AUTO_TEST_CASE(strippedExecutableWarnsAndStillWritesFrames) {
    qs::test::TempDir dir;
    const qs::Path child = qs::test::helperProgram("qs_test_child");
    const qs::Path stripped = dir / "stripped_child";
    int status = -1;
    // With -o the stripped program goes to a new file and the helper stays intact for the
    // comparison at the end.
    qs::test::runCommand("strip --strip-all -o " + stripped.string() + " " + child.string(), &status);
    BOOST_REQUIRE(status == 0);
    const std::string output = qs::test::runCommand(stripped.string() + " trace", &status);
    BOOST_TEST(status == 0);
    BOOST_TEST(output.find("LOG WARNING Symbols file \"" + stripped.string() + "\" not found") != std::string::npos, output);
    // The warning takes the first line, and what follows it must be a regular trace.
    const std::string trace = output.substr(output.find('\n') + 1);
    checkLayout(trace);
    // Without symbols a frame can still be attributed to its module, for the program as well as
    // for the C library.
    BOOST_TEST(trace.find(" in stripped_child\n") != std::string::npos, trace);
    BOOST_TEST(trace.find(" in libc.so.6\n") != std::string::npos, trace);

    // The unstripped executable has its own debug information: no warning.
    const std::string full = qs::test::runCommand(child.string() + " trace", &status);
    BOOST_TEST(full.find("Symbols file") == std::string::npos, full);
    // The same helper with its symbols names main, so the missing names above come from the
    // stripping.
    BOOST_TEST(full.find("main in qs_test_child") != std::string::npos, full);
}

BOOST_AUTO_TEST_SUITE_END()
