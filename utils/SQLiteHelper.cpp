#include "utils/SQLiteHelper.h"

#include "utils/Clock.h"
#include "utils/FileModes.h"
#include "utils/LogEntry.h"

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qs {

bool isDirectoryNoThrow(Path_cref path) {
    boost::system::error_code error;
    const auto status = boost::filesystem::status(path, error);
    return !error && status.type() == boost::filesystem::directory_file;
}

namespace db {

// The free compiled walk statements of one database, by key. A statement is either here or
// with the handles of one hand-out, never both.
class StatementPool {
public:
    std::shared_ptr<SQLStatement> take(const std::string& key) {
        std::lock_guard lock(mutex_);
        const auto found = free_.find(key);
        if (found == free_.end() || found->second.empty()) {
            return nullptr;
        }
        std::shared_ptr<SQLStatement> statement = std::move(found->second.back());
        found->second.pop_back();
        return statement;
    }
    // The statement was reset; its name is its key.
    void giveBack(std::shared_ptr<SQLStatement>&& statement, const std::string& key) {
        std::lock_guard lock(mutex_);
        free_[key].push_back(std::move(statement));
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::vector<std::shared_ptr<SQLStatement>>> free_;
};

class SQLConnection::Impl {
public:
    Impl(std::string path, SQLConnection* owner) : path(std::move(path)), owner(owner) {}

    sqlite3* getDb();
    // Runs one of the kept statements without results; errors are thrown as exec reports them.
    void runKept(std::shared_ptr<sqlite3_stmt>& statement, const char* sql);
    std::string errorMessage() {
        return db ? sqlite3_errmsg(db.get()) : std::string("no database");
    }

    std::shared_ptr<sqlite3> db;
    // The statements that begin and end a transaction, compiled once per open database: through
    // sqlite3_exec every transaction (several per backed-up file) would compile them again.
    std::shared_ptr<sqlite3_stmt> beginStatement;
    std::shared_ptr<sqlite3_stmt> endStatement;
    std::unordered_map<std::string, std::shared_ptr<SQLStatement>> statements;
    // The cached statement of the key (made empty on first use); its key stays in place.
    std::pair<const std::string, std::shared_ptr<SQLStatement>>& cached(const std::string& key) {
        auto found = statements.find(key);
        if (found == statements.end()) {
            found = statements.emplace(key, std::make_shared<SQLStatement>()).first;
        }
        return *found;
    }
    std::string path;
    SQLConnection* owner;
    uint64_t transactionDepth = 0;
    std::atomic<uint64_t> compilations = 0;
    // The pool of walk statements of the open database; reset() puts a new one in its place.
    std::shared_ptr<StatementPool> walks = std::make_shared<StatementPool>();
    std::mutex walksMutex;
    std::shared_ptr<StatementPool> currentWalks() {
        std::lock_guard lock(walksMutex);
        return walks;
    }
    // The cache key of the look-up under way (used under the connection lock only).
    std::string keyBuffer;
    BusyHandler busyHandler;
    // The write-ahead log policy (0: SQLite's own automatic checkpoint) and the log's size when it
    // was last flushed to disk. The policy is set under the connection lock; the log hook reads
    // it under SQLite's, after a commit that may come from a statement that holds no lock of ours.
    std::atomic<int> walSyncPages = 0;
    std::atomic<int> walCheckpointPages = 0;
    int walSyncedPages = 0;
    // Guards path for readers that must not wait for the connection lock (the SQLite error log
    // may run while another thread holds it).
    mutable std::mutex pathMutex;
};

class SQLStatement::Impl {
public:
    void prepare(SQLConnection::Impl& owner, string_cref key, string_cref sql);
    // The value's text is made only for the message of a failed bind.
    template <typename Value>
    void checkBind(int result, const Value& value) const {
        if (result != SQLITE_OK) {
            throw std::runtime_error(
                fmt::format("{}: Could not bind {}. The reason: {}", name, value, connection->errorMessage()));
        }
    }
    // A copy of the text that stays where it is until the next preparation. The copies of earlier
    // preparations are written over, so that binding reuses their memory.
    std::string& keep(const std::string& text) {
        if (keptCount == boundTexts.size()) {
            boundTexts.emplace_back();
        }
        return boundTexts[keptCount++].assign(text);
    }
    void bindKept(int index, const std::string& kept) {
        checkBind(sqlite3_bind_text(stmt(), index, kept.c_str(), -1, SQLITE_STATIC), kept);
    }
    sqlite3_stmt* stmt() const { return handle.get(); }

    SQLConnection::Impl* connection = nullptr;
    std::shared_ptr<sqlite3_stmt> handle;
    std::string name;
    int status = 0;
    bool finished = false;
    // Stepped since its last reset: every release resets, so a hand-out after one needs none.
    bool stepped = false;
    // A deque never moves its elements, so SQLite may read the bound copies in place.
    std::deque<std::string> boundTexts;
    size_t keptCount = 0;
    // SQL literal forms of the values bound with bindSecret since the last preparation.
    std::vector<std::string> secretLiterals;
};

namespace {

// The error of a statement run without results, as every such run reports it.
SQLiteError execError(int code, const std::string& reason, const std::string& sql) {
    return SQLiteError(code, fmt::format("Exec error: {}, In the query: '{}'", reason, sql));
}

// Runs after every commit of a connection with a log policy, on the committing thread, with
// SQLite's connection mutex held: pages is the number of pages the log holds now.
int walHook(void* data, sqlite3* db, const char* name, int pages) {
    auto& impl = *static_cast<SQLConnection::Impl*>(data);
    if (pages < impl.walSyncedPages) {
        // The log was started again from its beginning.
        impl.walSyncedPages = 0;
    }
    if (pages >= impl.walCheckpointPages) {
        // Flushes the log first, then copies it and flushes the database.
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        impl.walSyncedPages = 0;
        return SQLITE_OK;
    }
    if (pages - impl.walSyncedPages < impl.walSyncPages) {
        return SQLITE_OK;
    }
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(db, name, SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK && log != nullptr &&
        log->pMethods != nullptr && log->pMethods->xSync(log, SQLITE_SYNC_NORMAL) == SQLITE_OK) {
        impl.walSyncedPages = pages;
    }
    return SQLITE_OK;
}

void installWalPolicy(SQLConnection::Impl& impl, sqlite3* handle) {
    if (impl.walCheckpointPages > 0) {
        impl.walSyncedPages = 0;
        sqlite3_wal_hook(handle, walHook, &impl);
    }
}

int busyTrampoline(void* impl, int attempt) {
    try {
        const auto& handler = static_cast<SQLConnection::Impl*>(impl)->busyHandler;
        return handler && handler(attempt) ? 1 : 0;
    } catch (...) {
        // Nothing may travel back into SQLite.
        return 0;
    }
}

// The statement the calling thread is stepping, so that the trace and error-log callbacks that
// SQLite runs inside the step can mask its secret values.
thread_local const SQLStatement::Impl* steppingStatement = nullptr;

class SteppingScope {
public:
    explicit SteppingScope(const SQLStatement::Impl* statement) : previous_(steppingStatement) {
        steppingStatement = statement;
    }
    ~SteppingScope() { steppingStatement = previous_; }

private:
    const SQLStatement::Impl* previous_;
};

std::string sqlLiteral(const std::string& text) {
    std::string literal = "'";
    for (char c : text) {
        literal += c;
        if (c == '\'') {
            literal += '\'';
        }
    }
    return literal + "'";
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

// Turns the text of a path into the form it is stored in, in place.
void toPathText(std::string& text) {
    // A path of this system's own style keeps its backslashes: here they are characters of
    // names, and turning them into separators would give one row the path of another file.
    if (text.size() > 1 && text.front() != '/') {
        std::replace(text.begin(), text.end(), '/', '\\');
    }
}

} // namespace

std::string maskBoundSecrets(std::string text) {
    if (steppingStatement != nullptr) {
        for (const auto& literal : steppingStatement->secretLiterals) {
            replaceAll(text, literal, "'***'");
        }
    }
    return text;
}

int sqlite3Close(sqlite3* handle) {
    const int result = sqlite3_close_v2(handle);
    if (result == SQLITE_BUSY) {
        QS_LOG_WARNING("Can't close busy database");
    }
    return result;
}

sqlite3* SQLConnection::Impl::getDb() {
    std::lock_guard lock(owner->mutex_);
    if (db) {
        return db.get();
    }
    // The state database and its journal files are the engine's own; files an older version made
    // wider are narrowed (new ones come owner-only from the process mask, and SQLite gives the
    // journal files the database's bits).
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        util::narrowToOwner(Path(path + suffix));
    }
    sqlite3* handle = nullptr;
    const int result = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (result != SQLITE_OK) {
        std::string reason = "unknown";
        if (handle != nullptr) {
            reason = sqlite3_errmsg(handle);
            sqlite3Close(handle);
        }
        throw std::runtime_error(fmt::format("Can't open database: {}. The reason: {}", path, reason));
    }
    if (path == ":memory:") {
        db.reset(handle, sqlite3Close);
    } else {
        db.reset(handle, [openedPath = path](sqlite3* h) {
            sqlite3Close(h);
            QS_LOG_TRACE("Local database {} closed", openedPath);
        });
        QS_LOG_TRACE("Local database {} opened", path);
    }
    if (busyHandler) {
        sqlite3_busy_handler(handle, busyTrampoline, this);
    }
    installWalPolicy(*this, handle);
    return db.get();
}

void SQLConnection::Impl::runKept(std::shared_ptr<sqlite3_stmt>& statement, const char* sql) {
    sqlite3* handle = getDb();
    if (!statement) {
        sqlite3_stmt* compiled = nullptr;
        if (sqlite3_prepare_v2(handle, sql, -1, &compiled, nullptr) != SQLITE_OK) {
            throw execError(sqlite3_extended_errcode(handle), sqlite3_errmsg(handle), sql);
        }
        statement.reset(compiled, [](sqlite3_stmt* s) { sqlite3_finalize(s); });
    }
    if (sqlite3_step(statement.get()) != SQLITE_DONE) {
        // The message is taken before the reset, which may replace it.
        const SQLiteError error = execError(sqlite3_extended_errcode(handle), sqlite3_errmsg(handle), sql);
        sqlite3_reset(statement.get());
        throw error;
    }
    sqlite3_reset(statement.get());
}

// ---- SQLStatement ----

void SQLStatement::Impl::prepare(SQLConnection::Impl& owner, string_cref key, string_cref sql) {
    connection = &owner;
    if (name != key) {
        name = key;
    }
    if (!handle) {
        sqlite3* db = owner.getDb();
        sqlite3_stmt* compiled = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &compiled, nullptr) != SQLITE_OK) {
            throw std::runtime_error(
                fmt::format("{}: Could not prepare statement. '{}': {}", key, sql, sqlite3_errmsg(db)));
        }
        ++owner.compilations;
        handle.reset(compiled, [](sqlite3_stmt* s) { sqlite3_finalize(s); });
    }
    if (stepped) {
        sqlite3_reset(stmt());
        stepped = false;
    }
    keptCount = 0;
    secretLiterals.clear();
    status = 0;
}

SQLStatement::SQLStatement() : impl_(std::make_shared<Impl>()) {}
SQLStatement::~SQLStatement() = default;

void SQLStatement::bind(int index, TimePoint value) {
    bind(index, static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(value.time_since_epoch()).count()));
}

