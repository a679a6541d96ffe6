/*
 * Answers the routes that describe or steer the whole engine, each with a handler whose onHandle
 * reads the current request and fills the current reply. Handlers reach the engine's services
 * through svc. The default-jobs handler also keeps its parsed body in fields, for two steps posted
 * to ioContext. Those steps report through pushOperationResult, since by then no reply is left to
 * fill. The stop route likewise finishes its work later, on a detached thread. registerInfoRoutes
 * ties the handlers to their keys.
 */
#include "localrest/InfoRoutes.h"

#include "cloud/AccountInfo.h"
#include "cloud/ClientInfo.h"
#include "core/EndpointsManager.h"
#include "core/ExitInProgress.h"
#include "core/ProcessState.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "daemon/BackupService.h"
#include "daemon/RestoreService.h"
#include "daemon/Throttle.h"
#include "localrest/BaseHandler.h"
#include "localrest/RestRequestHandler.h"
#include "localrest/UiEvents.h"
#include "utils/Base64.h"
#include "utils/Clock.h"
#include "utils/HashInterface.h"
#include "utils/JsonUtil.h"
#include "utils/LogEntry.h"
#include "utils/PlatformUtil.h"
#include "utils/SQLiteHelper.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/lexical_cast.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace qs::http {

namespace {

// The signal names DELETE:process understands; 32 stands for an exception nothing catches.
struct NamedSignal {
    const char* name;
    int number;
};
constexpr NamedSignal kProcessSignals[] = {{"SIGINT", 2},   {"SIGILL", 4},  {"SIGFPE", 8}, {"SIGSEGV", 11},
                                           {"SIGTERM", 15}, {"SIGABRT", 22}, {"THROW", 32}};
constexpr int kThrowSignal = 32;

// Matches exactly, letter case included. 0 means that the text names none of the table's signals,
// so no row may use 0.
int signalNamed(const std::string& name) {
    for (const auto& known : kProcessSignals) {
        if (name == known.name) {
            return known.number;
        }
    }
    return 0;
}

// Accepts the text only when all of it is a number that fits 32 bits: "3" gives 3, while "3x",
// "abc" and "99999999999" give 0, the same as a request without a code.
int exitCodeOf(const std::string& text) {
    int32_t code = 0;
    return boost::conversion::try_lexical_convert(text, code) ? code : 0;
}

// Gives the 204 a moment to reach the client before the process goes.
void exitLater(int exitCode, int signalNumber) {
    // The thread is detached and holds copies of both numbers, so the handler can return while the
    // wait runs.
    std::thread([exitCode, signalNumber]() {
        clock().sleepFor(std::chrono::milliseconds(100));
        if (signalNumber == 0) {
            platform::exitApplication(exitCode);
        }
        if (signalNumber == kThrowSignal) {
            // Leaving a thread body with an exception ends the process through terminate().
            throw std::runtime_error("Process termination requested through the local REST API");
        }
        // The SIGABRT of the table is the Windows number; here the process's own abort signal.
        std::raise(signalNumber == 22 ? SIGABRT : signalNumber);
    }).detach();
}

nlohmann::json parsedBody(const request& req) {
    return nlohmann::json::parse(req.body);
}

// Gathers UI state, settings, endpoints, build facts and account data into one object. It demands
// no login, so a signed-out client can still read authStatus and authMessage here.
class InfoGet : public BaseHandler {
    void onHandle() override {
        const AppStatusInfo state = getAppStatusInfo();
        const auto& settings = *svc<SettingsManager>();
        const std::string userName = settings.get("UserName");
        const EndpointsInfo endpoints = buildEndpointsInfo(userName);
        const auto build = platform::getBuildInfo();
        auto account = svc<AccountInfo>();
        nlohmann::json info{
            {"user", userName},
            {"serviceBackend", std::string(endpoints.environment)},
            {"vaultUrl", endpoints.webUrl},
            {"version", clientVersionString()},
            {"buildTag", build.buildTag},
            {"envTag", currentEnvTag()},
            {"devicename", account->getDeviceName()},
            {"deviceId", account->getDeviceId()},
            {"authStatus", state.authStatus},
            {"authMessage", state.authMessage},
            {"isAuthenticated", state.isAuthenticated},
            {"pid", static_cast<int64_t>(::getpid())},
            {"gitCommit", build.gitCommit},
            {"gitCommitPackage", settings.get("GitPackage")},
            {"appStatus", state.appStatus},
            {"errorMessage", state.errorMessage},
        };
        // The usage figures go in only when signed in, so a client must expect these keys to be
        // missing. Each is loaded separately, so figures in one answer may stem from slightly
        // different moments.
        if (state.isAuthenticated) {
            const AccountUsage& usage = account->usage();
            info["activeSize"] = static_cast<int64_t>(usage.activeSize.load());
            info["archivedSize"] = static_cast<int64_t>(usage.archivedSize.load());
            info["versionSize"] = static_cast<int64_t>(usage.versionSize.load());
            info["trashSize"] = static_cast<int64_t>(usage.trashSize.load());
            info["accountUsedSize"] = static_cast<int64_t>(usage.totalAccountSize.load());
            info["maxFileLength"] = static_cast<int64_t>(usage.maxFileLength.load());
            info["capacity"] = static_cast<int64_t>(usage.capacityInBytes.load());
        }
        currentReply().body = jsonDump(info);
    }
};

class DeleteProcess : public BaseHandler {
    void onHandle() override {
        if (platform::exitInProgress) {
            return;
        }
        const auto& segments = currentRequest().pathSegments;
        int exitCode = 0;
        int signalNumber = 0;
        if (segments.size() > 2) {
            // Both readings of the segment are tried, and a signal wins over a code. "SIGTERM"
            // gives signal 15 and code 0; "15" gives signal 0 and code 15, an ordinary exit;
            // "sigterm" matches neither and exits with 0.
            signalNumber = signalNamed(segments[2]);
            exitCode = exitCodeOf(segments[2]);
        }
        if (signalNumber != 0) {
            QS_LOG_INFO("User triggered signal {}", segments[2]);
        } else {
            QS_LOG_INFO("Exit by user request. Exit code {}", exitCode);
        }
        exitLater(exitCode, signalNumber);
    }
};

// The token vouches for a GET of /account/session: key, method, path and date, joined by "|", are
// signed with HMAC-SHA1 and the password hash, so the hash itself stays out of the token.
class GetAutologin : public BaseHandler {
    void onHandle() override {
        requireLogin();
        // One date string serves both the signed text and the token. Formatting it twice could let
        // the two differ by a second, and the signature would no longer match the date sent with
        // it.
        const std::string date = formatTime(currentServerTime(), "%Y-%m-%dT%H:%M:%SZ");
        const std::string apiKey = ClientInfo::getApiKey();
        const std::string signedText = apiKey + "|GET|/account/session|" + date;
        const std::string passwordHash = ClientInfo::getPasswordHash();
        const auto mac = crypto::HashInterface::hmac("sha1", crypto::Vstring(signedText.begin(), signedText.end()),
                                                     crypto::Vstring(passwordHash.begin(), passwordHash.end()));
        const std::string signature = util::base64Encode(std::string(mac.begin(), mac.end()));
        const std::string token = util::base64Encode(fmt::format("apikey={}|signature={}|date={}", apiKey, signature, date));
        currentReply().body =
            jsonDump(nlohmann::json{{"autologinToken", {{"hmacsession", token}, {"user", ClientInfo::getUserName()}}}});
    }
};

// PUT holds uploads and restores for "forTime" minutes; DELETE ends a pause at once.
class PutPause : public BaseHandler {
    void onHandle() override {
        requireLogin();
        // One class serves both methods. Ending a pause needs no body, hence this branch stands
        // before the JSON check; it clears the limits of both services and then the paused state.
        if (currentRequest().method == "DELETE") {
            QS_LOG_INFO("Disable pause activity");
            svc<BackupService>()->throttle().setPauseUntil(std::nullopt);
            svc<RestoreService>()->setPauseUntil(std::nullopt);
            setPaused(false);
            return;
        }
        requireJsonContent();
        const auto body = parsedBody(currentRequest());
        // The JSON library would turn -1 into the largest unsigned number: a pause without end.
        const auto& forTime = body.at("forTime");
        // Lets 0 and 60 pass, but refuses 1.5, -1 and the string "60" with 400. A missing key
        // already makes at() throw above.
        if (!forTime.is_number_unsigned()) {
            throw JSONFailure{"forTime must be a whole number of minutes, 0 or more", 400};
        }
        const auto minutes = forTime.get<uint64_t>();
        // The cap comes before the multiplication, which could otherwise wrap: 60 minutes give
        // 3600 seconds, and anything above 2^40 minutes counts as 2^40.
        const auto seconds = static_cast<int64_t>(std::min<uint64_t>(minutes, uint64_t{1} << 40) * 60);
        const int64_t untilLocal = static_cast<int64_t>(currentLocalTime()) + seconds;
        // The services take the end in different forms, local seconds for the backup throttle and
        // a time point for restores, both reckoned from the same duration. The paused state gets
        // the throttle's value, so those two agree.
        svc<BackupService>()->throttle().setPauseUntil(untilLocal);
        svc<RestoreService>()->setPauseUntil(currentTimePoint() + std::chrono::seconds(seconds));
        setPausedUntil(untilLocal);
    }
};

// A relative path is refused, since its meaning would depend on the process's working directory:
// "/home/docs" passes if it is a folder, "docs" can't.
bool isUsableFolder(const Path& path) {
    return !path.empty() && path.has_root_directory() && isDirectoryNoThrow(path);
}

// Reads the whole body first, then works in two posted steps that just read the fields.
// shared_from_this needs the handler to be owned by a shared_ptr; each posted lambda holds another
// one, so the object outlives the request.
class PutDefaultJobs : public BaseHandler, public std::enable_shared_from_this<PutDefaultJobs> {
    void onHandle() override {
        requireLogin();
        requireJsonContent();
        const auto body = parsedBody(currentRequest());
        // A missing key or a value that isn't a string throws here, before anything is posted, so
        // such a request adds neither job.
        syncFolderName_ = body.at("syncFolderName").get<std::string>();
        localSyncPath_ = Path(body.at("localSyncPath").get<std::string>());
        backupJobName_ = body.at("backupJobName").get<std::string>();
        localBackupPath_ = Path(body.at("localBackupPath").get<std::string>());
        currentReply().status = 204;
        boost::asio::post(ioContext, [self = shared_from_this()]() { self->runStep("addSyncJob", &PutDefaultJobs::addSyncJob); });
        boost::asio::post(ioContext,
                          [self = shared_from_this()]() { self->runStep("addBackupJob", &PutDefaultJobs::addBackupJob); });
    }

