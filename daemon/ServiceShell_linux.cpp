// The service on Linux: a systemd unit, or the stand-in of one where no systemd runs.

#include "daemon/ServiceShell.h"

#include "core/ProcessState.h"
#include "core/SettingsManager.h"
#include "core/StartArgsHolder.h"
#include "daemon/Supervisor.h"
#include "utils/PlatformUtil.h"
#include "utils/Util.h"

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace qs {

namespace {

struct ServicePlace {
    Path folder;
    std::string unitName;
    bool systemWide = false;
    bool systemd = false;

    Path unitFile() const { return folder / unitName; }
    Path pidFile() const { return folder / (unitName + ".pid"); }
};

// systemd allows letters, digits and ":_.\-" in unit names.
std::string unitNameFor(const std::string& serviceName) {
    std::string name;
    for (const char c : serviceName) {
        name += std::isalnum(static_cast<unsigned char>(c)) || std::strchr(":_.-", c) ? c : '_';
    }
    return (name.empty() ? std::string("Quillstone") : name) + ".service";
}

bool systemdRuns(bool systemWide) {
    const std::string choice = util::getEnv("QS_SERVICE_MANAGER");
    if (choice == "standin") {
        return false;
    }
    if (choice == "systemd") {
        return true;
    }
    boost::system::error_code error;
    if (!boost::filesystem::is_directory("/run/systemd/system", error)) {
        return false;
    }
    if (systemWide) {
        return true;
    }
    const std::string runtime = util::getEnv("XDG_RUNTIME_DIR");
    return !runtime.empty() && boost::filesystem::exists(Path(runtime) / "systemd", error);
}

ServicePlace servicePlace() {
    ServicePlace place;
    place.unitName = unitNameFor(platform::getProductInfo().productName);
    place.systemWide = ::geteuid() == 0;
    place.systemd = systemdRuns(place.systemWide);
    const std::string folder = util::getEnv("QS_SERVICE_DIR");
    if (!folder.empty()) {
        place.folder = folder;
    } else if (place.systemWide) {
        place.folder = "/etc/systemd/system";
    } else {
        const std::string config = util::getEnv("XDG_CONFIG_HOME");
        place.folder = (config.empty() ? Path(util::getEnv("HOME")) / ".config" : Path(config)) / "systemd" / "user";
    }
    return place;
}

void printServiceError(const std::string& text, int code, const std::string& message) {
    printLine("Error: {}0x{:x} {}", text.empty() ? "" : text + " ", code, message);
}

void printSystemError(const std::string& text, int code) {
    printServiceError(text, code, std::strerror(code));
}

// The program as one ExecStart word: quoted, so blanks stay in it, with systemd's specifier and
// variable characters doubled so they stay literal.
std::string execWord(const std::string& path) {
    std::string word = "\"";
    for (const char c : path) {
        if (c == '"' || c == '\\') {
            word += '\\';
        } else if (c == '%' || c == '$') {
            word += c;
        }
        word += c;
    }
    return word + "\"";
}

std::string unitText(const std::string& serviceName, const Path& program, bool systemWide) {
    return fmt::format("[Unit]\n"
                       "Description={}\n"
                       "\n"
                       "[Service]\n"
                       "Type=simple\n"
                       "ExecStart={} -S\n"
                       // The supervisor ends its child itself, through the child's local server.
                       "KillMode=mixed\n"
                       "\n"
                       "[Install]\n"
                       "WantedBy={}\n",
                       serviceName, execWord(program.string()), systemWide ? "multi-user.target" : "default.target");
}

// The words of the unit's ExecStart line, undoing execWord.
std::vector<std::string> execStartWords(const std::string& unit) {
    std::istringstream lines(unit);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("ExecStart=", 0) != 0) {
            continue;
        }
        std::vector<std::string> words;
        std::string word;
        bool quoted = false;
        bool inWord = false;
        for (size_t i = std::strlen("ExecStart="); i < line.size(); ++i) {
            const char c = line[i];
            if (quoted && c == '\\' && i + 1 < line.size()) {
                word += line[++i];
            } else if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) {
                word += c;
                ++i;
            } else if (c == '"') {
                quoted = !quoted;
                inWord = true;
            } else if (c == ' ' && !quoted) {
                if (inWord) {
                    words.push_back(word);
                }
                word.clear();
                inWord = false;
            } else {
                word += c;
                inWord = true;
            }
        }
        if (inWord) {
            words.push_back(word);
        }
        return words;
    }
    return {};
}

