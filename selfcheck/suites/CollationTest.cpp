// The text comparison behind the SQL collation PATH (case-insensitive UTF-8, Cyrillic included),
// its effect on a UNIQUE column and on ORDER BY, and the SQL function ischild.
#include "cloud/AccountInfo.h"
#include "core/DAOService.h"
#include "core/SettingsManager.h"
#include "selfcheck/suites/SuiteSupport.h"
#include "utils/SQLiteHelper.h"
#include "utils/SQLiteUDF.h"

#include <boost/test/unit_test.hpp>

#include <string>
#include <vector>

using namespace qs;
using qs::db::compareUtf8CI;

namespace {

// The table names also begin the names under which the statements are requested, giving each table
// its own statement.
const std::string collateUnique = "collate_unique";
const std::string collateNonUnique = "collate_non_unique";

// Three words, each in upper and lower case and out of order; the upper-case forms are stored
// first.
const char* const sampleWords[] = {"БВГ", "ВГД", "АБВ", "бвг", "вгд", "абв"};

db::SQLConnection& connection() {
    return *svc<db::DAOService>()->getConnection();
}

// In the unique table a text equal to a stored one under PATH replaces that row; in the other
// table it adds a row.
void store(const std::string& text, const std::string& table) {
    db::SQLStatementPtr statement =
        connection().getStatement(table + "store", table, "INSERT OR REPLACE INTO {} (path) VALUES (?1)");
    statement->bind(1, text);
    statement->step();
}

std::vector<std::string> getAll(const std::string& table) {
    db::SQLStatementPtr statement = connection().getStatement(table + "getAll", table, "SELECT path FROM {} ORDER BY path");
    std::vector<std::string> rows;
    // 100 is SQLITE_ROW: the loop runs while the statement delivers rows and ends on any other
    // code.
    while (statement->step() == 100) {
        rows.push_back(statement->column<std::string>(0));
    }
    return rows;
}

// Returns how many rows the DELETE removed. The path itself is not its own child and stays.
int removeChildren(const std::string& path) {
    db::SQLStatementPtr statement = connection().getStatement(collateUnique + "removeChildren", collateUnique,
                                                              "DELETE FROM {} WHERE ischild(path, ?1) ");
    statement->bind(1, path);
    statement->step();
    return connection().changes();
}

void collationSettings() {
    selfcheck::defaultSettings();
    svc<SettingsManager>()->set("UserName", "user");
    svc<SettingsManager>()->set("BatchMode", "yes");
    svc<AccountInfo>()->setDeviceId(1);
}

} // namespace

// Each pair of different words is compared in both directions, so the sign must flip with the
// arguments. A word sorts before a longer one that begins with it, and spellings that differ only
// in case compare equal.
BOOST_AUTO_TEST_CASE(compareUtf8CITest) {
    BOOST_CHECK(compareUtf8CI(3, "АБВ", 3, "БВГ") < 0);
    BOOST_CHECK(compareUtf8CI(3, "БВГ", 3, "ВГД") < 0);
    BOOST_CHECK(compareUtf8CI(3, "АБВ", 3, "ВГД") < 0);
    BOOST_CHECK(compareUtf8CI(3, "БВГ", 3, "АБВ") > 0);
    BOOST_CHECK(compareUtf8CI(3, "ВГД", 3, "БВГ") > 0);
    BOOST_CHECK(compareUtf8CI(3, "ВГД", 3, "АБВ") > 0);
    BOOST_CHECK(compareUtf8CI(3, "АБВ", 3, "АБВ") == 0);
    BOOST_CHECK(compareUtf8CI(3, "БВГ", 3, "БВГ") == 0);
    BOOST_CHECK(compareUtf8CI(3, "ВГД", 3, "ВГД") == 0);
    BOOST_CHECK(compareUtf8CI(3, "АБВ", 4, "АБВГ") < 0);
    BOOST_CHECK(compareUtf8CI(4, "АБВГ", 3, "АБВ") > 0);
    BOOST_CHECK(compareUtf8CI(3, "АБВ", 3, "абв") == 0);
    BOOST_CHECK(compareUtf8CI(3, "абв", 3, "АБВ") == 0);
    BOOST_CHECK(compareUtf8CI(3, "абв", 3, "БВГ") < 0);
}

// The same six words go into both tables. In the unique one "бвг" replaces "БВГ" and so on,
// leaving three rows, all lower case. The other keeps all six, with equal words side by side.
// Within such a pair the expected order is that of insertion, as the query names no second sort
// key.
BOOST_AUTO_TEST_CASE(CollationTest) {
    collationSettings();
    connection().exec(collateUnique, "create table if not exists {} (path NVARCHAR(512) NOT NULL UNIQUE COLLATE PATH)");
    connection().exec(collateNonUnique, "create table if not exists {} (path NVARCHAR(512) NOT NULL COLLATE PATH)");
    for (const char* word : sampleWords) {
        store(word, collateUnique);
        store(word, collateNonUnique);
    }
    std::vector<std::string> sel = getAll(collateUnique);
    BOOST_CHECK_EQUAL(sel.size(), 3u);
    // BOOST_CHECK_EQUAL lets the case go on after a failure, so this guard keeps the indexes in
    // range.
    if (sel.size() == 3) {
        BOOST_CHECK_EQUAL(sel[0], "абв");
        BOOST_CHECK_EQUAL(sel[1], "бвг");
        BOOST_CHECK_EQUAL(sel[2], "вгд");
    }
    sel = getAll(collateNonUnique);
    BOOST_CHECK_EQUAL(sel.size(), 6u);
    if (sel.size() == 6) {
        BOOST_CHECK_EQUAL(sel[0], "АБВ");
        BOOST_CHECK_EQUAL(sel[1], "абв");
        BOOST_CHECK_EQUAL(sel[2], "БВГ");
        BOOST_CHECK_EQUAL(sel[3], "бвг");
        BOOST_CHECK_EQUAL(sel[4], "ВГД");
        BOOST_CHECK_EQUAL(sel[5], "вгд");
    }
    svc<db::DAOService>()->initialize();
}

// Of the five slash paths, "/p1" loses "/p1/2", "/p1/2/3" and "/p1/4", which makes 3. Then only
// "/" and "/p1" remain, so removing the children of "/" takes 1. The second group repeats the
// first step with backslashes, which must separate folders just as well.
BOOST_AUTO_TEST_CASE(IsChildTest) {
    collationSettings();
    connection().exec(collateUnique, "create table if not exists {} (path NVARCHAR(512) NOT NULL UNIQUE COLLATE PATH)");
    for (const char* path : {"/", "/p1", "/p1/2", "/p1/2/3", "/p1/4"}) {
        store(path, collateUnique);
    }
    BOOST_CHECK_EQUAL(removeChildren("/p1"), 3);
    BOOST_CHECK_EQUAL(removeChildren("/"), 1);
    for (const char* path : {"C:\\p1", "C:\\p1\\2", "C:\\p1\\2\\3", "C:\\p1\\4"}) {
        store(path, collateUnique);
    }
    BOOST_CHECK_EQUAL(removeChildren("C:\\p1"), 3);
    svc<db::DAOService>()->initialize();
}
