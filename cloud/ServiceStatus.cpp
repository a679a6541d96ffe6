#include "cloud/ServiceStatus.h"

#include "cloud/ClientInfo.h"
#include "cloud/RestAuth.h"
#include "core/Log.h"
#include "core/Platform.h"
#include "core/ProcessState.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "http/BackoffDelayObject.h"
#include "http/Client.h"
#include "http/HttpError.h"
#include "utils/Clock.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"

#include <atomic>
#include <ctime>
#include <mutex>

namespace qs::rest {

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

// One turn of the owner: asks the service and returns the text to log, empty when all is well.
std::string askService(StatusState& s) {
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
        return fmt::format("Service on maintenance from {} to {}", member("maintenanceStart"), member("maintenanceEnd"));
    } catch (const http::HttpError& e) {
        s.maintenanceFlag = true;
        return fmt::format("HTTP error GET /service/status: {} {}", e.response().status, util::trim(e.response().reason));
    } catch (const std::exception& e) {
        s.maintenanceFlag = true;
        return fmt::format("Connection error GET /service/status : {}", e.what());
    }
}

void announce(StatusState& s, const std::string& message) {
    const bool now = s.maintenanceFlag;
    if (now == s.reportedMaintenance) {
        return;
    }
    if (now) {
        if (batchMode()) {
            printLine("{}", message);
            platform::exitApplication(1);
        }
        errorEventSignal("connection", message, "SERVICE_MAINTENANCE_ERROR");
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
    client.execute();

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
    for (;;) {
        backoff.wait();
        s.waiterSleep = backoff.randomDelay();
        const std::string message = askService(s);
        if (!message.empty()) {
            QS_LOG_ERROR("{}", message);
        }
        announce(s, message);
        if (!s.maintenanceFlag || (sdkMode && currentSystemTime() >= s.deadline)) {
            break;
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

} // namespace qs::rest
