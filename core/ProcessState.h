#pragma once
// What every thread of the process shares about the life of the process: whether shutdown has
// begun, whether a fatal exception is on its way out of a thread, how a thread id is written,
// whether another process still runs, and how a planned exit is carried out.
//
// Thread bodies (threads and pool tasks) run their work through runThreadProc (or the
// QS_THREAD_PROC macro), so that a failing thread ends the process in one defined way: the
// exception leaves the thread, the runtime aborts, and the SIGABRT report shows the exception
// with the body's signature and source file attached.

#include "utils/Types.h"

#include <atomic>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace qs {

// Thrown to stop a worker cooperatively; thread bodies end quietly on it.
struct thread_interrupted {};

namespace platform {

// An operating-system thread id. Its text form is "0x" and 16 lower-case hexadecimal digits.
class ThreadId {
public:
    constexpr ThreadId() = default;
    constexpr explicit ThreadId(uint64_t id) : id_(id) {}
    constexpr explicit ThreadId(uint32_t id) : id_(id) {}

    constexpr uint64_t value() const { return id_; }
    std::string toString() const;

    friend constexpr bool operator==(ThreadId, ThreadId) = default;

private:
    uint64_t id_ = 0;
};

// True once shutdown has begun; thread bodies that fail afterwards end quietly.
extern std::atomic<bool> shuttingDown;
// Set right before a fatal exception is let out of a thread, so that the abort report includes
// the exception in flight.
extern std::atomic<bool> fatalErrorPending;

// From here to isProcessAlive: the operating system's side, in ProcessState_linux.cpp.
ThreadId currentThreadId();
// Names the calling thread for debuggers and process listings; the system may shorten the name
// (Linux keeps 15 characters).
void setCurrentThreadName(const char* name);
// Ends the process at once with the status: no shutdown signal, static destructor, exit handler
// or flush of buffered output. Only the run's own folder (removeRunFolder) goes first: no exit
// path of a normal run leaves it behind.
[[noreturn]] void exitImmediately(int status);

// Whether the process still runs; true for id 0. A process that has ended but was not yet
// reaped by its parent, or one this user may not signal, counts as not running.
bool isProcessAlive(int pid);

// Fires the application-shutdown signal (not a crash) on the calling thread, writes what its
// slots throw to standard error, flushes the standard streams and ends the process with the
// status. No static destructor or exit handler runs.
[[noreturn]] void exitApplication(int status);

// The failure path of the thread-procedure convention; call only inside a catch block.
// A standard exception: sets fatalErrorPending; quiet (returns) during shutdown, otherwise the
// exception is thrown again with the body's signature and file attached. Anything else: quiet
// during shutdown, otherwise logged at ERROR and thrown again.
void handleThreadProcFailure(const char* function, const char* file);

// Runs body under the thread-procedure convention.
template <typename Body>
void runThreadProc(const char* function, const char* file, Body&& body) {
    try {
        body();
    } catch (const thread_interrupted&) {
    } catch (...) {
        handleThreadProcFailure(function, file);
    }
}

} // namespace platform
} // namespace qs

template <>
struct fmt::formatter<qs::platform::ThreadId> : fmt::formatter<std::string> {
    template <typename Context>
    auto format(qs::platform::ThreadId id, Context& context) const {
        return fmt::formatter<std::string>::format(id.toString(), context);
    }
};

// Runs the statement block as a thread body of the enclosing function:
//   std::thread([this] { QS_THREAD_PROC({ work(); }); });
#define QS_THREAD_PROC(...) ::qs::platform::runThreadProc(__PRETTY_FUNCTION__, __FILE__, [&]() __VA_ARGS__)