void SQLStatement::bind(int index, int value) {
    if (impl_->finished) {
        return;
    }
    impl_->checkBind(sqlite3_bind_int(impl_->stmt(), index, value), value);
}

void SQLStatement::bind(int index, int64_t value) {
    if (impl_->finished) {
        return;
    }
    impl_->checkBind(sqlite3_bind_int64(impl_->stmt(), index, value), value);
}

void SQLStatement::bind(int index, uint64_t value) {
    if (impl_->finished) {
        return;
    }
    impl_->checkBind(sqlite3_bind_int64(impl_->stmt(), index, static_cast<sqlite3_int64>(value)), value);
}

void SQLStatement::bind(int index, const std::string& value) {
    if (impl_->finished) {
        return;
    }
    impl_->bindKept(index, impl_->keep(value));
}

void SQLStatement::bind(int index, const char* value) {
    bind(index, std::string(value));
}

void SQLStatement::bind(int index, Path_cref value) {
    if (impl_->finished) {
        return;
    }
    std::string& kept = impl_->keep(value.string());
    toPathText(kept);
    impl_->bindKept(index, kept);
}

void SQLStatement::bindSecret(int index, const std::string& value) {
    if (impl_->finished) {
        return;
    }
    const std::string& kept = impl_->keep(value);
    if (!value.empty()) {
        impl_->secretLiterals.push_back(sqlLiteral(value));
    }
    impl_->checkBind(sqlite3_bind_text(impl_->stmt(), index, kept.c_str(), -1, SQLITE_STATIC), std::string_view("***"));
}

