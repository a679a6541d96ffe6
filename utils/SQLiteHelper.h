#pragma once
// The thin layer over SQLite that every data-access service works through: one shared
// connection (opened on first use) with its statement cache and recursive lock, compiled
// statements with typed bind and column access, the statement handle that keeps the connection
// locked while it lives, and a nesting transaction guard.
//
// Ownership and threads:
// - One SQLConnection per database, shared (std::make_shared) by the database service and every
//   data-access service; any thread may use it.
// - getStatement hands out a cached statement together with the connection lock; the lock is
//   released when the last copy of the SQLStatementPtr goes, after the statement was reset. A
//   handle must be released on the thread that took it. The lock is recursive, so that thread
//   may take further statements and transactions meanwhile, but never a second handle of the
//   same key while the first is in use (the second hand-out resets the shared statement).
// - getUncachedStatement, getWalkStatement and exec take no lock of this layer; SQLite's own
//   serialisation covers them. Walks that call back into other code (even into the same walk)
//   use walk statements: a pool of compiled statements per key, guarded by a small mutex of its
//   own, hands each one to one handle at a time; a released handle resets its statement and
//   gives it back. reset() drops the pool: a statement handed out before it never returns to
//   the pool (it goes with its last handle). Any thread may take and release walk handles.
//
// Errors: opening, compiling, binding, exec and registration failures throw std::runtime_error
// with fixed texts; step() never throws and returns SQLite's result code (100 row, 101 done).

#include "utils/Types.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_context;
struct sqlite3_value;

namespace qs {

// True when the file system reports the path as a directory; false for anything else, a missing
// path or a failed status query. Never throws.
bool isDirectoryNoThrow(Path_cref path);

namespace db {

class SQLConnection;
class SQLStatementPtr;
class StatementPool;

// Result codes that callers test.
constexpr int sqliteRow = 100;
constexpr int sqliteDone = 101;
constexpr int sqliteConstraint = 19;
// Flags of registerScalarUdf: a deterministic function may be used in an index expression.
constexpr int sqliteDeterministic = 0x800;

// An error that SQLite reported, with its (extended) result code: callers tell a database that
// another process holds (busy, locked) from one that is damaged.
class SQLiteError : public std::runtime_error {
public:
    SQLiteError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }
    // Another connection holds a lock that this one needs (SQLITE_BUSY or SQLITE_LOCKED).
    bool busy() const;

private:
    int code_;
};

// Asked each time a lock this connection needs is held by another connection: attempt counts
// the earlier calls for the same lock (0 on the first). Returning true tries again at once (the
// handler does its own waiting); false gives up, and the statement fails busy.
using BusyHandler = std::function<bool(int attempt)>;

// The closing function used as the deleter of every database handle: a deferred close
// (statements still alive keep the handle until they are finalized). Returns SQLite's result.
int sqlite3Close(sqlite3* handle);

// One compiled statement. Bind indexes start at 1, column indexes at 0, as in SQLite.
// Shared by the statement cache and every handle to it; use it through one handle at a time.
class SQLStatement {
public:
    class Impl;

    SQLStatement();
    ~SQLStatement();
    SQLStatement(const SQLStatement&) = delete;
    SQLStatement& operator=(const SQLStatement&) = delete;

    // Whole seconds since 1970.
    void bind(int index, TimePoint value);
    void bind(int index, int value);
    void bind(int index, int64_t value);
    void bind(int index, uint64_t value);
    void bind(int index, const std::string& value);
    void bind(int index, const char* value);
    // A path longer than one byte that starts with "/" is bound with every "\" turned into "/";
    // any other with every "/" turned into "\".
    void bind(int index, Path_cref value);
    // Binds a text that must never appear in the clear: statement traces and the SQLite error
    // log show "'***'" in its place, and a bind failure does not quote it.
    void bindSecret(int index, const std::string& value);

    // TimePoint, int, int64_t, std::string ("" for NULL) or std::string_view (the same text
    // where SQLite keeps it: valid until the next step or reset, for reading the row without a
    // copy of its own).
    template <typename T>
    T column(int index) const;
    int columnType(int index) const;

    // 100 (row), 101 (done) or SQLite's failure code; a statement whose connection was reset
    // returns 101 without reaching SQLite.
    int step();
    int reset();
    int getStatus() const;
    // Clears bindings and resets; with report set, logs a failed last step (other than a
    // constraint violation) at ERROR. Never throws.
    void reset_and_check(bool report) noexcept;

