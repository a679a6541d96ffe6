// Labels: db
#include "utils/SQLiteHelper.h"

#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using qs::db::SQLConnection;
using qs::db::SQLStatementPtr;
using qs::db::SQLTransaction;
using qs::test::LogCapture;
using qs::test::TempDir;

namespace {

// Whether another thread could take the connection lock right now.
bool lockedElsewhere(SQLConnection& connection) {
    // The attempt needs a thread other than the caller's, which may own the lock itself.
    // launch::async forces one; a deferred task would run on the calling thread inside get(). A
    // lock that was obtained is released when the lambda returns.
    return std::async(std::launch::async, [&] {
               std::unique_lock lock(connection.getMutex(), std::try_to_lock);
               return !lock.owns_lock();
           }).get();
}

// Statement texts seen by the tracer, with bound values filled in and secrets masked.
std::mutex tracedMutex;
// Filled by collectTrace and emptied by takeTraced, both under tracedMutex. It outlives the single
// tests, so a test that reads it first calls takeTraced() to drop what is left from before.
std::vector<std::string> traced;

// Has the signature of SQLite's trace callback; for a statement event the third argument is the
// prepared statement.
int collectTrace(unsigned, void*, void* statement, void*) {
    // The expanded text belongs to the caller and has to be released with sqlite3_free. It is null
    // when memory runs out or the text exceeds SQLite's length limit, which is recorded as an
    // empty string.
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    std::lock_guard lock(tracedMutex);
    traced.push_back(qs::db::maskBoundSecrets(expanded != nullptr ? expanded : ""));
    sqlite3_free(expanded);
    return 0;
}

std::vector<std::string> takeTraced() {
    std::lock_guard lock(tracedMutex);
    // Handing out the list and emptying it is one step under the lock, so no text is lost or
    // delivered twice.
    return std::exchange(traced, {});
}

// Fixture giving each test a private database in memory. The column types matter to the tests: the
// integer primary key refuses text, and the unique name provokes constraint failures.
struct MemoryDb {
    SQLConnection connection{":memory:"};
    MemoryDb() { connection.exec("create table T (id INTEGER PRIMARY KEY, name TEXT UNIQUE, t BIGINT)"); }
};

// A file system layer over SQLite's default one that follows the write-ahead log: how many pages
// it holds (from the frames written since its header was last written, that is since it was
// started again) and how many of them had been written when it was last flushed to disk.
struct LogWatch {
    // The state is static because SQLite calls plain functions that carry no pointer to the watch.
    // Hence only one watch may exist at a time, and it can follow only one log.
    static inline sqlite3_vfs* real = nullptr;
    static inline sqlite3_vfs vfs{};
    static inline int64_t logEnd = 0;
    static inline int64_t flushedEnd = 0;
    static constexpr int64_t headerSize = 32;
    // A frame is a 24-byte header followed by one page, here of 4096 bytes; a database with
    // another page size would be miscounted.
    static constexpr int64_t frameSize = 24 + 4096;

    // The block SQLite allocates for an open file: this wrapper first, then the real layer's own
    // file object directly behind it. SQLite holds a pointer to base, so base has to stay the
    // first member.
    struct File {
        sqlite3_file base;
        bool log;
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static File& of(sqlite3_file* file) { return *reinterpret_cast<File*>(file); }

    // Two frames end at 32 + 2 * 4120 = 8272, which gives 2. The division rounds down, so a frame
    // of which only the 24-byte header is written does not count yet.
    static int64_t pages(int64_t end) { return end <= headerSize ? 0 : (end - headerSize) / frameSize; }
    static int64_t logPages() { return pages(logEnd); }
    // Subtracts page counts rather than bytes, so a partly written frame does not show up as an
    // unflushed page.
    static int64_t unflushedPages() { return pages(logEnd) - pages(flushedEnd); }

