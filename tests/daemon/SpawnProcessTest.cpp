// Labels: lockdown
// Programs the engine starts (a child engine, a service, an installer) run with the user's mask,
// not the engine's owner-only one, and one that can't start fails the call with its errno.
#include "daemon/SpawnProcess.h"
#include "utils/FileModes.h"

#include <boost/test/unit_test.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace {

// What the program printed on its standard output, read to its end; the child is reaped.
std::string outputOf(qs::SpawnRequest request) {
    int pipe[2];
    BOOST_REQUIRE(::pipe2(pipe, O_CLOEXEC) == 0);
    request.output = pipe[1];
    const int pid = qs::spawnProcess(request, "Can't start " + request.program.string());
    ::close(pipe[1]);
    std::string output;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return output;
}

} // namespace

BOOST_AUTO_TEST_SUITE(SpawnProcessTest)

BOOST_AUTO_TEST_CASE(childRunsWithTheUsersMaskNotThePrivateOne) {
    const mode_t previous = ::umask(027);
    // As the engine does at its start: 027 is recorded as the user's, the process's is now 077.
    qs::util::keepOwnFilesPrivate();
    qs::SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", "umask; pwd"};
    request.workingFolder = "/";
    const std::string output = outputOf(request);
    const mode_t own = ::umask(previous);
    BOOST_TEST(own == 077u);
    BOOST_TEST(output == "0027\n/\n");
}

BOOST_AUTO_TEST_CASE(aProgramThatCannotStartFailsTheCall) {
    qs::SpawnRequest request;
    request.program = "/nonexistent/program";
    BOOST_CHECK_EXCEPTION(qs::spawnProcess(request, "Can't start it"), std::system_error, [](const std::system_error& e) {
        return e.code().value() == ENOENT && std::string(e.what()).starts_with("Can't start it");
    });
}

BOOST_AUTO_TEST_SUITE_END()
