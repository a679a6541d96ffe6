/*
 * Starts the child with both output streams on one log descriptor, then polls it until it ends or
 * the deadline passes. A normal end goes through exitCodeOf. The timeout and a failed poll instead
 * go through waitForever, which collects the child before the exception leaves.
 */
#include "daemon/InstallerRun.h"

#include "core/ProcessLauncher.h"
#include "utils/Clock.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace qs {

namespace {

int exitCodeOf(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // A child ended by a signal has no exit code, so the shell convention applies: SIGKILL (9)
    // gives 137.
    return 128 + WTERMSIG(status);
}

// Waits without limit; only interrupted waits are repeated.
int waitForever(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "Wait for the installer");
        }
    }
    return status;
}

} // namespace

int runInstaller(Path_cref program, Path_cref workingFolder, Path_cref logFile,
                 const std::map<std::string, std::string>& environment, std::chrono::milliseconds limit,
                 const std::string& limitText) {
    // O_APPEND keeps what earlier runs logged; the mode 0600 counts only when the file is created.
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) {
        throw std::system_error(errno, std::generic_category(), "Open " + logFile.string());
    }
    // The installer puts program files in place for every user: it works with the user's mask, not
    // with the engine's owner-only one (core/ProcessLauncher.h).
    SpawnRequest request;
    request.program = program;
    request.environment = environmentWith(environment);
    request.input = STDIN_FILENO;
    request.output = log;
    request.error = log;
    request.workingFolder = workingFolder;
    int pid = -1;
    try {
        pid = spawnProcess(request, "Start the installer " + program.string());
    } catch (...) {
        ::close(log);
        throw;
    }
    ::close(log);

    const auto deadline = clock().steadyNow() + limit;
    int status = 0;
    while (true) {
        // WNOHANG returns 0 while the child runs. Polling before the deadline check means a child
        // that ended during the last sleep still returns its code.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return exitCodeOf(status);
        }
        if (done < 0 && errno != EINTR) {
            // Saved first, because the waitpid calls in waitForever may overwrite errno.
            const int error = errno;
            waitForever(pid);
            throw std::system_error(error, std::generic_category(), "Wait for the installer");
        }
        if (clock().steadyNow() >= deadline) {
            ::kill(pid, SIGKILL);
            waitForever(pid);
            throw std::runtime_error(fmt::format("Terminated because hasn't finished in {}", limitText));
        }
        clock().sleepFor(std::chrono::milliseconds(50));
    }
}

} // namespace qs
