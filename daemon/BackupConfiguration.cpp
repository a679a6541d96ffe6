#include "daemon/BackupConfiguration.h"

#include "core/Setting.h"
#include "daemon/BackupSetImpl.h"
#include "daemon/FSMonitor.h"
#include "utils/TimeUtil.h"
#include "utils/AssertError.h"
#include "utils/LogEntry.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/assert.hpp>

#include <array>
#include <locale>

namespace qs {

Setting DefaultEncryptionKeyType("DefaultEncryptionKeyType", "AUTO", "Crypto key type when backup configuration creation",
                                 Setting::Allowed{{"SYSTEM", "PERSONAL", "NONE", "AUTO"}});

namespace {

constexpr const char* backupRuleSets = "backupRuleSets";
constexpr const char* detachedRuleSets = "detachedRuleSets";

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

bool isThrottleMember(const std::string& key) {
    return boost::algorithm::starts_with(key, "pause") || boost::algorithm::starts_with(key, "throttle");
}

nlohmann::json memberOr(const nlohmann::json& document, const char* key, const nlohmann::json& fallback) {
    const auto it = document.find(key);
    return it == document.end() ? fallback : *it;
}

bool isTrue(const nlohmann::json& document, const char* key) {
    const auto it = document.find(key);
    return it != document.end() && it->is_boolean() && it->get<bool>();
}

int32_t integerOr(const nlohmann::json& document, const char* key, int32_t fallback) {
    const auto it = document.find(key);
    return it != document.end() && it->is_number() ? it->get<int32_t>() : fallback;
}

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

// A job that leaves the configuration, or changes in more than its name, is no longer watched.
// Without a monitor nothing is watched, and none is created for it.
void stopMonitoring(BackupSet* job) {
    if (!svc<FSMonitor>().empty()) {
        svc<FSMonitor>()->delWatch(BackupSet::Ptr(job));
    }
}

} // namespace

BackupConfiguration::BackupConfiguration(const nlohmann::json& backupConfig) {
    if (backupConfig.is_object()) {
        loadJsonConfiguration(backupConfig);
    } else {
        loadDefaultConfiguration();
        takeSnapshot();
    }
}

BackupConfiguration::Ptr BackupConfiguration::create(const nlohmann::json& backupConfig) {
    return Ptr(new BackupConfiguration(backupConfig));
}

void BackupConfiguration::loadJsonConfiguration(const nlohmann::json& backupConfig) {
    BOOST_ASSERT(backupConfig.is_object());
    nlohmann::json document = backupConfig;
    Entries built = readJobs(document, backupRuleSets, "Backup", [this](nlohmann::json& element, Job*& raw) {
        auto job = std::make_unique<BackupSetImpl>(this, element);
        raw = job.get();
        return job;
    });
    document[detachedRuleSets] = nlohmann::json::array();
    std::lock_guard lock(mutex());
    replaceAll(std::move(document), std::move(built));
    // No job pointers here: while the constructor runs nobody holds the configuration yet, and
    // the release of a temporary pointer would free it.
    for (const Entry& entry : entries()) {
        entry.job->isStartNeeded();
        if (isNilUuid(entry.job->jobId().str())) {
            entry.job->setJobId(generateUuid());
        }
        logNextStartTime(*entry.job);
    }
    takeSnapshot();
}

void BackupConfiguration::loadDefaultConfiguration() {
    nlohmann::json document = {{backupRuleSets, nlohmann::json::array()},
                               {detachedRuleSets, nlohmann::json::array()},
                               {"generation", 0},
                               {"nativeImplementation", true},
                               {"defaultImplementation", true}};
    const std::string method = defaultEncryptionMethod(false);
    if (method != "Auto") {
        document["encryptionMethod"] = method;
    }
    std::lock_guard lock(mutex());
    replaceAll(std::move(document), {});
}

bool BackupConfiguration::isConfigChanged() const {
    std::lock_guard lock(mutex());
    const nlohmann::json& now = document();
    const nlohmann::json& agreed = snapshot();
    if (isTrue(now, "defaultImplementation")) {
        return true;
    }
    const nlohmann::json empty = nlohmann::json::array();
    if (memberOr(now, backupRuleSets, empty).size() != memberOr(agreed, backupRuleSets, empty).size()) {
        return true;
    }
    for (const char* pointer : {"/settingsMap/Host", "/settingsMap/HostType", "/settingsMap/gHostID"}) {
        const nlohmann::json::json_pointer at(pointer);
        const nlohmann::json mine = now.contains(at) ? now.at(at) : nlohmann::json();
        const nlohmann::json theirs = agreed.contains(at) ? agreed.at(at) : nlohmann::json();
        if (mine != theirs) {
            return true;
        }
    }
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
    const nlohmann::json agreedRuleSets = memberOr(agreed, backupRuleSets, empty);
    for (const Entry& entry : entries()) {
        if (entry.job->isSyncJob()) {
            continue;
        }
        const std::string id = entry.job->jobId().str();
        for (const nlohmann::json& ruleSet : agreedRuleSets) {
            if (ruleSet.is_object() && ruleSet.value("jobId", std::string()) == id) {
                if (entry.job->compareJson(ruleSet) == 0) {
                    return true;
                }
                break;
            }
        }
    }
    return false;
}

BackupConfiguration::MergeResult BackupConfiguration::mergeConfiguration(const Ptr& other) {
    MergeResult result;
    std::scoped_lock lock(mutex(), other->mutex());
    const bool wasChanged = isConfigChanged();
    const std::vector<BackupSet::Ptr> theirs = other->jobs();
    const auto findTheirs = [&theirs](const UUID& id) -> BackupSet::Ptr {
        for (const BackupSet::Ptr& job : theirs) {
            if (job->jobId() == id) {
                return job;
            }
        }
        return nullptr;
    };

    for (auto it = entries().begin(); it != entries().end();) {
        Job* job = it->job;
        if (job->isSyncJob()) {
            ++it;
            continue;
        }
        const BackupSet::Ptr match = findTheirs(job->jobId());
        if (!match) {
            QS_LOG_INFO("Removed backup job {}", job->name());
            stopMonitoring(job);
            job->detach();
            it = removeJob(it);
            result.jobsChanged = true;
            continue;
        }
        const nlohmann::json matchJson = match->json();
        switch (job->compareJson(matchJson)) {
        case 1: {
            const std::string oldName = job->name();
            job->setName(match->name());
            QS_LOG_INFO("Updated backup job name {} -> {}", oldName, match->name());
            result.jobsChanged = true;
            break;
        }
        case 0: {
            nlohmann::json element = matchJson;
            auto replacement = std::make_unique<BackupSetImpl>(this, element);
            stopMonitoring(job);
            job->detach();
            Job* fresh = replaceJob(it, std::move(replacement), std::move(element));
            fresh->isStartNeeded();
            QS_LOG_INFO("Updated backup job {}", fresh->name());
            logNextStartTime(*fresh);
            result.jobsChanged = true;
            break;
        }
        default: break;
        }
        ++it;
    }

    for (const BackupSet::Ptr& candidate : theirs) {
        const UUID id = candidate->jobId();
        const bool known = std::any_of(entries().begin(), entries().end(),
                                       [&id](const Entry& entry) { return entry.job->jobId() == id; });
        if (known) {
            continue;
        }
        nlohmann::json element = candidate->json();
        auto job = std::make_unique<BackupSetImpl>(this, element);
        Job* added = appendJob(backupRuleSets, std::move(job), std::move(element));
        added->isStartNeeded();
        QS_LOG_INFO("Added backup job {}", added->name());
        logNextStartTime(*added);
        result.jobsChanged = true;
    }

    nlohmann::json& mine = document();
    const nlohmann::json& source = other->document();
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
    if (!wasChanged) {
        takeSnapshot();
    }
    return result;
}

BackupSet::Ptr BackupConfiguration::addJob(const nlohmann::json& description) {
    nlohmann::json rules = nlohmann::json::array();
    rules.push_back({{"verb", 1}, {"predicate", 5}, {"path", description.at("includePath").get<std::string>()}});
    for (const auto& [key, verb] : {std::pair{"archivedMaxAge", 4}, std::pair{"maxVersionsNumber", 2},
                                    std::pair{"versionMaxAge", 3}}) {
        const int64_t value = descriptionValueOr<int64_t>(description, key, -1);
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
        if (t < localOffset) {
            t += 86400;
        }
        t -= localOffset;
        element["dtStart"] = toIsoString(static_cast<time_t>(t));
    }
    std::lock_guard lock(mutex());
    auto job = std::make_unique<BackupSetImpl>(this, element);
    Job* added = appendJob(detached ? detachedRuleSets : backupRuleSets, std::move(job), std::move(element));
    added->isStartNeeded();
    logNextStartTime(*added);
    return BackupSet::Ptr(added);
}

bool BackupConfiguration::removeJobById(const UUID& id) {
    std::lock_guard lock(mutex());
    for (auto it = entries().begin(); it != entries().end(); ++it) {
        if (it->job->jobId() == id) {
            it->job->detach();
            removeJob(it);
            return true;
        }
    }
    return false;
}

void BackupConfiguration::logNextStartTime(const BackupSet& job) const {
    if (!job.isEnabled() || job.isContinuous()) {
        return;
    }
    const time_t next = std::chrono::system_clock::to_time_t(job.nextStartTime());
    QS_LOG_INFO("Backup job {} is scheduled at {}", job.name(), formatTime(next + timezoneOffset(), "%Y-%m-%d %H:%M:%S"));
}

nlohmann::json BackupConfiguration::toSubmitJson() const {
    std::lock_guard lock(mutex());
    nlohmann::json copy = document();
    copy.erase(detachedRuleSets);
    copy.erase("defaultImplementation");
    return copy;
}

void BackupConfiguration::setSetting(string_cref key, const nlohmann::json& value) {
    std::lock_guard lock(mutex());
    nlohmann::json& settings = document()["settingsMap"];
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
    if (start != d.end() && end != d.end() && start->is_string() && end->is_string()) {
        s.pauseSet = true;
        s.pauseStart = static_cast<int32_t>(fromIsoString(start->get<std::string>()));
        s.pauseEnd = static_cast<int32_t>(fromIsoString(end->get<std::string>()));
    }
    s.bandwidth = integerOr(d, "throttleNetworkBandwidth", -1);
    s.networkPercentage = integerOr(d, "throttleNetworkPercentage", 100);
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
