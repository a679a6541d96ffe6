#include "cli/Cli.h"

#include "cli/CliCommands.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestAccount.h"
#include "cloud/RestLogin.h"
#include "cloud/WaitWatch.h"
#include "core/DefaultFolders.h"
#include "core/Log.h"
#include "core/Platform.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "daemon/Wiring.h"
#include "http/HttpError.h"
#include "selfcheck/SelfCheck.h"
#include "utils/BatchOutput.h"
#include "utils/Clock.h"
#include "utils/JsonUtil.h"
#include "utils/LogEntry.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/fstream.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace qs {

std::function<void(const std::string&)> cliErrorReporter = [](const std::string& text) { printErrorLine("{}", text); };

namespace {

bool initDone = false;
bool initResult = false;

const char kCloudPrefix[] = "qsfs://";
const char kFilePrefix[] = "file://";

logs::LogLevel cliLogLevel(const std::string& name) {
    if (boost::iequals(name, "ERROR")) {
        return logs::ERROR;
    }
    if (boost::iequals(name, "WARNING")) {
        return logs::WARNING;
    }
    if (boost::iequals(name, "INFO")) {
        return logs::INFO;
    }
    if (boost::iequals(name, "TRACE")) {
        return logs::TRACE;
    }
    // The start already warned about the value, given on the command line or in the file.
    return logs::INFO;
}

// The setting's text, its registered default included (the module that registers it owns the
// default; a key nobody registered reads as set or empty).
std::string settingText(const std::string& key) {
    if (const Setting* setting = findSettingExact(key)) {
        return setting->value();
    }
    return svc<SettingsManager>()->get(key);
}

bool settingFlag(const std::string& key) {
    const std::string text = settingText(key);
    return boost::iequals(text, "yes") || boost::iequals(text, "true") || boost::iequals(text, "on") || text == "1";
}

// With signed requests a refused password shows only at the first request: ask for the account's
// information once. A refusal is reported as a refused log-in is; other failures reach the caller.
bool signedRequestsAccepted() {
    try {
        rest::getAccountInformation();
        return true;
    } catch (const http::HttpError& error) {
        if (error.response().status != 401) {
            throw;
        }
    }
    cliErrorReporter("Authentication failed");
    return false;
}

} // namespace