    // The request is long answered: whatever a step throws becomes its error event, never an
    // exception on the main loop.
    void runStep(const char* sourceType, std::string (PutDefaultJobs::*step)()) {
        std::string result;
        try {
            // A step returns its error text, or an empty string for success. The steps are
            // independent: when one fails, the other is still tried.
            result = (this->*step)();
        } catch (const std::exception& e) {
            result = e.what();
        }
        pushOperationResult(result, sourceType);
    }

    std::string addSyncJob() {
        if (!isUsableFolder(localSyncPath_)) {
            return "Sync path does not exist";
        }
        auto configuration = svc<RestoreService>()->getConfiguration();
        if (configuration->findSyncJob()) {
            return "Sync already configured";
        }
        configuration->addSyncJob("Sync Job", localSyncPath_.string(), syncFolderName_);
        return {};
    }

    std::string addBackupJob() {
        if (backupJobName_.empty()) {
            return "Backup name is empty";
        }
        if (!isUsableFolder(localBackupPath_)) {
            return "Backup path does not exist";
        }
        auto configuration = svc<BackupService>()->getConfiguration();
        // Looks for a backup job that already includes this very folder. Sync jobs are passed
        // over, so a synced folder may also be backed up. Names are not compared.
        for (const auto& job : configuration->jobs()) {
            if (job->isSyncJob()) {
                continue;
            }
            for (const auto& path : job->includePaths()) {
                if (util::pathEquals(path, localBackupPath_)) {
                    return "Backup already configured";
                }
            }
        }
        svc<BackupService>()->addJob(nlohmann::json{{"name", backupJobName_}, {"includePath", localBackupPath_.string()}});
        return {};
    }