    static int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
        File& file = of(f);
        if (file.log) {
            // A write at offset 0 is the log's header, which SQLite writes when it begins the log
            // anew. The file keeps its old length then, so its size would not reveal the restart.
            if (offset == 0) {
                logEnd = flushedEnd = 0;
            }
            // The maximum keeps the end in place when an earlier part of the log is written again.
            logEnd = std::max<int64_t>(logEnd, offset + amount);
        }
        return file.real()->pMethods->xWrite(file.real(), data, amount, offset);
    }
    // The flush is passed on first and counted only if it succeeded. Flushes of the database file
    // pass through without touching the counters.
    static int sync(sqlite3_file* f, int flags) {
        File& file = of(f);
        const int result = file.real()->pMethods->xSync(file.real(), flags);
        if (file.log && result == SQLITE_OK) {
            flushedEnd = logEnd;
        }
        return result;
    }
    static int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
        File& file = of(f);
        // SQLite states the kind of file in the open flags, so the log is recognised without
        // looking at its name.
        file.log = (flags & SQLITE_OPEN_WAL) != 0;
        const int result = real->xOpen(real, name, file.real(), flags, outFlags);
        // Null methods tell SQLite that there is nothing to close. When the real layer did set its
        // methods, even on a failed open, SQLite will call xClose, so the wrapper's table must
        // then be installed whatever the result.
        if (file.real()->pMethods == nullptr) {
            file.base.pMethods = nullptr;
            return result;
        }
        // Built once, at the first open, and shared by the files of this layer. Apart from write
        // and sync, each entry just forwards to the real file behind the wrapper.
        static sqlite3_io_methods methods = [] {
            sqlite3_io_methods m{};
            // Version 3 announces the shared-memory and the fetch methods. Without the
            // shared-memory ones SQLite could not use a write-ahead log with normal locking.
            m.iVersion = 3;
            m.xClose = [](sqlite3_file* x) { return of(x).real()->pMethods->xClose(of(x).real()); };
            m.xRead = [](sqlite3_file* x, void* d, int n, sqlite3_int64 o) {
                return of(x).real()->pMethods->xRead(of(x).real(), d, n, o);
            };
            m.xWrite = write;
            m.xTruncate = [](sqlite3_file* x, sqlite3_int64 n) {
                return of(x).real()->pMethods->xTruncate(of(x).real(), n);
            };
            m.xSync = sync;
            m.xFileSize = [](sqlite3_file* x, sqlite3_int64* n) {
                return of(x).real()->pMethods->xFileSize(of(x).real(), n);
            };
            m.xLock = [](sqlite3_file* x, int l) { return of(x).real()->pMethods->xLock(of(x).real(), l); };
            m.xUnlock = [](sqlite3_file* x, int l) { return of(x).real()->pMethods->xUnlock(of(x).real(), l); };
            m.xCheckReservedLock = [](sqlite3_file* x, int* r) {
                return of(x).real()->pMethods->xCheckReservedLock(of(x).real(), r);
            };
            m.xFileControl = [](sqlite3_file* x, int op, void* a) {
                return of(x).real()->pMethods->xFileControl(of(x).real(), op, a);
            };
            m.xSectorSize = [](sqlite3_file* x) { return of(x).real()->pMethods->xSectorSize(of(x).real()); };
            m.xDeviceCharacteristics = [](sqlite3_file* x) {
                return of(x).real()->pMethods->xDeviceCharacteristics(of(x).real());
            };
            // The shared memory holds the index of the log, so these calls must reach the real
            // file unchanged.
            m.xShmMap = [](sqlite3_file* x, int r, int s, int e, void volatile** p) {
                return of(x).real()->pMethods->xShmMap(of(x).real(), r, s, e, p);
            };
            m.xShmLock = [](sqlite3_file* x, int o, int n, int f) {
                return of(x).real()->pMethods->xShmLock(of(x).real(), o, n, f);
            };
            m.xShmBarrier = [](sqlite3_file* x) { of(x).real()->pMethods->xShmBarrier(of(x).real()); };
            m.xShmUnmap = [](sqlite3_file* x, int d) { return of(x).real()->pMethods->xShmUnmap(of(x).real(), d); };
            m.xFetch = [](sqlite3_file* x, sqlite3_int64 o, int n, void** p) {
                return of(x).real()->pMethods->xFetch(of(x).real(), o, n, p);
            };
            m.xUnfetch = [](sqlite3_file* x, sqlite3_int64 o, void* p) {
                return of(x).real()->pMethods->xUnfetch(of(x).real(), o, p);
            };
            return m;
        }();
        file.base.pMethods = &methods;
        return result;
    }

