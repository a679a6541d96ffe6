#include "core/DAOService.h"

#include "core/EndpointsManager.h"
#include "core/ExitInProgress.h"
#include "core/MiscDAO.h"
#include "core/Platform.h"
#include "core/Setting.h"
#include "core/Signals.h"
#include "core/SettingsManager.h"
#include "core/StackTrace.h"
#include "core/StateFolderLock.h"
#include "utils/Clock.h"
#include "utils/PlatformUtil.h"
#include "utils/LogEntry.h"
#include "utils/SQLiteHelper.h"
#include "utils/SQLiteUDF.h"
#include "utils/Util.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/signals2/signal.hpp>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qs {

namespace db {

Setting persistentCacheSetting{
    "PersistentCache", Setting::Default(Setting::Default::Function([]() -> const std::string {
        return svc<SettingsManager>()->getBool(SettingsManager::kBatchMode, false) ? "No" : "Yes";
    })),
    "Save metadata cache on local drive"};
Setting logSqliteSetting{"LogSqlite", "no", "Trace local DB calls", Setting::Allowed{{"No", "All", "Mod"}}};
Setting sqliteJournalModeSetting{"SqliteJournalMode", "WAL", "PRAGMA journal_mode",
                                 Setting::Allowed{{"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"}}};
Setting databaseBusyWaitSetting{"DatabaseBusyWait", "60",
                                "Seconds to wait for a local database that another process holds"};

namespace {

constexpr const char* memoryLocation = ":memory:";
constexpr int walSyncPages = 1000;
constexpr int walCheckpointPages = 10000;
constexpr const char* badDatabaseSuffix = ".baddatabase";
// A start compacts the file when at least one page in this many is unused, and at least this many
// pages are.
constexpr int64_t compactFreeShare = 4;
constexpr int64_t minimumFreePagesToCompact = 64;

std::string markerOf(const std::string& location) {
    return location + badDatabaseSuffix;
}

std::string quoteForPragma(std::string text) {
    for (size_t pos = text.find('\''); pos != std::string::npos; pos = text.find('\'', pos + 2)) {
        text.insert(pos, 1, '\'');
    }
    return text;
}

// The database file is named after the user; whatever the name holds, the file stays a single
// name inside the variable folder.
std::string safeFileName(std::string user) {
    for (char& c : user) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7F) {
            c = '_';
        }
    }
    return user;
}

// The registered setting's value when one is registered under the key, else the raw text.
std::string settingValue(const std::string& key) {
    if (const Setting* setting = findSettingExact(key)) {
        return setting->value();
    }
    return svc<SettingsManager>()->get(key);
}

// A stored text that is no JSON reads as the discarded value, for which the JSON library's !=
// answers false; such a value must count as different.
bool differs(const nlohmann::json& stored, const nlohmann::json& current) {
    return !(stored == current);
}

