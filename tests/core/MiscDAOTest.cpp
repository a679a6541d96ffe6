// Labels: db
#include "core/MiscDAO.h"

#include "utils/SQLiteHelper.h"

#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

using nlohmann::json;

namespace {

// Checks MiscDAO on a new in-memory SQLite database for each case, since Boost builds the fixture
// afresh every time. Values enter through setValue as JSON text and come back parsed through
// getValue. The fixture's raw queries use the same connection but bypass the DAO, so a case can
// compare the text in the row with the value read from it, or plant text that setValue would not
// write. connection must stay declared before dao, which is initialised from it.
struct Table {
    std::shared_ptr<qs::db::SQLConnection> connection = std::make_shared<qs::db::SQLConnection>(":memory:");
    qs::db::MiscDAO dao{connection};

    std::string stored(const std::string& key) {
        auto select = connection->getUncachedStatement("stored", "select strValue from MiscTable where strKey = ?");
        select->bind(1, key);
        return select->step() == qs::db::sqliteRow ? select->column<std::string>(0) : "<none>";
    }
    int rows() {
        auto count = connection->getUncachedStatement("rows", "select count(*) from MiscTable");
        count->step();
        return count->column<int>(0);
    }
    void storeRaw(const std::string& key, const std::string& text) {
        auto insert = connection->getUncachedStatement("raw", "insert or replace into MiscTable values (?, ?)");
        insert->bind(1, key);
        insert->bind(2, text);
        insert->step();
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(MiscDAOTest)

BOOST_FIXTURE_TEST_CASE(valuesAreStoredAsCompactJson, Table) {
    dao.setValue("k", "abc");
    BOOST_TEST(stored("k") == "\"abc\"");
    BOOST_TEST(dao.getValue("k") == json("abc"));
    dao.setValue("n", 5);
    BOOST_TEST(stored("n") == "5");
    dao.setValue("o", json{{"Version", "2.1"}, {"AttemptsLeft", 3}});
    // nlohmann's default object keeps its keys sorted, so AttemptsLeft comes first although
    // Version was given first.
    BOOST_TEST(stored("o") == R"({"AttemptsLeft":3,"Version":"2.1"})");
    BOOST_TEST(dao.getValue("o")["AttemptsLeft"] == json(3));
    dao.setValue("paths", json::array({"C:\\data", "/home"}));
    BOOST_TEST(dao.getValue("paths") == json::array({"C:\\data", "/home"}));
    dao.setValue("u", "Größe");
    BOOST_TEST(stored("u") == "\"Größe\"");
    // The byte 0xFF never occurs in valid UTF-8, so the text cannot be serialised and the JSON
    // library's exception reaches the caller.
    BOOST_CHECK_THROW(dao.setValue("bad", std::string("a\xFF")), json::exception);
}

BOOST_FIXTURE_TEST_CASE(aKeyHoldsOneRowWithTheLastValue, Table) {
    dao.setValue("k", 1);
    dao.setValue("k", 2);
    BOOST_TEST(rows() == 1);
    BOOST_TEST(dao.getValue("k") == json(2));
    // A second service on the same database keeps the table and its rows.
    qs::db::MiscDAO again(connection);
    BOOST_TEST(again.getValue("k") == json(2));
}

BOOST_FIXTURE_TEST_CASE(missingEmptyAndUnreadableValues, Table) {
    BOOST_TEST(dao.getValue("never").is_null());
    storeRaw("empty", "");
    BOOST_TEST(dao.getValue("empty").is_null());
    storeRaw("notJson", "abc");
    // Unquoted abc is not JSON. The read does not throw but gives a discarded value, which differs
    // from the null of a missing key.
    BOOST_TEST(dao.getValue("notJson").is_discarded());
    BOOST_TEST(!(dao.getValue("notJson") == json("abc")));
    // A bare 8.2 is a number, so it differs from the schema version text.
    storeRaw("DatabaseVersion", "8.2");
    BOOST_TEST(dao.getValue("DatabaseVersion") == json(8.2));
    BOOST_TEST(!(dao.getValue("DatabaseVersion") == json("8.2")));
}

BOOST_AUTO_TEST_SUITE_END()
