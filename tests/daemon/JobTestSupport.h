#pragma once
// Helpers of the job model tests: JSON fixtures from tests/daemon/fixtures and configurations of
// single jobs (the tests set the time with qs::test::TestClock). Header only.

#include "daemon/BackupConfiguration.h"
#include "tests/support/TestClock.h"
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
