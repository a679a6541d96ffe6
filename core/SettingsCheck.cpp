/*
 * Turns the settings a user wrote into warning texts and prints them; it rejects and changes none
 * of them. Command line items and configuration file lines end up in one list of key and value
 * pairs, which settingWarnings takes item by item. A key is tried as an unregistered yes/no flag,
 * then in the registry, then among the hand-listed names, and a key found nowhere is compared with
 * the known ones by edit distance. Run it after SettingsManager::fillRunArgs, since the search for
 * the configuration file relies on what that stored.
 */
#include "core/SettingsCheck.h"

#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "utils/StringUtil.h"
#include "utils/Util.h"

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace qs {

namespace {

// Keys the engine reads or writes itself besides the registered settings (folders, credentials,
// run modes, what the service or the desktop program store).
constexpr const char* kUnregisteredKeys[] = {
    "UserName",     "Password",          "HashedPassword", "HashedPersonalKey", "CreateHashedPassword",
    "TmpDir",       "LogDir",            "ConfigDir",      "ConfigFile",        "VarDir",
    "AppRoot",      "VerboseMode",       "BatchMode",      "Auth",              "EnvTag",
    "ExitOnIdle",   "FollowMountPoints", "GitPackage",     "Halted",            "MaxLogSize",
    "NetLog",       "PersistentCache",   "RichUI",         "ServiceBackend",    "ServiceMode",
    "SharedLinksSupport", "SyncStop",    "UserID",         "VetoFiles",         "WebUIPort",
    "WebUIWWWRoot", "authCode",          "authRefreshToken", "authState",       "userpassword",
    "FakeTimeShift", "LogLevel",         "LogRotate",      "MonitorConfigChanges", "StopSupervizorOnStopBackuper",
};

// The unsigned char parameter matters: std::tolower is undefined for a negative char, which a byte
// of a non-ASCII key can be.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Levenshtein distance in a single row: before round i, row[j] is the cost of turning the first
// i-1 characters of a into the first j of b. For "ab" and "b" the row goes {0,1}, {1,1}, {2,1}, so
// the answer is 1. Two swapped letters cost 2.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before the cell is overwritten, because the next column needs the previous
            // round's value as its diagonal.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The hand-listed names come first, so the list is never empty and they win ties in the search for
// the nearest key.
std::vector<std::string> knownKeys() {
    std::vector<std::string> keys(std::begin(kUnregisteredKeys), std::end(kUnregisteredKeys));
    for (const Setting* setting : settingsRegistry()) {
        keys.push_back(setting->key());
    }
    return keys;
}

// Yes/no keys that no module registers, with the default the engine uses for them.
constexpr std::pair<const char*, const char*> kUnregisteredFlags[] = {{"CreateHashedPassword", "yes"}};

// One leading sign is allowed but at least one digit must follow: "-5" passes, while "", "-" and
// "5 " do not.
bool isWholeNumber(const std::string& text) {
    const size_t start = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    return text.size() > start && std::all_of(text.begin() + static_cast<long>(start), text.end(),
                                               [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The warning about a value of a known setting, or nothing.
std::string valueWarning(const Setting& setting, const std::string& value) {
    // Defaults are lazy, so this is the default as it reads now, and the messages quote that text.
    const std::string fallback = setting.defaultText();
    if (value.empty()) {
        return {};
    }
    // Bounds alone make a setting numeric. Without them a whole-number default does, unless
    // allowed words are declared: a default of "1" with such words is checked against the words.
    const bool numeric = setting.minimum() || setting.maximum() || (isWholeNumber(fallback) && !setting.allowedValues());
    if (numeric) {
        if (!isWholeNumber(value)) {
            return fmt::format("{}={} is not a whole number; using {}", setting.key(), value, fallback);
        }
        // A number too long for any setting is out of range, not something else than a number.
        long long number = 0;
        // std::from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
        const char* first = value.data() + (value.front() == '+' ? 1 : 0);
        const bool fits = std::from_chars(first, value.data() + value.size(), number).ec == std::errc() &&
                          number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max();
        // When the number does not fit an int, its sign alone picks the side, as number may still
        // be 0 after a failed conversion. So 3000000000 counts as above even for a setting without
        // bounds.
        const bool below = !fits ? value.front() == '-' : setting.minimum() && number < *setting.minimum();
        const bool above = !fits ? value.front() != '-' : setting.maximum() && number > *setting.maximum();
        if (below || above) {
            return fmt::format("{}={} is out of range ({} to {}); using {}", setting.key(), value,
                               std::to_string(setting.minimum().value_or(std::numeric_limits<int>::min())),
                               std::to_string(setting.maximum().value_or(std::numeric_limits<int>::max())), fallback);
        }
        return {};
    }
    // A yes/no setting (its default is such a word): any other word reads as its default.
    if (!setting.allowedValues() && !boost::logic::indeterminate(settingAsBool(fallback)) &&
        boost::logic::indeterminate(settingAsBool(value))) {
        return fmt::format("{}={} is not yes or no; using {}", setting.key(), value, fallback);
    }
    if (const auto& allowed = setting.allowedValues()) {
        const bool listed = std::any_of(allowed->begin(), allowed->end(),
                                        [&value](const std::string& word) { return boost::iequals(word, value); });
        if (!listed) {
            std::string words;
            for (const auto& word : *allowed) {
                words += (words.empty() ? "" : " | ") + word;
            }
            return fmt::format("{}={} is not one of [{}]; using {}", setting.key(), value, words, fallback);
        }
    }
    return {};
}

} // namespace

// An item gives at most one warning, and a key given twice is judged twice. The flag table must be
// tried before the known names: CreateHashedPassword is in both, and a match among the names ends
// the item without a look at its value.
std::vector<std::string> settingWarnings(const SettingItems& items) {
    const std::vector<std::string> keys = knownKeys();
    std::vector<std::string> warnings;
    for (const auto& [given, value] : items) {
        std::string key = given;
        // setRunArg drops the same prefix when it stores an argument, so both spellings are looked
        // up as one key.
        if (key.starts_with("--")) {
            key.erase(0, 2);
        }
        if (const auto flag = std::find_if(std::begin(kUnregisteredFlags), std::end(kUnregisteredFlags),
                                           [&key](const auto& entry) { return boost::iequals(entry.first, key); });
            flag != std::end(kUnregisteredFlags)) {
            if (!value.empty() && boost::logic::indeterminate(settingAsBool(value))) {
                warnings.push_back(fmt::format("{}={} is not yes or no; using {}", flag->first, value, flag->second));
            }
            continue;
        }
        const auto registered = settingsRegistry().find(std::string_view(key));
        if (registered != settingsRegistry().end()) {
            if (std::string text = valueWarning(**registered, value); !text.empty()) {
                warnings.push_back(std::move(text));
            }
            continue;
        }
        // For these names only the spelling can be checked; nothing here describes their values.
        const bool known = std::any_of(keys.begin(), keys.end(), [&key](const std::string& k) { return boost::iequals(k, key); });
        if (known) {
            continue;
        }
        const std::string wanted = lower(key);
        // Both sides are lower-cased, so letter case adds no distance.
        const auto nearest = std::min_element(keys.begin(), keys.end(), [&wanted](const std::string& a, const std::string& b) {
            return editDistance(wanted, lower(a)) < editDistance(wanted, lower(b));
        });
        // Only a key a slip of the fingers away is offered: a third of the letters at most.
        const size_t distance = nearest == keys.end() ? wanted.size() : editDistance(wanted, lower(*nearest));
        // Six letters allow a distance of 2, so "TmpDri" is close enough to "TmpDir"; one to five
        // letters allow 1. Neither text repeats the value, so a password under a misspelt key is
        // not echoed.
        if (distance <= std::max<size_t>(1, wanted.size() / 3)) {
            warnings.push_back(fmt::format("unknown setting '{}' is not used; the nearest known key is '{}'", key, *nearest));
        } else {
            warnings.push_back(fmt::format("unknown setting '{}' is not used (--help lists the settings)", key));
        }
    }
    return warnings;
}

void warnAboutGivenSettings(int argc, const char* const* argv) {
    SettingItems items;
    // Stops at "cli" just as fillRunArgs does, so what follows it is not judged as settings.
    for (int i = 1; i < argc && std::strcmp(argv[i], "cli") != 0; ++i) {
        auto item = util::parseKeyValue(argv[i], false);
        if (!item.first.empty()) {
            items.push_back(std::move(item));
        }
    }
    const auto& settings = svc<SettingsManager>();
    // Throws while the executable path is not filled in, unless a run argument names the file.
    const Path file = settings->getConfigFile();
    // Read only when it may be read at all: one in another user's reach is refused (and said so)
    // by the settings service.
    if (util::existsRegularFile(file) && SettingsManager::refusedConfigReason(file).empty()) {
        // Keys arrive after the parser has mapped its older names, such as "logfolder", so those
        // are not reported as unknown. The callback stores nothing in the service, though parsing
        // recomputes its defaults along the way.
        settings->parseConfigFile(file, [&items](const std::string& key, const std::string& value) {
            items.emplace_back(key, value);
        });
    }
    for (const std::string& warning : settingWarnings(items)) {
        std::fprintf(stderr, "WARNING: %s\n", warning.c_str());
    }
    std::fflush(stderr);
}

} // namespace qs
