// Labels: lockdown
// The engine's one way of starting programs: what the child gets (mask, environment, descriptors,
// working folder), how a program is found, how a failed start is told, and a detached start that
// leaves no child of ours behind. Real programs (/bin/sh) in real processes.
#include "core/ProcessLauncher.h"
#include "tests/support/TestSupport.h"
#include "utils/FileModes.h"

#include <boost/test/unit_test.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace {

// What the program printed on its standard output, read to its end, and its exit code.
struct Outcome {
    std::string output;
    int exitCode = -1;
};

Outcome runToEnd(qs::SpawnRequest request) {
    int pipe[2];
    BOOST_REQUIRE(::pipe2(pipe, O_CLOEXEC) == 0);
    request.output = pipe[1];
    const int pid = qs::spawnProcess(request, "Can't start " + request.program.string());
    ::close(pipe[1]);
    Outcome outcome;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) {
        outcome.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe[0]);
    outcome.exitCode = qs::waitForExit(pid);
    return outcome;
}

qs::SpawnRequest shell(const std::string& script) {
    qs::SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", script};
    return request;
}

bool failsWith(const std::system_error& error, int code, const std::string& start) {
    return error.code().value() == code && std::string(error.what()).starts_with(start);
}

} // namespace

BOOST_AUTO_TEST_SUITE(ProcessLauncherTest)

BOOST_AUTO_TEST_CASE(engines_and_installers_get_the_users_mask_hooks_keep_the_engines) {
    const mode_t previous = ::umask(027);
    // As the engine does at its start: 027 is recorded as the user's, the process's is now 077.
    qs::util::keepOwnFilesPrivate();
    for (const bool userMask : {true, false}) {
        qs::SpawnRequest request = shell("umask; pwd");
        request.workingFolder = "/";
        request.userMask = userMask;
        const Outcome outcome = runToEnd(request);
        BOOST_TEST(outcome.output == (userMask ? "0027\n/\n" : "0077\n/\n"), "userMask " << userMask);
        BOOST_TEST(outcome.exitCode == 0);
    }
    const mode_t own = ::umask(previous);
    BOOST_TEST(own == 077u);
}

BOOST_AUTO_TEST_CASE(the_environment_takes_the_overrides_in_place_of_the_inherited_variables) {
    BOOST_REQUIRE(::setenv("QS_LAUNCHER_KEPT", "kept", 1) == 0);
    BOOST_REQUIRE(::setenv("QS_LAUNCHER_REPLACED", "old", 1) == 0);
    qs::SpawnRequest request = shell("env | grep '^QS_LAUNCHER_' | sort");
    request.environment = qs::environmentWith({{"QS_LAUNCHER_REPLACED", "new"}, {"QS_LAUNCHER_ADDED", "a=b"}});
    const Outcome outcome = runToEnd(request);
    ::unsetenv("QS_LAUNCHER_KEPT");
    ::unsetenv("QS_LAUNCHER_REPLACED");
    BOOST_TEST(outcome.output == "QS_LAUNCHER_ADDED=a=b\nQS_LAUNCHER_KEPT=kept\nQS_LAUNCHER_REPLACED=new\n");
}

BOOST_AUTO_TEST_CASE(the_exit_code_tells_a_normal_end_from_a_signal) {
    struct Row {
        const char* script;
        int exitCode;
    };
    for (const Row& row : {Row{"exit 0", 0}, Row{"exit 3", 3}, Row{"kill -TERM $$", 128 + SIGTERM}}) {
        BOOST_TEST(runToEnd(shell(row.script)).exitCode == row.exitCode, row.script);
    }
}

BOOST_AUTO_TEST_CASE(a_bare_name_is_looked_for_in_path_only_when_asked) {
    qs::SpawnRequest request;
    request.program = "sh";
    request.arguments = {"-c", "echo found"};
    request.searchPath = true;
    BOOST_TEST(runToEnd(request).output == "found\n");

    request.searchPath = false;
    BOOST_CHECK_EXCEPTION(qs::spawnProcess(request, "Can't start sh"), std::system_error,
                          [](const std::system_error& e) { return failsWith(e, ENOENT, "Can't start sh"); });
    request.searchPath = true;
    request.program = "qs-no-such-program-anywhere";
    BOOST_CHECK_EXCEPTION(qs::spawnProcess(request, "Can't start it"), std::system_error,
                          [](const std::system_error& e) { return failsWith(e, ENOENT, "Can't start it"); });
}

BOOST_AUTO_TEST_CASE(a_program_that_cannot_start_fails_the_call_detached_or_not) {
    for (const bool detached : {false, true}) {
        qs::SpawnRequest request;
        request.program = "/nonexistent/program";
        request.detached = detached;
        BOOST_CHECK_EXCEPTION(qs::spawnProcess(request, "Can't start it"), std::system_error,
                              [](const std::system_error& e) { return failsWith(e, ENOENT, "Can't start it"); });
    }
    // Nothing of either start is left to reap.
    int status = 0;
    BOOST_TEST(::waitpid(-1, &status, WNOHANG) <= 0);
}

BOOST_AUTO_TEST_CASE(a_detached_program_runs_with_its_variables_off_our_output_and_is_not_our_child) {
    qs::test::TempDir folder;
    const std::string fifo = (folder / "said").string();
    BOOST_REQUIRE(::mkfifo(fifo.c_str(), 0600) == 0);
    // Opened before the start, without waiting for a writer: the program's line waits in the pipe.
    const int said = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    BOOST_REQUIRE(said >= 0);
    qs::startDetached("/bin/sh",
                      {"-c", "echo \"$OPERATION $PPID $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1)\" > \"$SAID\""},
                      {{"OPERATION", "init"}, {"SAID", fifo}});
    // The middle process is reaped by the start itself.
    int status = 0;
    BOOST_TEST(::waitpid(-1, &status, WNOHANG) <= 0);

    std::string line;
    while (line.find('\n') == std::string::npos) {
        pollfd wait{said, POLLIN, 0};
        BOOST_REQUIRE_MESSAGE(::poll(&wait, 1, 60'000) == 1, "the detached program said nothing within a minute");
        char buffer[512];
        const ssize_t n = ::read(said, buffer, sizeof buffer);
        if (n == 0) {
            break;
        }
        if (n > 0) {
            line.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(said);
    const std::string ourPid = " " + std::to_string(::getpid()) + " ";
    BOOST_TEST(line.starts_with("init "), line);
    BOOST_TEST(line.find(ourPid) == std::string::npos, line);
    BOOST_TEST(line.ends_with(" /dev/null /dev/null\n"), line);
}

BOOST_AUTO_TEST_SUITE_END()
