// Labels: db
#include "utils/SQLiteUDF.h"

#include "utils/SQLiteHelper.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <optional>
#include <string>
#include <vector>

using qs::db::SQLConnection;

namespace {

// Each instance opens its own in-memory database and registers the path functions on it, so a
// second PathDb in the same test starts with no tables. The connection is a member with an
// initializer, so it is open before the constructor body uses it.
struct PathDb {
    SQLConnection connection{":memory:"};
    PathDb() { qs::db::registerPathFunctions(connection); }

    // The single value of a one-row query; nullopt for NULL.
    std::optional<std::string> value(const std::string& sql) {
        auto statement = connection.getUncachedStatement("value", sql);
        // A query without a row ends the test case here, before a column is read.
        BOOST_REQUIRE(statement->step() == qs::db::sqliteRow);
        // The type is checked before the read, so that SQL NULL and empty text stay distinct
        // results.
        if (statement->columnType(0) == 5 /* NULL */) {
            return std::nullopt;
        }
        return statement->column<std::string>(0);
    }

    // The optional is dereferenced unchecked, so the query must yield a non-NULL number.
    // Comparisons of non-NULL values qualify, as SQLite returns them as 1 or 0.
    int count(const std::string& sql) { return std::stoi(*value(sql)); }

    // Needs the table made by fill(). The condition goes into the SQL as it stands, and the count
    // is read straight after the DELETE, before another statement can change it.
    int deleteWhere(const std::string& condition) {
        connection.exec("DELETE FROM P WHERE " + condition);
        return connection.changes();
    }

