// Labels: db cliservice2
// Each start of the database service runs in a child process, as the engine starts it: SQLite is
// fresh there, so the error log is installed and every run begins with no connection.
#include "core/DAOService.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using qs::test::TempDir;

namespace {

qs::Path childProgram() {
    return qs::test::helperProgram("qs_db_child");
}

struct ChildResult {
    std::string output;
    int status = -1;

    bool logged(const std::string& level, const std::string& text) const {
        return output.find("LOG " + level + " " + text) != std::string::npos;
    }
    bool contains(const std::string& text) const { return output.find(text) != std::string::npos; }
};

// A variable folder, a temporary folder and an account with a device id and an API key.
struct Engine {
    TempDir dir;
    const std::string var = (dir / "var").string();
    const std::string file = var + "/someone.db";
    const std::string marker = file + ".baddatabase";
    const std::string base = "VarDir=" + var + " TmpDir=" + (dir / "tmp").string() +
                             " UserName=QA/someone PersistentCache=yes TestDeviceId=42 TestApiKey=KEY-1";

    // Extra arguments are separated by blanks; each is quoted for the shell.
    ChildResult start(const std::string& command = "open", const std::string& extra = "") const {
        std::string arguments;
        std::istringstream items(base + " " + extra);
        for (std::string item; items >> item;) {
            boost::algorithm::replace_all(item, "'", "'\\''");
            arguments += " '" + item + "'";
        }
        const std::string output =
            qs::test::runCommand(childProgram().string() + " " + command + arguments + " 2>&1; echo \"status=$?\"");
        const size_t at = output.rfind("status=");
        BOOST_REQUIRE(at != std::string::npos);
        return {output.substr(0, at), std::stoi(output.substr(at + 7))};
    }

    // Runs SQL with the sqlite3 shell on the database file.
    std::string sql(const std::string& statements) const {
        int status = -1;
        const std::string output = qs::test::runCommand("sqlite3 " + file + " \"" + statements + "\" 2>&1", &status);
        BOOST_REQUIRE_MESSAGE(status == 0, output);
        return output;
    }

    // The child's arguments as the program receives them (for a child run beside the test).
    std::vector<std::string> arguments(const std::string& command, const std::string& extra = "") const {
        std::vector<std::string> result{childProgram().string(), command};
        std::istringstream items(base + " " + extra);
        for (std::string item; items >> item;) {
            result.push_back(item);
        }
        return result;
    }

    void addCustomKey() const { sql("insert into MiscTable values ('custom', '1')"); }
    bool hasCustomKey() const { return sql("select count(*) from MiscTable where strKey = 'custom'") == "1\n"; }
};

// Another process with an open read transaction on the database (the sqlite3 program), as a
// person looking into the file or a tool copying it holds it; its read lock stays until release().
class Reader {
public:
    explicit Reader(const Engine& engine)
        : fifo_((engine.dir / "release").string()),
          process_({"/bin/sh", "-c",
                    "{ printf 'BEGIN;\\nSELECT count(*) FROM MiscTable;\\n.system echo held\\n'; cat \"$0\"; "
                    "printf 'COMMIT;\\n'; } | sqlite3 \"$1\"",
                    makeFifo(fifo_), engine.file}) {
        BOOST_REQUIRE_MESSAGE(process_.waitForOutput("held", std::chrono::seconds(60)), process_.errors());
    }
    ~Reader() { release(); }

    void release() {
        if (released_) {
            return;
        }
        released_ = true;
        // Opening the pipe waits for the reader's "cat"; closing it ends the transaction.
        const int fd = ::open(fifo_.c_str(), O_WRONLY);
        if (fd >= 0) {
            ::close(fd);
        }
        BOOST_CHECK_EQUAL(process_.wait(std::chrono::seconds(60)), 0);
    }

private:
    static std::string makeFifo(const std::string& path) {
        BOOST_REQUIRE(::mkfifo(path.c_str(), 0600) == 0);
        return path;
    }

