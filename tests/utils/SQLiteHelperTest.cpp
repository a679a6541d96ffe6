// Labels: db
#include "utils/SQLiteHelper.h"

#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <sqlite3.h>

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
    return std::async(std::launch::async, [&] {
               std::unique_lock lock(connection.getMutex(), std::try_to_lock);
               return !lock.owns_lock();
           }).get();
}

// Statement texts seen by the tracer, with bound values filled in and secrets masked.
std::mutex tracedMutex;
std::vector<std::string> traced;

int collectTrace(unsigned, void*, void* statement, void*) {
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    std::lock_guard lock(tracedMutex);
    traced.push_back(qs::db::maskBoundSecrets(expanded != nullptr ? expanded : ""));
    sqlite3_free(expanded);
    return 0;
}

std::vector<std::string> takeTraced() {
    std::lock_guard lock(tracedMutex);
    return std::exchange(traced, {});
}

struct MemoryDb {
    SQLConnection connection{":memory:"};
    MemoryDb() { connection.exec("create table T (id INTEGER PRIMARY KEY, name TEXT UNIQUE, t BIGINT)"); }
};

} // namespace

BOOST_AUTO_TEST_SUITE(SQLiteHelperTest)

BOOST_FIXTURE_TEST_CASE(cachedStatementIsSharedAndHoldsTheLockUntilTheLastCopyGoes, MemoryDb) {
    connection.exec("insert into T (id, name) values (1, 'a'), (2, 'b'), (3, 'c')");
    const char* sql = "select id from {} order by id";
    qs::db::SQLStatement* first = nullptr;
    {
        auto handle = connection.getStatement("all", "T", sql);
        first = &*handle;
        BOOST_TEST(lockedElsewhere(connection));
        BOOST_TEST(handle->step() == qs::db::sqliteRow);
        BOOST_TEST(handle->column<int>(0) == 1);

        // Dropping one copy neither resets the statement nor unlocks the connection.
        std::optional<SQLStatementPtr> copy(handle);
        {
            SQLStatementPtr moved = std::move(handle);
            copy.reset();
            BOOST_TEST(lockedElsewhere(connection));
            BOOST_TEST(moved->step() == qs::db::sqliteRow);
            BOOST_TEST(moved->column<int>(0) == 2);
        }
        BOOST_TEST(!lockedElsewhere(connection));
    }
    // The same key gives the same statement, compiled once and reset on hand-out, whatever SQL
    // the second caller passes.
    auto again = connection.getStatement("all", "T", "this is not SQL");
    BOOST_TEST(&*again == first);
    BOOST_TEST(again->getStatus() == 0);
    BOOST_TEST(again->step() == qs::db::sqliteRow);
    BOOST_TEST(again->column<int>(0) == 1);
}

BOOST_FIXTURE_TEST_CASE(uncachedStatementsTakeNoLockAndAreNotShared, MemoryDb) {
    auto a = connection.getUncachedStatement("count", "T", "select count(*) from {}");
    auto b = connection.getUncachedStatement("count", "select count(*) from T");
    BOOST_TEST(&*a != &*b);
    BOOST_TEST(!lockedElsewhere(connection));
    BOOST_TEST(a->step() == qs::db::sqliteRow);
    BOOST_TEST(a->column<int>(0) == 0);
}

struct PathBinding {
    std::string given;
    std::string stored;
};

std::ostream& operator<<(std::ostream& out, const PathBinding& c) {
    return out << c.given;
}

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
    MemoryDb db;
    {
        auto insert = db.connection.getStatement("insert", "T", "insert into {} (id, name) values (1, ?)");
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
        insert->bind(1, int64_t{1} << 40);
        insert->bind(2, std::string("Größe ünïcode"));
        insert->bind(3, when);
        BOOST_TEST(insert->step() == qs::db::sqliteDone);
    }
    {
        auto insert = connection.getStatement("insertNull", "T", "insert into {} (id, name, t) values (?, NULL, ?)");
        insert->bind(1, uint64_t{7});
        insert->bind(2, 42);
        BOOST_TEST(insert->step() == qs::db::sqliteDone);
    }
    auto select = connection.getStatement("all3", "T", "select id, name, t from {} order by id");
    BOOST_TEST(select->step() == qs::db::sqliteRow);
    BOOST_TEST(select->column<int64_t>(0) == 7);
    BOOST_TEST(select->column<std::string>(1) == "");
    BOOST_TEST(select->columnType(1) == SQLITE_NULL);
    BOOST_TEST(select->column<int>(2) == 42);
    BOOST_TEST(select->step() == qs::db::sqliteRow);
    BOOST_TEST(select->column<int64_t>(0) == (int64_t{1} << 40));
    BOOST_TEST(select->column<std::string>(1) == "Größe ünïcode");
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
        BOOST_TEST(duplicate->step() == qs::db::sqliteConstraint);
    }
    BOOST_TEST(log.count(qs::logs::ERROR, "statement error") == 0u);
    {
        // Text into the integer primary key: a datatype mismatch (20).
        auto mismatch = connection.getStatement("mismatch", "T", "insert into {} (id) values (?)");
        mismatch->bind(1, "not a number");
        BOOST_TEST(mismatch->step() == SQLITE_MISMATCH);
        BOOST_TEST(log.count(qs::logs::ERROR, "statement error") == 0u);
    }
    BOOST_TEST(log.count(qs::logs::ERROR, "Reset T.mismatch statement error (Status 20): ") == 1u);
}

