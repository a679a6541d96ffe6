#include "daemon/InstallerRun.h"

#include "utils/FileModes.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qs {

namespace {

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        if (overrides.find(name) == overrides.end()) {
            merged.push_back(text);
        }
    }
    for (const auto& [name, value] : overrides) {
        merged.push_back(name + "=" + value);
    }
    return merged;
}

int exitCodeOf(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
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
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) {
        throw std::system_error(errno, std::generic_category(), "Open " + logFile.string());
    }
    const auto envText = mergedEnvironment(environment);
    std::vector<char*> envp;
    for (const auto& entry : envText) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    const std::string programText = program.string();
    const std::string folderText = workingFolder.string();
    char* argv[] = {const_cast<char*>(programText.c_str()), nullptr};

    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(log);
        throw std::system_error(error, std::generic_category(), "Start the installer");
    }
    // The installer puts program files in place for every user: it works with the user's mask, not
    // with the engine's owner-only one.
    const auto installerMask = static_cast<mode_t>(util::userUmask());
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::umask(installerMask);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        int error = 0;
        if (::chdir(folderText.c_str()) != 0) {
            error = errno;
        } else {
            ::execve(programText.c_str(), argv, envp.data());
            error = errno;
        }
        ::write(errorPipe[1], &error, sizeof error);
        ::_exit(127);
    }
    const int forkError = errno;
    ::close(log);
    ::close(errorPipe[1]);
    if (pid < 0) {
        ::close(errorPipe[0]);
        throw std::system_error(forkError, std::generic_category(), "Start the installer");
    }
    int childError = 0;
    const ssize_t got = ::read(errorPipe[0], &childError, sizeof childError);
    ::close(errorPipe[0]);
    if (got == static_cast<ssize_t>(sizeof childError)) {
        waitForever(pid);
        throw std::system_error(childError, std::generic_category(), "Start the installer " + programText);
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return exitCodeOf(status);
        }
        if (done < 0 && errno != EINTR) {
            const int error = errno;
            waitForever(pid);
            throw std::system_error(error, std::generic_category(), "Wait for the installer");
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            waitForever(pid);
            throw std::runtime_error(fmt::format("Terminated because hasn't finished in {}", limitText));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace qs
