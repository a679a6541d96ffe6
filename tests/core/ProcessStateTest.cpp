// Labels: logging
#include "core/ProcessState.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "utils/ErrorInfo.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/exception/info.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Built beside the test executable.
qs::Path childProgram() {
    return qs::test::helperProgram("qs_test_child");
}

// The status stays -1 until the shell's closing line has been parsed, so a result that was never
// filled in can't pass for a clean exit.
struct ChildResult {
    std::string output;
    int status = -1;
};

// Runs the child with both output streams captured; the status is the shell's "$?" (128 plus
// the signal number for a child ended by a signal).
ChildResult runChild(const std::string& arguments) {
    // The shell appends the exit status to the same text the child printed, so one captured string
    // carries both. The child's error stream is joined to its output first, so reports written
    // there can be searched too.
    const std::string output =
        qs::test::runCommand(childProgram().string() + " " + arguments + " 2>&1; echo \"status=$?\"");
    // Searched from the end, because the child's own output may contain the same word; the last
    // one is the shell's.
    const size_t at = output.rfind("status=");
    BOOST_REQUIRE(at != std::string::npos);
    // The 7 skips "status=", and stoi stops at the line end. From "pending outputstatus=10\n" the
    // output becomes "pending output" and the status 10; the marker needs no line of its own.
    return {output.substr(0, at), std::stoi(output.substr(at + 7))};
}

// Restores the process-wide flags that a case changes.
struct FlagGuard {
    // A destructor does this, so the flags are also put back when a failed BOOST_REQUIRE leaves
    // the case early. Later cases in this process would otherwise start with a shutdown or a fatal
    // error already noted.
    ~FlagGuard() {
        qs::platform::shuttingDown = false;
        qs::platform::fatalErrorPending = false;
    }
};

struct ThreadIdCase {
    uint64_t id;
    const char* text;
};

// The data-driven test prints its sample through this operator, so a failure names the id it ran
// with.
std::ostream& operator<<(std::ostream& out, const ThreadIdCase& c) {
    return out << c.id;
}

const ThreadIdCase threadIdCases[] = {
    {0, "0x0000000000000000"},
    {26, "0x000000000000001a"},
    {0xffffffffULL, "0x00000000ffffffff"},
    {0xfedcba9876543210ULL, "0xfedcba9876543210"},
};

} // namespace

BOOST_AUTO_TEST_SUITE(ProcessStateTest)

BOOST_DATA_TEST_CASE(threadIdTextIsAlwaysEighteenCharacters, boost::unit_test::data::make(threadIdCases), c) {
    // "0x" and sixteen hexadecimal digits, padded with zeros, make the eighteen: 26 is 0x1a and
    // gets fourteen zeros in front. The direct text and the fmt formatter must agree.
    const qs::platform::ThreadId id(c.id);
    BOOST_TEST(id.toString() == c.text);
    BOOST_TEST(fmt::format("{}", id) == c.text);
    BOOST_TEST(id.toString().size() == 18u);
}

BOOST_AUTO_TEST_CASE(threadIdsNameTheOperatingSystemThread) {
    const auto mine = qs::platform::currentThreadId();
    BOOST_TEST(mine.value() == static_cast<uint64_t>(::gettid()));
    // The extra parentheses hand the macro a plain bool, so it has no need to print a ThreadId. An
    // id made from 32 bits equals the same number made from 64.
    BOOST_TEST((qs::platform::ThreadId(uint32_t{26}) == qs::platform::ThreadId(uint64_t{26})));
    qs::platform::ThreadId other;
    // Joined at once, so the other thread has written the id before it is read here. This thread
    // is still alive, so the system can't have given its id to the new one.
    std::thread([&] { other = qs::platform::currentThreadId(); }).join();
    BOOST_TEST(other.value() != 0u);
    BOOST_TEST(!(other == mine));
    // The child of a fork is a thread of its own, though it was this one: its id is its own too.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(qs::platform::currentThreadId().value() == static_cast<uint64_t>(::gettid()) ? 0 : 1);
    }
    // The child reports its check through its exit status, since a failed BOOST_TEST in the copy
    // wouldn't reach this process. It leaves by _exit and so never runs the rest of the test
    // program.
    BOOST_REQUIRE(child > 0);
    int status = 0;
    BOOST_REQUIRE(::waitpid(child, &status, 0) == child);
    BOOST_TEST(WIFEXITED(status));
    BOOST_TEST(WEXITSTATUS(status) == 0);
}

BOOST_AUTO_TEST_CASE(threadNamesAreShortenedToWhatTheSystemKeeps) {
    std::string shortName;
    std::string longName;
    // The names are set in a short-lived thread, so the thread that runs the tests keeps its own
    // name. The kernel shows a thread's name in its comm file, followed by a line end.
    std::thread([&] {
        const std::string comm = fmt::format("/proc/self/task/{}/comm", qs::platform::currentThreadId().value());
        qs::platform::setCurrentThreadName("worker");
        shortName = qs::test::readFile(comm);
        qs::platform::setCurrentThreadName("a-name-longer-than-fifteen");
        longName = qs::test::readFile(comm);
    }).join();
    BOOST_TEST(shortName == "worker\n");
    // Linux keeps fifteen characters of a thread name, which here ends after the "t" of "than".
    // The longer name must be cut to fit, not refused, or "worker" would still be read.
    BOOST_TEST(longName == "a-name-longer-t\n");
}

