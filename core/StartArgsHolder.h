#pragma once
// The engine's command line, read once at the very start of main. The holder yields the run-mode
// flags from which the entry picks what the process does, the configuration folder and the
// parsed cli tail, and it hands every key=value item and the setting-like options ("c", "e",
// "S", "v") to the settings service (fillRunArgs / setRunArg) before anything reads a setting.
// In slave mode ("-s") it reads one more argument line from standard input, whose options and
// items override those of the command line.
//
// Built once on the main thread before any other thread starts. "-V" and "--version" print the
// version line and end the process (endAfterPrinting). A command line that can't be run as written (an unknown
// option letter or "--word", two run modes, a "-c" that names nothing or is no UTF-8 text, a
// faulty cli command) leaves its reason in usageError and starts nothing;
// the entry reports it as a usage error.
// Errors of the settings service (a second fillRunArgs) and a malformed standard-input line
// (std::invalid_argument) propagate from the constructor.

#include "utils/CliArgs.h"

#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace qs {

class StartArgsHolder {
public:
    // argv: the command line, program name first; copied, so the caller's vector may go.
    // input: where slave mode reads its extra line.
    StartArgsHolder(int argc, const char* const* argv, std::istream& input);
    StartArgsHolder(int argc, const char* const* argv);
    StartArgsHolder(const StartArgsHolder&) = delete;
    StartArgsHolder& operator=(const StartArgsHolder&) = delete;
    virtual ~StartArgsHolder();

    // Scans options "berc:Vh?viRakSsl" and the cli tail of one argument vector into the flags.
    void parseOptions(int count, const char* const* vector);

    bool verboseMode = false;
    std::string configPath;
    bool backupConfig = false;
    bool registerMode = false;
    bool helpMode = false;
    bool daemonMode = false;
    bool slaveMode = false;
    bool runAsService = false;
    bool installService = false;
    bool removeService = false;
    bool startService = false;
    bool stopService = false;
    std::string usageError;
    // The command line, program name first.
    std::vector<std::string> argv;
    int argc = 0;
    CliArgs cliArgs;
    // Where the command line itself holds the cli tail's secrets (qs::CliArgs::secrets), for
    // qs::platform::hideCredentialArguments.
    std::vector<std::pair<int, size_t>> argvSecrets;
    std::string stdinLine;

private:
    // The folder that "-c" names, or the folder of the file it names (recorded as the
    // configuration file); std::invalid_argument when it names neither.
    static std::string takeConfigPath(const std::string& given);

    // "-b" and "-e" each ask for a backup run of their own kind; given together they are refused.
    bool lastingRunGiven_ = false;
    bool exitOnIdleGiven_ = false;

    // Pointer views of argv and of the standard-input tokens; cliArgs points into the last one
    // parsed, so they live as long as the holder.
    std::vector<const char*> argvPointers_;
    std::vector<std::string> stdinTokens_;
    std::vector<const char*> stdinPointers_;
};

// The usage text of the engine, on standard output.
void printUsage();
// The command list of the cli mode alone, on standard output.
void printCliUsage();
// "<version> BuildTag:<tag><suffix> git:<commit>"
std::string versionLine();
// Ends a run whose whole work is to print (the version, the usage, the help): exit code 0 once
// everything reached standard output, else 1 with a line on standard error saying so. The
// process's temporary folder goes either way.
[[noreturn]] void endAfterPrinting(const std::function<void()>& print);

} // namespace qs