// Runs a program with the engine's environment and waits for it; its exit status, or -1 when it
// can't be started.
int runAndWait(const std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (const auto& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int systemctl(const ServicePlace& place, const std::vector<std::string>& command) {
    std::vector<std::string> words{"systemctl"};
    if (!place.systemWide) {
        words.emplace_back("--user");
    }
    words.insert(words.end(), command.begin(), command.end());
    return runAndWait(words);
}

// Reports a failed systemctl call; true when it succeeded.
bool systemctlSucceeded(const ServicePlace& place, const std::vector<std::string>& command, const std::string& text) {
    const int status = systemctl(place, command);
    if (status == 0) {
        return true;
    }
    const std::string call = "systemctl " + command.front();
    printServiceError(text, status < 0 ? ENOENT : status,
                      status < 0 ? call + ": systemctl can't be run" : fmt::format("{} exited with status {}", call, status));
    return false;
}

std::optional<int> recordedPid(const ServicePlace& place) {
    const auto text = util::fileToString(place.pidFile());
    if (!text) {
        return std::nullopt;
    }
    try {
        const int pid = std::stoi(*text);
        if (pid > 0 && platform::isProcessAlive(pid)) {
            return pid;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

int startStandIn(const ServicePlace& place) {
    const auto unit = util::fileToString(place.unitFile());
    if (!unit) {
        printSystemError("Can't start service", ENOENT);
        return 1;
    }
    if (recordedPid(place)) {
        printSystemError("Can't start service", EALREADY);
        return 1;
    }
    const auto words = execStartWords(*unit);
    if (words.empty()) {
        printSystemError("Can't start service", ENOEXEC);
        return 1;
    }
    std::vector<char*> argv;
    for (const auto& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    // A session of its own, as a service has: the terminal of the start command can go.
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        printSystemError("Can't start service", failed);
        return 1;
    }
    if (!util::stringTofile(std::to_string(pid), place.pidFile())) {
        ::kill(pid, SIGTERM);
        printSystemError("Can't start service", EACCES);
        return 1;
    }
    return 0;
}

int stopStandIn(const ServicePlace& place) {
    if (!util::existsPath(place.unitFile())) {
        printSystemError("Can't stop service", ENOENT);
        return 1;
    }
    const auto pid = recordedPid(place);
    if (!pid) {
        printSystemError("Can't stop service", ESRCH);
        return 1;
    }
    if (::kill(*pid, SIGTERM) != 0) {
        printSystemError("Can't stop service", errno);
        return 1;
    }
    return 0;
}

} // namespace

int installService() {
    const ServicePlace place = servicePlace();
    const Path program = svc<SettingsManager>()->getExecutablePath();
    if (program.string().find_first_of("\n\r") != std::string::npos) {
        printSystemError("", EINVAL);
        return 1;
    }
    boost::system::error_code error;
    if (boost::filesystem::exists(place.unitFile(), error)) {
        printSystemError("", EEXIST);
        return 1;
    }
    boost::filesystem::create_directories(place.folder, error);
    if (!util::stringTofile(unitText(platform::getProductInfo().productName, program, place.systemWide), place.unitFile())) {
        printSystemError("", boost::filesystem::is_directory(place.folder) ? EACCES : ENOENT);
        return 1;
    }
    if (place.systemd && !systemctlSucceeded(place, {"daemon-reload"}, "")) {
        return 1;
    }
    printLine("Success install service!");
    return 0;
}

int removeService() {
    const ServicePlace place = servicePlace();
    if (!util::existsPath(place.unitFile())) {
        printSystemError("Can't remove service", ENOENT);
        return 1;
    }
    if (!util::removeFile(place.unitFile())) {
        printSystemError("Can't remove service", EACCES);
        return 1;
    }
    if (place.systemd) {
        systemctl(place, {"daemon-reload"});
    } else if (!recordedPid(place)) {
        util::removeFile(place.pidFile());
    }
    printLine("Success remove service!");
    return 0;
}

int startService() {
    const ServicePlace place = servicePlace();
    if (!place.systemd) {
        return startStandIn(place);
    }
    return systemctlSucceeded(place, {"start", place.unitName}, "Can't start service") ? 0 : 1;
}

int stopService() {
    const ServicePlace place = servicePlace();
    if (!place.systemd) {
        return stopStandIn(place);
    }
    return systemctlSucceeded(place, {"stop", "--no-block", place.unitName}, "Can't stop service") ? 0 : 1;
}

int runService(std::shared_ptr<StartArgsHolder> arguments) {
    // The service manager's stop arrives as SIGTERM (SIGINT and SIGHUP alike): one thread takes
    // them all and hands them to the supervisor, as a stop control would.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&stopSignals, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::thread([stopSignals] {
        for (;;) {
            int signal = 0;
            if (::sigwait(&stopSignals, &signal) == 0) {
                Supervisor::requestStop();
            }
        }
    }).detach();
    return runSupervisor(std::move(arguments));
}

} // namespace qs
