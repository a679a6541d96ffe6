#pragma once
// A child program kept by the supervisor: its standard output and standard error arrive together,
// line by line, on the caller's I/O context, and its end is reported there too.
//
// Lines are cut at line feeds; a line still open when the child ends is handed over as it is.
// Output that the child wrote just before it ended is read before the end is reported, so its
// last words are not lost. The exit handler runs once, with the exit code; a child ended by a
// signal reports 128 + the signal number, except one ended through terminate(), which reports 1
// (the code with which a supervisor's forced end is known).
//
// Threads: the handlers run inside the I/O context's run. waitForEnd() and terminate() may be
// called from any thread while the object lives; the rest belongs to the context's thread.
// The object owns the process: one still running when it goes is killed and reaped.
//
// The operating system's side is in ChildProcess_linux.cpp.

#include "utils/PImpl.h"
#include "utils/Types.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace qs {

class ChildProcess {
public:
    using LineHandler = std::function<void(std::string line)>;
    using ExitHandler = std::function<void(int exitCode)>;

    // Starts program with the arguments (without the program name) and the caller's environment.
    // input is written to the child's standard input, which is then closed; empty input gives it
    // an empty standard input. Throws std::system_error when no pipe or process can be made, or
    // the program can't be run.
    ChildProcess(boost::asio::io_context& context, Path_cref program, const std::vector<std::string>& arguments,
                 const std::string& input, LineHandler onLine, ExitHandler onExit);
    virtual ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const;
    // True once the child has ended, waiting up to the limit; it stays to be reported.
    bool waitForEnd(std::chrono::milliseconds limit) const;
    // Asks the child to end (SIGTERM): it ends in its own time, as after any stop request.
    // Nothing happens once it has ended.
    void askToEnd();
    // Ends the child at once (it can't refuse). Nothing happens once it has ended.
    void terminate();

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace qs
