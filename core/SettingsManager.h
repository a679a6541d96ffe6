#pragma once
// The settings service: the one place that knows the current text of every setting. It merges
// four sources, keys compared without regard to case, first found wins: values sent by the
// server (overrideSettings), the configuration file ("<application>.config" in ConfigDir, read by
// reload), key=value run arguments (fillRunArgs, setRunArg, and set while no configuration file
// exists) and run-time platform defaults (qs::platform::fillDefaults).
//
// Order of use: fillRunArgs first (the start-argument parser does it at the very start of main);
// every reading operation before it throws std::runtime_error "Call fillRunArgs() before first
// get() call". reload makes the file's values visible.
//
// Threads: every operation may be called from any thread. Reads (get and the qs::Setting
// accessors) take a shared lock of the value maps and never see a map in the middle of a change.
// set, remove, save and reload hold the (recursive) manager lock for their whole run; reload
// takes its own reload lock before the manager lock, never the other way round.

#include "utils/InjectPtr.h"
#include "utils/PImpl.h"
#include "utils/Types.h"

#include <boost/signals2/signal.hpp>
#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace qs {

// Formats with fmt, writes the text and "\n" to standard output and flushes. The engine writes
// its console lines (heartbeat, usage, help, command-line output) through it.
template <typename... Args>
void printLine(fmt::format_string<Args...> format, Args&&... args) {
    std::fputs(fmt::format(format, std::forward<Args>(args)...).c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class SettingsManager {
public:
    // Built-in keys the service itself treats specially.
    static constexpr const char* kUserName = "UserName";
    static constexpr const char* kPassword = "Password";
    static constexpr const char* kHashedPassword = "HashedPassword";
    static constexpr const char* kHashedPersonalKey = "HashedPersonalKey";
    static constexpr const char* kCreateHashedPassword = "CreateHashedPassword";
    static constexpr const char* kTmpDir = "TmpDir";
    static constexpr const char* kLogDir = "LogDir";
    static constexpr const char* kConfigDir = "ConfigDir";
    // Run argument only: the configuration file that "-c" named by its own name.
    static constexpr const char* kConfigFile = "ConfigFile";
    static constexpr const char* kVarDir = "VarDir";
    static constexpr const char* kAppRoot = "AppRoot";
    static constexpr const char* kVerboseMode = "VerboseMode";
    static constexpr const char* kBatchMode = "BatchMode";
    // The ConfigDir value that means no configuration file at all.
    static constexpr const char* kNoConfigDir = "none";
    // The group that may read the local server's session file (members control the engine).
    static constexpr const char* kWebUISessionGroup = "WebUISessionGroup";

    // Marker that keeps leading and trailing blanks of a configuration-file value.
    static constexpr const char* kQuoteMarker = "<quote>";

    using ValueCallback = std::function<void(const std::string& key, const std::string& value)>;

    SettingsManager();
    virtual ~SettingsManager();
    SettingsManager(const SettingsManager&) = delete;
    SettingsManager& operator=(const SettingsManager&) = delete;

    // Stores the key=value arguments (program name first; everything from a bare "cli" on is
    // not read), records the running executable and computes the platform defaults. Once per
    // process, or again after clear; otherwise throws std::runtime_error.
    void fillRunArgs(int argc, const char* const* argv);

    // The current text, or the empty text. Relative TmpDir, VarDir and LogDir values are resolved
    // against AppRoot. An empty key throws qs::AssertError.
    std::string get(const std::string& key) const;
    // Throw std::runtime_error "Invalid setting key:'<key>', value:'<text>'" for a text that is
    // no 32-bit integer, or no yes/no word.
    int32_t getInt(const std::string& key) const;
    bool getBool(const std::string& key) const;
    // The default on any failure.
    bool getBool(const std::string& key, bool defaultValue) const;

    // The configuration file holds one "key value" per line, so no key or value may hold a line
    // break or other control character (and no key a blank), whatever its source: set, setRunArg
    // and fillRunArgs throw std::invalid_argument for such a text, overrideSettings skips it and
    // save never writes one.
    static bool isStorable(const std::string& key, const std::string& value);
    // Throws std::invalid_argument "Setting '<key>' can't hold a line break or other control
    // character" (control characters of the key shown as escapes) unless isStorable.
    static void requireStorable(const std::string& key, const std::string& value);

    // Changes a value: into the configuration-file source (so that save writes it) when the file
    // exists, else into the run arguments. Never touches server overrides.
    void set(const std::string& key, const std::string& value);
    // Removes a key from the configuration-file and run-argument sources.
    void remove(const std::string& key);
    // Stores a run argument; a leading "--" is dropped and folder keys are made absolute when the
    // folder exists.
    void setRunArg(const std::string& key, const std::string& value);

    // Applies the server's "SetSettings" document: an array of {"key","value","saveCfg"}.
    // Credentials and modes (UserName, Password, HashedPassword, HashedPersonalKey,
    // CreateHashedPassword, BatchMode, Auth, the empty key) are never changed this way.
    void overrideSettings(const nlohmann::json& document);

    // Waits until a reload may proceed (the first one at once; later ones after notifyReload,
    // save(true) or clear), then re-reads the configuration file. Returns the read error text,
    // empty on success.
    std::string reload();
    // Writes the file-source values to the configuration file, atomically (a temporary file
    // renamed into place) and readable by its owner only, only when the file exists. Throws boost::system::system_error when it cannot be written. With notify false the
    // configuration monitor is told not to report this change.
    void save(bool notify);
    // Forgets run arguments, file values and defaults and allows fillRunArgs again; overrides,
    // the executable path and cached booleans stay. For the self-check suites.
    void clear();

    // Reads one file in the configuration-file syntax, calling back with each key and value (as
    // written, quote markers included). Returns the error text, empty on success; a file that
    // cannot be opened reads as empty.
    std::string parseConfigFile(Path_cref path, const ValueCallback& callback);

    // ConfigDir joined with the application name plus ".config"; empty for ConfigDir "none".
    Path getConfigFile() const;
    // Why a configuration file must not be read: it, or a folder above it, belongs to another user
    // (not root) or others can write it (a sticky folder of root above the file's own folder
    // passes). Empty when it may be read (or does not exist). reload refuses such a file (the
    // reason is its error text, also written to standard error as a WARNING) and save never
    // writes it.
    static std::string refusedConfigReason(Path_cref file);
    std::string getApplicationName() const;
    Path getExecutablePath() const;
    // With create, made and checked as getLogDir does.
    Path getTmpDir(bool create) const;
    // With create, the log folder is made when missing, refused (std::runtime_error naming it and
    // its owner) when another user owns it or can write it, and narrowed to ownFolderBits.
    Path getLogDir(bool create) const;
    // Makes an engine folder (log, var) as getLogDir does: AppRoot checked first when the folder
    // lies inside it. A folder accepted before under the same settings that is still the same
    // folder of this user, closed to others, is taken after one look (util::stillOwnFolder).
    void prepareOwnFolder(Path_cref folder) const;
    // The start's look at the configuration (its file as refusedConfigReason asks, its folder as
    // util::folderChainReason asks, even without a file in it, and no other user's link on the way
    // to it: util::foreignLinkReason), then at the folders the settings name (AppRoot, VarDir,
    // LogDir, TmpDir) and the folders above them: refused as prepareOwnFolder refuses them
    // (std::runtime_error naming the folder, or the link, and its owner), VarDir, LogDir and
    // TmpDir narrowed.
    void requireOwnFolders() const;
    // 0750 when WebUISessionGroup is set (its members must reach the session file), else 0700.
    uint32_t ownFolderBits() const;
    Path getLibDir() const;

    // Lets a waiting reload proceed.
    void notifyReload();
    // Whether a configuration file with this write time is the one the last save without
    // notification wrote, or such a save is under way (the configuration monitor drops its change
    // notice then). Write times are whole seconds: a hand edit in the same second as that save
    // goes unreported.
    bool isOwnSilentWrite(TimePoint writeTime) const;
    // Whether the configuration monitor should stop re-scheduling itself.
    bool monitorStopped() const;
    void setMonitorStopped(bool stopped);

    // The usage text's settings part, on standard output.
    void printHelp() const;

    // The integer conversion of getInt: optional sign and decimal digits within 32 bits.
    static int32_t toInt32(const std::string& key, const std::string& text);

    // A number that grows whenever any manager publishes new values (set, remove, setRunArg,
    // overrideSettings, reload, fillRunArgs, clear) or a manager is made: a value derived from
    // the settings while it had one number is still current while it has it (SettingsDerived).
    static uint64_t generation();

    // Emitted by the configuration-file monitor when the file changed.
    boost::signals2::signal<void()> configChanged;

private:
    class Impl;
    PImpl<Impl> impl_;
};

} // namespace qs
