#include "core/SettingsManager.h"

#include "core/DefaultFolders.h"
#include "core/SecretMask.h"
#include "core/Setting.h"
#include "utils/FileModes.h"
#include "utils/LogEntry.h"
#include "utils/PlatformUtil.h"
#include "utils/StringUtil.h"
#include "utils/Util.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/assert.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/logic/tribool.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <locale>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qs {

namespace {

constexpr const char* kNotFilled = "Call fillRunArgs() before first get() call";
constexpr size_t kQuoteLength = 7;

// Keys compare without regard to letter case. The process runs in the classic locale, where only
// ASCII letters have another case; these forms give the same answers as the locale's without
// building a locale per call, which mattered: settings are read per file.
char upperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upperAscii(x) == upperAscii(y); });
}

struct KeyHash {
    size_t operator()(const std::string& key) const {
        // FNV-1a over the upper-case form.
        uint64_t hash = 14695981039346656037ull;
        for (const char c : key) {
            hash = (hash ^ static_cast<unsigned char>(upperAscii(c))) * 1099511628211ull;
        }
        return static_cast<size_t>(hash);
    }
};

struct KeyEqual {
    bool operator()(const std::string& a, const std::string& b) const { return equalsIgnoringCase(a, b); }
};

using ValueMap = std::unordered_map<std::string, std::string, KeyHash, KeyEqual>;

bool isOneOf(const std::string& key, std::initializer_list<const char*> keys) {
    return std::any_of(keys.begin(), keys.end(), [&key](const char* k) { return equalsIgnoringCase(key, k); });
}

bool isResolvedFolderKey(const std::string& key) {
    return isOneOf(key, {SettingsManager::kTmpDir, SettingsManager::kVarDir, SettingsManager::kLogDir});
}

bool isAbsolutizedRunArgKey(const std::string& key) {
    return isOneOf(key, {SettingsManager::kConfigDir, SettingsManager::kAppRoot, SettingsManager::kVarDir,
                         SettingsManager::kLogDir, SettingsManager::kTmpDir});
}

// Keys the server may never change (compared exactly, as the server spells them).
bool isProtectedKey(const std::string& key) {
    static const std::array<const char*, 8> protectedKeys = {
        "", SettingsManager::kUserName, SettingsManager::kPassword, SettingsManager::kHashedPassword,
        SettingsManager::kHashedPersonalKey, SettingsManager::kCreateHashedPassword, SettingsManager::kBatchMode, "Auth"};
    return std::any_of(protectedKeys.begin(), protectedKeys.end(), [&key](const char* k) { return key == k; });
}

std::string unquote(std::string text) {
    util::trimInPlace(text);
    if (text.size() > 2 * kQuoteLength && text.starts_with(SettingsManager::kQuoteMarker) &&
        text.ends_with(SettingsManager::kQuoteMarker)) {
        return text.substr(kQuoteLength, text.size() - 2 * kQuoteLength);
    }
    return text;
}

std::string quote(const std::string& value) {
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) {
        return SettingsManager::kQuoteMarker + value + SettingsManager::kQuoteMarker;
    }
    return value;
}

void resetCachedValue(const std::string& key) {
    if (const Setting* setting = findSettingExact(key)) {
        setting->resetCache();
    }
}

// Counts publications of new value maps, in every manager (a test may make another).
std::atomic<uint64_t> settingsGeneration{0};

std::string invalidValueMessage(const std::string& key, const std::string& text) {
    return fmt::format("Invalid setting key:'{}', value:'{}'", key, text);
}

bool isControlCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// A key for a message: control characters as escapes, so the message stays one line.
std::string printableKey(const std::string& key) {
    std::string text;
    for (const char c : key) {
        text += isControlCharacter(c) ? fmt::format("\\x{:02X}", static_cast<unsigned char>(c)) : std::string(1, c);
    }
    return text;
}

} // namespace

class SettingsManager::Impl {
public:
    explicit Impl(SettingsManager* owner) : owner_(owner) { settingsGeneration.fetch_add(1, std::memory_order_release); }
    virtual ~Impl() = default;

