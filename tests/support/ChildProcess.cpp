/*
 * Starts a program with posix_spawn, its output going to two files, and follows it by polling.
 * Files, unlike pipes, never fill up and block a child that nobody reads from. status_ stays empty
 * until wait() has collected the child; from then on wait() repeats the stored result and the
 * destructor leaves the pid alone.
 */
#include "tests/support/ChildProcess.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qs::test {

// The first argument is the program's path; posix_spawn does not search PATH for it.
ChildProcess::ChildProcess(const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (folder_ / "stdout").string();
    const std::string err = (folder_ / "stderr").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        // The pointers lead into the caller's strings, which need to last only until posix_spawn
        // returns.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself.
    if (failed != 0) {
        throw std::runtime_error("Can't start " + arguments.front());
    }
}

ChildProcess::~ChildProcess() {
    // SIGKILL can't be caught, so the blocking waitpid returns, and it leaves no zombie behind.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void ChildProcess::signal(int number) const {
    ::kill(pid_, number);
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // An exit with 3 gives 3; death by SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Checked after the poll, so a limit of 0 still looks once.
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_.value_or(-1);
}

namespace {

// Polls the captured stream until it holds the text or the limit has passed.
template <typename Read>
bool waitForText(Read read, const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Reads the whole file anew each time, so text written in two pieces is found too. The child's
    // exit does not end the wait early.
    while (read().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
    return waitForText([this] { return output(); }, text, limit);
}

bool ChildProcess::waitForErrors(const std::string& text, std::chrono::milliseconds limit) const {
    return waitForText([this] { return errors(); }, text, limit);
}

Path helperProgram(const std::string& name) {
    // Starts from the running executable's own path, so the working directory does not matter.
    return boost::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

} // namespace qs::test