BOOST_FIXTURE_TEST_CASE(failuresThrowWithTextsNamingWhatFailed, MemoryDb) {
    try {
        connection.getStatement("bad", "T", "selec * from {}");
        BOOST_FAIL("no exception");
    } catch (const std::runtime_error& error) {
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
        statement->bind(2, 5);
        BOOST_FAIL("no exception");
    } catch (const std::runtime_error& error) {
        BOOST_TEST(std::string(error.what()) == "T.one: Could not bind 5. The reason: column index out of range");
    }
    try {
        statement->bindSecret(3, "hunter2");
        BOOST_FAIL("no exception");
    } catch (const std::runtime_error& error) {
        BOOST_TEST(std::string(error.what()) == "T.one: Could not bind ***. The reason: column index out of range");
    }
}

BOOST_AUTO_TEST_CASE(openingAPathInAMissingFolderFailsAndCanBeRetried) {
    TempDir dir;
    const std::string path = (dir / "missing" / "u.db").string();
    SQLConnection connection(path);
    try {
        connection.exec("select 1");
        BOOST_FAIL("no exception");
    } catch (const std::runtime_error& error) {
        BOOST_TEST(std::string(error.what()) ==
                   "Can't open database: " + path + ". The reason: unable to open database file");
    }
    boost::filesystem::create_directories(dir / "missing");
    BOOST_CHECK_NO_THROW(connection.exec("select 1"));
}

BOOST_AUTO_TEST_CASE(resetFinishesHeldHandlesAndClosesTheOldFile) {
    TempDir dir;
    const std::string first = (dir / "first.db").string();
    const std::string second = (dir / "second.db").string();
    LogCapture log;
    SQLConnection connection(first);
    connection.exec("create table T (id INTEGER); insert into T values (1), (2)");
    BOOST_TEST(log.count(qs::logs::TRACE, "Local database " + first + " opened") == 1u);

    auto held = connection.getStatement("all", "T", "select id from {}");
    BOOST_TEST(held->step() == qs::db::sqliteRow);
    connection.reset(second);
    BOOST_TEST(log.count(qs::logs::TRACE, "Local database " + first + " closed") == 1u);
    BOOST_TEST(connection.getPath() == second);
    BOOST_TEST(held->step() == qs::db::sqliteDone);
    BOOST_TEST(held->step() == qs::db::sqliteDone);

    // The new file is a fresh, empty database; the cache starts over.
    connection.exec("create table T (id INTEGER)");
    auto fresh = connection.getStatement("all", "T", "select id from {}");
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
    BOOST_TEST(log.count(qs::logs::TRACE, "Local database") == 0u);
}

BOOST_FIXTURE_TEST_CASE(nestedTransactionsFormOneAndAReplacedGuardCommitsFirst, MemoryDb) {
    connection.registerTracer(collectTrace);
    takeTraced();
    {
        SQLTransaction outer(connection);
        {
            SQLTransaction inner(connection);
            connection.exec("insert into T (id) values (1)");
        }
        BOOST_TEST(lockedElsewhere(connection));
    }
    BOOST_TEST(!lockedElsewhere(connection));
    const std::vector<std::string> nested = {"BEGIN TRANSACTION", "insert into T (id) values (1)", "END TRANSACTION"};
    BOOST_TEST(takeTraced() == nested, boost::test_tools::per_element());

    auto guard = std::make_unique<SQLTransaction>(connection);
    const auto firstStart = guard->startTime();
    guard.reset();
    guard = std::make_unique<SQLTransaction>(connection);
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
        SQLTransaction transaction(connection);
        connection.exec("insert into T (id) values (1)");
    }
    // A transaction opened behind the guard's back makes its BEGIN fail.
    connection.exec("BEGIN");
    BOOST_CHECK_EXCEPTION(SQLTransaction{connection}, std::runtime_error, [](const std::runtime_error& error) {
        return std::string(error.what()).find("In the query: 'BEGIN TRANSACTION'") != std::string::npos;
    });
    connection.exec("COMMIT");
    {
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
    SQLConnection reader((dir / "second.db").string());
    const auto countOfU = [&reader] {
        auto count = reader.getUncachedStatement("count", "select count(*) from U");
        BOOST_REQUIRE(count->step() == qs::db::sqliteRow);
        return count->column<int>(0);
    };
    {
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
        insert->bindSecret(2, "it's s3cret");
        BOOST_TEST(insert->step() == qs::db::sqliteDone);
    }
    {
        auto insert = connection.getStatement("plain", "T", "insert into {} (id, name) values (?, ?)");
        insert->bind(1, 10);
        insert->bind(2, "visible");
        BOOST_TEST(insert->step() == qs::db::sqliteDone);
    }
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
    BOOST_TEST(!qs::isDirectoryNoThrow(dir / "file" / "below"));
}

BOOST_AUTO_TEST_SUITE_END()