    // The value maps are replaced, never changed in place: a writer copies them, changes the
    // copy and publishes it, so a reader works on one consistent snapshot without waiting for
    // writers, and a stream of readers cannot starve a writer. Writes are rare and the maps small.
    struct Sources {
        ValueMap overrides;
        ValueMap configValues;
        ValueMap runArgs;
        ValueMap defaults;
        Path executablePath;
    };
    using Source = ValueMap Sources::*;

    std::shared_ptr<const Sources> sources() const { return sources_.load(std::memory_order_acquire); }

    template <typename Change>
    void change(Change&& apply) {
        std::lock_guard lock(changeMutex_);
        auto copy = std::make_shared<Sources>(*sources_.load(std::memory_order_acquire));
        apply(*copy);
        sources_.store(std::move(copy), std::memory_order_release);
        // Counted after the maps are published: a reader that sees the new count reads new maps.
        settingsGeneration.fetch_add(1, std::memory_order_release);
    }

    std::optional<std::string> lookup(const std::string& key) const { return lookupIn(*sources(), key); }

    static std::optional<std::string> lookupIn(const Sources& current, const std::string& key) {
        if (auto found = current.overrides.find(key); found != current.overrides.end()) {
            return found->second;
        }
        if (auto found = current.configValues.find(key); found != current.configValues.end()) {
            return unquote(found->second);
        }
        if (auto found = current.runArgs.find(key); found != current.runArgs.end()) {
            return found->second;
        }
        if (auto found = current.defaults.find(key); found != current.defaults.end()) {
            return found->second;
        }
        return std::nullopt;
    }

    static void store(ValueMap& map, const std::string& key, const std::string& value) {
        // An entry keeps the key spelling it was first inserted with.
        auto found = map.find(key);
        if (found == map.end()) {
            map.emplace(key, value);
        } else {
            found->second = value;
        }
    }

    void write(Source source, const std::string& key, const std::string& value) {
        change([&](Sources& all) { store(all.*source, key, value); });
    }

    std::optional<std::string> find(Source source, const std::string& key) const {
        const auto current = sources();
        const ValueMap& map = (*current).*source;
        auto found = map.find(key);
        return found == map.end() ? std::nullopt : std::optional<std::string>(found->second);
    }

    Path executablePath() const { return sources()->executablePath; }

    void requireFilled() const { requireFilled(*sources()); }

    static void requireFilled(const Sources& all) {
        if (all.executablePath.empty()) {
            throw std::runtime_error(kNotFilled);
        }
    }

    std::string get(const std::string& key) const {
        BOOST_ASSERT_MSG(!key.empty(), "Empty key");
        // One snapshot of the maps for the whole read, taken once: settings are read per file.
        const auto current = sources();
        requireFilled(*current);
        std::string text = lookupIn(*current, key).value_or(std::string());
        if (isResolvedFolderKey(key)) {
            const std::string appRoot = get(kAppRoot);
            if (!appRoot.empty() && !Path(text).is_absolute()) {
                return (Path(appRoot) / Path(text)).string();
            }
        }
        return text;
    }

    void computeDefaults() {
        platform::fillDefaults(
            [this](const std::string& key) { return find(&Sources::defaults, key).value_or(std::string()); },
            [this](const std::string& key, const std::string& value) { write(&Sources::defaults, key, value); },
            [this](const std::string& key) { return get(key); });
    }

    void fillRunArgs(int argc, const char* const* argv) {
        {
            std::lock_guard lock(managerLock_);
            if (runArgsFilled_) {
                throw std::runtime_error("fillRunArgs() can be called only once or after clear()");
            }
            runArgsFilled_ = true;
        }
        for (int i = 1; i < argc; ++i) {
            const std::string argument = argv[i] ? argv[i] : "";
            if (argument == "cli") {
                break;
            }
            const auto [key, value] = util::parseKeyValue(argument, false);
            if (!key.empty()) {
                setRunArg(key, value);
            }
        }
        {
            const Path executable = platform::getCurrentProcessExecutableName();
            change([&executable](Sources& all) { all.executablePath = executable; });
        }
        computeDefaults();
    }

