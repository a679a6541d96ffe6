/*
 * Turns engine signals and route results into numbered JSON events and derives one application
 * status from a few counters and flags. All functions share the single object behind uiState().
 * The text success and error listeners queue their own event, then change the state and queue an
 * appStatus event if the computed status came out different. The activity listeners only move a
 * counter and announce the switch between idle and busy. isAccumulatingEvents() decides from the
 * queue's size and the latest poll whether an event is stored; the state is updated either way.
 */
#include "localrest/UiEvents.h"

#include "core/JobSet.h"
#include "daemon/BackupService.h"
#include "daemon/RestoreService.h"
#include "core/JobStatus.h"
#include "core/Scheduler.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "utils/JsonUtil.h"
#include "utils/LogEntry.h"
#include "utils/TimeUtil.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

namespace qs {

Setting webUIKeepEventsTimeout("webUIKeepEventsTimeout", 30,
                               "Cleanup events queue and stop accumulate events after timeout in seconds. 0 means timeout disabled",
                               0);

namespace http {

std::atomic<uint64_t> eventCounter{0};
std::atomic<int64_t> lastEventsPoll{static_cast<int64_t>(currentTime())};

namespace {

// With 99 events stored the next one is accepted however long nobody has polled; with 100 stored,
// only a recent enough poll lets more in.
constexpr size_t kEventsKeptWithoutPolling = 100;

// The engine's own answer to "does a job run" (defined below, with the listeners).
bool jobServicesHaveActiveJob();

struct UiState {
    // Recursive because calls nest: changeActivity() holds it while pushAppStatusEvent() reaches
    // pushEvent() and isAccumulatingEvents(), which lock it again. A plain mutex would deadlock
    // there.
    std::recursive_mutex mutex;
    // Null until the first event; member names are the ids in decimal text.
    nlohmann::json events;
    // After a log-in success this holds the event's details and authMessage holds "AUTH_SUCCESS";
    // after a failure they hold the error's message and key.
    std::string authStatus;
    std::string authMessage;
    std::deque<std::string> errorMessages;
    std::atomic<bool> authenticated{false};
    // Raised by a failure and lowered by a success of the sources in isOutstandingFailureSource();
    // computeAppStatus() shows "error" while it is not 0.
    std::atomic<int32_t> errorCount{0};
    std::atomic<bool> paused{false};
    // Local time (seconds since 1970) at which a timed pause ends; 0 for a pause without end.
    std::atomic<int64_t> pausedUntil{0};
    // Running jobs plus uploads and downloads under way, as counted through changeActivity().
    std::atomic<int32_t> activityCount{0};
    std::function<bool()> activeJobsProbe = &jobServicesHaveActiveJob;
};

UiState& uiState() {
    static UiState state;
    return state;
}

// 0 means no keep time. Read once: the queue's rule must not change under a running poller.
int64_t keepEventsSeconds() {
    // The first call fixes the value for the process, whereas cleanupEventsQueue() reads the
    // setting anew on each run.
    static const int64_t seconds = webUIKeepEventsTimeout.toInt();
    return seconds;
}

bool isLoginSource(const std::string& sourceType) {
    return sourceType == "authenticate" || sourceType == "login";
}

bool isOutstandingFailureSource(const std::string& sourceType) {
    return sourceType == "cloudFreeSpace" || sourceType == "connection";
}

// Callers pass __func__ from outside the lambda, because inside it the name would be that of the
// lambda's call operator.
template <typename Body>
void runListener(const char* name, Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        QS_LOG_ERROR("{}: {}", name, e.what());
    }
}

// The caller takes the old status before it changes the state. A second connection failure in a
// row leaves the status at "error" and so adds no further appStatus event.
void republishIfChanged(const std::string& before) {
    if (computeAppStatus() != before) {
        pushAppStatusEvent();
    }
}

// Only a step away from 0 or back to it publishes: with one upload running, a second moves the
// count from 1 to 2 silently. The lock spans comparison and change, so two threads starting work
// at once cannot both see the count as idle.
void changeActivity(int32_t delta) {
    auto& state = uiState();
    std::lock_guard lock(state.mutex);
    const bool wasIdle = state.activityCount == 0;
    state.activityCount += delta;
    if (isAccumulatingEvents() && wasIdle != (state.activityCount == 0)) {
        pushAppStatusEvent();
    }
}

} // namespace

void pushEvent(uint64_t id, const nlohmann::json& event) {
    if (!isAccumulatingEvents()) {
        return;
    }
    auto& state = uiState();
    std::lock_guard lock(state.mutex);
    // The first write turns the null value into an object. Keys sort as text, "10" before "9", so
    // a reader that wants the order of arrival must compare the ids as numbers.
    state.events[std::to_string(id)] = event;
}

bool isAccumulatingEvents() {
    const int64_t keep = keepEventsSeconds();
    if (keep == 0) {
        return true;
    }
    auto& state = uiState();
    {
        std::lock_guard lock(state.mutex);
        if (state.events.size() < kEventsKeptWithoutPolling) {
            return true;
        }
    }
    // With a keep time of 30 and a poll at second 1000, a full queue still takes events at second
    // 1029 and drops them from 1030 on, until the next poll.
    return static_cast<int64_t>(currentTime()) - lastEventsPoll.load() < keep;
}

std::string takeEventsText(bool clear) {
    auto& state = uiState();
    std::lock_guard lock(state.mutex);
    // Any read counts as a poll, even without clear, and lets a full queue take events again.
    lastEventsPoll = static_cast<int64_t>(currentTime());
    std::string text = jsonDump(state.events);
    // The text is made first and under the same lock, so no event can slip in between and be
    // cleared unread. Afterwards the empty queue reads "{}", not "null".
    if (clear) {
        state.events = nlohmann::json::object();
    }
    return text;
}

std::vector<std::string> removeEvents(const std::vector<std::string>& ids) {
    auto& state = uiState();
    std::lock_guard lock(state.mutex);
    std::vector<std::string> missing;
    for (const auto& id : ids) {
        // Erasing by key throws on a null value, hence the is_object() test. An id listed twice is
        // removed once and then reported as missing.
        if (state.events.is_object() && state.events.erase(id) > 0) {
            continue;
        }
        missing.push_back(id);
    }
    return missing;
}

void cleanupEventsQueue() {
    const int64_t keep = webUIKeepEventsTimeout.toInt();
    if (keep == 0) {
        return;
    }
    auto& state = uiState();
    std::lock_guard lock(state.mutex);
    if (!isAccumulatingEvents() && state.events.is_object()) {
        state.events = nlohmann::json::object();
    }
    svc<Scheduler>()->schedule(ShTask(&cleanupEventsQueue).delay(std::chrono::seconds(keep)));
}

// A timed pause that has run out no longer shows, like the holds of uploads and restores it
// stands for.
bool pauseShows(UiState& state) {
    if (!state.paused) {
        return false;
    }
    const int64_t until = state.pausedUntil;
    // The end is noticed when the status is computed, and no event is queued for it here. A pause
    // until 5000 still shows at 4999 and is over at 5000.
    if (until != 0 && until <= static_cast<int64_t>(currentLocalTime())) {
        state.paused = false;
        state.pausedUntil = 0;
        return false;
    }
    return true;
}

// The order of the tests is the precedence: with a pause and an outstanding failure together the
// status is "pause", and the failure shows once the pause ends. The jobs are asked last, only when
// nothing before has decided.
std::string computeAppStatus() {
    auto& state = uiState();
    if (pauseShows(state)) {
        return "pause";
    }
    if (state.errorCount != 0) {
        return "error";
    }
    // Signed out, nothing is backed up: a sign-in in progress is not work.
    if (!state.authenticated) {
        return "check";
    }
    if (state.activityCount > 0) {
        return "sync";
    }
    std::function<bool()> probe;
    {
        // Copied under the lock, so setActiveJobsProbe() cannot replace the function while it is
        // being called.
        std::lock_guard lock(state.mutex);
        probe = state.activeJobsProbe;
    }
    return probe() ? "sync" : "check";
}

void pushAppStatusEvent() {
    try {
        pushEvent(++eventCounter, {{"type", "appStatus"}, {"value", computeAppStatus()}});
    } catch (const std::exception& e) {
        QS_LOG_ERROR("Can't publish the application status: {}", e.what());
    }
}

void setPaused(bool paused) {
    // The deadline is cleared before the flag is set. The other way round, a reader could pair the
    // new pause with an old deadline already passed, and pauseShows() would cancel it.
    uiState().pausedUntil = 0;
    uiState().paused = paused;
    pushAppStatusEvent();
}

void setPausedUntil(int64_t localTime) {
    // Deadline first, as in setPaused(), so the flag never goes up beside a stale deadline.
    uiState().pausedUntil = localTime;
    uiState().paused = true;
    pushAppStatusEvent();
}

AppStatusInfo getAppStatusInfo() {
    auto& state = uiState();
    std::lock_guard lock(state.mutex);
    AppStatusInfo info;
    info.authStatus = state.authStatus;
    info.authMessage = state.authMessage;
    info.appStatus = computeAppStatus();
    info.isAuthenticated = state.authenticated;
    info.errorMessage = state.errorMessages.empty() ? std::string() : state.errorMessages.back();
    return info;
}

bool isAuthenticated() {
    return uiState().authenticated;
}

void setActiveJobsProbe(std::function<bool()> probe) {
    auto& state = uiState();
    std::lock_guard lock(state.mutex);
    // Calling an empty std::function throws, so computeAppStatus() relies on the probe being set
    // at all times.
    state.activeJobsProbe = probe ? std::move(probe) : std::function<bool()>(&jobServicesHaveActiveJob);
}

void coreLifecycleEventSuccessListener(const std::string& sourceType, const std::string& details) {
    runListener(__func__, [&]() {
        nlohmann::json event = {{"type", "success"}, {"sourceType", sourceType}};
        if (!details.empty()) {
            event["details"] = details;
        }
        // Queued before the state changes, so this event gets a lower id than the appStatus event
        // it may cause.
        pushEvent(++eventCounter, event);
        const std::string before = computeAppStatus();
        auto& state = uiState();
        if (isLoginSource(sourceType)) {
            std::lock_guard lock(state.mutex);
            state.authStatus = details;
            state.authMessage = "AUTH_SUCCESS";
            state.authenticated = true;
        } else if (isOutstandingFailureSource(sourceType)) {
            --state.errorCount;
            std::lock_guard lock(state.mutex);
            if (!state.errorMessages.empty()) {
                state.errorMessages.pop_back();
            }
        }
        republishIfChanged(before);
    });
}

void coreLifecycleEventSuccessListenerJson(const std::string& sourceType, const nlohmann::json& details) {
    runListener(__func__, [&]() {
        pushEvent(++eventCounter, {{"type", "success"}, {"sourceType", sourceType}, {"details", details}});
    });
}

void coreLifecycleEventErrorListener(const std::string& sourceType, const std::string& message, const std::string& key) {
    runListener(__func__, [&]() {
        // Tested before an id is taken, so an error dropped here uses up none.
        if (isAccumulatingEvents()) {
            pushEvent(++eventCounter,
                      {{"type", "error"}, {"sourceType", sourceType}, {"errorMessage", message}, {"errorKey", key}});
        }
        const std::string before = computeAppStatus();
        auto& state = uiState();
        if (isLoginSource(sourceType)) {
            std::lock_guard lock(state.mutex);
            // "Already logged in" explains every later refusal better than the refusal itself.
            if (state.authMessage != "AUTH_CODE_ALREADY_LOGGEDIN") {
                state.authStatus = message;
                state.authMessage = key;
            }
        } else if (isOutstandingFailureSource(sourceType)) {
            ++state.errorCount;
            std::lock_guard lock(state.mutex);
            state.errorMessages.push_back(message);
        }
        republishIfChanged(before);
    });
}

void jobStatusListener(JobStatus::JobStatus newStatus, JobStatus::JobStatus oldStatus, JobSet&) {
    runListener(__func__, [&]() {
        // A change to Running adds one and a change from Running to another status takes it back;
        // moves between other statuses leave the count alone.
        if (newStatus == JobStatus::Running) {
            changeActivity(1);
        } else if (oldStatus == JobStatus::Running) {
            changeActivity(-1);
        }
    });
}

void uploadActivityListener(bool started, const std::string&) {
    runListener(__func__, [&]() { changeActivity(started ? 1 : -1); });
}

void downloadActivityListener(bool started, const std::string&) {
    runListener(__func__, [&]() { changeActivity(started ? 1 : -1); });
}

void jobReportListener(const nlohmann::json& report) {
    runListener(__func__, [&]() {
        if (isAccumulatingEvents()) {
            pushEvent(++eventCounter, {{"type", "jobReport"}, {"report", report}});
        }
    });
}

void cfsObjectChangedListener(const JobSetPtr& job, const CFSObject& object, CFSObject::Event event, const std::string& details) {
    runListener(__func__, [&]() {
        if (!isAccumulatingEvents()) {
            return;
        }
        // A null text is replaced by "" below, since a string cannot be built from a null pointer.
        const char* state = CFSObject::eventToString(event);
        nlohmann::json file = {
            {"lastStateChange", static_cast<int64_t>(currentTime()) + timezoneOffset()},
            {"job", job ? job->name() : std::string("<none>")},
            {"jobType", job ? job->jobType() : std::string("<none>")},
            {"localPath", object.getLocalPath().string()},
            {"cloudPath", object.getTrunkPath().string()},
            {"state", state ? state : ""},
            {"details", details},
            {"isFile", object.isFile()},
        };
        pushEvent(++eventCounter, {{"type", "fileChanged"}, {"file", std::move(file)}});
    });
}

namespace {

// The engine's own answer to "does a job run": any backup job, or failing that any restore job,
// in an active status or with the watch's uploads queued or under way.
bool jobServicesHaveActiveJob() {
    const auto active = [](const auto& jobs) {
        return std::any_of(jobs.begin(), jobs.end(), [](const auto& job) {
            return JobStatus::isActive(job->status()) || job->watchHeldNumber() > 0 || job->watchUploadsNumber() > 0;
        });
    };
    // Both services are gone once the process ends; then nothing runs.
    if (const BackupService* backup = svc<BackupService>().operator->()) {
        if (const auto jobs = backup->getConfiguration(); jobs && active(jobs->jobs())) {
            return true;
        }
    }
    // Reached only when no backup job is active. The raw pointer is taken so that it can be tested
    // for null; a null configuration counts as no jobs.
    const RestoreService* restore = svc<RestoreService>().operator->();
    const auto jobs = restore ? restore->getConfiguration() : nullptr;
    return jobs && active(jobs->jobs());
}

} // namespace

void connectUiEventListeners() {
    static std::once_flag connected;
    // Connecting twice would queue two events for each signal.
    std::call_once(connected, []() {
        eventSignal.connect(&coreLifecycleEventSuccessListener);
        jsonEventSignal.connect(&coreLifecycleEventSuccessListenerJson);
        errorEventSignal.connect(&coreLifecycleEventErrorListener);
        // Read only at this moment: switching RichUI on later in the same process connects nothing
        // more.
        if (!svc<SettingsManager>()->getBool("RichUI", false)) {
            return;
        }
        jobStatusSignal.connect(&jobStatusListener);
        fileEventSignal.connect([](JobSetPtr job, const CFSObject& object, CFSObject::Event event, std::string details) {
            cfsObjectChangedListener(job, object, event, details);
        });
    });
}

// eventCounter is left alone, so ids go on rising, and a probe set by setActiveJobsProbe() stays
// in place.
void resetUiEvents() {
    auto& state = uiState();
    std::lock_guard lock(state.mutex);
    state.events = nlohmann::json();
    state.authStatus.clear();
    state.authMessage.clear();
    state.errorMessages.clear();
    state.authenticated = false;
    state.errorCount = 0;
    state.paused = false;
    state.pausedUntil = 0;
    state.activityCount = 0;
    lastEventsPoll = static_cast<int64_t>(currentTime());
}

} // namespace http
} // namespace qs