    std::string syncFolderName_;
    Path localSyncPath_;
    std::string backupJobName_;
    Path localBackupPath_;
};

} // namespace

void pushOperationResult(const std::string& message, const std::string& sourceType) {
    nlohmann::json event{{"sourceType", sourceType}};
    if (message.empty()) {
        event["type"] = "success";
    } else {
        event["type"] = "error";
        event["errorMessage"] = message;
    }
    pushEvent(++eventCounter, event);
}

void registerInfoRoutes(RestRequestHandler& router) {
    // Both forms of the stop route share one text on the documentation page.
    static const char* const kStopDescription = "Shutdown the application. Exit code is 0 by default. Optionally, you "
                                                "can specify the exit code or rase signal by name";
    router.addRoute("GET:info", {makeFactory<InfoGet>(), "Return client information", ""});
    router.addRoute("DELETE:process", {makeFactory<DeleteProcess>(), kStopDescription, ""});
    // The exit code or signal is optional, so the stop handler is registered under two keys and
    // tells the cases apart by the number of path segments.
    router.addRoute("DELETE:process/{1}", {makeFactory<DeleteProcess>(), kStopDescription, ""});
    router.addRoute("GET:autologin", {makeFactory<GetAutologin>(), "Return autologin token", ""});
    router.addRoute("PUT:pause",
                    {makeFactory<PutPause>(), "Enable pause activity for time in minutes", R"({"forTime": 60})"});
    router.addRoute("DELETE:pause", {makeFactory<PutPause>(), "Disable pause activity", ""});
    router.addRoute("PUT:defaultjobs",
                    {makeFactory<PutDefaultJobs>(), "Add Sync job and Backup job",
                     R"({"syncFolderName": "", "localSyncPath": "", "backupJobName": "", "localBackupPath": ""})"});
}

} // namespace qs::http