    std::string fifo_;
    qs::test::ChildProcess process_;
    bool released_ = false;
};

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
        ++count;
    }
    return count;
}

// Adds a page that no table uses, which the integrity check reports and REINDEX does not repair.
void addOrphanPage(const std::string& file) {
    std::fstream db(file, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char header[32];
    db.read(reinterpret_cast<char*>(header), sizeof header);
    const unsigned pageSize = (header[16] << 8) | header[17];
    uint32_t pages = (uint32_t(header[28]) << 24) | (header[29] << 16) | (header[30] << 8) | header[31];
    ++pages;
    const unsigned char count[4] = {static_cast<unsigned char>(pages >> 24), static_cast<unsigned char>(pages >> 16),
                                    static_cast<unsigned char>(pages >> 8), static_cast<unsigned char>(pages)};
    db.seekp(28);
    db.write(reinterpret_cast<const char*>(count), 4);
    db.seekp(0, std::ios::end);
    const std::string empty(pageSize, '\0');
    db.write(empty.data(), static_cast<std::streamsize>(empty.size()));
}

struct RebuildCase {
    const char* name;
    const char* firstArgs;
    const char* change;
    const char* secondArgs;
    bool rebuilt;
};

std::ostream& operator<<(std::ostream& out, const RebuildCase& c) {
    return out << c.name;
}

const RebuildCase rebuildCases[] = {
    {"same account, device and backend", "", "", "", false},
    {"backend from none to QA", "", "", "ServiceBackend=QA", true},
    {"backend from LIVE to QA", "ServiceBackend=LIVE", "", "ServiceBackend=QA", true},
    {"backend differs in case only", "ServiceBackend=live", "", "ServiceBackend=LIVE", false},
    {"device id changed", "", "", "TestDeviceId=43", true},
    {"API key changed", "", "", "TestApiKey=KEY-2", true},
    {"older schema version", "", "update MiscTable set strValue = '\\\"8.1\\\"' where strKey = 'DatabaseVersion'", "",
     true},
    {"schema version stored as a number", "", "update MiscTable set strValue = '8.2' where strKey = 'DatabaseVersion'",
     "", true},
    {"schema version stored as no JSON", "",
     "update MiscTable set strValue = 'abc' where strKey = 'DatabaseVersion'", "", true},
    {"schema version missing", "", "delete from MiscTable where strKey = 'DatabaseVersion'", "", true},
};

} // namespace

BOOST_AUTO_TEST_SUITE(DAOServiceTest)

BOOST_FIXTURE_TEST_CASE(firstStartCreatesTheUsersDatabaseWithItsSchema, Engine) {
    const auto run = start();
    BOOST_TEST_REQUIRE(run.status == 0, run.output);
    BOOST_TEST(fs::is_regular_file(file));
    BOOST_TEST(run.logged("INFO", "Local database " + file + " initialized"));
    BOOST_TEST(!run.contains("cleared"));

    const std::string schema = sql(".schema");
    BOOST_TEST(countOf(schema, "CREATE TABLE CFSDATA ( localPath NVARCHAR(512) COLLATE PATH,") == 1u);
    BOOST_TEST(countOf(schema, "state INTEGER, type\tINTEGER, uploaded BIGINT") == 1u);
    BOOST_TEST(countOf(schema, " ON CFSDATA (") == 13u);
    BOOST_TEST(countOf(schema, "ON CFSDATA (basename(cloudpath))") == 1u);
    BOOST_TEST(countOf(schema, "CREATE TABLE MiscTable (strKey VARCHAR(512) NOT NULL") == 1u);
    BOOST_TEST(countOf(schema, "CREATE TABLE MultipartUpload (id BIGINT NOT NULL") == 1u);
    BOOST_TEST(countOf(schema, "FOREIGN KEY(id) REFERENCES CFSDATA(id) ON DELETE CASCADE") == 1u);

    BOOST_TEST(sql("select strKey from MiscTable order by strKey") ==
               "ApiKey\nClientVersion\nDatabaseInitTime\nDatabaseVersion\nServiceBackend\nhostId\n");
    BOOST_TEST(sql("select strValue from MiscTable where strKey = 'DatabaseVersion'") == "\"8.2\"\n");
    BOOST_TEST(sql("select strValue from MiscTable where strKey = 'hostId'") == "\"42\"\n");
    BOOST_TEST(sql("select strValue from MiscTable where strKey = 'ApiKey'") == "\"KEY-1\"\n");
    BOOST_TEST(sql("select strValue from MiscTable where strKey = 'ClientVersion'") == "\"2.0\"\n");
    BOOST_TEST(sql("pragma journal_mode") == "wal\n");
}