template <>
TimePoint SQLStatement::column<TimePoint>(int index) const {
    return TimePoint(std::chrono::seconds(column<int64_t>(index)));
}

template <>
int SQLStatement::column<int>(int index) const {
    return sqlite3_column_int(impl_->stmt(), index);
}

template <>
int64_t SQLStatement::column<int64_t>(int index) const {
    return sqlite3_column_int64(impl_->stmt(), index);
}

template <>
std::string_view SQLStatement::column<std::string_view>(int index) const {
    const auto* text = sqlite3_column_text(impl_->stmt(), index);
    if (text == nullptr) {
        return {};
    }
    return {reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(impl_->stmt(), index))};
}

template <>
std::string SQLStatement::column<std::string>(int index) const {
    return std::string(column<std::string_view>(index));
}

int SQLStatement::columnType(int index) const {
    return sqlite3_column_type(impl_->stmt(), index);
}

int SQLStatement::step() {
    impl_->status = SQLITE_DONE;
    if (!impl_->finished) {
        SteppingScope scope(impl_.get());
        impl_->stepped = true;
        impl_->status = sqlite3_step(impl_->stmt());
    }
    return impl_->status;
}

int SQLStatement::reset() {
    if (!impl_->finished) {
        impl_->status = sqlite3_reset(impl_->stmt());
        impl_->stepped = false;
    }
    return impl_->status;
}