BOOST_AUTO_TEST_CASE(processAliveOnlyWhileItRuns) {
    // The edges of the range: 0 counts as alive, a negative number does not.
    BOOST_TEST(qs::platform::isProcessAlive(0));
    BOOST_TEST(qs::platform::isProcessAlive(::getpid()));
    BOOST_TEST(!qs::platform::isProcessAlive(-5));

    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    BOOST_REQUIRE(child > 0);
    // Ended but not yet reaped: a zombie is not a running process.
    BOOST_TEST(qs::test::waitUntil([child]() { return !qs::platform::isProcessAlive(child); }, qs::test::patience));
    int status = 0;
    // Reaped only after the wait above, so that wait had to recognise the zombie. From here the
    // child has no process entry left, and the answer must stay the same.
    BOOST_REQUIRE(::waitpid(child, &status, 0) == child);
    BOOST_TEST(!qs::platform::isProcessAlive(child));
}

BOOST_AUTO_TEST_CASE(exitApplicationRunsShutdownSlotsThenExitsWithTheStatus) {
    qs::test::TempDir dir;
    // The child gets this path as an argument, and the text found there afterwards is how the test
    // learns what happened during its shutdown.
    const qs::Path marker = dir / "marker";
    const ChildResult result = runChild("exit 10 " + marker.string());
    BOOST_TEST(result.status == 10);
    BOOST_TEST(qs::test::readFile(marker) == "crash=0 sameThread=1");
    // Output the process wrote without a line end is not lost by _exit.
    BOOST_TEST(result.output.find("pending output") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(exitApplicationReportsAFailingSlotAndStillExits) {
    qs::test::TempDir dir;
    const ChildResult result = runChild("exit 3 " + (dir / "marker").string() + " throw");
    // The status asked for is kept although a slot threw: the failure is reported in the output
    // and doesn't change the exit code.
    BOOST_TEST(result.status == 3);
    BOOST_TEST(result.output.find("Exception when application shutdown: ") != std::string::npos);
    BOOST_TEST(result.output.find("slot failed") != std::string::npos);
}

// Both lists are searched for in the child's joined output. The absent texts matter as much as the
// expected ones: "survived" missing shows that the process ended in the failing thread, and "LOG
// ERROR" missing that nothing was reported.
struct ThreadFailureCase {
    const char* arguments;
    int status;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
};

std::ostream& operator<<(std::ostream& out, const ThreadFailureCase& c) {
    return out << c.arguments;
}

// A failing thread body aborts the process (128 + SIGABRT) with the exception in the runtime's
// report, unless shutdown has begun, when it ends quietly and the process goes on.
const ThreadFailureCase threadFailureCases[] = {
    {"thread standard", 134, {"disk on fire"}, {"survived"}},
    {"thread boost", 134, {"boost failure"}, {"survived"}},
    {"thread other", 134, {"LOG ERROR Error in thread proc ", "ProcessChild.cpp"}, {"survived"}},
    {"thread interrupted", 0, {"survived fatalErrorPending=0"}, {"LOG ERROR"}},
    {"thread standard shutdown", 0, {"survived fatalErrorPending=1"}, {"disk on fire"}},
    {"thread other shutdown", 0, {"survived fatalErrorPending=0"}, {"LOG ERROR"}},
};

BOOST_DATA_TEST_CASE(threadBodyFailuresEndTheProcessTheDefinedWay, boost::unit_test::data::make(threadFailureCases), c) {
    const ChildResult result = runChild(c.arguments);
    // The output is passed as the message, so a wrong status shows what the child said.
    BOOST_TEST(result.status == c.status, result.output);
    for (const auto& text : c.expected) {
        BOOST_TEST(result.output.find(text) != std::string::npos, text << " in: " << result.output);
    }
    for (const auto& text : c.absent) {
        BOOST_TEST(result.output.find(text) == std::string::npos, text << " in: " << result.output);
    }
}

BOOST_AUTO_TEST_CASE(standardFailureCarriesTheBodyItLeft) {
    // The failing body below leaves fatalErrorPending set, as the last check requires, so the
    // guard must clear it for the cases that follow.
    FlagGuard guard;
    try {
        QS_THREAD_PROC({ throw std::invalid_argument("bad row"); });
        // BOOST_FAIL throws a type not derived from std::exception, so the handler below can't
        // swallow it and take it for the expected failure.
        BOOST_FAIL("the failure must be passed on");
    } catch (const std::exception& error) {
        BOOST_TEST(error.what() == std::string("bad row"));
        // std::invalid_argument is no boost::exception by itself. The cast succeeds only if the
        // macro passed on an exception that is both, which is what lets the function and file
        // travel with the original message.
        const auto* boostError = dynamic_cast<const boost::exception*>(&error);
        BOOST_REQUIRE(boostError != nullptr);
        const std::string* function = boost::get_error_info<qs::thread_proc_info>(*boostError);
        const qs::Path* file = boost::get_error_info<qs::thread_proc_file_info>(*boostError);
        BOOST_REQUIRE(function != nullptr);
        BOOST_REQUIRE(file != nullptr);
        BOOST_TEST(function->find("standardFailureCarriesTheBodyItLeft") != std::string::npos);
        BOOST_TEST(file->filename().string() == "ProcessStateTest.cpp");
    }
    BOOST_TEST(qs::platform::fatalErrorPending.load());
}

BOOST_AUTO_TEST_SUITE_END()