    void setRunArg(std::string key, std::string value) {
        if (key.starts_with("--")) {
            key.erase(0, 2);
        }
        SettingsManager::requireStorable(key, value);
        // "none" is no folder at all: a folder of that name in the working directory is never taken.
        if (isAbsolutizedRunArgKey(key) && !(isOneOf(key, {kConfigDir}) && value == kNoConfigDir)) {
            try {
                // A link on the way that another user could have placed stays in the path, for the
                // start's check to refuse it by name; resolved, it would vanish from the path.
                value = util::foreignLinkReason(Path(value)).empty() ? util::absolutePath(Path(value)).string()
                                                                     : boost::filesystem::absolute(Path(value)).string();
            } catch (const std::exception&) {
                // A folder that does not exist (or "none") is kept as given.
            }
        }
        write(&Sources::runArgs, key, value);
        resetCachedValue(key);
    }

    Path getConfigFile() const {
        if (const auto named = find(&Sources::runArgs, kConfigFile); named && !named->empty()) {
            return Path(*named);
        }
        const std::string folder = get(kConfigDir);
        return folder == kNoConfigDir ? Path() : Path(folder) / (getApplicationName() + ".config");
    }

    std::string getApplicationName() const { return executablePath().stem().string(); }

    bool configFileExists() const {
        const Path file = getConfigFile();
        return !file.empty() && util::existsRegularFile(file);
    }

    void set(const std::string& key, const std::string& value) {
        SettingsManager::requireStorable(key, value);
        std::lock_guard lock(managerLock_);
        if (isOneOf(key, {kConfigDir, kVerboseMode}) || !configFileExists()) {
            write(&Sources::runArgs, key, value);
        } else {
            write(&Sources::configValues, key, quote(value));
        }
        resetCachedValue(key);
    }

    void remove(const std::string& key) {
        if (boost::algorithm::iequals(key, kPassword)) {
            remove("userpassword");
        }
        std::lock_guard lock(managerLock_);
        change([&key](Sources& all) {
            all.configValues.erase(key);
            all.runArgs.erase(key);
        });
        resetCachedValue(key);
    }

    std::string parseConfigFile(Path_cref path, const ValueCallback& callback) {
        std::ifstream input(path.string());
        try {
            bool bomSeen = false;
            std::string line;
            while (std::getline(input, line)) {
                if (!bomSeen && line.starts_with("\xEF\xBB\xBF")) {
                    line.erase(0, 3);
                    bomSeen = true;
                }
                util::trimInPlace(line);
                if (line.empty() || line.front() == '#' || line.front() == ';') {
                    continue;
                }
                const size_t blank = line.find(' ');
                if (blank == std::string::npos) {
                    computeDefaults();
                    continue;
                }
                std::string key = util::trim(line.substr(0, blank));
                const std::string value = util::trim(line.substr(blank + 1));
                if (boost::algorithm::iequals(key, "userpassword")) {
                    key = kPassword;
                } else if (boost::algorithm::iequals(key, "folderpath")) {
                    key = kAppRoot;
                } else if (boost::algorithm::iequals(key, "logfolder")) {
                    key = kLogDir;
                } else if (boost::algorithm::iequals(key, "defaultjobs")) {
                    if (value == "none") {
                        continue;
                    }
                    key = "DefaultJobDirs";
                }
                callback(key, value);
                computeDefaults();
            }
        } catch (const std::exception& error) {
            return error.what();
        }
        return std::string();
    }

    std::string reload() {
        requireFilled();
        std::lock_guard reloadLock(reloadMutex_);
        {
            std::unique_lock flagLock(flagMutex_);
            reloadCondition_.wait(flagLock, [this] { return reloadReady_; });
            reloadReady_ = false;
        }
        std::lock_guard lock(managerLock_);
        change([](Sources& all) { all.configValues.clear(); });
        // The file holds the password hash and the signing key: one written wider by hand or by
        // an older version is narrowed before the engine uses it.
        const Path file = getConfigFile();
        configRefused_ = false;
        std::string error = SettingsManager::refusedConfigReason(file);
        if (!error.empty()) {
            configRefused_ = true;
            std::fprintf(stderr, "WARNING: %s\n", error.c_str());
        } else if (!file.empty()) {
            util::narrowToOwner(file);
            error = parseConfigFile(file, [this](const std::string& key, const std::string& value) {
                write(&Sources::configValues, key, value);
            });
        }
        for (const Setting* setting : settingsRegistry()) {
            setting->resetCache();
        }
        return error;
    }