int SQLStatement::getStatus() const {
    return impl_->status;
}

void SQLStatement::reset_and_check(bool report) noexcept {
    if (impl_->finished || !impl_->handle) {
        return;
    }
    sqlite3_clear_bindings(impl_->stmt());
    sqlite3_reset(impl_->stmt());
    impl_->stepped = false;
    const int status = impl_->status;
    if (report && status != SQLITE_ROW && status != SQLITE_DONE && status != SQLITE_OK &&
        status != SQLITE_CONSTRAINT) {
        try {
            QS_LOG_ERROR("Reset {} statement error (Status {}): {}", impl_->name, status, sqlite3_errstr(status));
        } catch (...) {
        }
    }
}

// ---- SQLStatementPtr ----

namespace {

// The blocks of released handles, kept by the releasing thread for its next hand-outs: every
// query takes a handle, and a scan makes several per file.
class FreeBlocks {
public:
    static constexpr size_t kept = 32;
    FreeBlocks() = default;
    ~FreeBlocks() {
        gone = true;
        for (void* block : blocks_) {
            ::operator delete(block);
        }
    }
    FreeBlocks(const FreeBlocks&) = delete;
    FreeBlocks& operator=(const FreeBlocks&) = delete;

    void* take() {
        if (blocks_.empty()) {
            return nullptr;
        }
        void* block = blocks_.back();
        blocks_.pop_back();
        return block;
    }
    bool keep(void* block) {
        if (blocks_.size() == kept) {
            return false;
        }
        try {
            blocks_.push_back(block);
        } catch (...) {
            return false;
        }
        return true;
    }

    // Set once the thread's list went (a handle released later by the thread's own exit frees
    // its block at once).
    static thread_local bool gone;

private:
    std::vector<void*> blocks_;
};

thread_local bool FreeBlocks::gone = false;

// The allocator of the handles' shared block: one size only, so any kept block fits.
template <typename T>
struct HoldAllocator {
    using value_type = T;
    HoldAllocator() = default;
    template <typename U>
    HoldAllocator(const HoldAllocator<U>&) {}