    Impl& impl() const { return *impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

template <>
TimePoint SQLStatement::column<TimePoint>(int index) const;
template <>
int SQLStatement::column<int>(int index) const;
template <>
int64_t SQLStatement::column<int64_t>(int index) const;
template <>
std::string SQLStatement::column<std::string>(int index) const;
template <>
std::string_view SQLStatement::column<std::string_view>(int index) const;

// Handle to one statement. Copies share the statement and the connection lock (empty for
// uncached and walk statements); when the last copy goes, the statement is reset (and a failed
// step reported), then the lock is released, then a walk statement goes back to its pool, then
// the statement reference.
class SQLStatementPtr {
public:
    SQLStatementPtr(std::shared_ptr<SQLStatement> statement, std::unique_lock<std::recursive_mutex>&& lock);
    // A walk statement, given back to the pool when the last copy goes.
    SQLStatementPtr(std::shared_ptr<SQLStatement> statement, std::shared_ptr<StatementPool> pool);
    virtual ~SQLStatementPtr();
    SQLStatementPtr(const SQLStatementPtr&) = default;
    SQLStatementPtr& operator=(const SQLStatementPtr&) = default;
    SQLStatementPtr(SQLStatementPtr&&) = default;
    SQLStatementPtr& operator=(SQLStatementPtr&&) = default;

    SQLStatement* operator->() const { return statement_; }
    SQLStatement& operator*() const { return *statement_; }

private:
    struct Hold;
    // What the copies share, in one block that the releasing thread keeps for its next
    // hand-outs: every query takes a handle.
    std::shared_ptr<Hold> hold_;
    SQLStatement* statement_;
};

using ScalarFunction = void (*)(sqlite3_context*, int, sqlite3_value**);
using CollationFunction = int (*)(void*, int, const void*, int, const void*);
using TraceFunction = int (*)(unsigned, void*, void*, void*);

// The connection. Constructing it only stores the path ("…/user.db" or ":memory:").
class SQLConnection {
public:
    class Impl;

    explicit SQLConnection(std::string path);
    ~SQLConnection();
    SQLConnection(const SQLConnection&) = delete;
    SQLConnection& operator=(const SQLConnection&) = delete;

    // Never wait for the connection lock.
    bool isMemory() const;
    std::string getPath() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    int changes();

    // Cached under table + "." + name; the SQL is the format with the table name as its only
    // argument ("{}" or "{0}"). One key stands for one SQL text: a compiled statement is never
    // compiled again.
    SQLStatementPtr getStatement(string_cref name, string_cref table, string_cref sqlFormat);
    // Cached under the key as given; the SQL is used as given.
    SQLStatementPtr getStatement(string_cref key, string_cref sql);
    // A fresh statement for one use, not cached, without the lock.
    SQLStatementPtr getUncachedStatement(string_cref name, string_cref table, string_cref sqlFormat);
    SQLStatementPtr getUncachedStatement(string_cref name, string_cref sql);
    // A statement for a walk whose callbacks may call back into this layer, without the lock: a
    // free compiled statement of the key (table + "." + name, one SQL text per key, as with
    // getStatement) when the pool holds one, else one compiled now (a nested walk of the same
    // key gets its own), which goes into the pool when its handle is released.
    SQLStatementPtr getWalkStatement(string_cref name, string_cref table, string_cref sqlFormat);
    // Statements compiled by this connection so far (every kind, the transaction statements
    // aside): what the caches and the pool save shows here.
    uint64_t compilations() const;

    void exec(string_cref table, string_cref sqlFormat);
    // Runs one or more statements.
    void exec(string_cref sql);

    // Finishes and forgets every cached statement, drops the walk statements' pool, closes the
    // handle and points the connection at a new path, opened on next use. Cached handles held by
    // callers keep working without touching SQLite: their steps return 101. Uncached and walk
    // handles keep their statement on the old database until they go.
    void reset(string_cref newPath);

    void registerScalarUdf(string_cref name, int argumentCount, int flags, void* userData, ScalarFunction function);
    void registerCollation(string_cref name, void* userData, CollationFunction compare);
    // Statement-start events only.
    void registerTracer(TraceFunction trace);
    // Kept for the connection's life and installed on every handle it opens. Without one, a
    // statement that meets another connection's lock fails at once.
    void setBusyHandler(BusyHandler handler);

    // Write-ahead log policy, kept for the connection's life and installed on every handle it
    // opens: after a commit, once the log holds checkpointPages pages it is moved into the
    // database (as SQLite's own automatic checkpoint does); before that, each time it has grown
    // by syncPages pages since it was last flushed to disk, it is flushed (without being moved).
    // So the commits a power loss may take back stay as few as with checkpoints every syncPages
    // pages, while the pages that every commit rewrites are copied into the database and
    // flushed there only once per checkpointPages. Replaces SQLite's automatic checkpoint.
    void setWalPolicy(int syncPages, int checkpointPages);

    // The connection lock: held by every cached handle and transaction, and by the database
    // service while it re-initialises.
    std::recursive_mutex& getMutex() { return mutex_; }
    Impl& getImpl() const { return *impl_; }

private:
    friend class SQLTransaction;
    std::shared_ptr<Impl> impl_;
    std::recursive_mutex mutex_;
};

// Nesting transaction guard: the outermost guard on a connection begins the transaction and
// commits it when it ends; inner guards only join. There is no rollback: a guard left by an
// exception still commits what was done. Holds the connection lock for its whole life. To commit
// part of a long run, end the old guard before constructing the next one.
class SQLTransaction {
public:
    explicit SQLTransaction(SQLConnection& connection);
    ~SQLTransaction();
    SQLTransaction(const SQLTransaction&) = delete;
    SQLTransaction& operator=(const SQLTransaction&) = delete;

    std::chrono::steady_clock::time_point startTime() const { return startTime_; }

private:
    SQLConnection* connection_;
    std::unique_lock<std::recursive_mutex> lock_;
    uint64_t* depth_;
    std::chrono::steady_clock::time_point startTime_;
};

// Masks the secret values bound to the statement that the calling thread is stepping right now
// (see bindSecret) in a text SQLite produced for it. Meant for SQLite's trace and error-log
// callbacks, which run inside the step on the same thread.
std::string maskBoundSecrets(std::string text);

} // namespace db
} // namespace qs
