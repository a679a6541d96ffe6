// Labels: foundation
#include "utils/StringUtil.h"

#include <boost/logic/tribool.hpp>
#include <boost/logic/tribool_io.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <cmath>

namespace {

struct Pair {
    const char* input;
    const char* expected;
};

std::ostream& operator<<(std::ostream& out, const Pair& p) {
    return out << p.input;
}

// Covers signatures in the style of both GCC ("[with Sink = ...]") and Clang ("[X = ...]"). The
// return type, template arguments and the function's own parameters go, while an enclosing
// function keeps an empty "()". The call operator of a lambda or anonymous class shortens to
// "(anon)", but a named method of an anonymous struct keeps its name behind "{anon}".
const Pair functionNames[] = {
    {"int pthread_create_test(mypthread_t *, const mypthread_attr_t *, void *(*)(void *), void *)", "pthread_create_test"},
    {"void classInside()::L::run()", "classInside()::L::run"},
    {"void classInside()::(anonymous struct)::run()", "classInside()::{anon}::run"},
    {"auto classInside()::(anonymous class)::operator()(auto) [auto:1 = int]", "classInside()::(anon)"},
    {"Test2::writeS3(Sink&) [with Sink = Test2]::<lambda(std::chrono::duration<double>)>", "Test2::writeS3()::(anon)"},
    {"auto qs::Dispatcher::Impl::run(bool)::(anonymous class)::operator()() const", "qs::Dispatcher::Impl::run()::(anon)"},
    {"boost::function<void (std::vector<int>)> Test2::testf2(boost::function<void (std::vector<int>)>) "
     "[X = boost::function<void (unsigned long long)>, I = 4]",
     "Test2::testf2"},
    {"boost::function<void (std::vector<int>)> Test2::operator[](int)", "Test2::operator[]"},
    {"void Test3<boost::function<void (unsigned long long)>>::operator()() [X = boost::function<void (unsigned long long)>]",
     "Test3::operator()"},
    {"InotifyWatcher::Impl::Impl(InotifyWatcher *, std::string)", "InotifyWatcher::Impl::Impl"},
    {"void X::(anonymous namespace)::insideAnonNamespace()", "X::{anon_ns}::insideAnonNamespace"},
    {"void qs::db::sqlite3Close(sqlite3 *)", "qs::db::sqlite3Close"},
};

// Shared by the size and the speed table, whose values are bytes and bits per second respectively.
struct SizeCase {
    double value;
    const char* expected;
};

std::ostream& operator<<(std::ostream& out, const SizeCase& c) {
    return out << c.value;
}

const double MiB = 1024.0 * 1024;

// Scaled values show three significant digits, as in 1.70, 90.0 and 900. The unit changes at 1024,
// not at 1000, so 1023 * 1024 is still "1023kB" with four. Beyond the largest unit the number
// grows instead: 1024 to the 9th is "1024YB".
const SizeCase sizes[] = {
    {1, "1B"}, {1023, "1023B"}, {1024, "1.00kB"}, {1025, "1.00kB"}, {1023 * 1024, "1023kB"},
    {90 * MiB, "90.0MB"}, {900 * MiB, "900MB"}, {1.7 * MiB, "1.70MB"}, {1.3 * std::pow(1024.0, 5), "1.30PB"},
    {0, "0B"}, {std::pow(1024.0, 9), "1024YB"},
};

// Up to 8 the value is shown in bits; above that it is divided by 8, so 8.8 becomes "1.10B/s" and
// 720 becomes "90.0B/s". The unit goes no higher than GB here: 1025 * 1024 GB gives "1049600GB/s".
const SizeCase speeds[] = {
    {1.0, "1b/s"}, {7.4, "7b/s"}, {8, "8b/s"}, {8.8, "1.10B/s"}, {10, "1.25B/s"}, {720, "90.0B/s"},
    {880, "110B/s"}, {1025 * 8, "1.00kB/s"}, {1025 * std::pow(1024.0, 4) * 8, "1049600GB/s"},
};

// Text as a terminal gets it: what would act on the terminal, split a line or a column, or turn
// the line around is escaped; every other character, whatever its script, stays as it is.
const Pair shownTexts[] = {
    {"plain name.txt", "plain name.txt"},
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"back\\slash", "back\\\\slash"},
    {"tab\there\nline\rret", "tab\\there\\nline\\rret"},
    {"esc\x1b[31m del\x7f", "esc\\x1b[31m del\\x7f"},
    // C1 controls (U+009B opens a control sequence).
    {"c1\xc2\x9b", "c1\\xc2\\x9b"},
    // Bytes that are no UTF-8: a stray byte, a stray continuation, an overlong slash, a surrogate,
    // a sequence cut short at the end.
    {"b\xff", "b\\xff"},
    {"\x80x", "\\x80x"},
    {"\xc0\xaf", "\\xc0\\xaf"},
    {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"cut\xe2\x82", "cut\\xe2\\x82"},
    // The direction controls: embeddings, overrides and isolates.
    {"evil\xe2\x80\xaetxt.exe", "evil\\u{202e}txt.exe"},
    {"\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9", "\\u{202a}\\u{2066}\\u{2069}"},
    // Their neighbours are ordinary characters (U+2029, U+202F, U+2065, U+206A).
    {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
};

} // namespace

