// The supervisor's child on Linux: started with the user's mask (core/ProcessLauncher.h) and
// pipes, and a process descriptor (pidfd) that tells the I/O context when the child has ended and
// lets other threads wait for it or end it without racing the reaping of its process id.

#include "daemon/ChildProcess.h"
#include "core/ProcessLauncher.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <system_error>

namespace qs {

namespace {

std::system_error childSystemError(int code, const std::string& what) {
    return std::system_error(code, std::generic_category(), what);
}

// A descriptor closed when the holder goes.
struct OwnedFd {
    int fd = -1;
    OwnedFd() = default;
    explicit OwnedFd(int value) : fd(value) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }
    void reset() {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }
    int release() {
        const int value = fd;
        fd = -1;
        return value;
    }
};

void makePipe(OwnedFd& readEnd, OwnedFd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw childSystemError(errno, "Can't create a pipe for the child");
    }
    readEnd.fd = fds[0];
    writeEnd.fd = fds[1];
}

// Through the system calls themselves: the C library's declarations of these are not usable
// from C++ everywhere.
int openProcessDescriptor(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void killThroughDescriptor(int pidfd, int signal = SIGKILL) {
    ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
}

} // namespace

// The completions reach the state only while it lives: it goes with the object, while the I/O
// context (and with it the completions) may last longer.
struct ChildState {
    ChildState(boost::asio::io_context& context, int outputFd, int exitFd)
        : output(context, outputFd), exitWatch(context, exitFd) {}

    boost::asio::posix::stream_descriptor output;
    boost::asio::posix::stream_descriptor exitWatch;
    std::array<char, 4096> buffer{};
    std::string pending;
    ChildProcess::LineHandler onLine;
    ChildProcess::ExitHandler onExit;
    pid_t pid = -1;
    bool reaped = false;
    bool outputClosed = false;
    std::atomic<bool> terminatedHere{false};
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    void deliverLines(bool all) {
        size_t start = 0;
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
            onLine(pending.substr(start, end - start));
            start = end + 1;
        }
        pending.erase(0, start);
        if (all && !pending.empty()) {
            onLine(std::move(pending));
            pending.clear();
        }
    }

    void readNext() {
        output.async_read_some(boost::asio::buffer(buffer), [self = this, alive = alive](const boost::system::error_code& error, size_t size) {
            if (!*alive || error == boost::asio::error::operation_aborted || self->reaped) {
                return;
            }
            if (error) {
                self->outputClosed = true;
                return;
            }
            self->pending.append(self->buffer.data(), size);
            self->deliverLines(false);
            self->readNext();
        });
    }

    // What the child wrote just before it ended is in the pipe already.
    void drainOutput() {
        while (!outputClosed) {
            const ssize_t size = ::read(output.native_handle(), buffer.data(), buffer.size());
            if (size <= 0) {
                break;
            }
            pending.append(buffer.data(), static_cast<size_t>(size));
        }
        deliverLines(true);
    }

    void watchExit() {
        exitWatch.async_wait(boost::asio::posix::stream_descriptor::wait_read, [self = this, alive = alive](const boost::system::error_code& error) {
            if (!*alive || error == boost::asio::error::operation_aborted) {
                return;
            }
            int status = 0;
            if (::waitpid(self->pid, &status, 0) != self->pid) {
                status = 0;
            }
            self->reaped = true;
            int code = 0;
            if (WIFEXITED(status)) {
                code = WEXITSTATUS(status);
            } else if (WIFSIGNALED(status)) {
                code = self->terminatedHere ? 1 : 128 + WTERMSIG(status);
            }
            self->drainOutput();
            boost::system::error_code ignored;
            self->output.close(ignored);
            self->onExit(code);
        });
    }
};

class ChildProcess::Impl {
public:
    std::unique_ptr<ChildState> state;
    OwnedFd pidfd;

    ~Impl() {
        if (!state) {
            return;
        }
        *state->alive = false;
        if (!state->reaped) {
            killThroughDescriptor(pidfd.fd);
            int status = 0;
            ::waitpid(state->pid, &status, 0);
            state->reaped = true;
        }
        boost::system::error_code ignored;
        state->output.close(ignored);
        state->exitWatch.close(ignored);
    }
};

ChildProcess::ChildProcess(boost::asio::io_context& context, Path_cref program, const std::vector<std::string>& arguments,
                           const std::string& input, LineHandler onLine, ExitHandler onExit) {
    // Writing the input to a child that is already gone must fail the write, not end this process.
    static std::once_flag ignorePipeSignal;
    std::call_once(ignorePipeSignal, [] { std::signal(SIGPIPE, SIG_IGN); });

    OwnedFd outputRead;
    OwnedFd outputWrite;
    makePipe(outputRead, outputWrite);
    OwnedFd inputRead;
    OwnedFd inputWrite;
    if (!input.empty()) {
        makePipe(inputRead, inputWrite);
    }

    SpawnRequest request;
    request.program = program;
    request.arguments = arguments;
    request.input = input.empty() ? -1 : inputRead.fd;
    request.output = outputWrite.fd;
    request.error = outputWrite.fd;
    // The child must not inherit what the supervisor made of its signals.
    request.defaultSignals = true;
    const pid_t pid = spawnProcess(request, "Can't start " + program.string());
    outputWrite.reset();
    inputRead.reset();

    impl_->pidfd.fd = openProcessDescriptor(pid);
    if (impl_->pidfd.fd < 0) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        throw childSystemError(error, "Can't watch the child process");
    }
    OwnedFd exitFd(::dup(impl_->pidfd.fd));
    ::fcntl(outputRead.fd, F_SETFL, ::fcntl(outputRead.fd, F_GETFL) | O_NONBLOCK);
    impl_->state = std::make_unique<ChildState>(context, outputRead.release(), exitFd.release());
    ChildState* state = impl_->state.get();
    state->pid = pid;
    state->onLine = std::move(onLine);
    state->onExit = std::move(onExit);

    // A short line fits the pipe's buffer, so the write does not wait for the child to read it.
    for (size_t written = 0; written < input.size();) {
        const ssize_t size = ::write(inputWrite.fd, input.data() + written, input.size() - written);
        if (size <= 0) {
            if (size < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        written += static_cast<size_t>(size);
    }
    inputWrite.reset();

    state->readNext();
    state->watchExit();
}

ChildProcess::~ChildProcess() = default;

int ChildProcess::pid() const {
    return impl_->state->pid;
}

bool ChildProcess::waitForEnd(std::chrono::milliseconds limit) const {
    pollfd watch{impl_->pidfd.fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&watch, 1, static_cast<int>(limit.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

void ChildProcess::askToEnd() {
    killThroughDescriptor(impl_->pidfd.fd, SIGTERM);
}

void ChildProcess::terminate() {
    impl_->state->terminatedHere = true;
    killThroughDescriptor(impl_->pidfd.fd);
}

} // namespace qs
