#pragma once
// A declared setting of the engine. Every module declares the settings it reads as global
// qs::Setting objects beside its own code; constructing one registers it in the process-wide
// registry (settingsRegistry), which the help text lists and a reload walks.
//
// A Setting holds no value: each accessor asks the settings service (qs::SettingsManager through
// qs::svc) for the current text under its key and falls back to the default when nothing usable
// is there. Defaults are lazy (qs::eval), so a default may depend on other settings or on the
// program's name at the moment it is read.
//
// Threads: objects are built and destroyed during static initialisation and at exit, on one
// thread; the accessors may be called from any thread. Setting objects are neither copied nor
// moved: the registry keeps their addresses.

#include "utils/Types.h"

#include <boost/logic/tribool.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

// A text produced when asked: a literal, a copy of a text, or the result of a function evaluated
// at each call (nothing is cached). An empty function produces the empty text.
template <typename T>
class eval {
public:
    using Function = std::function<const std::string()>;

    eval(const char* literal) : function_([literal]() { return std::string(literal ? literal : ""); }) {}
    eval(const std::string& text) : function_([text]() { return text; }) {}
    eval(Function function) : function_(std::move(function)) {}

    std::string operator()() const { return function_ ? std::string(function_()) : std::string(); }

private:
    Function function_;
};

class Setting {
public:
    using Default = eval<string_cref>;

    // Allowed values of an enumerated setting (documentation only: nothing rejects other values).
    struct Allowed {
        std::vector<std::string> values;
    };
    // The separator characters of a list setting; any one of them splits items.
    struct Separator {
        std::string text;
    };

    // Plain setting.
    Setting(std::string key, Default defaultValue, std::string description);
    // Integer setting: values outside [minimum, maximum] (an absent bound is open) read as the
    // default. An absent default is the empty text.
    Setting(std::string key, std::optional<int32_t> defaultValue, std::string description,
            std::optional<int32_t> minimum = std::nullopt, std::optional<int32_t> maximum = std::nullopt);
    // Enumerated setting.
    Setting(std::string key, Default defaultValue, std::string description, Allowed allowed);
    // List setting.
    Setting(std::string key, Default defaultValue, std::string description, Separator separator);

    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;
    ~Setting();

    // The current text, or the default text when it is empty (or, for an integer setting, not a
    // number or out of range). Errors reaching the settings service propagate.
    std::string value() const;
    // The current integer, or the default converted. Throws boost::bad_lexical_cast only when the
    // value is unusable and the default is no number (ParentPid uses that to mean "not set").
    int32_t toInt() const;
    // "yes"/"no" words of settingAsBool; the default is read when the current text is empty or no
    // such word (indeterminate only when the default is none either).
    boost::logic::tribool toTribool() const;
    bool toBool() const;
    // True only for an explicit "off" word: code that acts unless switched off tests this.
    bool isFalse() const;
    // The configured items followed by the default's items.
    std::vector<std::string> toList() const;
    // Read once and kept until the settings service empties the cache (reload, set of this key).
    bool toBoolCached() const;

    // Fields, for the settings service and the help text.
    const std::string& key() const { return key_; }
    std::string defaultText() const { return default_(); }
    const std::string& description() const { return description_; }
    const std::optional<int32_t>& minimum() const { return minimum_; }
    const std::optional<int32_t>& maximum() const { return maximum_; }
    const std::optional<std::vector<std::string>>& allowedValues() const { return allowed_; }
    const std::optional<std::string>& separator() const { return separator_; }

    // Forgets the toBoolCached answer.
    void resetCache() const;

private:
    void registerSelf();
    bool outOfRange(int32_t number) const;

    std::string key_;
    Default default_;
    std::string description_;
    std::optional<int32_t> minimum_;
    std::optional<int32_t> maximum_;
    std::optional<std::vector<std::string>> allowed_;
    std::optional<std::string> separator_;
    // -1 empty, 0 false, 1 true. Two threads may fill it at once; both store the same answer.
    mutable std::atomic<int8_t> cachedBool_{-1};
};

// Orders keys without regard to case (each character upper-cased under the default locale).
struct SettingKeyLess {
    using is_transparent = void;
    bool operator()(const Setting* a, const Setting* b) const;
    bool operator()(const Setting* a, std::string_view b) const;
    bool operator()(std::string_view a, const Setting* b) const;
};

using SettingsRegistry = std::set<Setting*, SettingKeyLess>;

// The registered settings, one per key (case-insensitive). Complete before main runs and not
// changed while the program runs, so readers walk it without locking.
SettingsRegistry& settingsRegistry();

// The registered setting with exactly this key (case-sensitive), or null.
const Setting* findSettingExact(string_cref key);

} // namespace qs
