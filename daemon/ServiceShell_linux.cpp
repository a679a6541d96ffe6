// The service on Linux: a systemd unit, or the stand-in of one where no systemd runs.

#include "daemon/ServiceShell.h"

#include "cloud/ServiceStatus.h"
#include "core/DefaultFolders.h"
#include "core/ProcessLauncher.h"
#include "core/ProcessState.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "core/StartArgsHolder.h"
#include "daemon/Supervisor.h"
#include "utils/Clock.h"
#include "utils/PlatformUtil.h"
#include "utils/StringUtil.h"
#include "utils/Util.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace qs {

namespace {

// The test seam's choice; set before the first command, read by each.
std::mutex serviceManagerChoiceMutex;
ServiceManagerChoice serviceManagerChoice;

ServiceManagerChoice currentServiceManagerChoice() {
    std::lock_guard lock(serviceManagerChoiceMutex);
    return serviceManagerChoice;
}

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

bool systemdRuns(bool systemWide, ServiceManagerChoice::Manager choice) {
    if (choice == ServiceManagerChoice::Manager::StandIn) {
        return false;
    }
    if (choice == ServiceManagerChoice::Manager::Systemd) {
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
    const ServiceManagerChoice choice = currentServiceManagerChoice();
    place.systemd = systemdRuns(place.systemWide, choice.manager);
    if (!choice.unitFolder.empty()) {
        place.folder = choice.unitFolder;
    } else if (place.systemWide) {
        place.folder = "/etc/systemd/system";
    } else {
        const std::string config = util::getEnv("XDG_CONFIG_HOME");
        place.folder = (config.empty() ? Path(util::getEnv("HOME")) / ".config" : Path(config)) / "systemd" / "user";
    }
    return place;
}

// "Error: Can't <action> service <unit>: <what>" on standard error; returns the failure code.
int serviceError(const char* action, const ServicePlace& place, const std::string& what) {
    std::fprintf(stderr, "Error: Can't %s service %s: %s\n", action, place.unitName.c_str(), what.c_str());
    std::fflush(stderr);
    return 1;
}

// "<path>: <system text>".
std::string pathError(Path_cref path, int code) {
    return fmt::format("{}: {}", path.string(), std::strerror(code));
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

std::string unitText(const std::string& serviceName, const std::string& command, bool systemWide) {
    return fmt::format("[Unit]\n"
                       "Description={}\n"
                       "\n"
                       "[Service]\n"
                       "Type=simple\n"
                       "ExecStart={}\n"
                       // The supervisor ends its child itself, through the child's local server.
                       "KillMode=mixed\n"
                       "\n"
                       "[Install]\n"
                       "WantedBy={}\n",
                       serviceName, command, systemWide ? "multi-user.target" : "default.target");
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

// Runs a program (looked for in PATH) with the engine's environment and standard streams and waits
// for it; its exit status, or -1 when it can't be started.
int runAndWait(const std::vector<std::string>& words) {
    SpawnRequest request;
    request.program = words.front();
    request.arguments.assign(words.begin() + 1, words.end());
    request.input = request.output = request.error = kInheritedDescriptor;
    request.userMask = false;
    request.searchPath = true;
    try {
        return waitForExit(spawnProcess(request, words.front()));
    } catch (const std::system_error&) {
        return -1;
    }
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
bool systemctlSucceeded(const ServicePlace& place, const std::vector<std::string>& command, const char* action) {
    const int status = systemctl(place, command);
    if (status == 0) {
        return true;
    }
    const std::string call = "systemctl " + command.front();
    serviceError(action, place, status < 0 ? call + ": systemctl can't be run" : fmt::format("{} exited with status {}", call, status));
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

// How long a removal waits for the service to end after its stop. A start waits for its engine's
// report ServiceWaitTimeout seconds, and says what it waits for once this long has passed.
constexpr auto kStopLimit = std::chrono::seconds(60);
constexpr auto kStartAnnounceAfter = std::chrono::seconds(4);

// The lines the service's run prints for the start command (on its standard output, which the
// stand-in reads through a pipe and systemd keeps in its journal): the report, and before it what
// the engine said it waits for.
constexpr const char* kStartedLine = "Service started: ";
constexpr const char* kFailedLine = "Service failed: ";
constexpr const char* kWaitingLine = "Service waiting: ";
// How the engine begins the line that says what it waits for (cloud/ServiceStatus.h).
constexpr const char* kEngineWaitingLine = "Waiting for ";

// Polls `watch` until it is ready or the engine's clock reaches `deadline`: above 0 when ready,
// 0 at the deadline, below 0 on an error (errno tells).
int pollUntil(pollfd& watch, Clock::SteadyTime deadline) {
    for (;;) {
        const auto left = deadline - clock().steadyNow();
        if (left <= Clock::SteadyTime::duration::zero()) {
            return 0;
        }
        const auto slice = std::chrono::ceil<std::chrono::milliseconds>(clock().realWaitFor(left));
        const int ready = ::poll(&watch, 1, static_cast<int>(std::min<int64_t>(slice.count(), std::numeric_limits<int>::max())));
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            return ready;
        }
    }
}

// Waits until the process has ended (for a process that is not ours: it may stay a zombie until
// its new parent reaps it). True when it ended within the limit.
bool waitForProcessEnd(int pid, std::chrono::milliseconds limit) {
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (descriptor < 0) {
        return !platform::isProcessAlive(pid);
    }
    pollfd watch{descriptor, POLLIN, 0};
    const int ready = pollUntil(watch, clock().steadyNow() + limit);
    ::close(descriptor);
    return ready > 0;
}

// Reads the start report of a service that was just started, line by line, until one of the two
// report lines, the end of its output (the service process ended) or the limit. Meanwhile it says
// on standard error what it waits for: the engine's own words when it said what it waits for,
// else, after a few seconds, that it waits for the engine.
struct StartReport {
    enum class Kind { Started, Failed, Ended, Silent } kind = Kind::Silent;
    std::string text;
    // What the engine last said it waits for.
    std::string waiting;
};

void sayStartWait(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

StartReport readStartReport(int descriptor, std::chrono::seconds limit) {
    StartReport report;
    std::string pending;
    const auto started = clock().steadyNow();
    const auto deadline = started + limit;
    bool announced = false;
    for (;;) {
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.rfind(kStartedLine, 0) == 0) {
                return {StartReport::Kind::Started, line.substr(std::strlen(kStartedLine)), report.waiting};
            }
            if (line.rfind(kFailedLine, 0) == 0) {
                return {StartReport::Kind::Failed, line.substr(std::strlen(kFailedLine)), report.waiting};
            }
            if (line.rfind(kWaitingLine, 0) == 0) {
                report.waiting = line.substr(std::strlen(kWaitingLine));
                announced = true;
                sayStartWait("The service's engine: " + report.waiting);
            }
        }
        if (!announced && clock().steadyNow() >= started + kStartAnnounceAfter) {
            announced = true;
            sayStartWait(fmt::format("Waiting for the service's engine to sign in and start its jobs; giving up after {} s "
                                     "(ServiceWaitTimeout)",
                                     limit.count()));
        }
        pollfd watch{descriptor, POLLIN, 0};
        const int ready = pollUntil(watch, announced ? deadline : std::min(deadline, started + kStartAnnounceAfter));
        if (ready < 0 || (ready == 0 && clock().steadyNow() >= deadline)) {
            return report;
        }
        if (ready == 0) {
            continue;
        }
        char buffer[1024];
        const ssize_t size = ::read(descriptor, buffer, sizeof buffer);
        if (size < 0 && errno == EINTR) {
            continue;
        }
        if (size <= 0) {
            report.kind = StartReport::Kind::Ended;
            return report;
        }
        pending.append(buffer, static_cast<size_t>(size));
    }
}

// Ends the stand-in's service process (its stop, as systemd's) and waits for it. False when it
// outlived the wait.
bool stopStandInProcess(const ServicePlace& place, int pid) {
    if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) {
        return false;
    }
    if (!waitForProcessEnd(pid, kStopLimit)) {
        return false;
    }
    util::removeFile(place.pidFile());
    return true;
}

// The value of `key` in the configuration file that -c names (the file, or the folder that holds
// "<application>.config"); nothing when the file is missing, unsafe or has no such line.
std::optional<std::string> configuredValue(const Path& configPlace, const std::string& key) {
    auto& settings = *svc<SettingsManager>();
    boost::system::error_code error;
    const Path file = boost::filesystem::is_directory(configPlace, error)
                          ? configPlace / (settings.getApplicationName() + ".config")
                          : configPlace;
    if (!boost::filesystem::is_regular_file(file, error) || !SettingsManager::refusedConfigReason(file).empty()) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    settings.parseConfigFile(file, [&](const std::string& name, const std::string& value) {
        if (boost::algorithm::iequals(name, key)) {
            found = util::trim(value);
        }
    });
    return found;
}

// How long a start waits for its engine: ServiceWaitTimeout of this command's configuration (the
// command line, then its configuration file), else of the service's own configuration file (the
// -c of the unit's command line), which is where a service's settings are written.
std::chrono::seconds startWaitLimit(const std::string& unit) {
    auto& settings = *svc<SettingsManager>();
    if (const std::string problem = settings.reload(); !problem.empty()) {
        sayStartWait(problem);
    }
    if (!settings.get(ServiceWaitTimeout.key()).empty()) {
        return std::chrono::seconds(ServiceWaitTimeout.toInt());
    }
    const std::vector<std::string> words = execStartWords(unit);
    for (size_t i = 1; i + 1 < words.size(); ++i) {
        if (words[i] != "-c") {
            continue;
        }
        if (const auto value = configuredValue(Path(words[i + 1]), ServiceWaitTimeout.key())) {
            try {
                const int seconds = std::stoi(*value);
                if (seconds > 0) {
                    return std::chrono::seconds(seconds);
                }
            } catch (const std::exception&) {
                // An unreadable value keeps the default, as the service's own reading does.
            }
        }
    }
    return std::chrono::seconds(ServiceWaitTimeout.toInt());
}

int startStandIn(const ServicePlace& place) {
    const auto unit = util::fileToString(place.unitFile());
    if (!unit) {
        return serviceError("start", place, pathError(place.unitFile(), ENOENT));
    }
    if (const auto running = recordedPid(place)) {
        return serviceError("start", place, fmt::format("it is already running (process {})", *running));
    }
    const auto words = execStartWords(*unit);
    if (words.empty()) {
        return serviceError("start", place, fmt::format("{}: no ExecStart line", place.unitFile().string()));
    }
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return serviceError("start", place, std::strerror(errno));
    }
    SpawnRequest request;
    request.program = words.front();
    request.arguments.assign(words.begin() + 1, words.end());
    // The service tells through its standard output whether its engine came up.
    request.output = report[1];
    // A session of its own, as a service has: the terminal of the start command can go.
    request.newSession = true;
    int pid = -1;
    try {
        pid = spawnProcess(request, words.front());
    } catch (const std::system_error& e) {
        ::close(report[0]);
        ::close(report[1]);
        return serviceError("start", place, fmt::format("{}: {}", words.front(), std::strerror(e.code().value())));
    }
    ::close(report[1]);
    if (!util::stringTofile(std::to_string(pid), place.pidFile())) {
        ::close(report[0]);
        ::kill(pid, SIGTERM);
        return serviceError("start", place, pathError(place.pidFile(), EACCES));
    }
    const std::chrono::seconds limit = startWaitLimit(*unit);
    const StartReport started = readStartReport(report[0], limit);
    ::close(report[0]);
    switch (started.kind) {
    case StartReport::Kind::Started:
        return 0;
    case StartReport::Kind::Failed:
        // A half-started service would only restart its failing engine: it goes.
        stopStandInProcess(place, pid);
        return serviceError("start", place, started.text);
    case StartReport::Kind::Ended: {
        int status = 0;
        std::string how = "the service process ended";
        if (::waitpid(pid, &status, 0) == pid) {
            how = WIFEXITED(status) ? fmt::format("the service process ended with exit status {}", WEXITSTATUS(status))
                                    : fmt::format("the service process ended by signal {}", WTERMSIG(status));
        }
        util::removeFile(place.pidFile());
        return serviceError("start", place, how);
    }
    case StartReport::Kind::Silent:
        break;
    }
    const std::string waiting = started.waiting.empty() ? std::string() : " (it said: " + started.waiting + ")";
    return serviceError("start", place,
                        fmt::format("its engine did not report a start within {} s (ServiceWaitTimeout){}; the service "
                                    "keeps trying (process {})",
                                    limit.count(), waiting, pid));
}

int stopStandIn(const ServicePlace& place) {
    if (!util::existsPath(place.unitFile())) {
        return serviceError("stop", place, pathError(place.unitFile(), ENOENT));
    }
    const auto pid = recordedPid(place);
    if (!pid) {
        return serviceError("stop", place, "it is not running");
    }
    if (::kill(*pid, SIGTERM) != 0) {
        return serviceError("stop", place, fmt::format("process {}: {}", *pid, std::strerror(errno)));
    }
    // Returns once it is gone: a start right after finds nothing running.
    if (!waitForProcessEnd(*pid, kStopLimit)) {
        return serviceError("stop", place, fmt::format("it did not stop within {} s (process {})", kStopLimit.count(), *pid));
    }
    util::removeFile(place.pidFile());
    return 0;
}

// The service's command line: the program, -S, the configuration folder given with -c (absolute:
// the service does not start in this folder) and the settings given as key=value.
std::optional<std::string> serviceCommandLine(const StartArgsHolder& arguments, const ServicePlace& place) {
    const Path program = svc<SettingsManager>()->getExecutablePath();
    std::vector<std::string> words{program.string(), "-S"};
    if (!arguments.configPath.empty()) {
        words.emplace_back("-c");
        words.push_back(boost::filesystem::absolute(Path(arguments.configPath)).lexically_normal().string());
    }
    for (size_t i = 1; i < arguments.argv.size(); ++i) {
        const std::string& argument = arguments.argv[i];
        if (argument.find('=') == std::string::npos) {
            continue;
        }
        if (argumentCarriesSecret(argument)) {
            // Unit files and command lines are readable by every user of the machine.
            serviceError("install", place,
                         fmt::format("{} is a secret and can't be written into {}; put it in the service's configuration file",
                                     util::parseKeyValue(argument, false).first, place.unitFile().string()));
            return std::nullopt;
        }
        words.push_back(argument);
    }
    std::string line;
    for (const auto& word : words) {
        if (word.find_first_of("\n\r") != std::string::npos) {
            serviceError("install", place, fmt::format("the argument '{}' holds a line break", word));
            return std::nullopt;
        }
        line += (line.empty() ? "" : " ") + execWord(word);
    }
    return line;
}

} // namespace

int installService(const StartArgsHolder& arguments) {
    const ServicePlace place = servicePlace();
    const auto command = serviceCommandLine(arguments, place);
    if (!command) {
        return 1;
    }
    boost::system::error_code error;
    if (boost::filesystem::exists(place.unitFile(), error)) {
        return serviceError("install", place, pathError(place.unitFile(), EEXIST));
    }
    boost::filesystem::create_directories(place.folder, error);
    if (error) {
        return serviceError("install", place, fmt::format("{}: {}", place.folder.string(), error.message()));
    }
    if (!util::stringTofile(unitText(platform::getProductInfo().productName, *command, place.systemWide), place.unitFile())) {
        return serviceError("install", place, pathError(place.unitFile(), boost::filesystem::is_directory(place.folder) ? EACCES : ENOENT));
    }
    if (place.systemd && !systemctlSucceeded(place, {"daemon-reload"}, "install")) {
        return 1;
    }
    printLine("Success install service!");
    return 0;
}

int removeService() {
    const ServicePlace place = servicePlace();
    if (!util::existsPath(place.unitFile())) {
        return serviceError("remove", place, pathError(place.unitFile(), ENOENT));
    }
    // A running service is stopped first: removed under it, it would run on with no way to stop it.
    if (place.systemd) {
        if (!systemctlSucceeded(place, {"stop", place.unitName}, "remove")) {
            return 1;
        }
    } else if (const auto pid = recordedPid(place); pid && !stopStandInProcess(place, *pid)) {
        return serviceError("remove", place, fmt::format("it did not stop within {} s (process {})", kStopLimit.count(), *pid));
    }
    if (!util::removeFile(place.unitFile())) {
        return serviceError("remove", place, pathError(place.unitFile(), EACCES));
    }
    if (place.systemd) {
        systemctl(place, {"daemon-reload"});
    } else {
        util::removeFile(place.pidFile());
    }
    printLine("Success remove service!");
    return 0;
}

std::vector<std::pair<std::string, std::string>> serviceStatePlacement(const Path& configFolder) {
    const auto unit = util::fileToString(servicePlace().unitFile());
    if (!unit) {
        return {};
    }
    const std::vector<std::string> words = execStartWords(*unit);
    Path appRoot = platform::serviceAppRoot();
    std::optional<Path> serviceConfig;
    std::optional<std::string> varDir;
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "-c" && i + 1 < words.size()) {
            serviceConfig = Path(words[++i]);
            continue;
        }
        const auto [key, value] = util::parseKeyValue(words[i], false);
        if (boost::algorithm::iequals(key, SettingsManager::kAppRoot)) {
            appRoot = value;
        } else if (boost::algorithm::iequals(key, SettingsManager::kVarDir)) {
            varDir = value;
        } else if (boost::algorithm::iequals(key, SettingsManager::kConfigDir) && !serviceConfig) {
            serviceConfig = Path(value);
        }
    }
    // In service mode the configuration lies in the application root unless told otherwise.
    const auto sameFolder = [](const Path& a, const Path& b) {
        boost::system::error_code error;
        const Path left = boost::filesystem::weakly_canonical(boost::filesystem::absolute(a), error);
        const Path right = boost::filesystem::weakly_canonical(boost::filesystem::absolute(b), error);
        return left == right;
    };
    if (!sameFolder(configFolder, serviceConfig.value_or(appRoot))) {
        return {};
    }
    std::vector<std::pair<std::string, std::string>> placement{{SettingsManager::kAppRoot, appRoot.string()}};
    if (varDir) {
        placement.emplace_back(SettingsManager::kVarDir, *varDir);
    }
    return placement;
}

