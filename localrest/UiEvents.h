#pragma once
// The UI events queue and the small UI state behind the application status that the desktop
// program shows. The desktop program polls the queue (GET /rest/events?delete=true); route
// handlers push their results into it; the listeners below turn the engine's process-wide
// signals into events.
//
// The queue is bounded by polling, not by size: once it holds 100 events and nobody has polled
// for webUIKeepEventsTimeout seconds, new events are dropped, and the periodic clean-up empties
// it. Events pushed while not accumulating are lost; their ids are still used up.
//
// Threads: every function may be called from any thread. The queue, the texts and the message
// list are guarded by one recursive mutex (pushAppStatusEvent and pushEvent take it again from
// code that holds it); the counters and flags are atomics read without it. Listeners never throw:
// a failure is logged at ERROR and swallowed, so the signal's other slots still run.

#include "core/CFSObject.h"
#include "core/Signals.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qs::http {

// The next id is ++eventCounter; the first id is 1.
extern std::atomic<uint64_t> eventCounter;
// Seconds since 1970 of the latest GET /rest/events (program start before the first).
extern std::atomic<int64_t> lastEventsPoll;

struct AppStatusInfo {
    std::string authStatus;
    std::string authMessage;
    std::string appStatus;
    bool isAuthenticated = false;
    // The newest outstanding connection or free-space failure; empty when none.
    std::string errorMessage;
};

// Stores a copy of the event under the id's decimal text (replacing one with that id) while the
// queue accumulates.
void pushEvent(uint64_t id, const nlohmann::json& event);
bool isAccumulatingEvents();

// The queue as text ("null" before the first event); with clear, the queue is emptied after.
// Marks the poll.
std::string takeEventsText(bool clear);
// Removes the events with these ids; returns the ids it did not find, in order.
std::vector<std::string> removeEvents(const std::vector<std::string>& ids);

// The periodic task: drops the queue while it does not accumulate, and runs again on the
// scheduler after webUIKeepEventsTimeout seconds; a timeout of 0 ends it for good.
void cleanupEventsQueue();

// "pause", "error", "sync" or "check": "sync" while some job runs, the watch holds or sends files,
// or an upload or download is under way; never while signed out.
std::string computeAppStatus();
void pushAppStatusEvent();
void setPaused(bool paused);
// Paused until that local time (seconds since 1970, as currentLocalTime); the status stops showing
// "pause" once it has passed.
void setPausedUntil(int64_t localTime);
AppStatusInfo getAppStatusInfo();
bool isAuthenticated();

// Whether any job runs now (an active job status): the engine's own probe asks the backup and
// restore services. Tests may put another in its place; an empty function puts the engine's back.
void setActiveJobsProbe(std::function<bool()> probe);

// The listeners; connectUiEventListeners connects them to the engine's signals (the job, upload,
// download, report and file ones only with RichUI) once per process.
void coreLifecycleEventSuccessListener(const std::string& sourceType, const std::string& details);
void coreLifecycleEventSuccessListenerJson(const std::string& sourceType, const nlohmann::json& details);
void coreLifecycleEventErrorListener(const std::string& sourceType, const std::string& message, const std::string& key);
void jobStatusListener(JobStatus::JobStatus newStatus, JobStatus::JobStatus oldStatus, JobSet& job);
void uploadActivityListener(bool started, const std::string& path);
void downloadActivityListener(bool started, const std::string& path);
void jobReportListener(const nlohmann::json& report);
void cfsObjectChangedListener(const JobSetPtr& job, const CFSObject& object, CFSObject::Event event, const std::string& details);
void connectUiEventListeners();

// Forgets the queue and the UI state, as at program start. For tests.
void resetUiEvents();

} // namespace qs::http