    void save(bool notify) {
        {
            std::lock_guard lock(managerLock_);
            const Path file = getConfigFile();
            if (!configRefused_ && !file.empty() && util::existsRegularFile(file)) {
                if (notify) {
                    silentWriteTime_ = noSilentWrite;
                    writeConfigFile(file);
                } else {
                    writeSilently(file);
                }
            }
        }
        if (notify) {
            notifyReload();
        }
    }

    // The monitor knows this write by the file's new time stamp. Until that is recorded, the
    // monitor must already hold back its notice: it may look at the file between the two steps.
    void writeSilently(Path_cref file) {
        silentWriteUnderWay_ = true;
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = false; }
        } done{silentWriteUnderWay_};
        writeConfigFile(file);
        silentWriteTime_ = util::lastWriteTime(util::absolutePath(file)).time_since_epoch().count();
    }

    bool isOwnSilentWrite(TimePoint writeTime) const {
        return silentWriteUnderWay_ || writeTime.time_since_epoch().count() == silentWriteTime_.load();
    }

    void writeConfigFile(Path_cref file) {
        std::string text;
        {
            for (const auto& [key, value] : sources()->configValues) {
                // Everything that enters is checked; this keeps a line that slipped through from
                // becoming settings of its own.
                if (!SettingsManager::isStorable(key, value)) {
                    QS_LOG_ERROR("Setting {} not saved: a line break or other control character in it", printableKey(key));
                    continue;
                }
                text += key;
                text += ' ';
                text += value;
                text += '\n';
            }
        }
        errno = 0;
        if (!util::stringTofile(text, file)) {
            const int error = errno != 0 ? errno : EIO;
            static const boost::source_location location("core/SettingsManager", 0,
                                                         "void qs::SettingsManager::save(bool)");
            throw boost::system::system_error(boost::system::error_code(error, boost::system::generic_category(), &location), "");
        }
    }

    void overrideSettings(const nlohmann::json& document) {
        const bool fileExists = configFileExists();
        bool fileChanged = false;
        if (document.is_array()) {
            for (const auto& element : document) {
                const std::string key = textMember(element, "key");
                const std::string value = textMember(element, "value");
                const bool saveCfg = element.is_object() && element.contains("saveCfg") && element["saveCfg"].is_boolean() &&
                                     element["saveCfg"].get<bool>();
                if (isProtectedKey(key)) {
                    QS_LOG_WARNING("Skipped updating {} setting key", key);
                    continue;
                }
                if (!SettingsManager::isStorable(key, value)) {
                    QS_LOG_WARNING("Skipped updating setting key {}: a line break or other control character in it",
                                   printableKey(key));
                    continue;
                }
                QS_LOG_INFO("Setting '{}' has been changed '{}' -> '{}'", key, logs::maskSettingValue(key, get(key)), logs::maskSettingValue(key, value));
                if (saveCfg && fileExists) {
                    std::lock_guard lock(managerLock_);
                    change([&key, &value](Sources& all) {
                        all.overrides.erase(key);
                        if (value.empty()) {
                            all.configValues.erase(key);
                        } else {
                            store(all.configValues, key, value);
                        }
                    });
                    fileChanged = true;
                } else {
                    write(&Sources::overrides, key, value);
                }
            }
        }
        if (fileChanged) {
            save(false);
            QS_LOG_INFO("Configuration file has been saved");
        }
    }

    static std::string textMember(const nlohmann::json& element, const char* name) {
        if (!element.is_object()) {
            return std::string();
        }
        const auto found = element.find(name);
        return found != element.end() && found->is_string() ? found->get<std::string>() : std::string();
    }

    void clear() {
        notifyReload();
        std::lock_guard lock(managerLock_);
        change([](Sources& all) {
            all.defaults.clear();
            all.runArgs.clear();
            all.configValues.clear();
        });
        runArgsFilled_ = false;
        monitorStopped_ = true;
    }

    void notifyReload() {
        {
            std::lock_guard flagLock(flagMutex_);
            reloadReady_ = true;
        }
        reloadCondition_.notify_all();
    }

    void printHelp() const;

    SettingsManager* owner_;
    std::atomic<std::shared_ptr<const Sources>> sources_{std::make_shared<const Sources>()};
    // Serialises writers of sources_; never held while calling out.
    std::mutex changeMutex_;
    bool runArgsFilled_ = false;
    std::recursive_mutex managerLock_;
    std::recursive_mutex reloadMutex_;
    // reloadReady_ is set and consumed under its own small lock, so a wake-up between a waiter's
    // test and its wait cannot be lost, and setting it never needs the manager lock.
    std::mutex flagMutex_;
    std::condition_variable reloadCondition_;
    bool reloadReady_ = true;
    // The write time of the configuration file after the last save without notification.
    static constexpr TimePoint::rep noSilentWrite = std::numeric_limits<TimePoint::rep>::min();
    std::atomic<TimePoint::rep> silentWriteTime_{noSilentWrite};
    std::atomic<bool> silentWriteUnderWay_{false};
    // The configuration file was refused at the last reload: never written either.
    bool configRefused_ = false;
    std::atomic<bool> monitorStopped_{true};
    // The folders prepareOwnFolder accepted, with the settings generation they were accepted in.
    struct AcceptedFolder {
        std::string path;
        uint64_t generation = 0;
        util::OwnFolderMark mark;
    };
    std::mutex acceptedMutex_;
    std::vector<AcceptedFolder> accepted_;
};