std::string storedText(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::chrono::seconds busyWaitLimit() {
    try {
        return std::chrono::seconds(std::max(0L, std::stol(databaseBusyWaitSetting.value())));
    } catch (const std::exception&) {
        return std::chrono::seconds(60);
    }
}

// Another process (a second reader such as the sqlite3 program, a backup tool copying the file)
// holds a lock: that says nothing about the file, so it is waited for, in real time whatever clock
// the engine runs on, and named in the log.
db::BusyHandler busyWaiter(const std::string& location) {
    auto since = std::make_shared<std::chrono::steady_clock::time_point>();
    return [location, since](int attempt) {
        const auto now = std::chrono::steady_clock::now();
        const auto limit = busyWaitLimit();
        if (attempt == 0) {
            *since = now;
            QS_LOG_WARNING("Local database {} is busy (another process holds a lock on it); waiting up to {} s",
                           location, limit.count());
        }
        if (now - *since >= limit) {
            QS_LOG_ERROR("Local database {} stayed busy for {} s", location, limit.count());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
    };
}

} // namespace

namespace {

// The service whose database the SQLite error log marks bad. SQLite keeps one error log per
// process, installed once; it reaches the live service through here.
std::mutex liveServiceMutex;
DAOService::Impl* liveService = nullptr;

void errorLogCallback(void* userData, int code, const char* message);

// The account layer installs its source when the layers are wired (cloud/Wiring.h).
struct OwnerSourceSlot {
    std::mutex mutex;
    DatabaseOwnerSource source;
};
OwnerSourceSlot& ownerSourceSlot() {
    static OwnerSourceSlot slot;
    return slot;
}

DatabaseOwner currentOwner() {
    DatabaseOwnerSource source;
    {
        auto& slot = ownerSourceSlot();
        std::lock_guard lock(slot.mutex);
        source = slot.source;
    }
    if (!source) {
        // A guessed owner (device 0) would open, and later wipe, a database of the wrong device.
        throw std::logic_error(kDatabaseOwnerUnwired);
    }
    return source();
}

} // namespace

DatabaseOwnerSource setDatabaseOwnerSource(DatabaseOwnerSource source) {
    auto& slot = ownerSourceSlot();
    std::lock_guard lock(slot.mutex);
    std::swap(slot.source, source);
    return source;
}

bool databaseOwnerWired() {
    auto& slot = ownerSourceSlot();
    std::lock_guard lock(slot.mutex);
    return static_cast<bool>(slot.source);
}

class DAOService::Impl {
public:
    Impl();
    ~Impl();

    void initialize();
    void initializeAt(const DatabaseOwner& owner, const std::string& location);
    void publicInitialize();
    std::string getDbLocation(const DatabaseOwner& owner);
    void removeDb(const std::string& location);
    bool integrityCheck();
    bool worthCompacting();
    void configureConnection();
    void markBadDatabase();
    void checkpointForExit();

    std::shared_ptr<SQLConnection> getConnection() const {
        std::lock_guard lock(liveServiceMutex);
        return connection;
    }
    std::shared_ptr<MiscDAO> currentMiscDAO() const {
        std::lock_guard lock(miscMutex);
        return miscDAO;
    }
    void replaceMiscDAO() {
        auto fresh = std::make_shared<MiscDAO>(connection);
        std::lock_guard lock(miscMutex);
        miscDAO = std::move(fresh);
    }

    std::shared_ptr<SQLConnection> connection;
    std::shared_ptr<MiscDAO> miscDAO;
    boost::signals2::signal<void()> reopened;
    mutable std::mutex miscMutex;
    // A shutdown signalled after this service was released finds no slot of it.
    boost::signals2::scoped_connection shutdownSlot;

private:
    // Registers this service for the error log for exactly its lifetime, also when the
    // constructor fails.
    struct LiveRegistration {
        explicit LiveRegistration(Impl* impl) : impl(impl) {
            std::lock_guard lock(liveServiceMutex);
            liveService = impl;
        }
        ~LiveRegistration() {
            std::lock_guard lock(liveServiceMutex);
            if (liveService == impl) {
                liveService = nullptr;
            }
        }
        Impl* impl;
    };
    LiveRegistration registration{this};
};

namespace {

bool isTraceOnlyCode(int code) {
    return code == SQLITE_NOTICE || code == SQLITE_WARNING || code == SQLITE_NOTICE_RECOVER_WAL ||
           code == SQLITE_WARNING_AUTOINDEX || code == SQLITE_NOTICE_RECOVER_ROLLBACK;
}

bool isCorruptionCode(int code) {
    const int primary = code & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void errorLogCallback(void*, int code, const char* message) {
    try {
        if (code == SQLITE_SCHEMA) {
            return;
        }
        const std::string text = maskBoundSecrets(message != nullptr ? message : "");
        if (isTraceOnlyCode(code)) {
            QS_LOG_TRACE("SQLite: statusCode={} message=\"{}\"", code, text);
            return;
        }
        QS_LOG_FATAL("SQLite: statusCode={} message=\"{}\"\n{}", code, text, logs::Verbatim{currentStackTrace()});
        // A busy or locked database, a full disk or a failed read says nothing of the file: only
        // what SQLite finds malformed gets it built anew.
        if (!isCorruptionCode(code)) {
            return;
        }
        std::lock_guard lock(liveServiceMutex);
        if (liveService != nullptr) {
            liveService->markBadDatabase();
        }
    } catch (...) {
        // Nothing may travel back into SQLite.
    }
}

int tracer(unsigned, void*, void* statement, void*) {
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    if (expanded == nullptr) {
        return 0;
    }
    try {
        const std::string text = expanded;
        const bool all = boost::algorithm::iequals(logSqliteSetting.value(), "All");
        if (all || !boost::algorithm::istarts_with(text, "SELECT")) {
            QS_LOG_TRACE("SQLite: {}", maskBoundSecrets(text));
        }
    } catch (...) {
    }
    sqlite3_free(expanded);
    return 0;
}

void installErrorLog() {
    // SQLite takes a log callback only before it is initialised.
    const bool initialised = sqlite3_test_control(SQLITE_TESTCTRL_ISINIT) == SQLITE_OK;
    if (initialised || sqlite3_config(SQLITE_CONFIG_LOG, errorLogCallback, nullptr) != SQLITE_OK) {
        QS_LOG_INFO("Unable to enable debug log of sqlite");
    }
    if (!initialised) {
        // Nothing reads SQLite's memory statistics, and keeping them takes a process-wide mutex
        // at every allocation SQLite makes, in every thread.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    }
}

} // namespace

DAOService::Impl::Impl() {
    installErrorLog();
    initialize();
}

DAOService::Impl::~Impl() = default;

std::string DAOService::Impl::getDbLocation(const DatabaseOwner& owner) {
    const Path folder = platform::getVarDir(*svc<SettingsManager>(), true);
    std::string user = owner.userName;
    if (user.empty()) {
        throw std::runtime_error("Request database before login");
    }
    const std::string userId = svc<SettingsManager>()->get("UserID");
    if (!userId.empty()) {
        user = userId;
    }
    if (persistentCacheSetting.toBoolCached() && !platform::exitInProgress) {
        // Two processes on one database: each would take the other's rows for its own.
        platform::lockStateFolder(folder);
        return (folder / (safeFileName(user) + ".db")).string();
    }
    return memoryLocation;
}

void DAOService::Impl::initialize() {
    const DatabaseOwner owner = currentOwner();
    const std::string location = getDbLocation(owner);
    try {
        initializeAt(owner, location);
    } catch (const SQLiteError& error) {
        if (!error.busy()) {
            throw;
        }
        throw DatabaseBusyError(
            fmt::format("Local database {} is busy: another process holds a lock on it (close it and start again): {}",
                        location, error.what()));
    }
}

void DAOService::Impl::initializeAt(const DatabaseOwner& owner, const std::string& location) {
    const bool wipe = connection ? true : util::existsRegularFile(Path(markerOf(location)));
    if (wipe) {
        removeDb(location);
    }
    bool existed = util::existsRegularFile(Path(location));
    const bool persistent = persistentCacheSetting.toBoolCached();
    const uint64_t deviceId = owner.deviceId;
    if (persistent && deviceId == 0) {
        throw std::runtime_error("Request database before define deviceId");
    }
    const std::string deviceText = std::to_string(deviceId);

    if (!connection) {
        {
            auto created = std::make_shared<SQLConnection>(location);
            std::lock_guard lock(liveServiceMutex);
            connection = std::move(created);
        }
        configureConnection();
        if (integrityCheck()) {
            if (worthCompacting()) {
                connection->exec("VACUUM");
            }
        } else {
            removeDb(location);
            QS_LOG_INFO("DB invalidated");
            existed = false;
        }
    }
    replaceMiscDAO();

    const std::string& apiKey = owner.apiKey;
    const std::string backend = settingValue(miscKeys::ServiceBackend);
    auto misc = currentMiscDAO();
    const bool rebuild = differs(misc->getValue(miscKeys::DatabaseVersion), databaseVersion) ||
                         differs(misc->getValue(miscKeys::hostId), deviceText) ||
                         differs(misc->getValue(miscKeys::ApiKey), apiKey) ||
                         !boost::algorithm::iequals(storedText(misc->getValue(miscKeys::ServiceBackend)), backend);
    if (rebuild) {
        if (existed) {
            removeDb(location);
            replaceMiscDAO();
            misc = currentMiscDAO();
        }
        const auto now = std::chrono::system_clock::to_time_t(clock().systemNow());
        misc->setValue(miscKeys::DatabaseVersion, databaseVersion);
        misc->setValue(miscKeys::hostId, deviceText);
        misc->setValue(miscKeys::ServiceBackend, backend);
        misc->setValue(miscKeys::ApiKey, apiKey);
        misc->setValue(miscKeys::DatabaseInitTime, std::to_string(now));
        if (!connection->isMemory()) {
            QS_LOG_INFO("Local database {} initialized", location);
        }
    }
    misc->setValue(miscKeys::ClientVersion, platform::coreVersion);
}

void DAOService::Impl::publicInitialize() {
    std::lock_guard lock(connection->getMutex());
    initialize();
    reopened();
}

void DAOService::Impl::removeDb(const std::string& location) {
    if (connection) {
        connection->reset(location);
    }
    if (location != memoryLocation) {
        const Path file(location);
        if (util::existsRegularFile(file)) {
            boost::system::error_code error;
            boost::filesystem::remove(file, error);
            if (error) {
                throw std::runtime_error(fmt::format("Can't delete localDB file: {}", error.message()));
            }
            while (util::existsPath(file)) {
                clock().sleepFor(std::chrono::milliseconds(100));
            }
        }
        util::removeFile(Path(markerOf(location)));
    }
    if (connection) {
        configureConnection();
        if (!connection->isMemory()) {
            QS_LOG_INFO("Local database {} cleared", location);
        }
    }
}

bool DAOService::Impl::integrityCheck() {
    if (!svc<SettingsManager>()->getBool("Halted", false)) {
        return true;
    }
    bool failed = false;
    try {
        connection->exec("REINDEX");
        auto check = connection->getStatement("integrityCheck", "pragma integrity_check");
        while (check->step() == sqliteRow) {
            const std::string row = check->column<std::string>(0);
            if (row != "ok") {
                QS_LOG_WARNING("DB integrity {}", row);
                failed = true;
            }
        }
    } catch (const std::exception& error) {
        QS_LOG_WARNING("DB integrity check stopped: {}", error.what());
    }
    return !failed;
}

// Rewriting the whole file costs as much as reading and writing all of it twice (a copy and the
// log), at every start: only a file whose unused pages make up a good part of it is compacted.
bool DAOService::Impl::worthCompacting() {
    const auto pragmaValue = [this](const char* name) {
        auto pragma = connection->getUncachedStatement(name, fmt::format("PRAGMA {}", name));
        return pragma->step() == sqliteRow ? pragma->column<int64_t>(0) : int64_t{0};
    };
    const int64_t freePages = pragmaValue("freelist_count");
    return freePages >= minimumFreePagesToCompact && freePages * compactFreeShare >= pragmaValue("page_count");
}

namespace {

// What every connection to the database has: the wait for other processes' locks, the statement
// traces and the path functions.
void prepareConnection(SQLConnection& prepared) {
    if (!prepared.isMemory()) {
        prepared.setBusyHandler(busyWaiter(prepared.getPath()));
    }
    if (!boost::algorithm::iequals(logSqliteSetting.value(), "No")) {
        prepared.registerTracer(tracer);
    }
    registerPathFunctions(prepared);
}

} // namespace

void DAOService::Impl::configureConnection() {
    prepareConnection(*connection);
    connection->exec("PRAGMA foreign_keys = 1");
    connection->exec(fmt::format("PRAGMA journal_mode = '{}'", quoteForPragma(sqliteJournalModeSetting.value())));
    // With a write-ahead log, commits that wait only for the log write (not for the disk) keep the
    // database consistent through any crash and lose no commit when the process is killed; only a
    // power loss may take back the last few, which a later run sends again. Every file sent would
    // otherwise cost a disk flush or more.
    if (boost::algorithm::iequals(sqliteJournalModeSetting.value(), "WAL")) {
        connection->exec("PRAGMA synchronous = NORMAL");
        // The log reaches the disk as often as with SQLite's automatic checkpoint (every 1,000
        // pages), so a power loss takes back no more commits than it would; but a backup rewrites
        // the same index pages with every file, and copying the log into the database only every
        // 10,000 pages copies each of them (and flushes the database) once for many files. The
        // log stays bounded at about 40 MiB.
        connection->setWalPolicy(walSyncPages, walCheckpointPages);
    }
    const std::string tmpDir = svc<SettingsManager>()->getTmpDir(true).string();
    connection->exec(fmt::format("PRAGMA temp_store_directory = '{}'", quoteForPragma(tmpDir)));
}

void DAOService::Impl::checkpointForExit() {
    const auto live = getConnection();
    if (!live || live->isMemory()) {
        return;
    }
    try {
        std::lock_guard lock(live->getMutex());
        // A reader of another process makes the checkpoint wait for it; the end does not wait:
        // the log stays and the next start replays it.
        live->setBusyHandler(nullptr);
        live->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        live->exec("PRAGMA journal_mode = 'DELETE'");
    } catch (const std::exception& error) {
        QS_LOG_TRACE("Database checkpoint at exit: {}", error.what());
    }
}

void DAOService::Impl::markBadDatabase() {
    if (!connection || connection->isMemory()) {
        return;
    }
    util::stringTofile("", Path(markerOf(connection->getPath())));
}

// ---- DAOService ----

DAOService::DAOService() {
    // The engine ends without destructors, so SQLite never sees its connection closed: the
    // write-ahead log would stay beside the database and be replayed at the next start. At an
    // orderly end (after the engine's own slots, before the logger's) its content is moved into
    // the database and the log file goes; a later write still works, in rollback mode.
    impl_->shutdownSlot = applicationShutdownSignal.connect(shutdownGroupLogger - 1, [this](bool crashed) {
        if (!crashed) {
            impl_->checkpointForExit();
        }
    });
}
DAOService::~DAOService() = default;

void DAOService::initialize() {
    impl_->publicInitialize();
}

void DAOService::logout() {
    auto connection = impl_->getConnection();
    if (!connection || connection->isMemory()) {
        return;
    }
    std::lock_guard lock(connection->getMutex());
    const std::string path = connection->getPath();
    impl_->publicInitialize();
    util::removeFile(Path(path));
    util::removeFile(Path(markerOf(path)));
    QS_LOG_INFO("Local database {} cleared", path);
}

void DAOService::close() {
    auto connection = impl_->getConnection();
    if (!connection || util::existsPath(Path(markerOf(connection->getPath())))) {
        return;
    }
    impl_->publicInitialize();
}

void DAOService::markBadDatabase() {
    std::lock_guard lock(liveServiceMutex);
    impl_->markBadDatabase();
}

boost::signals2::connection DAOService::subscribe(const std::function<void()>& slot) {
    return impl_->reopened.connect(slot);
}

std::shared_ptr<SQLConnection> DAOService::getConnection() const {
    return impl_->getConnection();
}

std::shared_ptr<SQLConnection> DAOService::openReader() const {
    const auto shared = impl_->getConnection();
    // Without a write-ahead log a reader's lock would hold up the shared connection's commits.
    if (!shared || shared->isMemory() || !boost::algorithm::iequals(sqliteJournalModeSetting.value(), "WAL")) {
        return nullptr;
    }
    auto reader = std::make_shared<SQLConnection>(shared->getPath());
    prepareConnection(*reader);
    reader->exec("PRAGMA query_only = 1");
    return reader;
}

namespace {
thread_local SQLConnection* threadReader = nullptr;
thread_local SQLConnection* onRequestReader = nullptr;
} // namespace

ThreadReader::ThreadReader(Use use) : outer_(threadReader), outerOnRequest_(onRequestReader) {
    try {
        reader_ = svc<DAOService>()->openReader();
    } catch (const std::exception& error) {
        // The reads go through the shared connection, as without a reader.
        QS_LOG_TRACE("No reader of its own for this thread: {}", error.what());
    }
    if (reader_) {
        (use == Use::Always ? threadReader : onRequestReader) = reader_.get();
    }
}

ThreadReader::~ThreadReader() {
    threadReader = outer_;
    onRequestReader = outerOnRequest_;
}

SQLConnection* ThreadReader::current() {
    return threadReader;
}

ThreadReader::Request::Request() : outer_(threadReader) {
    if (threadReader == nullptr) {
        threadReader = onRequestReader;
    }
}

ThreadReader::Request::~Request() {
    threadReader = outer_;
}

class ReadSnapshot::Hold {
public:
    explicit Hold(SQLConnection& reader) : reader_(reader) { transaction_.emplace(reader_); }

    void renew() {
        transaction_.reset();
        transaction_.emplace(reader_);
    }

private:
    SQLConnection& reader_;
    // Begun deferred: it takes its read lock with the first read.
    std::optional<SQLTransaction> transaction_;
};

ReadSnapshot::ReadSnapshot() {
    if (SQLConnection* reader = threadReader != nullptr ? threadReader : onRequestReader) {
        hold_ = std::make_unique<Hold>(*reader);
    }
}

ReadSnapshot::~ReadSnapshot() = default;

void ReadSnapshot::renew() {
    if (hold_) {
        hold_->renew();
    }
}

std::shared_ptr<MiscDAO> DAOService::getMiscDAO() const {
    return impl_->currentMiscDAO();
}

std::shared_ptr<MiscDAO> getMiscDAO() {
    return svc<DAOService>()->getMiscDAO();
}

} // namespace db


} // namespace qs
