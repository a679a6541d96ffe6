#include "cloud/ServiceStatus.h"

#include "cloud/ClientInfo.h"
#include "cloud/RestAuth.h"
#include "cloud/WaitWatch.h"
#include "core/Log.h"
#include "core/Platform.h"
#include "core/ProcessState.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "http/BackoffDelayObject.h"
#include "http/Client.h"
#include "http/ExchangeWatch.h"
#include "http/HttpError.h"
#include "utils/Clock.h"
#include "utils/ErrorText.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

namespace qs {

Setting ServiceWaitTimeout("ServiceWaitTimeout", 300,
                           "Seconds a run with -e, a service start with -a and a cli command wait for a service "
                           "or storage that does not answer before they give up",
                           1, 86400);

namespace rest {

namespace {

constexpr int64_t sdkModeLimitSeconds = 30;
constexpr int32_t skewTolerance = 299;

// Created on first use and never destroyed: a thread may still be waiting here while the process
// ends.
struct StatusState {
    std::mutex resultMutex;
    ServiceStatusResult lastResult;
    std::mutex checkLock;
    std::atomic<bool> maintenanceFlag{false};
    std::atomic<bool> reportedMaintenance{false};
    std::atomic<int64_t> deadline{0};
    std::atomic<int64_t> waiterSleep{1};
    std::atomic<bool> checkedAtLogin{false};