void SettingsManager::Impl::printHelp() const {
    const auto defaultOf = [this](const char* key) { return find(&Sources::defaults, key).value_or(std::string()); };
    printLine("allowed <key>:");
    printLine("  {:25}{}", kUserName, "user name (e-mail) for login");
    printLine("  {:25}{}", kPassword, "user password");
    printLine("  {:25}{}", kCreateHashedPassword, "replace password to password hash in config.");
    printLine("  {:25}{}", "", defaultOf(kCreateHashedPassword) + " by default");
    printLine("  {:25}{}", kAppRoot, "application root directory. / by default");
    printLine("  {:25}{}", kTmpDir, "temporary data directory. " + defaultOf(kTmpDir) + " by default;");
    printLine("  {:25}{}", "", "everything in it is removed at each log-in of a backup run");
    printLine("  {:25}{}", kVarDir, "variable data directory. " + defaultOf(kVarDir) + " by default");
    printLine("  {:25}{}", kLogDir, "log file directory. " + defaultOf(kLogDir) + " by default");
    printLine("  {:25}{}", kConfigDir, "configuration file directory. " + defaultOf(kConfigDir) + " by default");
    for (const Setting* setting : settingsRegistry()) {
        // A key as long as the column keeps a blank before its description.
        std::string entry = fmt::format("  {:25}{}{}", setting->key(), setting->key().size() >= 25 ? " " : "",
                                        boost::algorithm::replace_all_copy(setting->description(), "\n",
                                                                           "\n" + std::string(27, ' ')));
        const std::string defaultText = setting->defaultText();
        if (!defaultText.empty()) {
            entry += fmt::format(". '{}' by default", defaultText);
        }
        if (setting->minimum() || setting->maximum()) {
            const auto bound = [](const std::optional<int32_t>& b) { return b ? std::to_string(*b) : std::string(); };
            entry += fmt::format(". Value interval: [{} - {}]", bound(setting->minimum()), bound(setting->maximum()));
        }
        if (setting->allowedValues()) {
            entry += fmt::format(". Allowed values: [{}]", boost::algorithm::join(*setting->allowedValues(), " | "));
        }
        if (setting->separator()) {
            entry += fmt::format(". Values separator: '{}'", *setting->separator());
        }
        fmt::print("{}\n", entry);
    }
    printLine("Same keys can be set in the config file");
}