    // Creates P without "if not exists", so it can run once per PathDb.
    void fill(const std::vector<std::string>& paths) {
        connection.exec("create table P (path TEXT)");
        for (const auto& path : paths) {
            auto insert = connection.getStatement("insert", "P", "insert into {} values (?)");
            // Parameters count from 1, while the columns read in value() count from 0. Binding
            // also spares the paths any quoting.
            insert->bind(1, path);
            insert->step();
        }
    }
};

// The text NULL becomes the bare SQL keyword, which lets the case tables hold SQL NULL in a plain
// string. Nothing doubles a single quote, so the cases must not contain one. Backslashes need no
// care, since SQL literals give them no meaning.
std::string quoted(const std::string& text) {
    return text == "NULL" ? text : "'" + text + "'";
}

struct IsChildCase {
    std::string path;
    std::string ancestor;
    int expected;
};

// Boost.Test prints the sample of a data-driven case through this operator, so a failure shows
// which row it came from.
std::ostream& operator<<(std::ostream& out, const IsChildCase& c) {
    return out << c.path << " under " << c.ancestor;
}

// A child must continue its ancestor with a separator: "/p12" shares the letters of "/p1" but is
// not below it, and no path is its own child. The root "/" works as an ancestor, yet "/p1/" with
// its trailing slash matches nothing. Drive paths separate with backslashes, so "C:/p1/2" is not
// under "C:\p1". Empty or NULL on either side gives 0, not NULL.
const std::vector<IsChildCase> isChildCases = {
    {"/p1/2", "/p1", 1},
    {"/p1/2/3", "/p1", 1},
    {"/p1", "/p1", 0},
    {"/p12", "/p1", 0},
    {"/P1/x", "/p1", 1},
    {"/p1", "/", 1},
    {"/p1/2", "/p1/", 0},
    {"/Дом/файл", "/дОМ", 1},
    {"/ÄÖÜ/x", "/äöü", 1},
    {"C:\\p1\\2", "C:\\p1", 1},
    {"c:\\P1\\2", "C:\\p1", 1},
    {"C:/p1/2", "C:\\p1", 0},
    {"/p1/2", "", 0},
    {"", "/p1", 0},
    {"/p1/2", "NULL", 0},
    {"NULL", "/p1", 0},
};

// An empty expected value stands for a NULL result, which differs from the empty text that an
// empty path gives.
struct BaseNameCase {
    std::string path;
    std::optional<std::string> expected;
};

std::ostream& operator<<(std::ostream& out, const BaseNameCase& c) {
    return out << c.path;
}

// Only "/" separates here, so a Windows path comes back whole. So does a path that ends in a
// slash: "/a/b/" yields itself rather than an empty name or "b".
const std::vector<BaseNameCase> baseNameCases = {
    {"/a/b.txt", "b.txt"}, {"b.txt", "b.txt"}, {"/a/b/", "/a/b/"}, {"/", "/"},
    {"C:\\a\\b", "C:\\a\\b"}, {"", ""}, {"NULL", std::nullopt},
};

// Lengths are passed in bytes, not characters. As with memcmp, only the sign of the result matters
// to the checks.
int compare(const std::string& a, const std::string& b) {
    return qs::db::compareUtf8CI(static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
}

} // namespace

BOOST_AUTO_TEST_SUITE(SQLiteUDFTest)

BOOST_DATA_TEST_CASE(isChildFollowsSeparatorsAndIgnoresCase, boost::unit_test::data::make(isChildCases), c) {
    PathDb db;
    BOOST_TEST(db.count("select ischild(" + quoted(c.path) + ", " + quoted(c.ancestor) + ")") == c.expected);
}

BOOST_AUTO_TEST_CASE(isChildDeletesWholeSubtrees) {
    PathDb db;
    db.fill({"/", "/p1", "/p1/2", "/p1/2/3", "/p1/4"});
    // Removes "/p1/2", "/p1/2/3" and "/p1/4"; "/p1" itself stays because it is not its own child.
    BOOST_TEST(db.deleteWhere("ischild(path, '/p1')") == 3);
    // Of the two rows left, "/" and "/p1", only the second is below the root.
    BOOST_TEST(db.deleteWhere("ischild(path, '/')") == 1);
    BOOST_TEST(db.count("select count(*) from P") == 1);

    PathDb windows;
    windows.fill({"C:\\p1", "C:\\p1\\2", "C:\\p1\\2\\3", "C:\\p1\\4", "C:/p1/2"});
    BOOST_TEST(windows.deleteWhere("ischild(path, 'C:\\p1')") == 3);
    // The ancestor itself and "C:/p1/2", written with the other separator, remain.
    BOOST_TEST(windows.count("select count(*) from P") == 2);
}

BOOST_DATA_TEST_CASE(baseNameTakesTheLastSlashComponent, boost::unit_test::data::make(baseNameCases), c) {
    PathDb db;
    // The extra parentheses hand Boost.Test a finished bool, so it need not print a std::optional.
    BOOST_TEST((db.value("select basename(" + quoted(c.path) + ")") == c.expected));
}

// An index on an expression accepts deterministic functions only.
BOOST_AUTO_TEST_CASE(baseNameCanBeIndexed) {
    PathDb db;
    db.connection.exec("create table F (cloudPath TEXT); create index f_base on F (basename(cloudPath));"
                       "insert into F values ('/a/x.txt'), ('/b/x.txt'), ('/c/y.txt')");
    // The condition repeats the indexed expression, the form in which SQLite can match a query to
    // such an index. The rows from /a and /b share the name.
    BOOST_TEST(db.count("select count(*) from F where basename(cloudPath) = 'x.txt'") == 2);
}

BOOST_AUTO_TEST_CASE(pathCollationFoldsCaseIncludingCyrillic) {
    PathDb db;
    // COLLATE binds tighter than the comparison, so it belongs to the right operand, but an
    // explicit collation on either operand governs the whole comparison.
    BOOST_TEST(db.count("select 'АБВ' = 'абв' collate PATH") == 1);
    // Byte order would say the opposite: capital Б (U+0411) comes before small а (U+0430). Only
    // after folding does а sort before б.
    BOOST_TEST(db.count("select 'абв' < 'БВГ' collate PATH") == 1);
    BOOST_TEST(db.count("select 'АБВ' < 'АБВГ' collate PATH") == 1);
    // Folding maps one character to one character, so ß never becomes "ss".
    BOOST_TEST(db.count("select 'Straße' = 'STRASSE' collate PATH") == 0);
    BOOST_TEST(db.count("select 'ÀÉÎ/ΣΩ' = 'àéî/σω' collate PATH") == 1);

    // The UNIQUE index on U compares with PATH, so the second insert conflicts with the first and
    // replaces it, leaving the newer spelling. N has the same collation but no constraint and
    // keeps both rows.
    db.connection.exec("create table U (path TEXT COLLATE PATH UNIQUE); create table N (path TEXT COLLATE PATH);"
                       "insert or replace into U values ('АБВ'); insert or replace into U values ('абв');"
                       "insert into N values ('АБВ'); insert into N values ('абв')");
    BOOST_TEST(db.count("select count(*) from U") == 1);
    BOOST_TEST(*db.value("select path from U") == "абв");
    BOOST_TEST(db.count("select count(*) from N") == 2);
    // Without a COLLATE in the query the column's own collation applies, so both spellings match.
    // The next query overrides it with BINARY, and neither does.
    BOOST_TEST(db.count("select count(*) from N where path = 'абВ'") == 2);
    BOOST_TEST(db.count("select count(*) from N where path = 'абВ' collate BINARY") == 0);
}

BOOST_AUTO_TEST_CASE(compareDecidesByLengthWhenFoldedTextsAgree) {
    BOOST_TEST(compare("abc", "ABC") == 0);
    BOOST_TEST(compare("ab", "abc") < 0);
    // KELVIN SIGN folds to k but is three bytes long.
    BOOST_TEST(compare("k", "\u212A") < 0);
    // Swapping the sides must flip the sign, or a sort or an index built on this order would be
    // inconsistent.
    BOOST_TEST(compare("\u212A", "K") > 0);
    BOOST_TEST(compare("a", "b") < 0);
    // In bytes "B" (0x42) is less than "a" (0x61); the folded letters decide instead.
    BOOST_TEST(compare("B", "a") > 0);
    // Long shared starts, differing in case or in the end, past and across eight-byte stretches
    // (a two-byte letter straddling one).
    BOOST_TEST(compare("/home/user/photos/2024/IMG_0001.JPG", "/home/user/photos/2024/img_0001.jpg") == 0);
    BOOST_TEST(compare("/home/user/photos/2024/img_0001.jpg", "/home/user/photos/2024/img_0002.jpg") < 0);
    // The early difference between P and p must not settle the result; the last letter does, b
    // after a.
    BOOST_TEST(compare("/home/user/Photos/2024/b", "/home/user/photos/2024/a") > 0);
    // "/home/u" fills seven bytes, so the two-byte letter takes the eighth and ninth and crosses
    // the first eight-byte boundary.
    BOOST_TEST(compare("/home/u\u00C4ser/photos", "/home/u\u00E4ser/photos") == 0);
    BOOST_TEST(compare("/home/u\u00C4ser/photos/a", "/home/u\u00E4ser/photos/b") < 0);
    BOOST_TEST(compare("/home/user/photos/2024", "/home/user/photos/2024/x") < 0);
    // Code points above U+FFFF are not folded but still compared.
    BOOST_TEST(compare("\U0001F600", "\U0001F601") < 0);
    // A sequence cut off by the end of its range is read byte by byte, never past it.
    const std::string buffer = "a\xC3\xA4";
    // Two bytes cover "a" and only the first half of the two-byte letter.
    BOOST_TEST(qs::db::compareUtf8CI(2, buffer.data(), 2, buffer.data()) == 0);
    // The cut sequence must not equal the complete one, although the missing byte lies right
    // behind it in the same buffer.
    BOOST_TEST(qs::db::compareUtf8CI(2, buffer.data(), 3, buffer.data()) != 0);
}

BOOST_AUTO_TEST_CASE(lowerCaseTableHoldsTheUnicode51SimpleMappings) {
    const auto& table = qs::db::lowerCaseTable();
    int mapped = 0;
    // Stops short of 0xFFFF: that entry holds 0, not its own index, and would be counted as a
    // mapping.
    for (uint32_t i = 0; i < 0xFFFF; ++i) {
        mapped += table[i] != i ? 1 : 0;
    }
    // The exact total catches a mapping added or lost anywhere in the table, also among characters
    // the list below does not name.
    BOOST_TEST(mapped == 986);
    // Pairs are code point and expected entry; equal halves assert that the character has no
    // mapping. Some mappings change the UTF-8 length, such as U+212A, three bytes, to the one-byte
    // "k".
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {'A', 'a'},        {'Z', 'z'},        {'a', 'a'},        {0x00C4, 0x00E4}, {0x0130, 0x0069},
        {0x0178, 0x00FF},  {0x0410, 0x0430},  {0x042F, 0x044F},  {0x0401, 0x0451}, {0x0531, 0x0561},
        {0x10A0, 0x2D00},  {0x10C5, 0x2D25},  {0x1E9E, 0x00DF},  {0x2126, 0x03C9}, {0x212A, 0x006B},
        {0x212B, 0x00E5},  {0x2160, 0x2170},  {0x24B6, 0x24D0},  {0x2C00, 0x2C30}, {0xFF21, 0xFF41},
        {0x03D2, 0x03C5},  {0x03D3, 0x03CD},  {0x03D4, 0x03CB},  {0x01C5, 0x01C6}, {0x0370, 0x0371},
        // Added after 5.1 or mapped only later: unchanged.
        {0x0524, 0x0524},  {0x2C70, 0x2C70},  {0xA78D, 0xA78D},  {0x13A0, 0x13A0}, {0x1C90, 0x1C90},
        {0x00DF, 0x00DF},
    };
    for (const auto& [from, to] : expected) {
        BOOST_TEST(table[from] == to, std::hex << "U+" << from);
    }
    BOOST_TEST(table[0xFFFF] == 0);
}

BOOST_AUTO_TEST_SUITE_END()