BOOST_FIXTURE_TEST_CASE(secondStartKeepsTheDatabaseAndOnlyRewritesTheClientVersion, Engine) {
    BOOST_TEST_REQUIRE(start().status == 0);
    const std::string initTime = sql("select strValue from MiscTable where strKey = 'DatabaseInitTime'");
    addCustomKey();
    sql("update MiscTable set strValue = '\\\"1.0\\\"' where strKey = 'ClientVersion'");

    const auto second = start("open", "LogSqlite=All");
    BOOST_TEST_REQUIRE(second.status == 0, second.output);
    BOOST_TEST(!second.contains("initialized"));
    BOOST_TEST(!second.contains("cleared"));
    // Nothing to reclaim: the file is not rewritten.
    BOOST_TEST(!second.contains("SQLite: VACUUM"));
    // Not after an interrupted run: no check.
    BOOST_TEST(!second.contains("SQLite: REINDEX"));
    BOOST_TEST(hasCustomKey());
    BOOST_TEST(sql("select strValue from MiscTable where strKey = 'DatabaseInitTime'") == initTime);
    BOOST_TEST(sql("select strValue from MiscTable where strKey = 'ClientVersion'") == "\"2.0\"\n");
}

// A database an earlier version wrote has the local path indexes this one replaced: the start
// drops them and adds the one that replaces them, and keeps the database.
BOOST_FIXTURE_TEST_CASE(aStartTradesTheLocalPathIndexesOfAnEarlierVersion, Engine) {
    BOOST_TEST_REQUIRE(start().status == 0);
    addCustomKey();
    sql("DROP INDEX localPathState_CFSDATA; CREATE INDEX getByLocalPath_CFSDATA ON CFSDATA (localPath COLLATE BINARY, "
        "state, type); CREATE INDEX id_localPath_1x ON CFSDATA (localPath COLLATE BINARY)");
    const std::string indexes = "select group_concat(name) from (select name from sqlite_master where type = 'index' and "
                                "name in ('getByLocalPath_CFSDATA', 'id_localPath_1x', 'localPathState_CFSDATA') order "
                                "by name)";
    BOOST_TEST_REQUIRE(sql(indexes) == "getByLocalPath_CFSDATA,id_localPath_1x\n");

    const auto second = start();
    BOOST_TEST_REQUIRE(second.status == 0, second.output);
    BOOST_TEST(sql(indexes) == "localPathState_CFSDATA\n");
    BOOST_TEST(hasCustomKey());
}

// A start compacts the file only when a good part of it is unused: rows deleted since leave their
// pages free; a few free pages are not worth rewriting the file for.
BOOST_FIXTURE_TEST_CASE(aStartCompactsTheFileOnlyWhenMuchOfItIsUnused, Engine) {
    BOOST_TEST_REQUIRE(start().status == 0);
    const auto fill = [this](int rows) {
        sql("insert into MiscTable select 'filler' || value, printf('%.4000c', 'x') from generate_series(1, " +
            std::to_string(rows) + ")");
    };
    const auto freePages = [this] { return std::stol(sql("pragma freelist_count")); };

    // A few free pages among many used ones.
    fill(400);
    sql("delete from MiscTable where strKey in ('filler1', 'filler2', 'filler3')");
    const long fewFree = freePages();
    BOOST_TEST_REQUIRE(fewFree > 0);
    auto run = start("open", "LogSqlite=All");
    BOOST_TEST_REQUIRE(run.status == 0, run.output);
    BOOST_TEST(!run.contains("SQLite: VACUUM"));
    BOOST_TEST(freePages() == fewFree);

    // Most of the file free.
    sql("delete from MiscTable where strKey like 'filler%'");
    const auto before = fs::file_size(file);
    BOOST_TEST_REQUIRE(freePages() > 300);
    run = start("open", "LogSqlite=All");
    BOOST_TEST_REQUIRE(run.status == 0, run.output);
    BOOST_TEST(run.logged("TRACE", "SQLite: VACUUM"));
    BOOST_TEST(freePages() == 0);
    BOOST_TEST(sql("select strValue from MiscTable where strKey = 'hostId'") == "\"42\"\n");
    // Checkpointed or not, the database and its log together hold less than the file before.
    BOOST_TEST(fs::file_size(file) < before);
}