SettingsManager::SettingsManager() : impl_(this) {}

uint64_t SettingsManager::generation() {
    return settingsGeneration.load(std::memory_order_acquire);
}

SettingsManager::~SettingsManager() = default;

void SettingsManager::fillRunArgs(int argc, const char* const* argv) {
    impl_->fillRunArgs(argc, argv);
}

std::string SettingsManager::get(const std::string& key) const {
    return impl_->get(key);
}

int32_t SettingsManager::toInt32(const std::string& key, const std::string& text) {
    try {
        return boost::lexical_cast<int32_t>(text);
    } catch (const boost::bad_lexical_cast&) {
        throw std::runtime_error(invalidValueMessage(key, text));
    }
}

int32_t SettingsManager::getInt(const std::string& key) const {
    return toInt32(key, get(key));
}

bool SettingsManager::getBool(const std::string& key) const {
    const std::string text = get(key);
    const boost::logic::tribool value = settingAsBool(text);
    if (boost::logic::indeterminate(value)) {
        throw std::runtime_error(invalidValueMessage(key, text));
    }
    return bool(value);
}

bool SettingsManager::getBool(const std::string& key, bool defaultValue) const {
    // Only a service that cannot answer throws here; an unset or unusable value is no exception.
    std::string text;
    try {
        text = get(key);
    } catch (...) {
        return defaultValue;
    }
    const boost::logic::tribool value = settingAsBool(text);
    return boost::logic::indeterminate(value) ? defaultValue : bool(value);
}

bool SettingsManager::isStorable(const std::string& key, const std::string& value) {
    const bool keyFits = std::none_of(key.begin(), key.end(), [](char c) { return isControlCharacter(c) || c == ' '; });
    return keyFits && std::none_of(value.begin(), value.end(), isControlCharacter);
}

void SettingsManager::requireStorable(const std::string& key, const std::string& value) {
    if (!isStorable(key, value)) {
        throw std::invalid_argument(
            fmt::format("Setting '{}' can't hold a line break or other control character", printableKey(key)));
    }
}

void SettingsManager::set(const std::string& key, const std::string& value) {
    impl_->set(key, value);
}

void SettingsManager::remove(const std::string& key) {
    impl_->remove(key);
}

void SettingsManager::setRunArg(const std::string& key, const std::string& value) {
    impl_->setRunArg(key, value);
}

void SettingsManager::overrideSettings(const nlohmann::json& document) {
    impl_->overrideSettings(document);
}

std::string SettingsManager::reload() {
    return impl_->reload();
}

void SettingsManager::save(bool notify) {
    impl_->save(notify);
}

void SettingsManager::clear() {
    impl_->clear();
}

std::string SettingsManager::parseConfigFile(Path_cref path, const ValueCallback& callback) {
    return impl_->parseConfigFile(path, callback);
}

std::string SettingsManager::refusedConfigReason(Path_cref file) {
    // The file holds the proxy, the folders and the hooks' place: one that another user owns or
    // can write, or can swap through a folder above it, would make this engine act for that user.
    boost::system::error_code error;
    const boost::filesystem::file_status status = boost::filesystem::symlink_status(file, error);
    if (file.empty() || !boost::filesystem::exists(status)) {
        return std::string();
    }
    // A folder at the name is read as no file at all (and left as it is): only its owner counts.
    const std::string reason =
        boost::filesystem::is_directory(status) ? util::foreignWriterReason(file) : util::unsafePathReason(file);
    return reason.empty() ? reason
                          : fmt::format("Refusing configuration file {}: {}; it and every folder above it must belong "
                                        "to this user (or root) and no other user may write them",
                                        file.string(), reason);
}

Path SettingsManager::getConfigFile() const {
    return impl_->getConfigFile();
}

std::string SettingsManager::getApplicationName() const {
    return impl_->getApplicationName();
}

Path SettingsManager::getExecutablePath() const {
    return impl_->executablePath();
}