std::string getTempDirFromEnv() {
    for (const char* name : {"TMP", "TMPDIR", "TEMP"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return "/tmp";
}

bool isCloudPath(const std::string& path) { return path.starts_with(kCloudPrefix); }

bool isFileUrl(const std::string& path) { return path.starts_with(kFilePrefix); }

void normalizeCliPath(std::string& path) {
    if (isFileUrl(path)) {
        path.erase(0, sizeof(kFilePrefix) - 1);
    }
    if (isCloudPath(path)) {
        path.erase(0, sizeof(kCloudPrefix) - 1);
        if (path.empty() || path.front() != '/') {
            throw std::runtime_error(fmt::format(
                "'{}{}' is not a cloud path: a cloud path starts at the account's root, as in qsfs:///Everywhere",
                kCloudPrefix, path));
        }
    }
    if (path.size() >= 2 && (path.back() == '/' || path.back() == '\\')) {
        path.pop_back();
    }
}

void requireCloudPath(std::string& path) {
    if (!isCloudPath(path)) {
        throw std::runtime_error(
            fmt::format("'{}' is a local path; this command works on cloud paths (qsfs:///...)", path));
    }
    normalizeCliPath(path);
}

void printJson(const nlohmann::json& value) {
    const auto member = [](const std::string& name, const nlohmann::json& item) {
        printLine("{:<25}{}", name + ":", item.is_string() ? util::shownText(item.get<std::string>()) : item.dump());
    };
    if (value.is_string()) {
        printLine("{}", util::shownText(value.get<std::string>()));
    } else if (value.is_object()) {
        for (const auto& [name, item] : value.items()) {
            member(name, item);
        }
    } else if (value.is_array() && value.size() == 2 && value[0].is_string()) {
        member(value[0].get<std::string>(), value[1]);
    } else {
        printLine("{}", value.dump());
    }
}

void enableBatchPrint() {
    if (batchOutputSignal.empty()) {
        batchOutputSignal.connect(&printJson);
    }
}

void initCliLogger() {
    const auto& settings = svc<SettingsManager>();
    const std::string levelName = settingText("LogLevel");
    const Path logDir = settings->getLogDir(false);
    util::prepareDir(logDir);
    Path logFile = logDir / (settings->getApplicationName() + ".batchlog");
    try {
        boost::filesystem::ofstream create(logFile, std::ios::out | std::ios::trunc);
        if (!create) {
            logFile = logFile.filename();
        }
    } catch (const std::exception&) {
        logFile = logFile.filename();
    }
    logs::LoggerConfig config(logFile.string());
    config.level = cliLogLevel(levelName);
    if (boost::iequals(settingText("NetLog"), "no") || settingText("NetLog").empty()) {
        jsonPrettyPrint = true;
    }
    if (const std::string shift = settingText("FakeTimeShift"); !shift.empty()) {
        try {
            clock().setFakeShift(parseTimeShift(shift));
        } catch (const std::exception& error) {
            QS_LOG_ERROR("Fake time shift value '{}' error: {}", shift, error.what());
        }
    }
    config.verbose = settings->getBool(SettingsManager::kVerboseMode, false);
    try {
        config.maxLogSize = static_cast<uint64_t>(std::max(1, SettingsManager::toInt32("MaxLogSize", settingText("MaxLogSize"))));
    } catch (const std::exception&) {
        // A malformed size keeps the default cap.
    }
    config.timeShift = clock().fakeShift();
    config.rotate = settingFlag("LogRotate");
    if (!logs::defaultLogger) {
        logs::initDefaultLogger(config);
    }
}

bool simpleInit(bool reload) {
    const auto& settings = svc<SettingsManager>();
    settings->setRunArg(SettingsManager::kBatchMode, "yes");
    if (initDone) {
        return initResult;
    }
    if (reload) {
        settings->reload();
    }
    settings->set(SettingsManager::kTmpDir, platform::privateTempFolder(getTempDirFromEnv()).string());
    initCliLogger();
    QS_LOG_INFO("Tmp location: {}", settings->getTmpDir(false).string());
    QS_LOG_INFO("Log location: {}", settings->getLogDir(false).string());
    QS_LOG_INFO("Var location: {}", platform::getVarDir(*settings.operator->(), false).string());

    bool reported = false;
    const std::string userName = ClientInfo::getUserName();
    if (userName.empty()) {
        cliErrorReporter("Empty username");
        reported = true;
    } else if (ClientInfo::getPasswordHash().empty()) {
        cliErrorReporter("Password is not set");
        reported = true;
    }
    bool result = false;
    if (boost::iequals(settingText("Auth"), "HMAC")) {
        // Every request is signed with the credentials; there is no session to open. One signed
        // request tells a refused password apart before the command starts its work.
        result = reported || signedRequestsAccepted();
    } else if (!reported) {
        const rest::AuthResult auth =
            rest::auth(true, userName, ClientInfo::getPasswordHash(), ClientInfo::getHostName());
        result = auth.code == 0;
        if (auth.code == 1) {
            // The service could not be reached: that is no refused password.
            cliErrorReporter(fmt::format("Can't reach the service at {}: {}", util::urlAddress(ClientInfo::getRestUrl()),
                                            auth.errorMessage));
        } else if (!result) {
            cliErrorReporter("Authentication failed");
        }
    }
    initDone = true;
    initResult = result;
    return result;
}

namespace {

// A closed standard output would hand descriptor 1 to the next file the command opens (its log),
// and its output would land there: it is held by a descriptor that refuses writes instead, so
// that a write to it is lost, and said to be.
void holdClosedStandardOutput() {
    if (::fcntl(STDOUT_FILENO, F_GETFD) >= 0 || errno != EBADF) {
        return;
    }
    const int refusing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (refusing >= 0 && refusing != STDOUT_FILENO) {
        ::dup2(refusing, STDOUT_FILENO);
        ::close(refusing);
    }
}

// A command whose output did not all reach standard output (a full disk, a closed pipe or
// descriptor) has not done what was asked: exit code 1, and a line on standard error.
int withOutputChecked(int exitCode) {
    errno = 0;
    const bool flushFailed = std::fflush(stdout) != 0;
    const int flushError = errno;
    if (!flushFailed && std::ferror(stdout) == 0) {
        return exitCode;
    }
    if (!platform::takeOutputLossReport()) {
        // The handling of SIGPIPE said it already and ends the run.
        return exitCode == 0 ? 1 : exitCode;
    }
    printErrorLine("The command's output could not all be written to standard output{}; it is incomplete",
                   flushFailed && flushError != 0 ? fmt::format(" ({})", std::strerror(flushError)) : std::string());
    return exitCode == 0 ? 1 : exitCode;
}

int dispatchCliCommand(CliArgs& args);

} // namespace

int runCliCommand(CliArgs& args) {
    try {
        requireWiring();
    } catch (const std::logic_error& e) {
        printErrorLine("{}", e.what());
        return 1;
    }
    platform::reportInterruptions();
    holdClosedStandardOutput();
    return withOutputChecked(dispatchCliCommand(args));
}

namespace {

int dispatchCliCommand(CliArgs& args) {
    const std::string& command = args.command;
    if (command != "unittest") {
        // The self-checks of unittest keep their own servers silent on purpose.
        wait_watch::start(true);
    }
    if (command == "cp") {
        return cli::cp(args);
    }
    if (command == "mkdir") {
        return cli::mkdir(args);
    }
    if (command == "du") {
        return cli::du(args);
    }
    if (command == "ls") {
        return cli::ls(args);
    }
    if (command == "df") {
        return cli::df();
    }
    if (command == "rm") {
        return cli::rm(args);
    }
    if (command == "ren") {
        return cli::ren(args);
    }
    if (command == "stat") {
        return cli::stat(args);
    }
    if (command == "selftest") {
        return cli::selftest();
    }
    if (command == "unittest") {
        // Boost.Test sees "unittest" as its program name and every later argument as its own.
        return runUnitTests(args.argc - 2, const_cast<char**>(args.argv) + 2);
    }
    if (command == "cloudfs") {
        return cli::handleCloudfs(args.sourcePath, Path(args.targetPath), args.reentrantToken);
    }
    if (command == "share") {
        return cli::sharedLink(args.sourcePath, args.password);
    }
    if (command == "scan") {
        return cli::scanAllBackups();
    }
    if (command == "encpwd") {
        return cli::encpwd(args);
    }
    if (command == "hash") {
        return cli::hash(args);
    }
    if (command == "getdeviceinfo") {
        return cli::getdeviceinfo();
    }
    printErrorLine("Unknown cli command '{}'", command);
    return 2;
}

} // namespace

namespace cli {

int reportFailure(const std::exception& error) {
    printErrorLine("{}", error.what());
    return 1;
}

int reportLoggedFailure(const char* command, const std::exception& error) {
    QS_LOG_ERROR("cli {}: {}", command, error.what());
    return reportFailure(error);
}

} // namespace cli

} // namespace qs
