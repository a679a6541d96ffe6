#pragma once
// Puts the process-wide settings service into a known state for a test.

#include <string>
#include <vector>

namespace qs::test {

// Forgets run arguments, file values and defaults of the settings service and fills it again
// from the given key=value items, as a program started with them would (the program name is
// supplied). Server overrides stay for the life of the process: tests that send some use keys
// of their own.
void restartSettings(const std::vector<std::string>& arguments = {});

// Fills the settings service once per test process, so that services reading settings can be
// used. Later calls do nothing (the arguments of the first call stay).
void fillSettingsOnce(const std::vector<std::string>& keyValues = {});

// For BOOST_FIXTURE_TEST_SUITE.
struct SettingsFilled {
    SettingsFilled() { fillSettingsOnce(); }
};

} // namespace qs::test
