// Labels: foundation fidelity6
// Names that are not UTF-8 (a Latin-1 "caf\xe9", a byte that leads nothing, a lone continuation
// byte, an overlong form, a sequence broken inside the name): the check the walks refuse them by,
// and the escaped forms that messages, listings and the log show of them.
#include "utils/LogEntry.h"
#include "utils/StringUtil.h"

#include <boost/test/unit_test.hpp>

#include <string>
#include <vector>

namespace utf8name_test {

struct Row {
    std::string name;
    bool valid;
    // As messages and listings show it (shownName).
    std::string shown;
    // As the log writes it (escapeControls).
    std::string logged;
};

const std::vector<Row> kRows = {
    {"plain.txt", true, "plain.txt", "plain.txt"},
    {"caf\xc3\xa9", true, "caf\xc3\xa9", "caf\xc3\xa9"},
    {"\xe2\x82\xac and \xf0\x9f\x98\x80", true, "\xe2\x82\xac and \xf0\x9f\x98\x80", "\xe2\x82\xac and \xf0\x9f\x98\x80"},
    {"\xef\xbf\xbf", true, "\xef\xbf\xbf", "\xef\xbf\xbf"},
    {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {"", true, "", ""},
    // Latin-1: a lead byte cut short by the end of the name.
    {"caf\xe9", false, "caf\\xe9", "caf\\xe9"},
    {"\xff", false, "\\xff", "\\xff"},
    {"\xfe\xfe", false, "\\xfe\\xfe", "\\xfe\\xfe"},
    {"\x80" "lone", false, "\\x80lone", "\\x80lone"},
    {"a\xbf", false, "a\\xbf", "a\\xbf"},
    // Overlong forms of "/" and of NUL, and a three-byte overlong one.
    {"over\xc0\xaf", false, "over\\xc0\\xaf", "over\\xc0\\xaf"},
    {"\xc1\xbf", false, "\\xc1\\xbf", "\\xc1\\xbf"},
    {"\xe0\x80\xaf", false, "\\xe0\\x80\\xaf", "\\xe0\\x80\\xaf"},
    {"\xf0\x80\x80\xaf", false, "\\xf0\\x80\\x80\\xaf", "\\xf0\\x80\\x80\\xaf"},
    // A sequence broken inside the name: the letters after it are shown as they are.
    {"na\xefve", false, "na\\xefve", "na\\xefve"},
    {"x\xc3(y", false, "x\\xc3(y", "x\\xc3(y"},
    {"r\xc3\xa9sum\xe9.doc", false, "r\xc3\xa9sum\\xe9.doc", "r\xc3\xa9sum\\xe9.doc"},
    // A surrogate and a code point above U+10FFFF.
    {"\xed\xa0\x80", false, "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
    {"\xf4\x90\x80\x80", false, "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
    {"\xf8\x88\x80\x80\x80", false, "\\xf8\\x88\\x80\\x80\\x80", "\\xf8\\x88\\x80\\x80\\x80"},
    // Controls as before: each form keeps its own escapes (a log line keeps its tab).
    {"a\tb\\c", true, "a\\tb\\\\c", "a\tb\\c"},
    {"e\x1b[31m", true, "e\\x1b[31m", "e\\x1b[31m"},
    {"c1\xc2\x9b", true, "c1\\xc2\\x9b", "c1\xc2\x9b"},
    {"bad\xe9\nline", false, "bad\\xe9\\nline", "bad\\xe9\\nline"},
};

} // namespace utf8name_test

using namespace utf8name_test;

BOOST_AUTO_TEST_SUITE(Utf8NameTest)

BOOST_AUTO_TEST_CASE(eachNameIsJudgedAndEscapedByteForByte) {
    for (const Row& row : kRows) {
        BOOST_TEST(qs::util::isValidUtf8(row.name) == row.valid, row.shown);
        BOOST_TEST(qs::util::shownText(row.name) == row.shown);
        BOOST_TEST(qs::logs::escapeControls(row.name) == row.logged, row.shown);
        // What is shown is text: a message, a listing and a log line stay UTF-8.
        BOOST_TEST(qs::util::isValidUtf8(qs::util::shownText(row.name)), row.shown);
        BOOST_TEST(qs::util::isValidUtf8(qs::logs::escapeControls(row.name)), row.shown);
    }
}

// A path argument of a log line names the file as it is shown: quoted, with the bad bytes
// escaped.
BOOST_AUTO_TEST_CASE(logLinesNameABadPathEscaped) {
    const qs::Path path = std::string("/home/u/caf\xe9");
    BOOST_TEST(qs::logs::formatLog("Skipped {}", path) == "Skipped \"/home/u/caf\\xe9\"");
    BOOST_TEST(qs::logs::formatLog("Skipped {}", std::string("na\xefve")) == "Skipped na\\xefve");
}

BOOST_AUTO_TEST_SUITE_END()