    static FreeBlocks* freeBlocks() {
        if (FreeBlocks::gone) {
            return nullptr;
        }
        thread_local FreeBlocks blocks;
        return &blocks;
    }
    T* allocate(size_t n) {
        if (n == 1) {
            if (FreeBlocks* blocks = freeBlocks()) {
                if (void* block = blocks->take()) {
                    return static_cast<T*>(block);
                }
            }
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* block, size_t n) noexcept {
        if (n == 1) {
            if (FreeBlocks* blocks = freeBlocks(); blocks != nullptr && blocks->keep(block)) {
                return;
            }
        }
        ::operator delete(block);
    }
    template <typename U>
    bool operator==(const HoldAllocator<U>&) const {
        return true;
    }
};

} // namespace

struct SQLStatementPtr::Hold {
    Hold(std::shared_ptr<SQLStatement> statement, std::unique_lock<std::recursive_mutex>&& lock,
         std::shared_ptr<StatementPool> pool)
        : statement(std::move(statement)), lock(std::move(lock)), pool(std::move(pool)) {}
    // The statement is reset while the lock is still held (a walk statement holds none) and then
    // given back to its pool; the members then go in reverse order of declaration: pool, lock,
    // statement.
    ~Hold() {
        statement->reset_and_check(true);
        if (pool) {
            try {
                const std::string& key = statement->impl().name;
                pool->giveBack(std::move(statement), key);
            } catch (...) {
                // Not kept: the next walk of the key compiles another.
            }
        }
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    std::shared_ptr<SQLStatement> statement;
    std::unique_lock<std::recursive_mutex> lock;
    std::shared_ptr<StatementPool> pool;
};

SQLStatementPtr::SQLStatementPtr(std::shared_ptr<SQLStatement> statement,
                                 std::unique_lock<std::recursive_mutex>&& lock)
    : hold_(std::allocate_shared<Hold>(HoldAllocator<Hold>(), std::move(statement), std::move(lock), nullptr)),
      statement_(hold_->statement.get()) {}

SQLStatementPtr::SQLStatementPtr(std::shared_ptr<SQLStatement> statement, std::shared_ptr<StatementPool> pool)
    : hold_(std::allocate_shared<Hold>(HoldAllocator<Hold>(), std::move(statement),
                                       std::unique_lock<std::recursive_mutex>(), std::move(pool))),
      statement_(hold_->statement.get()) {}

SQLStatementPtr::~SQLStatementPtr() = default;

// ---- SQLConnection ----

SQLConnection::SQLConnection(std::string path) : impl_(std::make_shared<Impl>(std::move(path), this)) {}

SQLConnection::~SQLConnection() = default;

bool SQLConnection::isMemory() const {
    return getPath() == ":memory:";
}

std::string SQLConnection::getPath() const {
    std::lock_guard lock(impl_->pathMutex);
    return impl_->path;
}

int SQLConnection::changes() {
    return sqlite3_changes(impl_->getDb());
}

SQLStatementPtr SQLConnection::getStatement(string_cref name, string_cref table, string_cref sqlFormat) {
    std::unique_lock lock(mutex_);
    // Made in a buffer of the connection (the lock is held): the look-up allocates nothing.
    std::string& key = impl_->keyBuffer;
    key.assign(table).append(1, '.').append(name);
    auto& [cachedKey, statement] = impl_->cached(key);
    // A compiled statement is used as it is: the text is only made for the first compilation,
    // not for every one of the many look-ups a scan makes.
    const bool compiled = statement->impl().handle != nullptr;
    statement->impl().prepare(*impl_, cachedKey, compiled ? std::string() : fmt::format(fmt::runtime(sqlFormat), table));
    return SQLStatementPtr(statement, std::move(lock));
}

SQLStatementPtr SQLConnection::getStatement(string_cref key, string_cref sql) {
    std::unique_lock lock(mutex_);
    auto& statement = impl_->cached(key).second;
    statement->impl().prepare(*impl_, key, sql);
    return SQLStatementPtr(statement, std::move(lock));
}

SQLStatementPtr SQLConnection::getUncachedStatement(string_cref name, string_cref table, string_cref sqlFormat) {
    return getUncachedStatement(name, fmt::format(fmt::runtime(sqlFormat), table));
}

SQLStatementPtr SQLConnection::getUncachedStatement(string_cref name, string_cref sql) {
    auto statement = std::make_shared<SQLStatement>();
    statement->impl().prepare(*impl_, name, sql);
    return SQLStatementPtr(statement, std::unique_lock<std::recursive_mutex>());
}

SQLStatementPtr SQLConnection::getWalkStatement(string_cref name, string_cref table, string_cref sqlFormat) {
    std::shared_ptr<StatementPool> pool = impl_->currentWalks();
    // Made in a buffer of the thread, free again once the statement is named: walks nest only
    // after this returns.
    thread_local std::string key;
    key.assign(table).append(1, '.').append(name);
    std::shared_ptr<SQLStatement> statement = pool->take(key);
    if (!statement) {
        statement = std::make_shared<SQLStatement>();
        statement->impl().prepare(*impl_, key, fmt::format(fmt::runtime(sqlFormat), table));
    } else {
        statement->impl().prepare(*impl_, key, std::string());
    }
    return SQLStatementPtr(std::move(statement), std::move(pool));
}

uint64_t SQLConnection::compilations() const {
    return impl_->compilations.load();
}

void SQLConnection::exec(string_cref table, string_cref sqlFormat) {
    exec(fmt::format(fmt::runtime(sqlFormat), table));
}

void SQLConnection::exec(string_cref sql) {
    char* error = nullptr;
    sqlite3* handle = impl_->getDb();
    if (const int result = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error); result != SQLITE_OK) {
        std::string text = error != nullptr ? error : "unknown";
        sqlite3_free(error);
        throw execError(sqlite3_extended_errcode(handle) != SQLITE_OK ? sqlite3_extended_errcode(handle) : result, text,
                        sql);
    }
}

bool SQLiteError::busy() const {
    const int primary = code_ & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

void SQLConnection::setBusyHandler(BusyHandler handler) {
    std::lock_guard lock(mutex_);
    impl_->busyHandler = std::move(handler);
    if (impl_->db) {
        sqlite3_busy_handler(impl_->db.get(), impl_->busyHandler ? busyTrampoline : nullptr, impl_.get());
    }
}

void SQLConnection::setWalPolicy(int syncPages, int checkpointPages) {
    std::lock_guard lock(mutex_);
    impl_->walSyncPages = syncPages;
    impl_->walCheckpointPages = checkpointPages;
    if (impl_->db) {
        installWalPolicy(*impl_, impl_->db.get());
    }
}

void SQLConnection::reset(string_cref newPath) {
    std::lock_guard lock(mutex_);
    for (auto& [key, statement] : impl_->statements) {
        statement->impl().finished = true;
    }
    impl_->statements.clear();
    {
        // Statements handed out before now go back into the old pool, which goes with them.
        std::lock_guard walksLock(impl_->walksMutex);
        impl_->walks = std::make_shared<StatementPool>();
    }
    impl_->beginStatement.reset();
    impl_->endStatement.reset();
    impl_->db.reset();
    std::lock_guard pathLock(impl_->pathMutex);
    impl_->path = newPath;
}

void SQLConnection::registerScalarUdf(string_cref name, int argumentCount, int flags, void* userData,
                                      ScalarFunction function) {
    const int result = sqlite3_create_function(impl_->getDb(), name.c_str(), argumentCount, flags | SQLITE_UTF8,
                                               userData, function, nullptr, nullptr);
    if (result != SQLITE_OK) {
        throw std::runtime_error(fmt::format("registerScalarUdf error: {}", result));
    }
}

void SQLConnection::registerCollation(string_cref name, void* userData, CollationFunction compare) {
    const int result = sqlite3_create_collation(impl_->getDb(), name.c_str(), SQLITE_UTF8, userData, compare);
    if (result != SQLITE_OK) {
        throw std::runtime_error(fmt::format("registerCollation error: {}", result));
    }
}

void SQLConnection::registerTracer(TraceFunction trace) {
    const int result = sqlite3_trace_v2(impl_->getDb(), SQLITE_TRACE_STMT, trace, nullptr);
    if (result != SQLITE_OK) {
        throw std::runtime_error(fmt::format("registerTracer error: {}", result));
    }
}

// ---- SQLTransaction ----

SQLTransaction::SQLTransaction(SQLConnection& connection)
    : connection_(&connection),
      lock_(connection.mutex_),
      depth_(&connection.impl_->transactionDepth),
      startTime_(clock().steadyNow()) {
    if (*depth_ == 0) {
        connection_->impl_->runKept(connection_->impl_->beginStatement, "BEGIN TRANSACTION");
    }
    ++*depth_;
}

SQLTransaction::~SQLTransaction() {
    if (--*depth_ != 0) {
        return;
    }
    try {
        connection_->impl_->runKept(connection_->impl_->endStatement, "END TRANSACTION");
    } catch (const std::exception& error) {
        try {
            QS_LOG_ERROR("{}", error.what());
        } catch (...) {
        }
    }
}

} // namespace db
} // namespace qs
