#pragma once
// Fills the settings service once per test process, so that services reading settings can be
// used. Later calls do nothing (the arguments of the first call stay).

#include <string>
#include <vector>

namespace qs::test {

void fillSettingsOnce(const std::vector<std::string>& keyValues = {});

// For BOOST_FIXTURE_TEST_SUITE.
struct SettingsFilled {
    SettingsFilled() { fillSettingsOnce(); }
};

} // namespace qs::test
