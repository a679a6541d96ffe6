#include "core/Setting.h"

#include "core/SettingsManager.h"
#include "utils/StringUtil.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

namespace qs {

namespace {

std::string currentText(const std::string& key) {
    return svc<SettingsManager>()->get(key);
}

// The current text, or nothing when the settings service cannot answer (not filled yet).
std::optional<std::string> currentTextIfAny(const std::string& key) {
    try {
        return currentText(key);
    } catch (...) {
        return std::nullopt;
    }
}

int32_t defaultAsInt(const Setting::Default& defaultValue) {
    return boost::lexical_cast<int32_t>(defaultValue());
}

// The number a text holds as a whole ("+" or "-" allowed in front), or nothing. Settings are read
// per file: an unset integer must not cost a thrown exception each time.
std::optional<int32_t> parseInt32(const std::string& text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin != end && *begin == '-') {
            return std::nullopt;
        }
    }
    int32_t number = 0;
    const auto parsed = std::from_chars(begin, end, number);
    if (parsed.ec != std::errc() || parsed.ptr != end || begin == end) {
        return std::nullopt;
    }
    return number;
}

} // namespace

namespace {

// Letter case aside, in the classic locale the process runs in (where only ASCII letters have
// another case): the same order as the locale's comparison, without a locale built per call.
bool lessIgnoringCase(std::string_view a, std::string_view b) {
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&upper](char x, char y) { return upper(x) < upper(y); });
}

} // namespace

bool SettingKeyLess::operator()(const Setting* a, const Setting* b) const {
    return lessIgnoringCase(a->key(), b->key());
}

bool SettingKeyLess::operator()(const Setting* a, std::string_view b) const {
    return lessIgnoringCase(a->key(), b);
}

bool SettingKeyLess::operator()(std::string_view a, const Setting* b) const {
    return lessIgnoringCase(a, b->key());
}

SettingsRegistry& settingsRegistry() {
    static SettingsRegistry registry;
    return registry;
}

const Setting* findSettingExact(string_cref key) {
    const auto [first, last] = settingsRegistry().equal_range(std::string_view(key));
    for (auto it = first; it != last; ++it) {
        if ((*it)->key() == key) {
            return *it;
        }
    }
    return nullptr;
}

Setting::Setting(std::string key, Default defaultValue, std::string description)
    : key_(std::move(key)), default_(std::move(defaultValue)), description_(std::move(description)) {
    registerSelf();
}

Setting::Setting(std::string key, std::optional<int32_t> defaultValue, std::string description,
                 std::optional<int32_t> minimum, std::optional<int32_t> maximum)
    : key_(std::move(key)),
      default_(defaultValue ? std::to_string(*defaultValue) : std::string()),
      description_(std::move(description)),
      minimum_(minimum),
      maximum_(maximum) {
    registerSelf();
}

Setting::Setting(std::string key, Default defaultValue, std::string description, Allowed allowed)
    : key_(std::move(key)),
      default_(std::move(defaultValue)),
      description_(std::move(description)),
      allowed_(std::move(allowed.values)) {
    registerSelf();
}

Setting::Setting(std::string key, Default defaultValue, std::string description, Separator separator)
    : key_(std::move(key)),
      default_(std::move(defaultValue)),
      description_(std::move(description)),
      separator_(std::move(separator.text)) {
    registerSelf();
}

Setting::~Setting() {
    // Only the entry that is this object goes: a second object with an equal key was never
    // inserted and must not take the first one's entry with it.
    auto& registry = settingsRegistry();
    const auto found = registry.find(this);
    if (found != registry.end() && *found == this) {
        registry.erase(found);
    }
}

void Setting::registerSelf() {
    settingsRegistry().insert(this);
}

bool Setting::outOfRange(int32_t number) const {
    return (minimum_ && number < *minimum_) || (maximum_ && number > *maximum_);
}

std::string Setting::value() const {
    std::string text = currentText(key_);
    if (text.empty()) {
        return default_();
    }
    if (!minimum_ && !maximum_) {
        return text;
    }
    const auto number = parseInt32(text);
    if (!number || outOfRange(*number)) {
        return default_();
    }
    return text;
}

int32_t Setting::toInt() const {
    // An unusable value reads as the default.
    const auto text = currentTextIfAny(key_);
    const auto number = text ? parseInt32(*text) : std::nullopt;
    if (number && !outOfRange(*number)) {
        return *number;
    }
    return defaultAsInt(default_);
}

boost::logic::tribool Setting::toTribool() const {
    const boost::logic::tribool value = settingAsBool(currentText(key_));
    // An empty or unreadable word reads as the default (the settings check warns about it).
    return boost::logic::indeterminate(value) ? settingAsBool(default_()) : value;
}

bool Setting::toBool() const {
    return bool(toTribool() == true);
}

bool Setting::isFalse() const {
    return bool(toTribool() == false);
}

std::vector<std::string> Setting::toList() const {
    const std::string separator = separator_.value_or(";");
    std::string text = util::trim(currentText(key_));
    const std::string defaultItems = default_();
    if (!defaultItems.empty()) {
        if (!text.empty()) {
            text += separator;
        }
        text += defaultItems;
    }
    std::vector<std::string> items;
    if (text.empty()) {
        return items;
    }
    boost::algorithm::split(items, text, boost::algorithm::is_any_of(separator));
    return items;
}

bool Setting::toBoolCached() const {
    const int8_t cached = cachedBool_.load(std::memory_order_acquire);
    if (cached >= 0) {
        return cached == 1;
    }
    const auto text = currentTextIfAny(key_);
    boost::logic::tribool value = text ? settingAsBool(*text) : boost::logic::tribool(boost::logic::indeterminate);
    if (boost::logic::indeterminate(value)) {
        value = settingAsBool(default_());
    }
    const bool result = bool(value == true);
    cachedBool_.store(result ? 1 : 0, std::memory_order_release);
    return result;
}

void Setting::resetCache() const {
    cachedBool_.store(-1, std::memory_order_release);
}

} // namespace qs
