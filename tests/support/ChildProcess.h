#pragma once
// A child process for tests: started with its arguments, standard output and standard error
// each captured in a file of a temporary folder, waited for with a time limit. A child that is
// still running when the object goes is killed.

#include "tests/support/TestSupport.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qs::test {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const;
    // The exit code, or 128 + the signal that killed it; -1 when it still runs at the limit.
    int wait(std::chrono::milliseconds limit);
    // True once standard output holds the text.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit) const;
    // True once standard error holds the text (where an engine run with -v echoes its log lines).
    bool waitForErrors(const std::string& text, std::chrono::milliseconds limit) const;

    std::string output() const { return readFile(folder_ / "stdout"); }
    std::string errors() const { return readFile(folder_ / "stderr"); }

private:
    TempDir folder_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The path of a helper program built beside the running test executable.
Path helperProgram(const std::string& name);

} // namespace qs::test