int startService() {
    const ServicePlace place = servicePlace();
    if (!place.systemd) {
        return startStandIn(place);
    }
    return systemctlSucceeded(place, {"start", place.unitName}, "start") ? 0 : 1;
}

int stopService() {
    const ServicePlace place = servicePlace();
    if (!place.systemd) {
        return stopStandIn(place);
    }
    return systemctlSucceeded(place, {"stop", place.unitName}, "stop") ? 0 : 1;
}

namespace {

// The start report of the service's run, printed once: the first child that has logged in and
// started its jobs, or the first that fails before any did (with the last line it printed, its
// reason). After it the standard output is let go when it is the start command's pipe, which
// closes once that command has read the report.
class StartReporter {
public:
    void started() { report(fmt::format("{}the engine listens on port {} and runs its jobs", kStartedLine, port_)); }
    void listening(int port) { port_ = port; }
    void said(const std::string& line) {
        lastLine_ = line;
        // What the engine waits for reaches the start command while it waits for the report.
        if (!reported_ && line.rfind(kEngineWaitingLine, 0) == 0) {
            printLine("{}{}", kWaitingLine, line);
        }
    }
    void refused(const std::string& reason) { report(kFailedLine + reason); }

    void ended(int exitCode) {
        if (exitCode == 0) {
            return;
        }
        const auto& settings = svc<SettingsManager>();
        const std::string why = !lastLine_.empty() ? ": " + lastLine_
                                : exitCode == 10 ? " (no account user name set, or a folder it can't write)"
                                                 : "";
        report(fmt::format("{}the engine ended with exit status {}{}; see its log in {}", kFailedLine, exitCode, why,
                           settings->getLogDir(false).string()));
    }

private:
    void report(const std::string& line) {
        if (reported_) {
            return;
        }
        reported_ = true;
        printLine("{}", line);
        struct stat status {};
        if (::fstat(STDOUT_FILENO, &status) == 0 && S_ISFIFO(status.st_mode)) {
            const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (devNull >= 0) {
                ::dup2(devNull, STDOUT_FILENO);
                ::close(devNull);
            }
        }
    }

    bool reported_ = false;
    int port_ = 0;
    std::string lastLine_;
};

} // namespace

int runService(std::shared_ptr<StartArgsHolder> arguments) {
    // The start command may be gone when the report is written.
    ::signal(SIGPIPE, SIG_IGN);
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
    auto reporter = std::make_shared<StartReporter>();
    SupervisorEvents events;
    events.childListening = [reporter](int port) { reporter->listening(port); };
    events.childStarted = [reporter] { reporter->started(); };
    events.childSaid = [reporter](const std::string& line) { reporter->said(line); };
    events.childEnded = [reporter](int exitCode) { reporter->ended(exitCode); };
    events.refused = [reporter](const std::string& reason) { reporter->refused(reason); };
    return runSupervisor(std::move(arguments), std::move(events));
}

void chooseServiceManager(ServiceManagerChoice choice) {
    std::lock_guard lock(serviceManagerChoiceMutex);
    serviceManagerChoice = std::move(choice);
}

} // namespace qs
