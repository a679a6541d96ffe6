/*
 * Turns the words of the command line, and in slave mode one further line from standard input,
 * into mode flags and run settings, and prints the usage and version texts. The constructor parses
 * the program's own words first, hands them to the settings manager, and only then runs the
 * standard input line through the same parser, so both sources add to one set of flags. A refused
 * command line does not throw out of the parser: the first reason is kept in usageError and the
 * later steps test it. Asking for the version ends the process from inside the parser, so the
 * constructor does not return in that case.
 */
#include "core/StartArgsHolder.h"

#include "core/ProcessState.h"
#include "core/SettingsCheck.h"
#include "core/SettingsManager.h"
#include "utils/PlatformUtil.h"
#include "utils/StartArgs.h"
#include "utils/StringUtil.h"
#include "utils/Util.h"

#include <boost/filesystem/operations.hpp>
#include <fmt/args.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <iostream>
#include <utility>

namespace qs {

namespace {

// The web domain of the service's maker, shown in the usage banner.
constexpr const char* kMakerDomain = "quillstone.example";

// Help text only: the letters that are accepted stand in the getopt string and the handler's
// switch in parseOptions, so a new option has to be added in all three places. Descriptions line
// up because printUsage pads the first column to 25 characters.
constexpr std::pair<const char*, const char*> kOptionRows[] = {
    {"-b", "start backuper"},
    {"-l", "start backuper's supervisor"},
    {"-e", "start immediate jobs by scheduler and exit on finish activity"},
    {"-r", "register new user and start backuper"},
    {"-c", "path of the config file"},
    {"-V", "show version and exit"},
    {"-s", "slave mode. Control from stdin"},
    {"-i", "install service"},
    {"-R", "remove service"},
    {"-a", "stArt service"},
    {"-k", "stop service"},
    {"-S", "run as service"},
    {"-v", "verbose mode. Print log messages to console"},
    {"-h, ?", "print this help"},
};

constexpr const char* kCliHelp =
    "\n"
    "Cli mode:\n"
    "  <path> is <cloud_path> or <local_path>\n"
    "  <cloud_path> = 'qsfs:///My Computers/...'\n"
    "  <local_path> = '/home/user' or 'file:///home/user' or 'C:\\users' or 'C:/users' or 'file:///C:/user'\n"
    "  Names are shown (ls, stat, messages) with a backslash as \\\\, a tab, line end and carriage\n"
    "  return as \\t, \\n and \\r and other control characters and bytes that are not UTF-8 as\n"
    "  \\xHH; printf '%b' reads them back. Characters that turn the text's direction around show as\n"
    "  \\u{{202e}}.\n"
    "\n"
    "Cli common format:\n"
    "{app} cli <cmd> [options] [arguments]\n"
    "\n"
    "Directory listing:\n"
    "{app} cli ls [options] <path>\n"
    "  -v  include versions\n"
    "  -a  include archives\n"
    "  -A  include versions and archives\n"
    "  -t  for specified point in time\n"
    "  -r  recursive directories\n"
    "\n"
    "Copy object:\n"
    "{app} cli cp [options] <source_path> <target_path>\n"
    "  -r  recursive directories\n"
    "  -vN get N-th file version from current when source_path is cloud_path\n"
    "  -t  for specified point-in-time\n"
    "  -p  show progress\n"
    "\n"
    "Rename object:\n"
    "{app} cli ren <source_path> <new_name>\n"
    "\n"
    "Remove object (creating archived copy by default):\n"
    "{app} cli rm [options] <path>\n"
    "  -p  purge\n"
    "  -t  move to trash\n"
    "\n"
    "Object statistics:\n"
    "{app} cli stat [options] <path>\n"
    "  -t  for specified point-in-time\n"
    "  -v\tShow versions\n"
    "\n"
    "Drive usage:\n"
    "{app} cli df\n"
    "\n"
    "File space usage. Recursive for directories\n"
    "{app} cli du [options] <path>\n"
    "  -s  display only a total\n"
    "\n"
    "Create new directory:\n"
    "{app} cli mkdir [options] <path>\n"
    "  -f  force create. When file with same name exist it will be archived.\n"
    "\n"
    "Create shared link:\n"
    "{app} cli share [options] <path>\n"
    "  -p  password (\"-\" reads it from standard input, out of sight of other users)\n"
    "\n"
    "Run all pending jobs scan and exit:\n"
    "{app} cli scan\n"
    "\n"
    "Self test:\n"
    "{app} cli selftest\n"
    "\n"
    "Unit test:\n"
    "{app} cli unittest\n"
    "\n"
    "cloudfs URL handler:\n"
    "{app} cli cloudfs [-t <reentrant_token>] <cloudfs URL> <target path>\n"
    "    (the URL \"-\" reads it from standard input, out of sight of other users; the token\n"
    "    \"-\" the line after it)\n"
    "\n"
    "Encrypt password:\n"
    "{app} cli encpwd   (reads the password from standard input)\n"
    "\n"
    "Calculate hash of stdin stream:\n"
    "{app} hash <hash_name>\n"
    "  <hash_name> - OpenSSL supported hashes: md5, sha1, sha256\n"
    "\n"
    "Print device information and exit:\n"
    "{app} getdeviceinfo\n"
    "\n";

// Builds an argv-style array that borrows the strings' memory: texts has to outlive the result and
// must not be changed meanwhile. The closing null pointer is extra, so three texts give four
// pointers, and callers pass the count of texts, not the size of this vector.
std::vector<const char*> pointersTo(const std::vector<std::string>& texts) {
    std::vector<const char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const auto& text : texts) {
        pointers.push_back(text.c_str());
    }
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

std::string versionLine() {
    const auto build = platform::getBuildInfo();
    return fmt::format("{} BuildTag:{}{} git:{}", build.version, build.buildTag, build.buildTagSuffix, build.gitCommit);
}

void printUsage() {
    const auto build = platform::getBuildInfo();
    const std::string app = svc<SettingsManager>()->getApplicationName();
    printLine("Online cloud backup client by {}", kMakerDomain);
    printLine("{} {}. Build tag {}{} GIT:{}", app, build.version, build.buildTag, build.buildTagSuffix, build.gitCommit);
    printLine("Usage: {} [ -b | -l | -e | -s | -h | ? | -V | -i | -R | -a | -S ]", app);
    printLine("       [-c Config_file_path] [-v] [[--]<key>=<value> ...] [ cli <command> [options] <arguments> ] ");
    for (const auto& [option, description] : kOptionRows) {
        printLine("  {:25}{}", option, description);
    }
    printLine("{}", fmt::format(fmt::runtime(kCliHelp), fmt::arg("app", app)));
}

// Runs print and ends the process with status 0 when all output reached standard output, else with
// 1. Control is not meant to come back: the failure message below follows the successful exit
// directly, without an else.
void endAfterPrinting(const std::function<void()>& print) {
    // A reader that stops early (| head) makes the writes fail instead of ending the process on
    // the spot, which would leave the run's folder behind.
    std::signal(SIGPIPE, SIG_IGN);
    std::string fault;
    try {
        print();
    } catch (const std::exception& error) {
        // An exception from print is held back rather than passed on, so that the flush still
        // happens and the exit status tells of the failure.
        fault = error.what();
    }
    // Cleared so that an old error number isn't reported as the reason. Output is buffered, so a
    // full disk or closed pipe may show only at the flush; ferror also catches a write that failed
    // earlier, in which case errno can still be 0 and the text is "write error".
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        fault = errno != 0 ? std::strerror(errno) : "write error";
    }
    if (fault.empty()) {
        platform::exitImmediately(0);
    }
    std::fprintf(stderr, "The output could not all be written to standard output (%s); it is incomplete\n", fault.c_str());
    std::fflush(stderr);
    platform::exitImmediately(1);
}

void printCliUsage() {
    const std::string app = svc<SettingsManager>()->getApplicationName();
    printLine("{}", fmt::format(fmt::runtime(kCliHelp), fmt::arg("app", app)));
}

StartArgsHolder::StartArgsHolder(int count, const char* const* vector) : StartArgsHolder(count, vector, std::cin) {}

// argvPointers_ points into the strings of argv, so argv has to be initialised first, and that
// order is set by the members' declaration order in the class, not by this list. The stream is a
// parameter so that a caller can supply the slave-mode line from somewhere other than std::cin.
StartArgsHolder::StartArgsHolder(int count, const char* const* vector, std::istream& input)
    : argv(vector, vector + count), argc(count), argvPointers_(pointersTo(argv)) {
    if (argc == 1) {
        helpMode = true;
    } else {
        parseOptions(argc, argvPointers_.data());
        // Copied before the standard input line, if there is one, sends cliArgs through a second
        // parse.
        argvSecrets = cliArgs.secrets;
        // Leaves before the settings manager is given the run arguments or asked for its folders.
        if (cliArgs.command == "unittest") {
            return;
        }
        // The hash command digests standard input itself; a refused command line reads nothing.
        if (slaveMode && cliArgs.command != "hash" && usageError.empty()) {
            std::getline(input, stdinLine);
            if (util::trim(stdinLine).empty()) {
                // Nothing to run with: every later step would only find the account missing.
                usageError = "-s reads the settings (UserName=... Password=...) from one line of standard input, "
                             "and standard input gave an empty line or none";
            }
        }
    }
    svc<SettingsManager>()->fillRunArgs(argc, argvPointers_.data());
    svc<SettingsManager>()->requireOwnFolders();
    if (usageError.empty() && !helpMode) {
        // Skipped for a refused command line and for help, where no run follows that the settings
        // could affect.
        warnAboutGivenSettings(argc, argvPointers_.data());
    }
    // True whenever slave mode read nothing. A line of blanks only is not empty here: it goes on
    // with usageError already set, yields the single token "qs", and the refusal written above
    // stays as it is.
    if (stdinLine.empty()) {
        return;
    }
    // "qs" stands where the program name would.
    stdinTokens_ = splitCommandLine("qs " + stdinLine);
    stdinPointers_ = pointersTo(stdinTokens_);
    // Tells a refusal of the command line from one of the standard input line. Only the latter is
    // reworded below; without this flag an earlier, more precise reason would be overwritten.
    const bool refusedBefore = !usageError.empty();
    parseOptions(static_cast<int>(stdinTokens_.size()), stdinPointers_.data());
    if (!refusedBefore && !usageError.empty()) {
        // The line carries the credentials: a refusal quotes none of its words.
        usageError = "the line read from standard input (-s) can't be read as settings: write key=value words, a value "
                     "holding blanks in double quotes, and \\ and \" in a value as \\\\ and \\\"";
    }
    // parseOptions checks the key=value words but doesn't store them, so they are stored here.
    // This also runs after fillRunArgs, which has seen only the words of the command line. Words
    // without a key, such as the leading "qs" or an option, are passed over.
    for (const auto& token : stdinTokens_) {
        const auto [key, value] = util::parseKeyValue(token, false);
        if (!key.empty()) {
            svc<SettingsManager>()->setRunArg(key, value);
        }
    }
}

StartArgsHolder::~StartArgsHolder() = default;

namespace {

// The words before "cli" that are neither options nor settings but ask for the help or the version.
bool isHelpWord(const std::string& word) {
    // The bare "?" is a word of its own here; "-h" and "-?" reach help through the option handler
    // instead.
    return word == "--help" || word == "help" || word == "?";
}

// The run modes: a command line asks for one of them at most ("-kill" would be -k, -i and -l; "-b -e"
// would leave open whether the run lasts or ends when idle).
std::string conflictingModes(const StartArgsHolder& holder, bool lasting, bool exitOnIdle) {
    // Both -b and -e set backupConfig as well, so the row for -r counts that flag only when
    // neither was given; otherwise a plain "-b" would conflict with itself. The names come out in
    // table order, not as typed: "-e -b" gives "only one of -b, -e can be given". An empty result
    // means no conflict.
    const std::pair<bool, const char*> modes[] = {
        {lasting, "-b"},                      {exitOnIdle, "-e"},
        {holder.backupConfig && !lasting && !exitOnIdle, "-r"},
        {holder.daemonMode, "-l"},            {holder.runAsService, "-S"},
        {holder.installService, "-i"},        {holder.removeService, "-R"},  {holder.startService, "-a"},
        {holder.stopService, "-k"},           {!holder.cliArgs.command.empty(), "cli"},
    };
    std::vector<std::string> chosen;
    for (const auto& [set, name] : modes) {
        if (set) {
            chosen.emplace_back(name);
        }
    }
    if (chosen.size() < 2) {
        return {};
    }
    return fmt::format("only one of {} can be given", fmt::join(chosen, ", "));
}

} // namespace

// "-c" names the configuration folder or the configuration file itself; the file's folder then
// holds the engine's other files as the folder form would.
std::string StartArgsHolder::takeConfigPath(const std::string& given) {
    // Returns the value for the configuration folder setting and throws std::invalid_argument when
    // the path can't be used; the option handler turns that into a usage error.
    if (const std::string fault = pathArgumentFault(given, "path of -c"); !fault.empty()) {
        throw std::invalid_argument(fault);
    }
    // Compared before the file system is asked, so a folder really called "none" has to be written
    // as "./none".
    if (given == "none") {
        // No configuration file at all (the desktop program's engine).
        return given;
    }
    // With the error_code form a missing path doesn't throw; its status fails both tests below and
    // ends in the refusal.
    boost::system::error_code error;
    const auto status = boost::filesystem::status(Path(given), error);
    if (boost::filesystem::is_regular_file(status)) {
        // Made absolute first because a bare file name has an empty parent path: "my.conf" given
        // in /srv/q becomes /srv/q/my.conf, and the folder returned is /srv/q.
        const Path file = util::absolutePath(Path(given));
        svc<SettingsManager>()->setRunArg(SettingsManager::kConfigFile, file.string());
        return file.parent_path().string();
    }
    if (!boost::filesystem::is_directory(status)) {
        throw std::invalid_argument(fmt::format("-c {}: no such configuration file or folder", given));
    }
    return given;
}

void StartArgsHolder::parseOptions(int count, const char* const* vector) {
    cliArgs.parse(count, vector);
    const auto& settings = svc<SettingsManager>();
    bool versionMode = false;
    std::string fault;
    const auto handler = [&](char letter, const char* argument) {
        switch (letter) {
        case 'e':
            settings->setRunArg("ExitOnIdle", "yes");
            backupConfig = true;
            exitOnIdleGiven_ = true;
            break;
        case 'b':
            backupConfig = true;
            lastingRunGiven_ = true;
            break;
        case 'r': registerMode = true; break;
        case 'c':
            try {
                // The processes started from this one get "-c" as it was given.
                settings->setRunArg(SettingsManager::kConfigDir, takeConfigPath(argument));
                // Reached only when takeConfigPath accepted the path, so configPath stays
                // untouched after a refusal.
                configPath = argument;
            } catch (const std::invalid_argument& error) {
                fault = error.what();
            }
            break;
        case 'V': versionMode = true; break;
        case 'h':
        case '?': helpMode = true; break;
        case 'v': verboseMode = true; break;
        case 'i': installService = true; break;
        case 'R': removeService = true; break;
        case 'a': startService = true; break;
        case 'k': stopService = true; break;
        case 'S':
            runAsService = true;
            settings->setRunArg("ServiceMode", "1");
            break;
        case 's': slaveMode = true; break;
        case 'l': daemonMode = true; break;
        default: break;
        }
    };
    // Options may stand before and between the key=value settings; the scan ends at "cli", at a
    // command word or at the first word that is none of these, which is refused.
    for (int i = 1; i < count && fault.empty(); ++i) {
        // This first pass judges the words with two dashes before the handler has acted on any
        // letter, so an unknown "--foo" is refused before "-c" can store a setting. "--foo=1" has
        // a key and passes as a setting.
        const std::string word = vector[i];
        if (word == "cli" || word == cliArgs.command) {
            break;
        }
        if (word == "--help") {
            helpMode = true;
        } else if (word == "--version") {
            versionMode = true;
        } else if (word.starts_with("--") && word != "--" && util::parseKeyValue(word, false).first.empty()) {
            fault = fmt::format("unknown option '{}'", word);
        }
    }
    int at = 0;  // the scan's program-name slot
    while (at + 1 < count && fault.empty()) {
        std::string optionFault;
        // The result counts from slot at and names the first word the scan did not take, so after
        // subtracting one, at + 1 is the next word to judge. For "qs -v A=1 -b" the first scan
        // returns 2 and at becomes 1; "A=1" is accepted and at moves to 2; the next scan takes
        // "-b" and at becomes 3, which ends the loop at count 4.
        at += getopt(count - at, vector + at, "berc:Vh?viRakSsl", handler, 1, &optionFault) - 1;
        if (!optionFault.empty()) {
            fault = optionFault;
            break;
        }
        if (at + 1 >= count) {
            break;
        }
        const std::string word = vector[at + 1];
        if (word == "cli" || word == cliArgs.command) {
            break;
        }
        if (isHelpWord(word)) {
            helpMode = true;
        } else if (word == "--version") {
            versionMode = true;
        } else if (word == "-") {
            // A lone "-" stopped the scan.
            fault = fmt::format("unexpected argument '{}'", word);
        } else if (word.starts_with("-") && !word.starts_with("--")) {
            // Options after a "--key=value" item: the next scan takes them.
            continue;
        } else if (util::parseKeyValue(word, false).first.empty()) {
            fault = fmt::format("unexpected argument '{}' (settings are written key=value)", word);
        }
        // The accepted word becomes the program-name slot of the next scan, which is how options
        // after a setting are still found.
        ++at;
    }
    // Faults are ranked: a bad word comes before the cli command's own error, and the check for
    // conflicting modes runs only when both are absent.
    if (fault.empty() && !cliArgs.usageError.empty()) {
        fault = cliArgs.usageError;
    }
    if (fault.empty()) {
        fault = conflictingModes(*this, lastingRunGiven_, exitOnIdleGiven_);
    }
    if (!fault.empty()) {
        // The first refusal wins, so a fault in the standard input line can't replace one from the
        // command line.
        if (usageError.empty()) {
            usageError = fault;
        }
        return;
    }
    // Comes after the return for faults, so "-V" together with an unknown option is refused rather
    // than answered. On the first call this ends the process before standard input is read.
    if (versionMode) {
        endAfterPrinting([] { printLine("{}", versionLine()); });
    }
    if (verboseMode) {
        settings->setRunArg(SettingsManager::kVerboseMode, "yes");
    }
    // The name the program was started under decides what -r starts: one containing "Daemon" gets
    // the mode of -l, others the one -b sets.
    if (registerMode) {
        if (count > 0 && std::string(vector[0]).find("Daemon") != std::string::npos) {
            daemonMode = true;
        } else {
            backupConfig = true;
        }
    }
}

} // namespace qs