BOOST_DATA_TEST_CASE(aDatabaseBuiltForSomethingElseIsRebuilt, boost::unit_test::data::make(rebuildCases), c) {
    Engine engine;
    BOOST_TEST_REQUIRE(engine.start("open", c.firstArgs).status == 0);
    engine.addCustomKey();
    if (*c.change != '\0') {
        engine.sql(c.change);
    }
    const auto second = engine.start("open", c.secondArgs);
    BOOST_TEST_REQUIRE(second.status == 0, second.output);
    BOOST_TEST(second.logged("INFO", "Local database " + engine.file + " cleared") == c.rebuilt);
    BOOST_TEST(second.logged("INFO", "Local database " + engine.file + " initialized") == c.rebuilt);
    BOOST_TEST(engine.hasCustomKey() == !c.rebuilt);
    BOOST_TEST(engine.sql("select strValue from MiscTable where strKey = 'DatabaseVersion'") == "\"8.2\"\n");
}

BOOST_FIXTURE_TEST_CASE(aBadDatabaseMarkerIsConsumedByARebuild, Engine) {
    BOOST_TEST_REQUIRE(start().status == 0);
    addCustomKey();
    qs::test::writeFile(marker, "");
    const auto run = start();
    BOOST_TEST_REQUIRE(run.status == 0, run.output);
    BOOST_TEST(run.logged("INFO", "Local database " + file + " initialized"));
    BOOST_TEST(!fs::exists(marker));
    BOOST_TEST(!hasCustomKey());
}

// A crashed run leaves its write-ahead log beside the file. A normal start recovers from it; a
// rebuild must not bring the old database's log back into the new one.
BOOST_FIXTURE_TEST_CASE(aRebuildDoesNotReplayTheJournalOfACrashedRun, Engine) {
    BOOST_TEST_REQUIRE(start().status == 0);
    const auto crash = start("crash");
    BOOST_TEST_REQUIRE(crash.status == 0, crash.output);
    BOOST_TEST_REQUIRE(fs::exists(file + "-wal"));
    const std::string walCopy = file + ".walcopy";
    fs::copy_file(file + "-wal", walCopy);

    // Recovery without a marker keeps what the crashed run wrote.
    BOOST_TEST_REQUIRE(start().status == 0);
    BOOST_TEST(sql("select count(*) from MiscTable where strKey = 'beforeCrash'") == "1\n");

    // The same crash, but the database is marked bad.
    fs::copy_file(walCopy, file + "-wal", fs::copy_options::overwrite_existing);
    qs::test::writeFile(marker, "");
    const auto rebuilt = start();
    BOOST_TEST_REQUIRE(rebuilt.status == 0, rebuilt.output);
    BOOST_TEST(rebuilt.logged("INFO", "Local database " + file + " initialized"));
    BOOST_TEST(sql("select count(*) from MiscTable where strKey = 'beforeCrash'") == "0\n");
    const auto checked = start("open", "Halted=yes");
    BOOST_TEST(checked.status == 0);
    BOOST_TEST(!checked.contains("DB integrity"));
}