Path SettingsManager::getTmpDir(bool create) const {
    Path folder(get(kTmpDir));
    if (create) {
        // Upload parts and prepared contents wait here between their writing and their reading.
        prepareOwnFolder(folder);
    }
    return folder;
}

Path SettingsManager::getLogDir(bool create) const {
    Path folder(get(kLogDir));
    if (create) {
        prepareOwnFolder(folder);
    }
    return folder;
}

void SettingsManager::requireOwnFolders() const {
    // The configuration first: another user who may write its folder could put a file of their
    // own there (their service, their folders, their hooks' place) at any time, so such a folder
    // stops the run even while it holds no file yet; and it is never reached through another
    // user's link.
    if (const std::string config = get(kConfigDir); !config.empty() && config != kNoConfigDir) {
        if (const std::string reason = util::foreignLinkReason(Path(config)); !reason.empty()) {
            throw std::runtime_error(fmt::format("Refusing folder {}: {}; the engine keeps its files only in a folder "
                                                 "of its own user (or root) that no other user can write",
                                                 config, reason));
        }
    }
    const Path configFile = getConfigFile();
    if (const std::string reason = refusedConfigReason(configFile); !reason.empty()) {
        throw std::runtime_error(reason);
    }
    boost::system::error_code missing;
    if (const Path folder = configFile.parent_path(); !configFile.empty() && boost::filesystem::is_directory(folder, missing)) {
        if (const std::string reason = util::folderChainReason(folder); !reason.empty()) {
            throw std::runtime_error(fmt::format("Refusing configuration folder {}: {}; it and every folder above it must "
                                                 "belong to this user (or root) and no other user may write them",
                                                 folder.string(), reason));
        }
    }
    util::requireOwnFolder(Path(get(kAppRoot)), 0777);
    for (const char* key : {kVarDir, kLogDir, kTmpDir}) {
        util::requireOwnFolder(Path(get(key)), ownFolderBits());
    }
}

uint32_t SettingsManager::ownFolderBits() const {
    return get(kWebUISessionGroup).empty() ? 0700 : 0750;
}

void SettingsManager::prepareOwnFolder(Path_cref folder) const {
    const uint32_t keep = ownFolderBits();
    // The temporary folder is asked for once per file: a folder accepted under the same settings
    // that is still the same own folder needs one look, not a walk up to the root.
    const uint64_t now = generation();
    std::optional<util::OwnFolderMark> known;
    {
        std::lock_guard lock(impl_->acceptedMutex_);
        for (const auto& each : impl_->accepted_) {
            if (each.generation == now && each.path == folder.native()) {
                known = each.mark;
            }
        }
    }
    if (known && util::stillOwnFolder(folder, *known, keep)) {
        return;
    }
    const Path root(get(kAppRoot));
    // The root first: a folder made inside another user's root would be theirs to swap.
    const Path inside = folder.lexically_relative(root);
    if (!root.empty() && !inside.empty() && !inside.string().starts_with("..")) {
        // Checked, not narrowed: a root given by hand may be a folder the user shares on purpose.
        util::requireOwnFolder(root, 0777);
    }
    util::prepareDir(folder);
    const util::OwnFolderMark mark = util::requireOwnFolder(folder, keep);
    std::lock_guard lock(impl_->acceptedMutex_);
    std::erase_if(impl_->accepted_, [&](const auto& each) { return each.path == folder.native() || each.generation != now; });
    impl_->accepted_.push_back({folder.native(), now, mark});
}

Path SettingsManager::getLibDir() const {
    return Path(get(kAppRoot)) / "usr" / "lib" / getApplicationName();
}

void SettingsManager::notifyReload() {
    impl_->notifyReload();
}

bool SettingsManager::isOwnSilentWrite(TimePoint writeTime) const {
    return impl_->isOwnSilentWrite(writeTime);
}

bool SettingsManager::monitorStopped() const {
    return impl_->monitorStopped_;
}

void SettingsManager::setMonitorStopped(bool stopped) {
    impl_->monitorStopped_ = stopped;
}

void SettingsManager::printHelp() const {
    impl_->printHelp();
}

} // namespace qs
