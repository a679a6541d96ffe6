/*
 * Forks and execs a program, and lets the caller know whether the exec succeeded. spawnProcess
 * turns the request into plain pointer arrays before the fork; the child then applies mask,
 * signals, session, descriptors and folder in that order, and a close-on-exec pipe carries back
 * the errno of a step that failed. The parent waits on that pipe: end of file means the program
 * was started, a whole int means the child gave up and has to be reaped.
 */
#include "daemon/SpawnProcess.h"

#include "utils/FileModes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace qs {

namespace {

// In the child: `from` (or /dev/null) becomes descriptor `to`; false with errno set on failure.
bool placeDescriptor(int from, int to) {
    if (from < 0) {
        // dup2's copy loses close-on-exec, so only this original vanishes at the exec.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0) {
            return false;
        }
        from = null;
    }
    if (from == to) {
        // dup2 onto itself keeps close-on-exec: clear it by hand.
        return ::fcntl(to, F_SETFD, 0) == 0;
    }
    return ::dup2(from, to) >= 0;
}

// An exec keeps the blocked set and ignored signals, so both are reset before it.
void resetSignals() {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (const int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) {
        ::sigaction(signal, &defaults, nullptr);
    }
}

} // namespace

int spawnProcess(const SpawnRequest& request, const std::string& what) {
    const std::string program = request.program.string();
    const std::string folder = request.workingFolder.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : request.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (request.environment) {
        for (const auto& entry : *request.environment) {
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
        envp.push_back(nullptr);
    }
    // A list that is set but empty gives the child an empty environment, not this process's.
    char** const environment = request.environment ? envp.data() : environ;
    const auto mask = static_cast<mode_t>(util::userUmask());

    // The child reports a failure before its exec through this pipe; the exec closes it.
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), what);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::umask(mask);
        if (request.defaultSignals) {
            resetSignals();
        }
        const bool ready = (!request.newSession || ::setsid() >= 0) && placeDescriptor(request.input, STDIN_FILENO) &&
                     placeDescriptor(request.output, STDOUT_FILENO) && placeDescriptor(request.error, STDERR_FILENO) &&
                     (folder.empty() || ::chdir(folder.c_str()) == 0);
        if (ready) {
            ::execve(program.c_str(), argv.data(), environment);
        }
        // The chain stops at its first failing step, so errno still belongs to that step, or to
        // the exec.
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(errorPipe[1], &error, sizeof error);
        ::_exit(127);
    }
    // Saved at once, since the close may change errno.
    const int forkError = errno;
    ::close(errorPipe[1]);
    if (pid < 0) {
        ::close(errorPipe[0]);
        throw std::system_error(forkError, std::generic_category(), what);
    }
    int childError = 0;
    ssize_t got = 0;
    // Blocks until the exec closes the child's end or the child reports.
    do {
        got = ::read(errorPipe[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    ::close(errorPipe[0]);
    if (got == static_cast<ssize_t>(sizeof childError)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw std::system_error(childError, std::generic_category(), what);
    }
    return pid;
}

} // namespace qs