BOOST_FIXTURE_TEST_CASE(anInterruptedRunChecksTheDatabaseAndRebuildsAFailingOne, Engine) {
    BOOST_TEST_REQUIRE(start().status == 0);
    addCustomKey();

    const auto checked = start("open", "Halted=yes LogSqlite=All");
    BOOST_TEST_REQUIRE(checked.status == 0, checked.output);
    BOOST_TEST(checked.logged("TRACE", "SQLite: REINDEX"));
    BOOST_TEST(!checked.contains("DB integrity"));
    BOOST_TEST(hasCustomKey());

    addOrphanPage(file);
    const auto failed = start("open", "Halted=yes");
    BOOST_TEST_REQUIRE(failed.status == 0, failed.output);
    BOOST_TEST(failed.logged("WARNING", "DB integrity "));
    BOOST_TEST(failed.logged("INFO", "DB invalidated"));
    BOOST_TEST(failed.logged("INFO", "Local database " + file + " initialized"));
    BOOST_TEST(!hasCustomKey());
    const auto again = start("open", "Halted=yes");
    BOOST_TEST(!again.contains("DB integrity"));
}

BOOST_FIXTURE_TEST_CASE(logoutLeavesNoFileBehind, Engine) {
    BOOST_TEST_REQUIRE(start().status == 0);
    const auto run = start("logout", "TestMarkBad=yes");
    BOOST_TEST_REQUIRE(run.status == 0, run.output);
    BOOST_TEST(run.contains("PATH :memory:"));
    BOOST_TEST(run.logged("INFO", "Local database " + file + " cleared"));
    BOOST_TEST(!fs::exists(file));
    BOOST_TEST(!fs::exists(file + "-wal"));
    BOOST_TEST(!fs::exists(marker));
}

BOOST_FIXTURE_TEST_CASE(withoutPersistentCacheTheDatabaseLivesInMemory, Engine) {
    const auto run = start("logout", "PersistentCache=no TestDeviceId=0");
    BOOST_TEST_REQUIRE(run.status == 0, run.output);
    BOOST_TEST(run.contains("PATH :memory:"));
    BOOST_TEST(!run.contains("Local database"));
    BOOST_TEST(fs::is_empty(var));

    // BatchMode turns the default off.
    const auto batch = start("constraint", "PersistentCache= BatchMode=yes TestDeviceId=0");
    BOOST_TEST_REQUIRE(batch.status == 0, batch.output);
    BOOST_TEST(batch.contains("LOG FATAL SQLite: statusCode="));
    BOOST_TEST(fs::is_empty(var));
}

BOOST_FIXTURE_TEST_CASE(theServiceNeedsAUserAndAPersistentOneADevice, Engine) {
    const auto noUser = start("open", "UserName=");
    BOOST_TEST(noUser.status == 1);
    BOOST_TEST(noUser.contains("ERROR Request database before login"));
    const auto noDevice = start("open", "TestDeviceId=0");
    BOOST_TEST(noDevice.status == 1);
    BOOST_TEST(noDevice.contains("ERROR Request database before define deviceId"));
}

BOOST_FIXTURE_TEST_CASE(theUserIdNamesTheFileAndStaysInsideTheVariableFolder, Engine) {
    const auto plain = start("open", "UserID=other@example.com");
    BOOST_TEST_REQUIRE(plain.status == 0, plain.output);
    BOOST_TEST(fs::is_regular_file(var + "/other@example.com.db"));

    const auto escaping = start("open", "UserID=../../escaped");
    BOOST_TEST_REQUIRE(escaping.status == 0, escaping.output);
    BOOST_TEST(fs::is_regular_file(var + "/.._.._escaped.db"));
    BOOST_TEST(!fs::exists(dir.path().parent_path() / "escaped.db"));
}

