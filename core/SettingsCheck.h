#pragma once
// Warnings about the settings a user wrote (key=value items of the command line, lines of the
// configuration file): a key the engine does not know would otherwise be kept and never read
// (a misspelt ServiceBaseUrl sends the credentials to the built-in address), and a value a
// setting can't use (no whole number, out of range, not one of its words, not yes or no) is
// replaced by its default. Each gives one "WARNING: ..." line on standard error; nothing is
// refused, so that a configuration file an older version accepted never stops the engine.

#include <string>
#include <utility>
#include <vector>

namespace qs {

using SettingItems = std::vector<std::pair<std::string, std::string>>;

// The warning texts for the items, in their order ("unknown setting 'X'; did you mean 'Y'?",
// "X=v is out of range ...; using d", "X=v is not yes or no; using d").
std::vector<std::string> settingWarnings(const SettingItems& items);

// Warns (standard error) about the command line's key=value items before "cli" and the lines of
// the configuration file in force.
void warnAboutGivenSettings(int argc, const char* const* argv);

} // namespace qs
