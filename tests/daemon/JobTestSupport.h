#pragma once
// Helpers of the job model tests: JSON fixtures from tests/daemon/fixtures, a clock the test sets,
// and configurations of single jobs. Header only.

#include "daemon/BackupConfiguration.h"
#include "daemon/JobClock.h"
#include "tests/support/TestSupport.h"
#include "utils/TimeUtil.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

namespace qs::test {

inline nlohmann::json jobFixture(const std::string& name) {
    const char* source = std::getenv("QS_SOURCE_DIR");
    const Path file = Path(source ? source : ".") / "tests" / "daemon" / "fixtures" / name;
    return nlohmann::json::parse(readFile(file));
}

inline TimePoint isoTime(const std::string& text) {
    return std::chrono::system_clock::from_time_t(fromIsoString(text));
}

// The job model's clock stands at the set time for the life of the object.
class ManualJobClock {
public:
    explicit ManualJobClock(const std::string& iso) : now_(fromIsoString(iso)) {
        JobClock::set([this]() { return std::chrono::system_clock::from_time_t(now_.load()); });
    }
    ~ManualJobClock() { JobClock::set(nullptr); }
    ManualJobClock(const ManualJobClock&) = delete;
    ManualJobClock& operator=(const ManualJobClock&) = delete;

    void set(const std::string& iso) { now_ = fromIsoString(iso); }

private:
    std::atomic<time_t> now_;
};

// A backup configuration holding exactly one job built from the rule set.
struct SingleBackupJob {
    explicit SingleBackupJob(const nlohmann::json& ruleSet)
        : configuration(BackupConfiguration::create({{"generation", 1}, {"backupRuleSets", {ruleSet}}})),
          job(configuration->jobs().front()) {}

    BackupConfiguration::Ptr configuration;
    BackupSet::Ptr job;
};

// A rule set with the members every job needs.
inline nlohmann::json backupRuleSet(int scheduleType, const nlohmann::json& rules = nlohmann::json::array()) {
    return {{"jobId", "44444444-4444-4444-4444-444444444444"},
            {"name", "Job"},
            {"enabled", true},
            {"scheduleType", scheduleType},
            {"brs", rules}};
}

inline nlohmann::json includeRule(const std::string& path) {
    return {{"verb", 1}, {"predicate", 5}, {"path", path}};
}

} // namespace qs::test