BOOST_FIXTURE_TEST_CASE(anSqliteErrorIsFatalButOnlyCorruptionMarksTheDatabaseBad, Engine) {
    const auto run = start("constraint");
    BOOST_TEST_REQUIRE(run.status == 0, run.output);
    BOOST_TEST(run.contains("STEP 19"));
    // The extended code of a primary key violation, SQLite's message, then a stack trace.
    BOOST_TEST(run.contains("LOG FATAL SQLite: statusCode=1555 message=\""));
    BOOST_TEST(run.contains("UNIQUE constraint failed: MiscTable.strKey\"\n"));
    BOOST_TEST(!run.contains("Unable to enable debug log of sqlite"));
    // A refused statement says nothing of the file: its rows stay.
    BOOST_TEST(!fs::exists(marker));
    addCustomKey();
    BOOST_TEST_REQUIRE(start().status == 0);
    BOOST_TEST(hasCustomKey());

    // A file SQLite finds malformed is marked, and the next start rebuilds it.
    {
        std::fstream damage(file, std::ios::in | std::ios::out | std::ios::binary);
        damage.seekp(4096);
        const std::string garbage(8192, '\x5a');
        damage.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    start("open", "Halted=true");
    BOOST_TEST(fs::is_regular_file(marker));
    const auto next = start();
    BOOST_TEST(next.logged("INFO", "Local database " + file + " initialized"));
    BOOST_TEST(!fs::exists(marker));
}

// SQLite takes its error log only before it is initialised.
BOOST_FIXTURE_TEST_CASE(withSqliteInitialisedEarlierTheServiceGoesOnWithoutErrorLog, Engine) {
    const auto run = start("constraint", "TestSqliteFirst=yes");
    BOOST_TEST_REQUIRE(run.status == 0, run.output);
    BOOST_TEST(run.contains("STEP 19"));
    BOOST_TEST(countOf(run.output, "LOG INFO Unable to enable debug log of sqlite\n") == 1u);
    BOOST_TEST(!run.contains("FATAL"));
    BOOST_TEST(!fs::exists(marker));
}

BOOST_FIXTURE_TEST_CASE(statementTracesFollowLogSqliteAndMaskSecrets, Engine) {
    const auto modified = start("write", "LogSqlite=Mod SqliteJournalMode=x'y");
    BOOST_TEST_REQUIRE(modified.status == 0, modified.output);
    BOOST_TEST(modified.contains("READ \"value\""));
    BOOST_TEST(modified.logged("TRACE",
                               "SQLite: INSERT OR REPLACE INTO MiscTable (strKey, strValue) VALUES ('written', '\"value\"')"));
    BOOST_TEST(modified.logged("TRACE", "SQLite: PRAGMA journal_mode = 'x''y'"));
    BOOST_TEST(!modified.contains("SQLite: SELECT"));
    BOOST_TEST(modified.logged("TRACE",
                               "SQLite: INSERT OR REPLACE INTO MiscTable (strKey, strValue) VALUES ('ApiKey', '***')"));
    BOOST_TEST(!modified.contains("KEY-1"));
    BOOST_TEST(modified.contains("'/shared', '***'"));
    BOOST_TEST(!modified.contains("share-token-value"));

    const auto all = start("write", "LogSqlite=all");
    BOOST_TEST(all.logged("TRACE", "SQLite: SELECT strValue FROM MiscTable WHERE strkey = 'written'"));

    const auto none = start("write", "LogSqlite=NO");
    BOOST_TEST_REQUIRE(none.status == 0, none.output);
    BOOST_TEST(!none.contains("SQLite:"));
}

// A database that another process merely reads is no damaged database: the start waits for it,
// saying which file and why, and goes on with every row once it is free. The file is in rollback
// mode, as an orderly end of the engine leaves it, so opening it in write-ahead mode needs the lock.
// A thread's own reader (a backup's counting pass has one) reads the last commit without waiting
// for a transaction that another thread holds open; once the thread's reader goes, its reads are
// the shared connection's again. An in-memory database has no second connection.
BOOST_FIXTURE_TEST_CASE(aThreadsOwnReaderSeesTheLastCommitWithoutWaiting, Engine) {
    const auto run = start("reader");
    BOOST_TEST_REQUIRE(run.status == 0, run.output);
    BOOST_TEST(run.contains("READER own\n"), run.output);
    BOOST_TEST(run.contains("KEPT found\n"), run.output);
    BOOST_TEST(run.contains("OPEN none\n"), run.output);
    BOOST_TEST(run.contains("AFTER shared\n"), run.output);
    BOOST_TEST(run.contains("COMMITTED found\n"), run.output);

    const auto memory = start("reader", "PersistentCache=no");
    BOOST_TEST_REQUIRE(memory.status == 0, memory.output);
    BOOST_TEST(memory.contains("READER shared\n"), memory.output);
    BOOST_TEST(memory.contains("COMMITTED found\n"), memory.output);
}

// A reader kept on request serves only the reads inside a request; a snapshot on it keeps its
// reads on one commit until it is renewed, while the shared connection sees every commit.
BOOST_FIXTURE_TEST_CASE(aSnapshotOnAReaderKeptOnRequestReadsOneCommitUntilRenewed, Engine) {
    const auto run = start("snapshot");
    BOOST_TEST_REQUIRE(run.status == 0, run.output);
    for (const char* line : {"OUTSIDE shared\n", "INSIDE own\n", "FIRST found\n", "SHARED found\n", "HELD none\n",
                             "RENEWED found\n", "AFTER shared\n"}) {
        BOOST_TEST(run.contains(line), line << run.output);
    }

    const auto memory = start("snapshot", "PersistentCache=no");
    BOOST_TEST_REQUIRE(memory.status == 0, memory.output);
    for (const char* line : {"INSIDE shared\n", "HELD found\n", "RENEWED found\n"}) {
        BOOST_TEST(memory.contains(line), line << memory.output);
    }
}

BOOST_AUTO_TEST_CASE(aDatabaseAnotherProcessReadsIsWaitedForAndKept) {
    Engine engine;
    BOOST_TEST_REQUIRE(engine.start().status == 0);
    engine.addCustomKey();
    engine.sql("PRAGMA journal_mode = DELETE");

    Reader reader(engine);
    qs::test::ChildProcess child(engine.arguments("open"));
    const bool waited = child.waitForOutput("LOG WARNING Local database " + engine.file +
                                                " is busy (another process holds a lock on it); waiting",
                                            std::chrono::seconds(120));
    reader.release();
    BOOST_TEST_REQUIRE(child.wait(std::chrono::seconds(120)) == 0, child.output());
    BOOST_TEST(waited, child.output());
    BOOST_TEST(engine.hasCustomKey());
    BOOST_TEST(!fs::exists(engine.marker));
    BOOST_TEST(child.output().find("initialized") == std::string::npos, child.output());
    BOOST_TEST(child.output().find("cleared") == std::string::npos, child.output());
}

// Held for longer than the start waits (no wait here): the start ends with an error that names the
// database, and the file, its rows and the absence of a marker are as before, so the next start
// goes on with them.
BOOST_AUTO_TEST_CASE(aDatabaseStillHeldEndsTheStartAndStaysAsItIs) {
    Engine engine;
    BOOST_TEST_REQUIRE(engine.start().status == 0);
    engine.addCustomKey();
    engine.sql("PRAGMA journal_mode = DELETE");

    {
        Reader reader(engine);
        const ChildResult held = engine.start("open", "DatabaseBusyWait=0");
        BOOST_TEST(held.status == 1, held.output);
        BOOST_TEST(held.contains("ERROR Local database " + engine.file + " is busy: another process holds a lock"),
                   held.output);
        BOOST_TEST(!held.contains("initialized"), held.output);
        BOOST_TEST(!held.contains("cleared"), held.output);
        BOOST_TEST(!fs::exists(engine.marker));
    }
    const ChildResult next = engine.start();
    BOOST_TEST_REQUIRE(next.status == 0, next.output);
    BOOST_TEST(!next.contains("initialized"), next.output);
    BOOST_TEST(engine.hasCustomKey());
    BOOST_TEST(!fs::exists(engine.marker));
}

BOOST_AUTO_TEST_SUITE_END()