BOOST_AUTO_TEST_SUITE(StringUtilTest)

BOOST_DATA_TEST_CASE(shownText, boost::unit_test::data::make(shownTexts), c) {
    // Because a backslash in the input is doubled, an escape in the result cannot be mistaken for
    // the same characters typed in a name.
    BOOST_TEST(qs::util::shownText(c.input) == c.expected);
}

// A log line keeps its backslashes and its line ends, and escapes the rest alike.
BOOST_AUTO_TEST_CASE(shownLogText) {
    // The tab is escaped although the line end is kept. The space after \xff is needed in the
    // literal: a hex escape takes every hex digit that follows, and the e of "evil" is one.
    BOOST_TEST(qs::util::shownLogText("a\\b \"q\"\nnext\tcol\x1b[0m\xff evil\xe2\x80\xaetxt") ==
               "a\\b \"q\"\nnext\\tcol\\x1b[0m\\xff evil\\u{202e}txt");
}

BOOST_DATA_TEST_CASE(functionNameFromContract, boost::unit_test::data::make(functionNames), c) {
    BOOST_TEST(qs::util::functionNameFromContract(c.input) == c.expected);
}

BOOST_DATA_TEST_CASE(humanReadableSize, boost::unit_test::data::make(sizes), c) {
    BOOST_TEST(qs::humanReadableSize(c.value) == c.expected);
}

BOOST_DATA_TEST_CASE(humanReadableSpeed, boost::unit_test::data::make(speeds), c) {
    BOOST_TEST(qs::humanReadableSpeed(c.value) == c.expected);
}

BOOST_AUTO_TEST_CASE(settingWords) {
    for (const char* yes : {"YES", "TRUE", "on", "Enable", "1"}) {
        // Comparing a tribool yields another tribool, and converting an indeterminate one to bool
        // gives false. An unrecognised word therefore fails here and in the loop for "no" alike.
        BOOST_TEST(bool(qs::settingAsBool(yes) == true), yes);
    }
    for (const char* no : {"0", "no", "false", "OFF", "disable"}) {
        BOOST_TEST(bool(qs::settingAsBool(no) == false), no);
    }
    // The whole text must match a known word: a leading blank or an extra digit, as in " yes" and
    // "01", leaves the answer open instead of defaulting to false.
    for (const char* neither : {"", " dggd", " yes", "2", "01"}) {
        BOOST_TEST(boost::logic::indeterminate(qs::settingAsBool(neither)), neither);
    }
}

BOOST_AUTO_TEST_CASE(keyValueAndTrim) {
    using qs::util::parseKeyValue;
    BOOST_TEST((parseKeyValue("key=value", false) == std::pair<std::string, std::string>("key", "value")));
    BOOST_TEST((parseKeyValue(" key = value ", true) == std::pair<std::string, std::string>("key", "value")));
    BOOST_TEST((parseKeyValue(" k e y = v a l u e ", true) == std::pair<std::string, std::string>("k e y", "v a l u e")));
    // The flag governs the value only: without it the blanks around the value stay, but the key is
    // trimmed all the same.
    BOOST_TEST((parseKeyValue(" k e y = v a l u e ", false) == std::pair<std::string, std::string>("k e y", " v a l u e ")));
    // The first "=" separates, so a value may contain further ones.
    BOOST_TEST((parseKeyValue("a=b=c", false) == std::pair<std::string, std::string>("a", "b=c")));
    // Without a separator both halves are empty; the text is not taken as a key.
    BOOST_TEST((parseKeyValue("no separator", true) == std::pair<std::string, std::string>()));
    // A line feed does not count as blank. Trimming from the end stops at it at once, which also
    // keeps the carriage return in front of it, while the one at the start is removed.
    BOOST_TEST(qs::util::trim(" \t\rtext\r\n") == "text\r\n");
    BOOST_TEST(qs::util::trim(" \t ") == "");
    std::string inPlace = "  x ";
    qs::util::trimInPlace(inPlace);
    BOOST_TEST(inPlace == "x");
}

BOOST_AUTO_TEST_CASE(protocolWordsIgnoreAsciiCaseOnly) {
    using qs::util::equalsIgnoringAsciiCase;
    BOOST_TEST(equalsIgnoringAsciiCase("Content-Length", "content-LENGTH"));
    BOOST_TEST(equalsIgnoringAsciiCase("", ""));
    BOOST_TEST(!equalsIgnoringAsciiCase("Connection", "Connectio"));
    // A trailing blank counts as a difference; nothing is trimmed before comparing.
    BOOST_TEST(!equalsIgnoringAsciiCase("chunked", "chunkeD "));
    // '@' and '`' lie next to the letters; bytes beyond ASCII must match exactly.
    BOOST_TEST(!equalsIgnoringAsciiCase("@", "`"));
    // É and é differ in their last byte by 0x20 (0x89 and 0xA9), just as "A" and "a" do, so a fold
    // that merely flipped that bit would wrongly match them.
    BOOST_TEST(!equalsIgnoringAsciiCase("\xc3\x89", "\xc3\xa9"));
    // Equal bytes beyond ASCII do not stop the letters after them from being folded.
    BOOST_TEST(equalsIgnoringAsciiCase("\xc3\xa9X", "\xc3\xa9x"));
}

BOOST_AUTO_TEST_SUITE_END()
