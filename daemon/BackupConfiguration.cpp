/*
 * Keeps the backup jobs and throttle settings in one JSON document and answers questions about it.
 * The base class owns the document, its mutex, the jobs and the snapshot of the state last agreed
 * with the service; this class supplies the hooks for jobs that arrive or leave and for comparing
 * settings. Local edits go into the document and show up as differences from the snapshot, and
 * toSubmitJson() gives the copy to send. mergeConfiguration() brings in the service's version and
 * moves the snapshot along only when no local change was waiting.
 */
#include "daemon/BackupConfiguration.h"

#include "core/Setting.h"
#include "daemon/BackupSetImpl.h"
#include "daemon/FSMonitor.h"
#include "utils/TimeUtil.h"
#include "utils/AssertError.h"
#include "utils/InjectPtr.h"
#include "utils/LogEntry.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/assert.hpp>

#include <array>
#include <locale>

namespace qs {

// With "AUTO" a new document gets no "encryptionMethod" at all, and encryptionMethod() then
// answers "System".
Setting DefaultEncryptionKeyType("DefaultEncryptionKeyType", "AUTO", "Crypto key type when backup configuration creation",
                                 Setting::Allowed{{"SYSTEM", "PERSONAL", "NONE", "AUTO"}});

namespace {

constexpr const char* backupRuleSets = "backupRuleSets";
constexpr JobKind backupKind{backupRuleSets, "Backup", "backup", "jobId"};
// Rule sets under this key stay on the device: prepareLoaded() empties it in a loaded document and
// toSubmitJson() leaves it out.
constexpr const char* detachedRuleSets = "detachedRuleSets";

// settingsChanged() compares these with -1 standing in for a missing member, so dropping a member
// and setting it to -1 count as the same.
const std::array<const char*, 7> throttleIntegerMembers = {
    "throttleNetworkBandwidth", "throttleNetworkPercentage", "throttleNetworkStartTime", "throttleNetworkEndTime",
    "throttleCPUStartTime",     "throttleCPUEndTime",        "throttleCPUPercentage"};

// Taken over from the service's copy on merge, in this order.
const std::array<const char*, 14> mergedMembers = {
    "encryptionMethod",         "settingsMap",          "pauseBackups",
    "pauseBackupsStartTime",    "pauseBackupsEndTime",  "throttleNetwork",
    "throttleNetworkBandwidth", "throttleNetworkPercentage", "throttleNetworkStartTime",
    "throttleNetworkEndTime",   "throttleCPU",          "throttleCPUStartTime",
    "throttleCPUEndTime",       "throttleCPUPercentage"};

// Decides by prefix. Among mergedMembers it matches everything except "encryptionMethod" and
// "settingsMap"; a new throttle member needs one of the two prefixes to raise throttleChanged.
bool isThrottleMember(const std::string& key) {
    return boost::algorithm::starts_with(key, "pause") || boost::algorithm::starts_with(key, "throttle");
}

// Only a missing member gives the fallback; one that is present with the value null comes back as
// null.
nlohmann::json memberOr(const nlohmann::json& document, const char* key, const nlohmann::json& fallback) {
    const auto it = document.find(key);
    return it == document.end() ? fallback : *it;
}

// A member of another type, such as a string or null, counts as missing. A fraction is cut off:
// 30.5 becomes 30.
int32_t integerOr(const nlohmann::json& document, const char* key, int32_t fallback) {
    const auto it = document.find(key);
    return it != document.end() && it->is_number() ? it->get<int32_t>() : fallback;
}

// A value that cannot be converted counts as missing, so "schedule" given as a string yields the
// fallback instead of an exception.
template <typename T>
T descriptionValueOr(const nlohmann::json& description, const char* key, T fallback) {
    const auto it = description.find(key);
    if (it == description.end()) {
        return fallback;
    }
    try {
        return it->get<T>();
    } catch (const nlohmann::json::exception&) {
        return fallback;
    }
}

} // namespace

BackupConfiguration::BackupConfiguration(const nlohmann::json& backupConfig)
    : EnumerableJobConfiguration(backupKind, &jobOf<BackupSetImpl>) {
    // Called from this constructor and not from the base's, because virtual calls made while the
    // base is being constructed would not reach the overrides in this class.
    start(backupConfig);
}

// The id comes first because jobs are found and merged by it; two rule sets without one would
// otherwise share the nil id.
void BackupConfiguration::jobArrived(Job& job) {
    if (isNilUuid(job.jobId().str())) {
        job.setJobId(generateUuid());
    }
    logNextStartTime(job);
}

// Without a monitor nothing is watched, and none is created for it.
void BackupConfiguration::jobLeaving(Job& job) {
    if (!svc<FSMonitor>().empty()) {
        svc<FSMonitor>()->delWatch(BackupSet::Ptr(&job));
    }
}

void BackupConfiguration::prepareLoaded(nlohmann::json& document) {
    document[detachedRuleSets] = nlohmann::json::array();
}

void BackupConfiguration::loadDefaultConfiguration() {
    nlohmann::json document = {{backupRuleSets, nlohmann::json::array()},
                               {detachedRuleSets, nlohmann::json::array()},
                               {"generation", 0},
                               {"nativeImplementation", true},
                               {"defaultImplementation", true}};
    // "Auto" is a choice still open, so it is not written into the document.
    const std::string method = defaultEncryptionMethod(false);
    if (method != "Auto") {
        document["encryptionMethod"] = method;
    }
    std::lock_guard lock(mutex());
    replaceAll(std::move(document), {});
}

// Of "settingsMap" only three entries are compared. The "LastUpdated" entry, which is written
// before each submission, therefore never counts as a change by itself. A missing entry and a null
// one are equal here.
bool BackupConfiguration::settingsChanged() const {
    const nlohmann::json& now = document();
    const nlohmann::json& agreed = snapshot();
    for (const char* pointer : {"/settingsMap/Host", "/settingsMap/HostType", "/settingsMap/gHostID"}) {
        const nlohmann::json::json_pointer at(pointer);
        const nlohmann::json mine = now.contains(at) ? now.at(at) : nlohmann::json();
        const nlohmann::json theirs = agreed.contains(at) ? agreed.at(at) : nlohmann::json();
        if (mine != theirs) {
            return true;
        }
    }
    // A document without the member equals one that says "System", so filling in that default
    // causes no submission.
    if (memberOr(now, "encryptionMethod", "System") != memberOr(agreed, "encryptionMethod", "System")) {
        return true;
    }
    for (const char* key : {"pauseBackupsStartTime", "pauseBackupsEndTime"}) {
        if (memberOr(now, key, nullptr) != memberOr(agreed, key, nullptr)) {
            return true;
        }
    }
    for (const char* key : throttleIntegerMembers) {
        if (memberOr(now, key, -1) != memberOr(agreed, key, -1)) {
            return true;
        }
    }
    return false;
}

BackupConfiguration::MergeResult BackupConfiguration::mergeConfiguration(const Ptr& other) {
    MergeResult result;
    // Both mutexes are taken in one step, which avoids a deadlock when two threads lock the same
    // pair in opposite order.
    std::scoped_lock lock(mutex(), other->mutex());
    // Must be read before the merge: afterwards the values taken over would themselves differ from
    // the snapshot and look like local changes.
    const bool wasChanged = isConfigChanged();
    result.jobsChanged = mergeJobs(other->jobs());

    nlohmann::json& mine = document();
    const nlohmann::json& source = other->document();
    // Makes one member equal to the service's copy and tells whether that changed anything. A
    // member missing there is erased here: with 50 on this side and none on the other, it goes and
    // the result is true.
    const auto takeOver = [&mine, &source](const char* key) {
        const auto theirsIt = source.find(key);
        const auto mineIt = mine.find(key);
        const bool unchanged = (theirsIt == source.end() && mineIt == mine.end()) ||
                               (theirsIt != source.end() && mineIt != mine.end() && *theirsIt == *mineIt);
        if (theirsIt != source.end()) {
            mine[key] = *theirsIt;
        } else if (mineIt != mine.end()) {
            mine.erase(mineIt);
        }
        return !unchanged;
    };
    // The result is ignored on purpose, since a new generation alone is no change of settings.
    takeOver("generation");
    mine.erase("defaultImplementation");
    for (const char* key : mergedMembers) {
        if (!takeOver(key)) {
            continue;
        }
        result.settingsChanged = true;
        if (isThrottleMember(key)) {
            result.throttleChanged = true;
        } else if (std::string(key) == "encryptionMethod") {
            result.encryptionChanged = true;
        }
    }
    // With no local change waiting, the merged state becomes the agreed one and is not sent back.
    // Otherwise the old snapshot stays, so that what still differs from it can be submitted.
    if (!wasChanged) {
        takeSnapshot();
    }
    return result;
}

BackupSet::Ptr BackupConfiguration::addJob(const nlohmann::json& description) {
    nlohmann::json rules = nlohmann::json::array();
    // at() and get() throw here, or at "name" below, before the document is touched, so a bad
    // description leaves no half-built rule set.
    rules.push_back({{"verb", 1}, {"predicate", 5}, {"path", description.at("includePath").get<std::string>()}});
    for (const auto& [key, verb] : {std::pair{"archivedMaxAge", 4}, std::pair{"maxVersionsNumber", 2},
                                    std::pair{"versionMaxAge", 3}}) {
        const int64_t value = descriptionValueOr<int64_t>(description, key, -1);
        // A negative, missing or unconvertible limit adds no rule. {"maxVersionsNumber": 5} adds
        // {"verb": 2, "predicate": 0, "length": 5}, and 0 still makes a rule.
        if (value >= 0) {
            rules.push_back({{"verb", verb}, {"predicate", 0}, {"length", value}});
        }
    }
    const bool detached = descriptionValueOr<bool>(description, "detached", false);
    const int schedule = descriptionValueOr<int>(description, "schedule", 0);
    nlohmann::json element = {{"brs", std::move(rules)},
                              {"scheduleType", schedule},
                              {"enabled", descriptionValueOr<bool>(description, "enabled", true)},
                              {"jobId", generateUuid().str()},
                              {"name", description.at("name").get<std::string>()}};
    if (schedule != 0) {
        const int64_t tomorrow = std::chrono::system_clock::to_time_t(currentTimePoint()) + 86400;
        const auto startText = description.find("startTime");
        int64_t t = startText != description.end() && startText->is_string()
                        ? static_cast<int64_t>(fromIsoString(startText->get<std::string>()))
                        : tomorrow;
        // The user gave a local time of day; the document holds UTC.
        const int64_t localOffset = timezoneOffset();
        // Keeps the result from going below zero. At three hours east of UTC, 02:00 is 7200 and
        // the offset 10800; a day is added to give 93600, and the subtraction leaves 82800, which
        // is 23:00 UTC.
        if (t < localOffset) {
            t += 86400;
        }
        t -= localOffset;
        element["dtStart"] = toIsoString(static_cast<time_t>(t));
    }
    std::lock_guard lock(mutex());
    return BackupSet::Ptr(addRuleSet(detached ? detachedRuleSets : backupRuleSets, std::move(element)));
}

bool BackupConfiguration::removeJobById(const UUID& id) {
    return removeFirstJob([&id](const Job& job) { return job.jobId() == id; });
}

void BackupConfiguration::logNextStartTime(const BackupSet& job) const {
    if (!job.isEnabled() || job.isContinuous()) {
        return;
    }
    const time_t next = std::chrono::system_clock::to_time_t(job.nextStartTime());
    // The offset is added so that the log shows local time, the reverse of the subtraction in
    // addJob().
    QS_LOG_INFO("Backup job {} is scheduled at {}", job.name(), formatTime(next + timezoneOffset(), "%Y-%m-%d %H:%M:%S"));
}

nlohmann::json BackupConfiguration::toSubmitJson() const {
    std::lock_guard lock(mutex());
    // A full copy, so the caller can send it without holding the mutex during the request.
    nlohmann::json copy = document();
    copy.erase(detachedRuleSets);
    copy.erase("defaultImplementation");
    return copy;
}

void BackupConfiguration::setSetting(string_cref key, const nlohmann::json& value) {
    std::lock_guard lock(mutex());
    nlohmann::json& settings = document()["settingsMap"];
    // operator[] creates a missing member as null, which must become an object before a key can be
    // set in it. A value of any other type is replaced as well.
    if (!settings.is_object()) {
        settings = nlohmann::json::object();
    }
    settings[key] = value;
}

std::string BackupConfiguration::encryptionMethod() const {
    std::lock_guard lock(mutex());
    const auto it = document().find("encryptionMethod");
    return it != document().end() && it->is_string() ? it->get<std::string>() : defaultEncryptionMethod(true);
}

// The comparison ignores case, and the result has the spelling that the document uses. forceSystem
// only replaces "Auto"; an explicit "PERSONAL" or "NONE" still wins.
std::string BackupConfiguration::defaultEncryptionMethod(bool forceSystem) {
    const std::string value = DefaultEncryptionKeyType.value();
    const auto is = [&value](const char* word) { return boost::algorithm::iequals(value, word, std::locale()); };
    if (is("Personal")) {
        return "Personal";
    }
    if (is("None")) {
        return "None";
    }
    if (is("System") || forceSystem) {
        return "System";
    }
    return "Auto";
}

ThrottleSettings BackupConfiguration::throttleSettings() const {
    std::lock_guard lock(mutex());
    const nlohmann::json& d = document();
    ThrottleSettings s;
    const auto start = d.find("pauseBackupsStartTime");
    const auto end = d.find("pauseBackupsEndTime");
    // The pause counts only when both ends are given as text; with one of them missing, pauseSet
    // keeps its default.
    if (start != d.end() && end != d.end() && start->is_string() && end->is_string()) {
        s.pauseSet = true;
        s.pauseStart = static_cast<int32_t>(fromIsoString(start->get<std::string>()));
        s.pauseEnd = static_cast<int32_t>(fromIsoString(end->get<std::string>()));
    }
    s.bandwidth = integerOr(d, "throttleNetworkBandwidth", -1);
    s.networkPercentage = integerOr(d, "throttleNetworkPercentage", 100);
    // A value outside 0 to 100 is taken as no limit: 150 and -5 both become 100. The CPU
    // percentage is passed on as it stands, with -1 for a missing member.
    if (s.networkPercentage < 0 || s.networkPercentage > 100) {
        s.networkPercentage = 100;
    }
    s.networkStart = integerOr(d, "throttleNetworkStartTime", -1);
    s.networkEnd = integerOr(d, "throttleNetworkEndTime", -1);
    s.cpuPercentage = integerOr(d, "throttleCPUPercentage", -1);
    s.cpuStart = integerOr(d, "throttleCPUStartTime", -1);
    s.cpuEnd = integerOr(d, "throttleCPUEndTime", -1);
    return s;
}

} // namespace qs
