#pragma once
// Runs the engine program of the build (its test build, testbin/Quillstone-Core under QS_BINARY_DIR) once in its
// command-line mode, as a child process through the shell: "<engine> [-s] <settings> cli <words>",
// with a chosen standard input and environment, standard output and standard error kept apart.

#include "tests/support/TestSupport.h"

#include <string>
#include <utility>
#include <vector>

namespace qs::test {

struct EngineCliResult {
    // -1 when the process did not end by exit().
    int exitCode = -1;
    std::string out;
    std::string err;
};

// The word quoted for the shell: in single quotes, a quote in it closed, escaped and reopened.
std::string shellWord(const std::string& word);

// The engine program of the build.
std::string enginePath();

// The engine's command line for a run in the given mode ("-b", "-e", ...) with log lines on
// standard error (-v): its config, var, log and tmp folders below `dir`, no local web port, and the
// stand-in service at `serviceUrl` with HMAC signing under the host name; the test adds the rest.
std::vector<std::string> engineRunArguments(const std::string& mode, const Path& dir, const std::string& serviceUrl,
                                            const std::string& hostName);

class EngineCli {
public:
    // Settings words ("key=value") given before "cli" on every run.
    explicit EngineCli(std::vector<std::string> settings = {}) : settings_(std::move(settings)) {}

    std::vector<std::string>& settings() { return settings_; }
    // Environment variables ("NAME=value") of every run, on top of the test's own.
    std::vector<std::string>& environment() { return environment_; }

    // One run. `input` is written to the child's standard input (nothing: empty input); with
    // `slave` the engine is started with "-s" and reads its credentials line from it.
    EngineCliResult run(const std::vector<std::string>& words, const std::string& input = {}, bool slave = false) const;

private:
    std::vector<std::string> settings_;
    std::vector<std::string> environment_;
};

} // namespace qs::test