    // Installed as the default for the watch's life.
    LogWatch() {
        // A null name asks for the current default layer, which has to be remembered before the
        // watch takes its place.
        real = sqlite3_vfs_find(nullptr);
        // Copying the whole structure keeps the real functions for deleting files, path names,
        // time and the like; only the fields set below differ.
        vfs = *real;
        // SQLite allocates this many bytes per open file, so it has to cover the wrapper and the
        // real object behind it.
        vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
        vfs.zName = "logwatch";
        vfs.xOpen = open;
        logEnd = flushedEnd = 0;
        // The second argument makes this layer the default, so a database opened from now on
        // without naming a layer goes through it.
        sqlite3_vfs_register(&vfs, 1);
    }
    ~LogWatch() {
        // Files opened through the watch must be closed by now, since they still use its state.
        // The real layer is then made the default again.
        sqlite3_vfs_unregister(&vfs);
        sqlite3_vfs_register(real, 1);
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(SQLiteHelperTest)

BOOST_AUTO_TEST_CASE(theLogReachesTheDiskEverySyncPagesAndTheDatabaseEveryCheckpointPages) {
    TempDir dir;
    // Declared before the connection, so the layer is in place when the database opens and is
    // removed only after it has closed.
    LogWatch watch;
    SQLConnection connection((dir / "u.db").string());
    // With synchronous = NORMAL SQLite does not flush the log at each commit, so the regular
    // flushes measured here have to come from the policy set below.
    connection.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
    connection.exec("create table T (id INTEGER PRIMARY KEY, body BLOB)");
    constexpr int syncPages = 4;
    constexpr int checkpointPages = 20;
    connection.setWalPolicy(syncPages, checkpointPages);
    int64_t largest = 0;
    int64_t mostUnflushed = 0;
    // Sixty commits of about three pages write some 180 pages, so the limit of 20 is passed
    // several times and the log has to start again more than once.
    for (int i = 0; i < 60; ++i) {
        {
            // A row of its own page: every commit adds about three pages to the log.
            SQLTransaction transaction(connection);
            // Declared after the transaction, so the handle goes first and the statement is
            // finished before the commit. Both are gone before the log is measured.
            auto insert = connection.getStatement("insert", "T", "insert into {} (body) values (zeroblob(3000))");
            BOOST_TEST(insert->step() == qs::db::sqliteDone);
        }
        largest = std::max(largest, LogWatch::logPages());
        mostUnflushed = std::max(mostUnflushed, LogWatch::unflushedPages());
    }
    // The pages written since the log last reached the disk, looked at after each commit.
    BOOST_TEST(mostUnflushed < syncPages);
    // The log was moved into the database and started again, never far beyond its bound.
    BOOST_TEST(largest >= checkpointPages);
    // A log of 19 pages is still under the limit, and one more commit of three takes it to 22, so
    // the margin of four leaves room for the last commit.
    BOOST_TEST(largest < checkpointPages + syncPages);
    auto count = connection.getStatement("count", "T", "select count(*) from {}");
    BOOST_TEST(count->step() == qs::db::sqliteRow);
    // Moving the log into the database and restarting it must not lose a row.
    BOOST_TEST(count->column<int>(0) == 60);
}

BOOST_FIXTURE_TEST_CASE(cachedStatementIsSharedAndHoldsTheLockUntilTheLastCopyGoes, MemoryDb) {
    connection.exec("insert into T (id, name) values (1, 'a'), (2, 'b'), (3, 'c')");
    const char* sql = "select id from {} order by id";
    qs::db::SQLStatement* first = nullptr;
    {
        auto handle = connection.getStatement("all", "T", sql);
        // Kept to compare identities further down, after the handle is gone.
        first = &*handle;
        BOOST_TEST(lockedElsewhere(connection));
        BOOST_TEST(handle->step() == qs::db::sqliteRow);
        BOOST_TEST(handle->column<int>(0) == 1);

        // Dropping one copy neither resets the statement nor unlocks the connection.
        std::optional<SQLStatementPtr> copy(handle);
        {
            // After the move only copy and moved refer to the statement, so once copy is dropped,
            // moved is the last one.
            SQLStatementPtr moved = std::move(handle);
            copy.reset();
            BOOST_TEST(lockedElsewhere(connection));
            // The second row follows the first, which shows that dropping the copy did not rewind
            // the statement.
            BOOST_TEST(moved->step() == qs::db::sqliteRow);
            BOOST_TEST(moved->column<int>(0) == 2);
        }
        // The lock went with moved at the end of the block, although the emptied handle is still
        // in scope.
        BOOST_TEST(!lockedElsewhere(connection));
    }
    // The same key gives the same statement, compiled once and reset on hand-out, whatever SQL
    // the second caller passes.
    auto again = connection.getStatement("all", "T", "this is not SQL");
    // Compiling the text passed here would have thrown, so getting the same address means the
    // cache was asked first.
    BOOST_TEST(&*again == first);
    BOOST_TEST(again->getStatus() == 0);
    BOOST_TEST(again->step() == qs::db::sqliteRow);
    BOOST_TEST(again->column<int>(0) == 1);
}

BOOST_FIXTURE_TEST_CASE(uncachedStatementsTakeNoLockAndAreNotShared, MemoryDb) {
    auto a = connection.getUncachedStatement("count", "T", "select count(*) from {}");
    auto b = connection.getUncachedStatement("count", "select count(*) from T");
    // The key is the same for both, yet the objects differ. The two calls also show both forms: a
    // table put in for {} and a finished text.
    BOOST_TEST(&*a != &*b);
    BOOST_TEST(!lockedElsewhere(connection));
    BOOST_TEST(a->step() == qs::db::sqliteRow);
    BOOST_TEST(a->column<int>(0) == 0);
}

// The ids a walk statement of the key "all" delivers, the callback run on each row.
std::vector<int> walkIds(SQLConnection& connection, const std::function<void(int)>& onRow = {}) {
    std::vector<int> ids;
    auto walk = connection.getWalkStatement("all", "T", "select id from {} order by id");
    while (walk->step() == qs::db::sqliteRow) {
        ids.push_back(walk->column<int>(0));
        // An empty std::function throws when called, so the default argument has to be skipped.
        // The callback runs while the walk is still open, which lets it start another walk of the
        // same key.
        if (onRow) {
            onRow(ids.back());
        }
    }
    return ids;
}

BOOST_FIXTURE_TEST_CASE(walkStatementsNestWithoutTheLockAndAreCompiledOncePerDepth, MemoryDb) {
    connection.exec("insert into T (id) values (1), (2), (3)");
    const std::vector<int> all = {1, 2, 3};
    // Only differences from this count are compared, so whatever the connection compiled earlier
    // does not matter.
    const uint64_t before = connection.compilations();
    std::vector<std::vector<int>> inner;
    // For each of the outer walk's three rows a full inner walk runs, while the outer statement
    // stands in the middle of its result.
    const auto outer = walkIds(connection, [&](int) {
        BOOST_TEST(!lockedElsewhere(connection));
        inner.push_back(walkIds(connection));
    });
    BOOST_TEST(outer == all);
    BOOST_TEST(inner == std::vector<std::vector<int>>(3, all));
    // The outer walk's statement, and one for the inner walks that each gave back to the next.
    BOOST_TEST(connection.compilations() == before + 2);

    // Later walks, nested again or on another thread, take the kept statements, reset.
    inner.clear();
    BOOST_TEST(walkIds(connection, [&](int) { inner.push_back(walkIds(connection)); }) == all);
    BOOST_TEST(inner == std::vector<std::vector<int>>(3, all));
    // The earlier walks have ended, so the other thread can take a statement first compiled on
    // this one.
    BOOST_TEST(std::async(std::launch::async, [&] { return walkIds(connection); }).get() == all);
    BOOST_TEST(connection.compilations() == before + 2);

    // A walk left in the middle comes back reset.
    {
        auto left = connection.getWalkStatement("all", "T", "select id from {} order by id");
        // Leaves after one of three rows. Without a reset the next walk of this key would begin at
        // 2.
        BOOST_TEST(left->step() == qs::db::sqliteRow);
    }
    BOOST_TEST(walkIds(connection) == all);
    BOOST_TEST(connection.compilations() == before + 2);
}

BOOST_AUTO_TEST_CASE(aWalkHandedOutBeforeAResetNeverReturnsToThePool) {
    TempDir dir;
    SQLConnection connection((dir / "first.db").string());
    connection.exec("create table T (id INTEGER); insert into T values (1), (2)");
    // Leaves a finished statement in the pool, the one the next walk takes out again.
    BOOST_TEST(walkIds(connection) == std::vector<int>({1, 2}));
    {
        auto held = connection.getWalkStatement("all", "T", "select id from {} order by id");
        BOOST_TEST(held->step() == qs::db::sqliteRow);
        // Replaces the database while a walk is in progress, after the first of its two rows.
        connection.reset((dir / "second.db").string());
        connection.exec("create table T (id INTEGER); insert into T values (7)");
        // Still on the database it was compiled for, until it goes.
        BOOST_TEST(held->step() == qs::db::sqliteRow);
        // The value 2 exists only in the first database; the second holds a single 7.
        BOOST_TEST(held->column<int>(0) == 2);
        BOOST_TEST(held->step() == qs::db::sqliteDone);
    }
    // Counted after the held walk has gone. Had it returned to the pool, the next walk would read
    // 1 and 2 from the old database and compile nothing.
    const uint64_t before = connection.compilations();
    BOOST_TEST(walkIds(connection) == std::vector<int>({7}));
    BOOST_TEST(connection.compilations() == before + 1);
    BOOST_TEST(walkIds(connection) == std::vector<int>({7}));
    // The statement compiled for the new database is kept as usual, so the second walk adds no
    // compilation.
    BOOST_TEST(connection.compilations() == before + 1);
}

struct PathBinding {
    std::string given;
    std::string stored;
};

// Boost prints the sample of a data-driven test when it reports on it, which needs this operator.
std::ostream& operator<<(std::ostream& out, const PathBinding& c) {
    return out << c.given;
}

// Paths starting with "/" keep their text; drive paths and relative ones are stored with
// backslashes, as "C:/x/y" becomes "C:\x\y". The list has to stay above its test, because the data
// set is made during static initialisation, in order of definition.
const std::vector<PathBinding> pathBindings = {
    // On this system a backslash is a character of a name: it stays.
    {"/a\\b/c", "/a\\b/c"},
    {"C:/x/y", "C:\\x\\y"},
    {"relative/part", "relative\\part"},
    {"/", "/"},
    {"\\", "\\"},
    {"", ""},
};

BOOST_DATA_TEST_CASE(pathsAreBoundWithTheSeparatorOfTheirKind, boost::unit_test::data::make(pathBindings), c) {
    // Created in the body, so each sample has an empty database and id 1 is free.
    MemoryDb db;
    {
        auto insert = db.connection.getStatement("insert", "T", "insert into {} (id, name) values (1, ?)");
        // Parameters are numbered from 1, columns from 0.
        insert->bind(1, qs::Path(c.given));
        BOOST_TEST(insert->step() == qs::db::sqliteDone);
    }
    auto select = db.connection.getStatement("name", "T", "select name from {} where id = 1");
    BOOST_TEST(select->step() == qs::db::sqliteRow);
    BOOST_TEST(select->column<std::string>(0) == c.stored);
}

BOOST_FIXTURE_TEST_CASE(valuesRoundTripByType, MemoryDb) {
    const qs::TimePoint when{std::chrono::seconds(1700000000) + std::chrono::milliseconds(900)};
    {
        auto insert = connection.getStatement("insert3", "T", "insert into {} (id, name, t) values (?, ?, ?)");
        // 2^40 does not fit into 32 bits, so a narrowing anywhere on the way would change it.
        insert->bind(1, int64_t{1} << 40);
        insert->bind(2, std::string("Größe ünïcode"));
        insert->bind(3, when);
        BOOST_TEST(insert->step() == qs::db::sqliteDone);
    }
    {
        // NULL is written into the text, so the second question mark is parameter 2 although it
        // fills the third column.
        auto insert = connection.getStatement("insertNull", "T", "insert into {} (id, name, t) values (?, NULL, ?)");
        insert->bind(1, uint64_t{7});
        insert->bind(2, 42);
        BOOST_TEST(insert->step() == qs::db::sqliteDone);
    }
    // Sorted by id, the row with 7 comes first although it was inserted last.
    auto select = connection.getStatement("all3", "T", "select id, name, t from {} order by id");
    BOOST_TEST(select->step() == qs::db::sqliteRow);
    BOOST_TEST(select->column<int64_t>(0) == 7);
    BOOST_TEST(select->column<std::string>(1) == "");
    BOOST_TEST(select->column<std::string_view>(1).empty());
    // A NULL reads as an empty string, so only the column's type tells it from a stored empty
    // text.
    BOOST_TEST(select->columnType(1) == SQLITE_NULL);
    BOOST_TEST(select->column<int>(2) == 42);
    BOOST_TEST(select->step() == qs::db::sqliteRow);
    BOOST_TEST(select->column<int64_t>(0) == (int64_t{1} << 40));
    BOOST_TEST(select->column<std::string>(1) == "Größe ünïcode");
    BOOST_TEST(select->column<std::string_view>(1) == "Größe ünïcode");
    // Whole seconds survive; the fraction does not.
    BOOST_TEST((select->column<qs::TimePoint>(2) == qs::TimePoint(std::chrono::seconds(1700000000))));
    BOOST_TEST(select->step() == qs::db::sqliteDone);
}

BOOST_FIXTURE_TEST_CASE(failedStepsAreReportedWhenTheHandleGoesExceptConstraints, MemoryDb) {
    connection.exec("insert into T (id, name) values (1, 'a')");
    LogCapture log;
    {
        auto duplicate = connection.getStatement("dup", "T", "insert into {} (id, name) values (2, ?)");
        duplicate->bind(1, "a");
        // Id 2 is free, but the name "a" is taken, so the unique column refuses the row.
        BOOST_TEST(duplicate->step() == qs::db::sqliteConstraint);
    }
    // Checked after the handle has gone, the moment other errors are logged. A broken constraint
    // is left to the caller, who sees it in the result of step().
    BOOST_TEST(log.count(qs::logs::ERROR, "statement error") == 0u);
    {
        // Text into the integer primary key: a datatype mismatch (20).
        auto mismatch = connection.getStatement("mismatch", "T", "insert into {} (id) values (?)");
        mismatch->bind(1, "not a number");
        BOOST_TEST(mismatch->step() == SQLITE_MISMATCH);
        // Nothing is logged while the handle lives; the report appears once, when it goes.
        BOOST_TEST(log.count(qs::logs::ERROR, "statement error") == 0u);
    }
    BOOST_TEST(log.count(qs::logs::ERROR, "Reset T.mismatch statement error (Status 20): ") == 1u);
}

BOOST_FIXTURE_TEST_CASE(failuresThrowWithTextsNamingWhatFailed, MemoryDb) {
    try {
        connection.getStatement("bad", "T", "selec * from {}");
        // BOOST_FAIL does not throw a std::runtime_error, so the handler below cannot swallow it.
        BOOST_FAIL("no exception");
    } catch (const std::runtime_error& error) {
        // The text shows the statement with the table already put in for {}. Only the beginning is
        // compared, since the remainder is SQLite's own wording.
        BOOST_TEST(std::string(error.what()).starts_with("T.bad: Could not prepare statement. 'selec * from T': "));
        BOOST_TEST(std::string(error.what()).find("syntax error") != std::string::npos);
    }
    try {
        connection.exec("T", "insert into {} (nope) values (1)");
        BOOST_FAIL("no exception");
    } catch (const std::runtime_error& error) {
        BOOST_TEST(std::string(error.what()) ==
                   "Exec error: table T has no column named nope, In the query: 'insert into T (nope) values (1)'");
    }
    auto statement = connection.getStatement("one", "T", "select * from {} where id = ?");
    try {
        // The statement has one parameter, so index 2 does not exist.
        statement->bind(2, 5);
        BOOST_FAIL("no exception");
    } catch (const std::runtime_error& error) {
        BOOST_TEST(std::string(error.what()) == "T.one: Could not bind 5. The reason: column index out of range");
    }
    try {
        statement->bindSecret(3, "hunter2");
        BOOST_FAIL("no exception");
    } catch (const std::runtime_error& error) {
        // Even the message about a failed binding shows asterisks in place of a secret value.
        BOOST_TEST(std::string(error.what()) == "T.one: Could not bind ***. The reason: column index out of range");
    }
}

BOOST_AUTO_TEST_CASE(openingAPathInAMissingFolderFailsAndCanBeRetried) {
    TempDir dir;
    const std::string path = (dir / "missing" / "u.db").string();
    // Construction succeeds with the folder missing; the file is opened by the first statement
    // that needs it.
    SQLConnection connection(path);
    try {
        connection.exec("select 1");
        BOOST_FAIL("no exception");
    } catch (const std::runtime_error& error) {
        BOOST_TEST(std::string(error.what()) ==
                   "Can't open database: " + path + ". The reason: unable to open database file");
    }
    boost::filesystem::create_directories(dir / "missing");
    // The same object is used again: a failed opening must not leave it in a state that prevents
    // another try.
    BOOST_CHECK_NO_THROW(connection.exec("select 1"));
}

BOOST_AUTO_TEST_CASE(resetFinishesHeldHandlesAndClosesTheOldFile) {
    TempDir dir;
    const std::string first = (dir / "first.db").string();
    const std::string second = (dir / "second.db").string();
    // Declared before the connection, so that messages of opening and closing are both captured.
    LogCapture log;
    SQLConnection connection(first);
    connection.exec("create table T (id INTEGER); insert into T values (1), (2)");
    BOOST_TEST(log.count(qs::logs::TRACE, "Local database " + first + " opened") == 1u);

    auto held = connection.getStatement("all", "T", "select id from {}");
    BOOST_TEST(held->step() == qs::db::sqliteRow);
    connection.reset(second);
    BOOST_TEST(log.count(qs::logs::TRACE, "Local database " + first + " closed") == 1u);
    BOOST_TEST(connection.getPath() == second);
    // One row was still to come, but a cached statement ends with its database, unlike a walk
    // statement, which reads on from the old one. Further steps keep giving the same answer.
    BOOST_TEST(held->step() == qs::db::sqliteDone);
    BOOST_TEST(held->step() == qs::db::sqliteDone);

    // The new file is a fresh, empty database; the cache starts over.
    connection.exec("create table T (id INTEGER)");
    auto fresh = connection.getStatement("all", "T", "select id from {}");
    // held still exists at this point, so different addresses mean two separate statements.
    BOOST_TEST(&*fresh != &*held);
    BOOST_TEST(fresh->step() == qs::db::sqliteDone);
    BOOST_TEST(log.count(qs::logs::TRACE, "Local database " + second + " opened") == 1u);
}

BOOST_AUTO_TEST_CASE(memoryDatabasesOpenAndCloseSilently) {
    LogCapture log;
    {
        SQLConnection connection(":memory:");
        BOOST_TEST(connection.isMemory());
        connection.exec("create table T (id INTEGER)");
        connection.reset(":memory:");
    }
    // Counted after the connection is gone, so opening, replacing and the final closing are all
    // covered.
    BOOST_TEST(log.count(qs::logs::TRACE, "Local database") == 0u);
}

BOOST_FIXTURE_TEST_CASE(nestedTransactionsFormOneAndAReplacedGuardCommitsFirst, MemoryDb) {
    connection.registerTracer(collectTrace);
    // Drops texts left by an earlier test, so that the lists below compare exactly.
    takeTraced();
    {
        SQLTransaction outer(connection);
        {
            SQLTransaction inner(connection);
            connection.exec("insert into T (id) values (1)");
        }
        // The inner guard has ended but the outer one keeps the lock. The inner pair also adds no
        // BEGIN or END of its own, as the list below shows.
        BOOST_TEST(lockedElsewhere(connection));
    }
    BOOST_TEST(!lockedElsewhere(connection));
    const std::vector<std::string> nested = {"BEGIN TRANSACTION", "insert into T (id) values (1)", "END TRANSACTION"};
    BOOST_TEST(takeTraced() == nested, boost::test_tools::per_element());

    auto guard = std::make_unique<SQLTransaction>(connection);
    const auto firstStart = guard->startTime();
    // The old guard has to go before the new one is made. Assigning directly would build the
    // second while the first is alive, so both would form one transaction without a commit in
    // between.
    guard.reset();
    guard = std::make_unique<SQLTransaction>(connection);
    // The extra parentheses make Boost see a plain bool, so it need not print the time points.
    BOOST_TEST((guard->startTime() > firstStart));
    guard.reset();
    const std::vector<std::string> replaced = {"BEGIN TRANSACTION", "END TRANSACTION", "BEGIN TRANSACTION",
                                               "END TRANSACTION"};
    BOOST_TEST(takeTraced() == replaced, boost::test_tools::per_element());
}

// The statements that begin and end transactions are kept compiled: a failed one reports as exec
// does and is ready again, and a database replaced under the connection gets statements of its own.
BOOST_AUTO_TEST_CASE(keptTransactionStatementsRecoverFromErrorsAndFollowAReset) {
    TempDir dir;
    SQLConnection connection((dir / "first.db").string());
    connection.exec("create table T (id INTEGER)");
    {
        // Runs one transaction to its end first, so the failure further down hits statements that
        // have already been used.
        SQLTransaction transaction(connection);
        connection.exec("insert into T (id) values (1)");
    }
    // A transaction opened behind the guard's back makes its BEGIN fail.
    connection.exec("BEGIN");
    // SQLite refuses a BEGIN inside an open transaction, so the guard's constructor throws, and
    // the message has to quote the statement as exec's would.
    BOOST_CHECK_EXCEPTION(SQLTransaction{connection}, std::runtime_error, [](const std::runtime_error& error) {
        return std::string(error.what()).find("In the query: 'BEGIN TRANSACTION'") != std::string::npos;
    });
    // Ends the transaction opened by hand, so the next guard can begin one of its own.
    connection.exec("COMMIT");
    {
        // Works only if the kept BEGIN was reset after its failure and the failed guard left
        // nothing behind that counts as an open transaction.
        SQLTransaction transaction(connection);
        connection.exec("insert into T (id) values (2)");
    }
    {
        auto count = connection.getUncachedStatement("count", "select count(*) from T");
        BOOST_REQUIRE(count->step() == qs::db::sqliteRow);
        BOOST_TEST(count->column<int>(0) == 2);
    }

    connection.reset((dir / "second.db").string());
    connection.exec("create table U (id INTEGER)");
    // A second connection to the same file sees only what has been committed, so it can tell
    // whether the insert is inside a transaction.
    SQLConnection reader((dir / "second.db").string());
    // The statement is gone when the lambda returns, so the reader has no query open when the
    // writer commits.
    const auto countOfU = [&reader] {
        auto count = reader.getUncachedStatement("count", "select count(*) from U");
        BOOST_REQUIRE(count->step() == qs::db::sqliteRow);
        return count->column<int>(0);
    };
    {
        // If the kept BEGIN still belonged to the first database, the insert below would commit by
        // itself and the reader would already count 1.
        SQLTransaction transaction(connection);
        connection.exec("insert into U (id) values (3)");
        // Inside a transaction of the new database: nobody else sees the row yet.
        BOOST_TEST(countOfU() == 0);
    }
    BOOST_TEST(countOfU() == 1);
}

BOOST_FIXTURE_TEST_CASE(secretValuesAreMaskedInTraces, MemoryDb) {
    connection.registerTracer(collectTrace);
    takeTraced();
    {
        auto insert = connection.getStatement("secret", "T", "insert into {} (id, name) values (?, ?)");
        insert->bind(1, 9);
        // The apostrophe is deliberate: SQLite doubles it in the expanded text, so masking must
        // not take it for the end of the value.
        insert->bindSecret(2, "it's s3cret");
        BOOST_TEST(insert->step() == qs::db::sqliteDone);
    }
    {
        auto insert = connection.getStatement("plain", "T", "insert into {} (id, name) values (?, ?)");
        insert->bind(1, 10);
        insert->bind(2, "visible");
        BOOST_TEST(insert->step() == qs::db::sqliteDone);
    }
    // Both rows have the same shape, so the difference comes from bindSecret alone.
    const std::vector<std::string> expected = {"insert into T (id, name) values (9, '***')",
                                               "insert into T (id, name) values (10, 'visible')"};
    BOOST_TEST(takeTraced() == expected, boost::test_tools::per_element());
    // The value itself is stored as given.
    auto select = connection.getStatement("name9", "T", "select name from {} where id = 9");
    BOOST_TEST(select->step() == qs::db::sqliteRow);
    BOOST_TEST(select->column<std::string>(0) == "it's s3cret");
}

BOOST_AUTO_TEST_CASE(isDirectoryNoThrowTellsFoldersFromEverythingElse) {
    TempDir dir;
    qs::test::writeFile(dir / "file", "x");
    BOOST_TEST(qs::isDirectoryNoThrow(dir.path()));
    BOOST_TEST(!qs::isDirectoryNoThrow(dir / "file"));
    BOOST_TEST(!qs::isDirectoryNoThrow(dir / "missing"));
    // A path below a plain file fails with a different system error than a missing entry, and this
    // too has to give false rather than an exception.
    BOOST_TEST(!qs::isDirectoryNoThrow(dir / "file" / "below"));
}

BOOST_AUTO_TEST_SUITE_END()
