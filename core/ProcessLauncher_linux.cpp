/*
 * Starts programs with fork and execve and turns a failed start into an exception in the caller.
 * spawnProcess finds the program and builds the argument and environment arrays first, then forks;
 * the child applies the request and executes the program. A close-on-exec pipe joins the two
 * sides: the child writes its errno there when a step fails, while an end of file tells the parent
 * that the exec worked. A child that started and isn't detached stays unreaped until a wait such
 * as waitForExit collects it.
 */
#include "core/ProcessLauncher.h"

#include "utils/FileModes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

extern char** environ;

namespace qs {

namespace {

// In the child: `from` (a descriptor, the null device or the inherited one) becomes descriptor
// `to`; false with errno set on failure.
bool launcherPlaceDescriptor(int from, int to) {
    if (from == kInheritedDescriptor) {
        return true;
    }
    if (from == kNullDevice) {
        // Close-on-exec, so that only the copy made by dup2 outlives the exec. If `to` was closed,
        // open may return that very number, which the check below handles.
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

// An exec resets caught signals by itself, but ignored signals stay ignored and the blocked mask
// is passed on, so both are cleared here.
void launcherResetSignals() {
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

// The program a shell would run for `name`: a name with a "/" as it is, else the first executable
// regular file of that name in the folders of PATH.
std::string launcherProgramPath(const std::string& name, bool searchPath) {
    if (!searchPath || name.find('/') != std::string::npos) {
        return name;
    }
    const char* variable = std::getenv("PATH");
    const std::string folders = variable ? variable : "/bin:/usr/bin";
    int error = ENOENT;
    // `<=` gives an empty last entry its turn; an empty entry means the current folder. With PATH
    // "/bin:" (length 5) the first pass tries /bin and sets start to 5, the second tries "." and
    // sets start to 6, which ends the loop.
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        const std::string folder = end == start ? "." : folders.substr(start, end - start);
        const std::string candidate = folder + "/" + name;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
            // The search goes on past a file that can't be executed, but if no later folder has a
            // usable one, the error thrown is EACCES instead of ENOENT.
            error = EACCES;
        }
        start = end + 1;
    }
    throw std::system_error(error, std::generic_category(), name + " is not found in PATH");
}

// In the child: everything the request asks for, then the exec; returns only on failure, with
// errno set.
void launcherBecomeProgram(const SpawnRequest& request, const char* program, const char* folder, char* const* argv,
                           char* const* environment, mode_t mask) {
    if (request.userMask) {
        ::umask(mask);
    }
    if (request.defaultSignals) {
        launcherResetSignals();
    }
    // The chain stops at the first failing step and leaves its errno for the caller. chdir comes
    // before execve, so a relative program path is resolved from the new folder.
    const bool ready = (!request.newSession || ::setsid() >= 0) &&
                       launcherPlaceDescriptor(request.input, STDIN_FILENO) &&
                       launcherPlaceDescriptor(request.output, STDOUT_FILENO) &&
                       launcherPlaceDescriptor(request.error, STDERR_FILENO) && (!*folder || ::chdir(folder) == 0);
    if (ready) {
        ::execve(program, argv, environment);
    }
}

} // namespace

int spawnProcess(const SpawnRequest& request, const std::string& what) {
    std::string program;
    try {
        program = launcherProgramPath(request.program.string(), request.searchPath);
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), what);
    }
    const std::string folder = request.workingFolder.string();
    const std::string name = request.program.string();
    // The program sees its name as the request gave it, not the path found in PATH. The arrays
    // only point into strings of `request`, which must stay unchanged until the fork.
    std::vector<char*> argv{const_cast<char*>(name.c_str())};
    for (const auto& argument : request.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // An environment that is set but empty leaves just the terminator: the program then starts
    // with no variables.
    if (request.environment) {
        for (const auto& entry : *request.environment) {
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
        envp.push_back(nullptr);
    }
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
        if (request.detached) {
            const pid_t program = ::fork();
            if (program != 0) {
                // The middle process ends at once: init adopts the program.
                if (program < 0) {
                    const int error = errno;
                    [[maybe_unused]] const ssize_t written = ::write(errorPipe[1], &error, sizeof error);
                }
                ::_exit(program < 0 ? 127 : 0);
            }
        }
        launcherBecomeProgram(request, program.c_str(), folder.c_str(), argv.data(), environment, mask);
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(errorPipe[1], &error, sizeof error);
        ::_exit(127);
    }
    // Saved first, because close may change errno. Unless the parent closes its own write end, the
    // read below never sees the end of file.
    const int forkError = errno;
    ::close(errorPipe[1]);
    if (pid < 0) {
        ::close(errorPipe[0]);
        throw std::system_error(forkError, std::generic_category(), what);
    }
    int childError = 0;
    ssize_t got = 0;
    do {
        got = ::read(errorPipe[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    ::close(errorPipe[0]);
    const bool failed = got == static_cast<ssize_t>(sizeof childError);
    // A failed child is reaped here, as the caller never learns its id. For a detached start `pid`
    // is the middle process, which ends right after its fork.
    if (failed || request.detached) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (failed) {
        throw std::system_error(childError, std::generic_category(), what);
    }
    return request.detached ? 0 : pid;
}

// Inherited entries whose name is overridden are dropped, then the overrides are appended, so no
// override competes with an older value. With A=1 and B=2 inherited, overriding B with 3 gives
// A=1, B=3.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        const std::string name = equals ? std::string(*entry, static_cast<size_t>(equals - *entry)) : std::string(*entry);
        if (overrides.find(name) == overrides.end()) {
            merged.emplace_back(*entry);
        }
    }
    for (const auto& [name, value] : overrides) {
        merged.push_back(name + "=" + value);
    }
    return merged;
}

int waitForExit(int pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "Wait for process " + std::to_string(pid));
        }
    }
    // Without WUNTRACED, waitpid reports only ended children, so one that didn't exit was killed
    // by a signal: exit code 3 gives 3, SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void startDetached(Path_cref program, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment) {
    SpawnRequest request;
    request.program = program;
    request.arguments = arguments;
    request.environment = environmentWith(environment);
    request.error = kInheritedDescriptor;
    request.userMask = false;
    request.detached = true;
    spawnProcess(request, "Can't start " + program.string());
}

} // namespace qs
