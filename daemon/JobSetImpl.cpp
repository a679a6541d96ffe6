/*
 * Implements the settings, schedule and run state of one job, for the backup and the device kind
 * alike. Settings live in the job's element of the configuration document, under the
 * configuration's mutex; run state lives in atomics and in members under the job's own mutex. The
 * constructor checks the element and compiles its rules into matchers. isStartNeeded then decides
 * whether a run is due, markStarted zeroes the counters, the grow methods count during the run,
 * and markFinished settles the outcome. detach gives a job that leaves the document a private copy
 * of its settings.
 */
#include "daemon/JobSetImpl.h"

#include "core/BackupSet.h"
#include "core/DeviceSet.h"
#include "core/ProcessState.h"
#include "core/Setting.h"
#include "core/SettingsDerived.h"
#include "core/Signals.h"
#include "daemon/BackupSetImpl.h"
#include "daemon/DeviceSetImpl.h"
#include "utils/Clock.h"
#include "utils/TimeUtil.h"
#include "utils/JsonUtil.h"
#include "utils/LogEntry.h"
#include "utils/Util.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <locale>
#include <string_view>

namespace qs {

Setting DefaultJobStartIfNotFinished("DefaultJobStartIfNotFinished", "no",
                                     "Start periodical backup job immediately if it not performed yet");

namespace {

// How long after its planned time a periodic job may still start: planned for 10:00:00, it can
// start at 10:02:59 but no longer at 10:03:00.
constexpr std::chrono::minutes jobStartWindow{3};

// Rule paths arrive in the form of the computer that wrote them: "C:\Data" from Windows,
// "/home/u/Data" from this system. Both are handled as text, with "\" and "/" both separators.
bool isRuleSeparator(char c) {
    return c == '/' || c == '\\';
}

bool isDriveName(const std::string& text) {
    return text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

bool startsWithDrive(const std::string& text) {
    return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

// Drive letter upper-case, each folder in the case stored on disk, no trailing separator; a bare
// drive keeps its root separator.
std::string normaliseRulePath(std::string text) {
    if (startsWithDrive(text)) {
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    } else {
        text = util::displayCasePath(Path(text)).string();
    }
    // The length test keeps a lone "/" as the root. "c:\Data\" becomes "C:\Data", while "c:\" is
    // first cut to "C:" and gets its separator back below.
    while (text.size() >= 2 && isRuleSeparator(text.back())) {
        text.pop_back();
    }
    if (isDriveName(text)) {
        text += '\\';
    }
    return text;
}

// A local rule path must name its root: "C:\..." or "/...".
bool isAbsoluteLocalRulePath(const std::string& text) {
    // "C:Data" fails here: with no separator after the colon it is relative to the drive's current
    // folder.
    if (startsWithDrive(text)) {
        return text.size() >= 3 && isRuleSeparator(text[2]);
    }
    return !text.empty() && text[0] == '/';
}

bool isServiceRulePath(const std::string& text) {
    return !text.empty() && text[0] == '/';
}

// Lower-case, "/"-separated, without trailing separators: the form in which rule paths compare.
std::string comparableRulePath(const std::string& text) {
    // The classic locale folds ASCII letters only, whatever locale the process uses; the bytes of
    // other UTF-8 letters compare as they are.
    std::string result = boost::algorithm::to_lower_copy(text, std::locale::classic());
    std::replace(result.begin(), result.end(), '\\', '/');
    while (!result.empty() && result.back() == '/') {
        result.pop_back();
    }
    return result;
}

bool ruleParentOrEquals(const std::string& path, const std::string& parent) {
    // The added slash makes the prefix end at a folder border: "/data2" is not below "/data",
    // since "/data2/" does not start with "/data/". Equal paths match, and the root "/" is a
    // parent of every path that starts with a slash.
    return boost::algorithm::starts_with(comparableRulePath(path) + "/", comparableRulePath(parent) + "/");
}

std::unique_ptr<PathRegex> matcherOfPaths(const std::list<Path>& paths) {
    return std::make_unique<PathRegex>(paths);
}

int32_t parallelTasksSetting() {
    // Read at every change of a job's activity.
    static const SettingsDerived<int32_t> parallelTasks([] {
        const Setting* setting = findSettingExact("ParallelTasks");
        return setting ? setting->toInt() : 10;
    });
    return *parallelTasks.get();
}

std::vector<ActiveObject>::iterator findActive(std::vector<ActiveObject>& objects, const Path& cloudPath) {
    return std::find_if(objects.begin(), objects.end(),
                        [&cloudPath](const ActiveObject& o) { return o.cloudPath.native() == cloudPath.native(); });
}

// One record per message per 30 s; kept per job kind.
template <typename Kind>
bool jobErrorRecordDue(const std::string& message) {
    static std::mutex mutex;
    static std::map<std::string, std::chrono::steady_clock::time_point> lastRecord;
    std::lock_guard lock(mutex);
    const auto now = clock().steadyNow();
    const auto it = lastRecord.find(message);
    // The time is stored only when a record is due, so a message that keeps coming is logged again
    // after 30 s instead of being silenced for good. Callers pass a few fixed texts; names or
    // numbers in the message would defeat the limit and let the map grow.
    if (it != lastRecord.end() && now - it->second <= std::chrono::seconds(30)) {
        return false;
    }
    lastRecord[message] = now;
    return true;
}

// A start text that begins with a calendar date must name a real day and time; the time reader
// would otherwise take "2026-02-31" as no time at all and schedule the job from 1970.
bool isPossibleStartText(const std::string& text) {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    char separator = 0;
    // The field count tells how much was there: "08:30" gives 1, a bare date 3, and from 5 on
    // there is an hour to check. "2026-02-31" gives 3 and is refused by the date constructor,
    // "2026-03-01T25:00:00" gives 7 and is refused for its hour.
    const int fields = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &year, &month, &day, &separator, &hour,
                                   &minute, &second);
    if (fields < 3) {
        return true; // no date: a time of day or a text the reader takes as the epoch
    }
    try {
        boost::gregorian::date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                               static_cast<unsigned short>(day));
    } catch (const std::exception&) {
        return false;
    }
    return fields < 5 || (hour <= 23 && minute <= 59 && second <= 60);
}

// Works on its own copy. Run times are no settings, so compareJson leaves them out on both sides.
nlohmann::json withoutRunTimes(nlohmann::json value) {
    if (value.is_object()) {
        value.erase("dtLastStarted");
        value.erase("dtLastCompleted");
    }
    return value;
}

} // namespace

std::string jsonValueOr(const nlohmann::json& object, string_cref key, const std::string& fallback) {
    if (!object.is_object()) {
        return fallback;
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

UUID jsonValueOr(const nlohmann::json& object, string_cref key, const UUID& fallback) {
    const std::string text = jsonValueOr(object, key, std::string());
    return text.empty() ? fallback : UUID(text);
}

// Checks the element, then compiles its rules; a throw from either means no job. The element is
// borrowed, not copied: callers such as readJobs move it into the document afterwards, so bindJson
// must follow before the settings are used again.
template <typename F>
JobSetImpl<F>::JobSetImpl(JobConfiguration* configuration, nlohmann::json& job, bool normalisePaths)
    : configuration_(configuration), json_(&job) {
    // Required members: a missing one or one of another type throws here.
    job.at("name").get<std::string>();
    job.at("enabled").get<bool>();
    // Two spellings are accepted, "scheduleType" or "schedule" and "jobId" or "id". The accessors
    // make the same choice, so a change is written to the member that is already there.
    job.at(job.contains("scheduleType") ? "scheduleType" : "schedule").get<int32_t>();
    job.at(job.contains("jobId") ? "jobId" : "id").get<std::string>();
    if (const auto start = job.find("dtStart"); start != job.end() && !start->is_null()) {
        const std::string text = start->get<std::string>();
        if (!isPossibleStartText(text)) {
            throw std::runtime_error(fmt::format("dtStart \"{}\" is no date", text));
        }
    }
    compileRules(normalisePaths);
    // The job keeps its run times in lastRun_ and lastStatus_; those that arrive with the element
    // are dropped, and so don't reach the document either.
    job.erase("dtLastStarted");
    job.erase("dtLastCompleted");
}

template <typename F>
JobSetImpl<F>::~JobSetImpl() = default;

// Sorts the rules into four groups and builds one matcher for each group in use. Verb 0 excludes
// and verb 1 includes; predicate 0 goes by extension and predicate 5 by path. Rules with other
// combinations have no effect. The order of the rules doesn't rank includes against excludes.
template <typename F>
void JobSetImpl<F>::compileRules(bool normalisePaths) {
    nlohmann::json& rules = json_->at(json_->contains("drs") ? "drs" : "brs");
    if (!rules.is_array()) {
        throw nlohmann::json::type_error::create(302, "rules must be an array", &rules);
    }
    std::list<Path> excludePaths;
    std::vector<std::string> includeExts;
    std::vector<std::string> excludeExts;
    for (const nlohmann::json& rule : rules) {
        const int verb = rule.at("verb").get<int>();
        const int predicate = rule.at("predicate").get<int>();
        std::string path = rule.contains("path") ? rule.at("path").get<std::string>() : std::string();
        if (!path.empty() && normalisePaths) {
            path = normaliseRulePath(path);
        }
        std::vector<std::string> exts;
        if (const auto found = rule.find("exts"); found != rule.end()) {
            for (const nlohmann::json& ext : *found) {
                std::string text = ext.get<std::string>();
                // An extension without a dot becomes a pattern, "txt" to "*.txt"; a text that has
                // a dot is taken as it stands.
                exts.push_back(text.find('.') == std::string::npos ? "*." + text : text);
            }
        }
        if (verb == 0 && predicate == 0) {
            excludeExts.insert(excludeExts.end(), exts.begin(), exts.end());
        } else if (verb == 0 && predicate == 5) {
            excludePaths.emplace_back(path);
        } else if (verb == 1 && predicate == 0) {
            includeExts.insert(includeExts.end(), exts.begin(), exts.end());
        } else if (verb == 1 && predicate == 5) {
            // An include path that doesn't name its root is skipped without an error, an empty one
            // included; the other rules still count.
            if (!(normalisePaths ? isAbsoluteLocalRulePath(path) : isServiceRulePath(path))) {
                continue;
            }
            bool placed = false;
            // A rule above one already held takes its place, and one below it adds nothing: "/a/b"
            // followed by "/a" leaves "/a", and a later "/a/c" is dropped.
            for (Path& existing : includePaths_) {
                if (ruleParentOrEquals(existing.string(), path)) {
                    existing = path;
                    placed = true;
                    break;
                }
                if (ruleParentOrEquals(path, existing.string())) {
                    placed = true;
                    break;
                }
            }
            if (!placed) {
                includePaths_.emplace_back(path);
            }
        }
    }
    // Must be built before the loop below, which cuts the patterns in includePaths_ down to plain
    // paths; after it the wildcards are gone.
    includeMatcher_ = matcherOfPaths(includePaths_);
    for (Path& include : includePaths_) {
        std::string text = include.string();
        const size_t wildcard = text.find_first_of("*?");
        if (wildcard == std::string::npos) {
            continue;
        }
        hasIncludePatterns_ = true;
        text.resize(wildcard);
        const size_t separator = text.find_last_of("/\\");
        // Cuts the text back to the folder above the first wildcard: "/home/u/rep*" becomes
        // "/home/u". A separator at index 2 or lower stays, so "C:\*" becomes "C:\" and keeps its
        // root.
        if (separator != std::string::npos && separator > 2) {
            text.resize(separator);
        }
        include = text;
    }
    if (!excludePaths.empty()) {
        excludePathMatcher_ = matcherOfPaths(excludePaths);
        unfiltered_ = false;
    }
    if (!includeExts.empty()) {
        includeExtMatcher_ = std::make_unique<PathRegex>(includeExts);
        unfiltered_ = false;
    }
    // An extension that is both included and excluded counts as included. The texts must be equal
    // for this, case and all.
    for (const std::string& ext : includeExts) {
        excludeExts.erase(std::remove(excludeExts.begin(), excludeExts.end(), ext), excludeExts.end());
    }
    if (!excludeExts.empty()) {
        excludeExtMatcher_ = std::make_unique<PathRegex>(excludeExts);
        unfiltered_ = false;
    }
}

// A job without include paths includes nothing.
template <typename F>
bool JobSetImpl<F>::includes(Path_cref path) const {
    return !includePaths_.empty() && includeMatcher_->match(path.string());
}

template <typename F>
bool JobSetImpl<F>::accepts(Path_cref path, bool isFile) const {
    // Asked for every entry of every scan: the parts are views of the path, and the folder form
    // of a file's subject reuses one buffer per thread.
    const std::string_view text = path.native();
    const size_t separator = text.find_last_of("/\\");
    const std::string_view fileName = separator == std::string_view::npos ? text : text.substr(separator + 1);
    std::string_view subject = text;
    // The path matchers judge a file by its folder, with a slash at the end: for "/home/u/a.txt"
    // they see "/home/u/", while the extension matchers see "a.txt". The buffer is filled only
    // when a path matcher will be asked.
    if (isFile && (hasIncludePatterns_ || excludePathMatcher_)) {
        thread_local std::string folder;
        folder.assign(separator == std::string_view::npos ? std::string_view() : text.substr(0, separator));
        folder += '/';
        subject = folder;
    }
    if (hasIncludePatterns_ && !includes(Path(std::string(subject)))) {
        return false;
    }
    if (excludePathMatcher_) {
        const bool excluded = excludePathMatcher_->match(subject);
        // For a folder the exclude paths have the last word. For a file only an exclusion is
        // final, as its extension must still pass the tests below.
        if (!isFile || excluded) {
            return !excluded;
        }
    }
    if (!isFile) {
        return true;
    }
    if (includeExtMatcher_ && !includeExtMatcher_->match(fileName)) {
        return false;
    }
    return !(excludeExtMatcher_ && excludeExtMatcher_->match(fileName));
}

// Decides whether a run is due and sets the shown status on the way, so calling it is no mere
// query: the configuration calls it for each job that arrives just for that status.
template <typename F>
bool JobSetImpl<F>::isStartNeeded() {
    using namespace JobStatus;
    const auto decide = [this]() {
        if (isInProgress() || isRunning() || !isStartAllowed()) {
            return false;
        }
        // Tested before the enabled flag, so a disabled job can still be started by hand.
        if (isManualStartRequested()) {
            return true;
        }
        if (!isEnabled()) {
            setStatus(Disabled);
            return false;
        }
        std::optional<JobStatus::JobStatus> last;
        std::optional<TimePoint> lastRunTime;
        {
            // Both values are copied under one lock so that they belong together. It is released
            // before setStatus and nextStartTime, which lock the same mutex.
            std::lock_guard lock(mutex_);
            last = lastStatus_;
            lastRunTime = lastRun_;
        }
        // A last status that still counts as active makes the job due whatever its schedule says;
        // markStarted then reports it as Restarted.
        if (last && isActive(*last)) {
            return true;
        }
        const int type = scheduleType();
        const TimePoint now = currentTimePoint();
        const auto windowTest = [&]() {
            const TimePoint next = nextStartTime();
            return next < now && now < next + jobStartWindow;
        };
        switch (type) {
        case ScheduleContinuous: setStatus(Monitoring); return true;
        case ScheduleDaily:
        case ScheduleWeekly:
        case ScheduleMonthly:
        case ScheduleHourly:
            // With the setting on, a periodic job that has no recorded run starts at once instead
            // of waiting for its window.
            if (DefaultJobStartIfNotFinished.toBoolCached() && !lastRunTime) {
                return true;
            }
            setStatus(Scheduled);
            return windowTest();
        case ScheduleOnce: {
            const bool completed = isCompleted();
            setStatus(completed ? Finished : Scheduled);
            if (completed) {
                return false;
            }
            // Unlike the periodic schedules this has no window: a start time that was missed, even
            // by days, still makes the job due. Without a start time it never is.
            const auto start = dtStart();
            return start && *start < now;
        }
        default: return windowTest();
        }
    };
    const bool due = decide();
    // A due job shows as waiting until markStarted changes that, and Preparing ends here even when
    // nothing is due.
    if (due || status() == Preparing) {
        setStatus(isSyncJob() || isContinuous() ? Monitoring : Scheduled);
    }
    JobStatus::JobStatus expected = Unset;
    // A job that left the decision early may still have no status and then shows as Disabled. The
    // exchange touches nothing but Unset, so a status set by another thread meanwhile survives; no
    // signal is sent.
    status_.compare_exchange_strong(expected, Disabled);
    return due;
}

template <typename F>
TimePoint JobSetImpl<F>::nextStartTime() const {
    std::optional<TimePoint> last;
    {
        // Copied and released before the schedule is read, which takes the configuration's mutex.
        // That one may already be held when the job's mutex is taken, as in loadJsonConfiguration
        // through isStartNeeded; taking them the other way round could deadlock.
        std::lock_guard lock(mutex_);
        last = lastRun_;
    }
    const TimePoint epoch{};
    return qs::nextStartTime(scheduleType(), last.value_or(epoch), dtStart().value_or(epoch), jobStartWindow,
                             currentTimePoint());
}

template <typename F>
bool JobSetImpl<F>::isContinuous() const {
    return scheduleType() == ScheduleContinuous;
}

template <typename F>
int JobSetImpl<F>::scheduleType() const {
    std::lock_guard lock(configuration_->mutex());
    const nlohmann::json& job = *json_;
    const auto it = job.find(job.contains("scheduleType") ? "scheduleType" : "schedule");
    return it != job.end() && it->is_number_integer() ? it->get<int>() : 0;
}

template <typename F>
void JobSetImpl<F>::setScheduleType(int type) {
    std::lock_guard lock(configuration_->mutex());
    (*json_)[json_->contains("scheduleType") ? "scheduleType" : "schedule"] = type;
    jsonChanged_ = true;
}

template <typename F>
UUID JobSetImpl<F>::jobId() const {
    std::lock_guard lock(configuration_->mutex());
    return jsonValueOr(*json_, json_->contains("jobId") ? "jobId" : "id", UUID());
}

template <typename F>
void JobSetImpl<F>::setJobId(const UUID& id) {
    std::lock_guard lock(configuration_->mutex());
    (*json_)[json_->contains("jobId") ? "jobId" : "id"] = id.str();
    jsonChanged_ = true;
}

template <typename F>
std::string JobSetImpl<F>::name() const {
    std::lock_guard lock(configuration_->mutex());
    return jsonValueOr(*json_, "name", std::string("unknown"));
}

template <typename F>
void JobSetImpl<F>::setName(const std::string& name) {
    std::lock_guard lock(configuration_->mutex());
    (*json_)["name"] = name;
    jsonChanged_ = true;
}

template <typename F>
bool JobSetImpl<F>::isEnabled() const {
    std::lock_guard lock(configuration_->mutex());
    const auto it = json_->find("enabled");
    return it != json_->end() && it->is_boolean() && it->get<bool>();
}

template <typename F>
void JobSetImpl<F>::setEnabled(bool enabled) {
    std::lock_guard lock(configuration_->mutex());
    (*json_)["enabled"] = enabled;
    jsonChanged_ = true;
}

template <typename F>
std::optional<TimePoint> JobSetImpl<F>::dtStart() const {
    std::lock_guard lock(configuration_->mutex());
    // A missing start and a null one both read as no start.
    const auto it = json_->find("dtStart");
    if (it == json_->end() || !it->is_string()) {
        return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(fromIsoString(it->get<std::string>()));
}

template <typename F>
void JobSetImpl<F>::setDtStart(std::optional<TimePoint> start) {
    std::lock_guard lock(configuration_->mutex());
    if (start) {
        (*json_)["dtStart"] = *start;
    } else {
        json_->erase("dtStart");
    }
    jsonChanged_ = true;
}

// The lock covers only the reading of json_. A caller that goes on using the reference must hold
// the configuration's mutex itself, which works because that mutex is recursive.
template <typename F>
nlohmann::json& JobSetImpl<F>::json() {
    std::lock_guard lock(configuration_->mutex());
    return *json_;
}

template <typename F>
void JobSetImpl<F>::bindJson(nlohmann::json& element) {
    std::lock_guard lock(configuration_->mutex());
    // A detached job reads its private copy; binding it again would tie it to a document it has
    // left.
    if (!detached_) {
        json_ = &element;
    }
}

// Changes the status and tells whether the change must be signalled. The caller holds mutex_, and
// calls emitStatus only after releasing it. previous is written only when the status changes.
template <typename F>
bool JobSetImpl<F>::applyStatus(JobStatus::JobStatus status, JobStatus::JobStatus& previous) {
    const JobStatus::JobStatus current = status_;
    // An inactive status is refused while objects are still being worked on. That is why
    // markFinished empties activeObjects_ before it calls this.
    if (status == current || (!JobStatus::isActive(status) && !activeObjects_.empty())) {
        return false;
    }
    previous = current;
    status_ = status;
    // The first status after construction is set without a signal and doesn't count as a change.
    if (current == JobStatus::Unset) {
        return false;
    }
    changed_ = true;
    return true;
}

template <typename F>
void JobSetImpl<F>::emitStatus(JobStatus::JobStatus status, JobStatus::JobStatus previous) {
    jobStatusSignal(status, previous, *this);
}

template <typename F>
void JobSetImpl<F>::setStatus(JobStatus::JobStatus status) {
    JobStatus::JobStatus previous = JobStatus::Unset;
    bool emit = false;
    {
        std::lock_guard lock(mutex_);
        emit = applyStatus(status, previous);
    }
    // Sent after the mutex is released, since a receiver is handed the job and may call methods
    // that lock it.
    if (emit) {
        emitStatus(status, previous);
    }
}

template <typename F>
JobStatus::JobStatus JobSetImpl<F>::status() const {
    return status_;
}

// Goes by the last recorded status, not the current one, so a job that has no recorded run is not
// completed.
template <typename F>
bool JobSetImpl<F>::isCompleted() const {
    std::lock_guard lock(mutex_);
    return lastStatus_ && !JobStatus::isActive(*lastStatus_);
}

// Clears what is pending, the remaining counters and the active objects. The totals of a run are
// zeroed by markStarted.
template <typename F>
void JobSetImpl<F>::resetCounters() {
    changed_ = true;
    remainingNumber_ = 0;
    remainingSize_ = 0;
    std::lock_guard lock(mutex_);
    activeObjects_.clear();
}

// The two flags move in opposite directions: asking for a start withdraws an earlier stop request,
// and taking the start back asks for a stop.
template <typename F>
void JobSetImpl<F>::setManualStart(bool start) {
    manualStart_ = start;
    stopRequested_ = !start;
}

template <typename F>
void JobSetImpl<F>::requestStop(bool value) {
    stopRequested_ = value;
    setStatus(JobStatus::Stopped);
}

// Stopping is cooperative: requestStop only raises the flag, and running work ends where it calls
// this and lets the exception unwind it.
template <typename F>
void JobSetImpl<F>::checkStopRequested() const {
    if (stopRequested_) {
        throw thread_interrupted{};
    }
}

// Adds or takes away one object and its bytes. False means that an object was to be taken from a
// count of zero; the counters are then left alone and the caller reports it.
template <typename F>
bool JobSetImpl<F>::growCounter(std::atomic<int32_t>& number, std::atomic<CfsSize>& size, CfsSize amount,
                                bool subtract) {
    changed_ = true;
    if (!subtract) {
        number += 1;
        size += amount;
        return true;
    }
    // An object may leave with a larger size than it was counted with (a file still being written
    // when it was found): it still leaves, and the bytes stop at zero. Only an object that was
    // never counted is an error.
    CfsSize current = size.load();
    // A failed exchange reloads current, so the next round works on the new total and tests the
    // number again. With 1 object of 100 bytes counted, taking away 150 leaves 0 objects and 0
    // bytes.
    while (number.load() > 0) {
        if (size.compare_exchange_weak(current, current >= amount ? current - amount : 0)) {
            number -= 1;
            return true;
        }
    }
    return false;
}

template <typename F>
void JobSetImpl<F>::reportCounterError(const char* which, int32_t number, CfsSize total, CfsSize amount) const {
    // The text is also the key of the record limit. The job's name is not in it, so all jobs of a
    // kind share one record per 30 s for each counter.
    const std::string message = fmt::format("{} report counter error", which);
    if (jobErrorRecordDue<F>(message)) {
        QS_LOG_ERROR("{} in {}. Current number: {}, Current total size: {}, Subtract size: {}", message, name(),
                     number, total, amount);
    }
}

template <typename F>
void JobSetImpl<F>::growRemaining(const CFSObject& object, bool subtract) {
    growRemaining(object.getSize(), subtract);
}

template <typename F>
void JobSetImpl<F>::growRemaining(CfsSize size, bool subtract) {
    if (!growCounter(remainingNumber_, remainingSize_, size, subtract)) {
        reportCounterError("Remaining", remainingNumber_, remainingSize_, size);
    }
}

// The object counts as transferred as well as found, and growTransferred also drops the errors
// recorded for its path.
template <typename F>
void JobSetImpl<F>::growFound(const CFSObject& object) {
    growTransferred(object, false);
    growCounter(foundNumber_, foundSize_, object.getSize(), false);
}

template <typename F>
void JobSetImpl<F>::growWatchHeld(CfsSize size, bool subtract) {
    if (!growCounter(watchHeldNumber_, watchHeldSize_, size, subtract)) {
        reportCounterError("Watch queue", watchHeldNumber_, watchHeldSize_, size);
    }
}

template <typename F>
void JobSetImpl<F>::growWatchUploads(bool subtract) {
    changed_ = true;
    if (!subtract) {
        ++watchUploadsNumber_;
        return;
    }
    // Stops at zero: a surplus decrement is ignored without a record, unlike in the counters that
    // go through growCounter.
    int32_t current = watchUploadsNumber_.load();
    while (current > 0 && !watchUploadsNumber_.compare_exchange_weak(current, current - 1)) {
    }
}

template <typename F>
void JobSetImpl<F>::growTransferred(const CFSObject& object, bool subtract) {
    if (!growCounter(transferredNumber_, transferredSize_, object.getSize(), subtract)) {
        reportCounterError("Transferred", transferredNumber_, transferredSize_, object.getSize());
    }
    if (subtract || object.getLocalPath().empty()) {
        return;
    }
    // The file went through after all: what kept it back no longer stands.
    std::lock_guard lock(mutex_);
    // The map holds how many errors each path added, so all of them are taken back at once: a file
    // that failed three times and then went through lowers errors_ by 3.
    if (const auto found = errorPaths_.find(object.getLocalPath()); found != errorPaths_.end()) {
        errors_ -= found->second;
        errorPaths_.erase(found);
    }
}

template <typename F>
void JobSetImpl<F>::growSkipped(const CFSObject& object, SkipReason reason, bool subtract) {
    // When nothing could be taken away, the return below leaves the over-limit count alone too, so
    // that it stays a part of the skipped number.
    if (!growCounter(skippedNumber_, skippedSize_, object.getSize(), subtract)) {
        reportCounterError("Skipped", skippedNumber_, skippedSize_, object.getSize());
        return;
    }
    if (reason == SkipOverLimit) {
        overLimitSkippedNumber_ += subtract ? -1 : 1;
    }
}

// Only SkipOverLimit has a count of its own; any other reason gives the total, over-limit objects
// included.
template <typename F>
int JobSetImpl<F>::skippedNumber(SkipReason reason) const {
    return reason == SkipOverLimit ? overLimitSkippedNumber_.load() : skippedNumber_.load();
}

template <typename F>
std::optional<TimePoint> JobSetImpl<F>::lastRun() const {
    std::lock_guard lock(mutex_);
    return lastRun_;
}

template <typename F>
void JobSetImpl<F>::setLastRun(TimePoint time) {
    std::lock_guard lock(mutex_);
    lastRun_ = time;
}

template <typename F>
void JobSetImpl<F>::setLastStatus(JobStatus::JobStatus status) {
    std::lock_guard lock(mutex_);
    lastStatus_ = status;
}

template <typename F>
void JobSetImpl<F>::setActiveObject(const ActiveObject& object) {
    changed_ = true;
    const int32_t cap = parallelTasksSetting() + 1;
    std::lock_guard lock(mutex_);
    // Past the cap the object is left out of the report and, at most every 30 s per job kind,
    // logged. Nothing is thrown, so the caller's work goes on.
    if (static_cast<int32_t>(activeObjects_.size()) > cap) {
        if (jobErrorRecordDue<F>("active object cap")) {
            QS_LOG_ERROR("Attempt to add more than {} objects to job activity report", cap);
        }
        return;
    }
    // The cloud path identifies an object, so a second report of the same one updates its entry
    // instead of adding another.
    if (auto found = findActive(activeObjects_, object.cloudPath); found != activeObjects_.end()) {
        *found = object;
    } else {
        activeObjects_.push_back(object);
    }
}

template <typename F>
void JobSetImpl<F>::removeActiveObject(const ActiveObject& object) {
    changed_ = true;
    std::lock_guard lock(mutex_);
    // The last entry fills the gap, which spares moving the rest but loses the order;
    // activeObjects sorts its copy for that reason.
    if (auto found = findActive(activeObjects_, object.cloudPath); found != activeObjects_.end()) {
        *found = std::move(activeObjects_.back());
        activeObjects_.pop_back();
    }
}

template <typename F>
std::vector<ActiveObject> JobSetImpl<F>::activeObjects() const {
    std::vector<ActiveObject> result;
    {
        std::lock_guard lock(mutex_);
        result = activeObjects_;
    }
    // Sorts the copy after the lock is released, so that threads reporting progress don't wait for
    // it.
    std::sort(result.begin(), result.end(),
              [](const ActiveObject& a, const ActiveObject& b) { return a.cloudPath < b.cloudPath; });
    return result;
}

template <typename F>
void JobSetImpl<F>::growErrors(const Path& localPath) {
    changed_ = true;
    std::lock_guard lock(mutex_);
    // An error without a path counts too, but nothing can take it back before the next
    // markStarted.
    if (!localPath.empty()) {
        ++errorPaths_[localPath];
    }
    errors_ += 1;
}

template <typename F>
void JobSetImpl<F>::forgetErrors(const Path& localPath) {
    // "a/b/" is the folder "a/b".
    const Path folder = localPath.filename() == "." ? localPath.parent_path() : localPath;
    if (folder.empty()) {
        return;
    }
    // Paths sort by their names one by one, so the path's own entries follow it in one stretch.
    const auto below = [&folder](const Path& path) {
        // Compares name by name, not as text: "a/b" covers itself and "a/b/c" but not "a/bc".
        auto part = path.begin();
        for (const Path& name : folder) {
            if (part == path.end() || *part != name) {
                return false;
            }
            ++part;
        }
        return true;
    };
    std::lock_guard lock(mutex_);
    // Starts at the folder's own entry, or the first one after it, and stops at the first path
    // outside. With "a/b", "a/b/c" and "a/bc" recorded, forgetting "a/b" removes two entries and
    // stops at the third.
    for (auto entry = errorPaths_.lower_bound(folder); entry != errorPaths_.end() && below(entry->first);) {
        errors_ -= entry->second;
        entry = errorPaths_.erase(entry);
        changed_ = true;
    }
}

template <typename F>
int64_t JobSetImpl<F>::errorsNumber() const {
    return errors_;
}

template <typename F>
void JobSetImpl<F>::growNotRestored(int64_t files) {
    changed_ = true;
    notRestored_ += files;
}

template <typename F>
int64_t JobSetImpl<F>::notRestoredNumber() const {
    return notRestored_;
}

template <typename F>
void JobSetImpl<F>::markStarted() {
    running_ = true;
    inProgress_ = true;
    manualStart_ = false;
    JobStatus::JobStatus previous = JobStatus::Unset;
    JobStatus::JobStatus next = JobStatus::Started;
    bool emit = false;
    {
        std::lock_guard lock(mutex_);
        // Must be read before lastStatus_ is overwritten below; afterwards every start would be
        // judged by its own status.
        if (lastStatus_ && JobStatus::isActive(*lastStatus_)) {
            next = JobStatus::Restarted;
        }
        emit = applyStatus(next, previous);
        lastRun_ = currentTimePoint();
        lastStatus_ = status_.load();
    }
    if (emit) {
        emitStatus(next, previous);
    }
    // Stands outside the locked blocks because it takes mutex_ itself.
    resetCounters();
    {
        std::lock_guard lock(mutex_);
        errorPaths_.clear();
        errors_ = 0;
    }
    notRestored_ = 0;
    transferredNumber_ = 0;
    transferredSize_ = 0;
    foundNumber_ = 0;
    foundSize_ = 0;
    skippedNumber_ = 0;
    skippedSize_ = 0;
    overLimitSkippedNumber_ = 0;
}

template <typename F>
void JobSetImpl<F>::markFinished() {
    // Read before the job's mutex is taken: the schedule lives in the document.
    const bool keepsWatching = isContinuous() || isSyncJob();
    changed_ = true;
    running_ = false;
    JobStatus::JobStatus previous = JobStatus::Unset;
    JobStatus::JobStatus next = status_;
    bool emit = false;
    {
        std::lock_guard lock(mutex_);
        // Comes first, as applyStatus refuses an inactive status while this list has entries.
        activeObjects_.clear();
        const JobStatus::JobStatus current = status_;
        // Failed and Empty were set during the run and are its outcome; finishing must not cover
        // them.
        if (current != JobStatus::Failed && current != JobStatus::Empty) {
            // A stop request outranks watching, and watching outranks the error count: a
            // continuous job with errors goes back to Monitoring, not to FinishedWithErrors.
            if (stopRequested_) {
                next = JobStatus::Stopped;
            } else if (keepsWatching) {
                next = JobStatus::Monitoring;
            } else {
                next = errors_ == 0 ? JobStatus::Finished : JobStatus::FinishedWithErrors;
            }
            emit = applyStatus(next, previous);
        }
        // A job that keeps watching stays in progress between its runs, though running_ is already
        // false.
        if (!keepsWatching) {
            inProgress_ = false;
        }
        manualStart_ = false;
        // The request is kept as long as Stopped stands, so later checkStopRequested calls still
        // throw; setManualStart(true) withdraws it.
        if (status_ != JobStatus::Stopped) {
            stopRequested_ = false;
        }
        // Until now this held the start of the run. From here on it is the end, and nextStartTime
        // works from that.
        lastRun_ = currentTimePoint();
        // Takes the status actually held, not next, which is only a proposal: a kept Failed or
        // Empty, or a refused change, is recorded as it stands.
        lastStatus_ = status_.load();
    }
    if (emit) {
        emitStatus(next, previous);
    }
}

// Must be called while the job's element still exists, before it is removed or replaced, because
// the settings are copied from it. Whoever still holds the job then reads the copy. The pointer
// and detached_ change under one lock, so bindJson can't come between them.
template <typename F>
void JobSetImpl<F>::detach() {
    requestStop(true);
    std::lock_guard lock(configuration_->mutex());
    ownJson_ = std::make_unique<nlohmann::json>(*json_);
    json_ = ownJson_.get();
    detached_ = true;
}

// Gives 2 when the settings are equal, 1 when only the name differs and 0 for any other
// difference. mergeJobs leaves, renames or replaces the job accordingly, and isConfigChanged
// reacts to 0 alone.
template <typename F>
int JobSetImpl<F>::compareJson(const nlohmann::json& other) const {
    nlohmann::json mine;
    {
        std::lock_guard lock(configuration_->mutex());
        mine = withoutRunTimes(*json_);
    }
    const nlohmann::json theirs = withoutRunTimes(other);
    if (mine == theirs) {
        return 2;
    }
    // Gives the copy the other side's name, or none if that has none. If the two are equal after
    // this, the name was the only difference.
    if (mine.is_object() && theirs.is_object()) {
        if (const auto name = theirs.find("name"); name != theirs.end()) {
            mine["name"] = *name;
        } else {
            mine.erase("name");
        }
    }
    return mine == theirs ? 1 : 0;
}

// The members are defined in this source file, so each kind must be instantiated here; a new kind
// without its line would fail to link.
template class JobSetImpl<BackupSetImpl>;
template class JobSetImpl<DeviceSetImpl>;

} // namespace qs
