#include "core/StartArgsHolder.h"

#include "core/SettingsManager.h"
#include "utils/PlatformUtil.h"
#include "utils/StartArgs.h"
#include "utils/StringUtil.h"

#include <fmt/args.h>

#include <cstdlib>
#include <iostream>
#include <utility>

namespace qs {

namespace {

// The web domain of the service's maker, shown in the usage banner.
constexpr const char* kMakerDomain = "quillstone.example";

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
    "  -p  password\n"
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
    "{app} cli cloudfs [-t <reenntrant_token>] <cloudfs URL> <target path>\n"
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
    printLine("       [-c Config_file_path] [-v] [[--]<key>=<value> ...] [ cli [options] <command> <arguments> ] ");
    for (const auto& [option, description] : kOptionRows) {
        printLine("  {:25}{}", option, description);
    }
    printLine("{}", fmt::format(fmt::runtime(kCliHelp), fmt::arg("app", app)));
}

StartArgsHolder::StartArgsHolder(int count, const char* const* vector) : StartArgsHolder(count, vector, std::cin) {}

StartArgsHolder::StartArgsHolder(int count, const char* const* vector, std::istream& input)
    : argv(vector, vector + count), argc(count), argvPointers_(pointersTo(argv)) {
    if (argc == 1) {
        helpMode = true;
    } else {
        parseOptions(argc, argvPointers_.data());
        if (cliArgs.command == "unittest") {
            return;
        }
        // The hash command digests standard input itself.
        if (slaveMode && cliArgs.command != "hash") {
            std::getline(input, stdinLine);
        }
    }
    svc<SettingsManager>()->fillRunArgs(argc, argvPointers_.data());
    svc<SettingsManager>()->requireOwnFolders();
    if (stdinLine.empty()) {
        return;
    }
    // "qs" stands where the program name would.
    stdinTokens_ = splitCommandLine("qs " + stdinLine);
    stdinPointers_ = pointersTo(stdinTokens_);
    parseOptions(static_cast<int>(stdinTokens_.size()), stdinPointers_.data());
    for (const auto& token : stdinTokens_) {
        const auto [key, value] = util::parseKeyValue(token, false);
        if (!key.empty()) {
            svc<SettingsManager>()->setRunArg(key, value);
        }
    }
}

StartArgsHolder::~StartArgsHolder() = default;

void StartArgsHolder::parseOptions(int count, const char* const* vector) {
    cliArgs.parse(count, vector);
    const auto& settings = svc<SettingsManager>();
    getopt(count, vector, "berc:Vh?viRakSsl", [&](char letter, const char* argument) {
        switch (letter) {
        case 'e':
            settings->setRunArg("ExitOnIdle", "yes");
            backupConfig = true;
            break;
        case 'b': backupConfig = true; break;
        case 'r': registerMode = true; break;
        case 'c':
            settings->setRunArg(SettingsManager::kConfigDir, argument);
            configPath = argument;
            checkPathArgument(configPath, "c");
            break;
        case 'V':
            printLine("{}", versionLine());
            std::exit(0);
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
    }, 1);
    if (verboseMode) {
        settings->setRunArg(SettingsManager::kVerboseMode, "yes");
    }
    if (registerMode) {
        if (count > 0 && std::string(vector[0]).find("Daemon") != std::string::npos) {
            daemonMode = true;
        } else {
            backupConfig = true;
        }
    }
}

} // namespace qs