    ServiceStatusResult copy() {
        std::lock_guard lock(resultMutex);
        return lastResult;
    }
    void store(const ServiceStatusResult& result) {
        std::lock_guard lock(resultMutex);
        lastResult = result;
    }
};

StatusState& statusState() {
    static auto* instance = new StatusState;
    return *instance;
}

bool batchMode() {
    return svc<SettingsManager>()->getBool(SettingsManager::kBatchMode, false);
}

// What one status request found wrong; every text empty when all is well.
struct Verdict {
    // For the log.
    std::string logText;
    // What a wait waits for, as a person reads it ("the service at ... to answer (...)").
    std::string waitText;
    // Why a command, which does not wait, ends.
    std::string commandText;
};

void correctClock(const ServiceStatusResult& result) {
    if (result.serverTime == 0) {
        return;
    }
    const auto difference = static_cast<int32_t>(result.serverTime - result.clientTime);
    const int32_t offset = (difference >= -skewTolerance && difference <= skewTolerance) ? 0 : difference;
    if (offset != 0 && offset != clock().serverOffset()) {
        QS_LOG_WARNING("Client time differs from server time more than {} minutes. Client time {}. Server time {}", 5,
                       toIsoString(result.clientTime), toIsoString(result.serverTime));
        clock().setServerOffset(offset);
    }
}

// One turn of the owner: asks the service and says what is wrong, nothing when all is well.
Verdict askService(StatusState& s) {
    const std::string address = util::urlAddress(ClientInfo::getRestUrl());
    try {
        const auto result = getServiceStatus();
        s.store(result);
        const bool maintenance = result.status.at("maintenance").get<bool>();
        s.maintenanceFlag = maintenance;
        correctClock(result);
        if (!maintenance) {
            return {};
        }
        const auto member = [&](const char* name) {
            return result.status.contains(name) ? result.status[name].dump() : std::string("null");
        };
        const std::string window = fmt::format("from {} to {}", member("maintenanceStart"), member("maintenanceEnd"));
        return {"Service on maintenance " + window,
                fmt::format("the end of the maintenance the service at {} announced ({})", address, window),
                fmt::format("Can't go on: the service at {} announced maintenance {}", address, window)};
    } catch (const http::HttpError& e) {
        s.maintenanceFlag = true;
        const int status = e.response().status;
        // A success status with something else than the status document is no HTTP error: the
        // answer came from something that is not the service (a proxy's or a web server's page).
        const std::string logText =
            status >= 200 && status <= 299
                ? fmt::format("GET /service/status answered {} without the service's status: the answer is not the service's",
                              status)
                : fmt::format("HTTP error GET /service/status: {} {}", status, util::trim(e.response().reason));
        return {logText, fmt::format("the service at {} to answer ({})", address, logText),
                fmt::format("Can't reach the service at {}: {}", address, logText)};
    } catch (const std::exception& e) {
        s.maintenanceFlag = true;
        QS_LOG_ERROR("Connection error GET /service/status : {}", e.what());
        const std::string logText = fmt::format("Connection error GET /service/status: {}", util::withoutSourcePosition(e.what()));
        // A refused connection says so itself; another failure is said as what the service did
        // (timed out by the low-speed rule, reset the connection, ...).
        const std::string commandText =
            http::exchange_watch::wasRefused(e)
                ? fmt::format("Can't reach the service at {}: {}", address, logText)
                : fmt::format("Can't reach the service at {}: it {} (GET /service/status)", address,
                              http::exchange_watch::failureReason(e));
        return {logText, fmt::format("the service at {} to answer ({})", address, logText), commandText};
    }
}

void announce(StatusState& s, const Verdict& verdict) {
    const bool now = s.maintenanceFlag;
    if (now == s.reportedMaintenance) {
        return;
    }
    if (now) {
        if (batchMode()) {
            // A command does not wait: it says why it can't go on.
            wait_watch::endRun(verdict.commandText);
        }
        errorEventSignal("connection", verdict.logText, "SERVICE_MAINTENANCE_ERROR");
    } else {
        eventSignal("connection", "SERVICE_MAINTENANCE_FINISHED");
    }
    s.reportedMaintenance = now;
}

ServiceStatusResult waitForOwner(StatusState& s, bool sdkMode) {
    svc<WatchDog>()->touch("");
    do {
        clock().sleepFor(std::chrono::seconds(s.waiterSleep.load()));
    } while (s.maintenanceFlag && !(sdkMode && currentSystemTime() >= s.deadline));
    svc<WatchDog>()->touch("rest::ServiceStatusResult qs::rest::checkMaintenance()");
    return s.copy();
}

} // namespace

ServiceStatusResult getServiceStatus() {
    http::Client client;
    auto& request = client.request;
    request.method = http::names::GET;
    request.url = ClientInfo::getRestUrl() + "/service/status";
    request.setHeader(http::names::contentType, http::names::applicationJsonUtf8);
    setApiKeyHeaders(request);
    http::exchange_watch::executeWatched(client, "the service");

    const auto& response = client.response;
    ServiceStatusResult result;
    const auto dates = response.headerValues(http::names::date);
    result.serverTime = dates.empty() ? 0 : parseHttpDate(dates.front());
    result.clientTime = currentSystemTime();
    if (response.status != 200 || !isJsonReply(response)) {
        throw http::HttpError(response, "serviceStatus");
    }
    result.status = nlohmann::json::parse(response.body);
    return result;
}

ServiceStatusResult checkMaintenance() {
    auto& s = statusState();
    const bool sdkMode = SdkMode.toBoolCached();
    std::unique_lock lock(s.checkLock, std::try_to_lock);
    if (!lock.owns_lock()) {
        return waitForOwner(s, sdkMode);
    }
    if (sdkMode) {
        s.deadline = currentSystemTime() + sdkModeLimitSeconds;
    }
    s.maintenanceFlag = false;
    http::BackoffDelayObject backoff;
    s.waiterSleep = backoff.randomDelay();
    const bool bounded = wait_watch::endsByItself();
    if (bounded) {
        // A service that does not answer at all is given up on there, within a request too.
        wait_watch::start(true);
    }
    const std::chrono::seconds limit(ServiceWaitTimeout.toInt());
    const auto started = clock().steadyNow();
    bool waitAnnounced = false;
    for (;;) {
        const auto left = limit - (clock().steadyNow() - started);
        if (bounded && left > left.zero()) {
            backoff.wait(std::chrono::ceil<std::chrono::seconds>(left));
        } else {
            backoff.wait();
        }
        s.waiterSleep = backoff.randomDelay();
        const Verdict verdict = askService(s);
        if (!verdict.logText.empty()) {
            QS_LOG_ERROR("{}", verdict.logText);
        }
        announce(s, verdict);
        if (!s.maintenanceFlag || (sdkMode && currentSystemTime() >= s.deadline)) {
            break;
        }
        // Nobody waits without a word: the first failed turn says on standard error what this
        // process waits for (a service's engine tells its start command so, through its output).
        // A failed exchange (refused, reset, timed out, 5xx) is the wait watch's to say, with
        // what failed.
        const std::string address = util::urlAddress(ClientInfo::getRestUrl());
        if (!waitAnnounced && !http::exchange_watch::waitedOn(address) && http::exchange_watch::claimAnnouncement(address)) {
            waitAnnounced = true;
            wait_watch::sayWaiting(verdict.waitText, bounded);
        }
        // A service whose exchanges fail (refused, reset, timed out, 5xx) is given up on by the
        // wait watch, with the failure's reason; a maintenance or a foreign answer here.
        if (bounded && clock().steadyNow() - started >= limit && !http::exchange_watch::waitedOn(address)) {
            wait_watch::endRun(fmt::format("Gave up waiting for {} after {} s (ServiceWaitTimeout)", verdict.waitText,
                                           limit.count()));
        }
    }
    lock.unlock();
    return s.copy();
}

void checkMaintenanceOnce() {
    auto& s = statusState();
    if (!s.checkedAtLogin) {
        checkMaintenance();
        s.checkedAtLogin = true;
    }
}

} // namespace rest

} // namespace qs
