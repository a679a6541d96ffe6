// Labels: periphery
#include "utils/Wildmatch.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <ostream>
#include <string>

namespace {

// The tables below are aggregates of this type. Both strings end at their first NUL, so no row can
// hold a zero byte in its pattern or text.
struct Row {
    const char* pattern;
    const char* text;
    bool matches;
};

// The data test cases print their sample through this operator and find it by argument-dependent
// lookup, so it has to stay in the same namespace as Row.
std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << '"' << row.pattern << "\" vs \"" << row.text << '"';
}

const Row literalsAndStars[] = {
    {"foo", "foo", true},
    {"bar", "foo", false},
    {"", "", true},
    {"", "foo", false},
    {"???", "foo", true},
    {"??", "foo", false},
    {"*", "foo", true},
    {"f*", "foo", true},
    {"*f", "foo", false},
    {"*foo*", "foo", true},
    {"*ob*a*r*", "foobar", true},
    {"*.txt", "laf.txt", true},
    {"*.txt", ".txt", true},
    {"?.txt", "l.txt", true},
    {"*.?xt", "laf.(xt", true},
    {".*", ".txt", true},
    {".*", "l.txt", false},
    {"foo*", "foo", true},
    {"foo?", "foo", false},
    {"auth0|7e4*", "auth0|7e41c0", true},
};

// The compiler halves the backslashes, so "f\\\\oo" is the pattern f\\oo and matches f\oo. A
// backslash at the end has nothing to escape and fails even against a text that is itself a
// backslash. Escaping "[" turns the rest of the set into plain text.
const Row escapes[] = {
    {"foo\\*", "foo*", true},
    {"foo\\*bar", "foobar", false},
    {"f\\\\oo", "f\\oo", true},
    {"\\", "", false},
    {"\\", "\\", false},
    {"foo\\", "foo\\", false},
    {"\\[ab]", "[ab]", true},
    {"\\?", "x", false},
};

// A single star and "?" stay inside one path element; two or more stars cross elements; a
// pattern used up where the text goes on with "/" covers everything below.
const Row pathElements[] = {
    {"foo*bar", "foo/baz/bar", false},
    {"foo**bar", "foo/baz/bar", true},
    {"foo?bar", "foo/bar", false},
    {"foo[/]bar", "foo/bar", false},
    {"foo[^a-z]bar", "foo/bar", false},
    {"**/foo", "foo", false},
    {"**/foo", "/foo", true},
    {"**/foo", "bar/baz/foo", true},
    {"*/foo", "bar/baz/foo", false},
    {"**/bar/*", "deep/foo/bar/baz/", false},
    {"**/bar/**", "deep/foo/bar/baz/", true},
    {"**/bar/*/*", "deep/foo/bar/baz/x", true},
    {"*", "foo/bar", false},
    {"**", "foo/bar", true},
    {"/foo/bar**", "/foo", false},
    {"/foo/bar**", "/foo/bar", true},
    {"/foo/bar**", "/foo/bar/baz", true},
    {"/foo/bar**", "/foo/bar/baz/foo", true},
    {"/foo/bar**", "/foo/barbaz/foo", true},
    {"/foo*bar", "/foo", false},
    {"/foo*bar", "/foo/bar", false},
    {"/foo*bar", "/foo/baz/bar", false},
    {"/foo*bar", "/foo/baz/foo/bar", false},
    {"/foo**bar", "/foo", false},
    {"/foo**bar", "/foo/bar", true},
    {"/foo**bar", "/foo/baz/bar", true},
    {"/foo**bar", "/foo/baz/foo/bar", true},
    {"/foo**bar", "/foo2bar/baz/foo", true},
    {"/foo/bar", "/foo", false},
    {"/foo/bar", "/foo/bar", true},
    {"/foo/bar", "/foo/bar/baz", true},
    {"/foo/bar", "/foo/barbaz/foo", false},
    {"c:/local_path", "c:/local_path/z.txt", true},
};

// A "]" straight after the opening bracket is a member, so "[]a]" holds "]" and "a". A "-" is
// literal at either end and after a finished range: "[a-e-n]" holds a to e, "-" and "n", but not
// "j". "[Z-\\]]" runs from 0x5A to 0x5D, which takes in the backslash (0x5C) and leaves out "a"
// (0x61). "[:" without a closing ":]" opens no class: "[[:]ab]" is a set of "[" and ":" followed
// by the text "ab]".
const Row sets[] = {
    {"[ten]", "ten", false},
    {"**[!te]", "ten", true},
    {"**[!ten]", "ten", false},
    {"t[a-g]n", "ten", true},
    {"t[!a-g]n", "ten", false},
    {"t[!a-g]n", "ton", true},
    {"t[^a-g]n", "ton", true},
    {"a[]]b", "a]b", true},
    {"a[]-]b", "a-b", true},
    {"a[]-]b", "a]b", true},
    {"a[]-]b", "aab", false},
    {"a[]a-]b", "aab", true},
    {"[]a]", "]", true},
    {"[]a]", "a", true},
    {"[!a]", "b", true},
    {"[!a]", "a", false},
    {"[!a]", "/", false},
    {"[a-c]", "b", true},
    {"[a-c]", "d", false},
    {"[-]", "-", true},
    {"[a-]", "-", true},
    {"[a-e-n]", "-", true},
    {"[a-e-n]", "j", false},
    {"[a-e-n]", "n", true},
    {"[\\1-\\3]", "2", true},
    {"[\\1-\\3]", "4", false},
    {"[Z-\\]]", "\\", true},
    {"[Z-\\]]", "a", false},
    {"[\\]]", "]", true},
    {"[\\-]", "-", true},
    {"[[]ab]", "[ab]", true},
    {"[[:]ab]", "[ab]", true},
    {"[[:]ab]", ":ab]", true},
    {"[[::]ab]", "[ab]", false},
    {"[[:digit]ab]", "[ab]", true},
    // Bytes compare unsigned: a UTF-8 lead byte is above every ASCII bound.
    {"[a-z]", "\xd1\x84", false},
    {"[!a-z]?", "\xd1\x84", true},
};

// Classes, ranges and single characters in one set add up, so "[a-c[:digit:]x-z]" takes "5" and
// "y" but not "q". The long negated row leaves out only cntrl, which is why 0x7f matches it.
const Row classes[] = {
    {"[[:alpha:]][[:digit:]][[:upper:]]", "a1B", true},
    {"[[:digit:][:upper:][:space:]]", "A", true},
    {"[[:digit:][:upper:][:space:]]", "a", false},
    {"[[:digit:][:upper:][:space:]]", "1", true},
    {"[[:digit:][:upper:][:space:]]", " ", true},
    {"[[:digit:][:upper:][:space:]]", ".", false},
    {"[[:digit:][:punct:][:space:]]", ".", true},
    {"[[:xdigit:]]", "f", true},
    {"[[:xdigit:]]", "g", false},
    {"[[:blank:]]", "\t", true},
    {"[[:blank:]]", "\n", false},
    {"[[:cntrl:]]", "\x7f", true},
    {"[[:graph:]]", " ", false},
    {"[[:print:]]", " ", true},
    {"[[:lower:]]", "A", false},
    {"[[:alnum:][:alpha:][:blank:][:cntrl:][:digit:][:graph:][:lower:][:print:][:punct:][:space:][:upper:][:xdigit:]]",
     "\xd1", false},
    {"[^[:alnum:][:alpha:][:blank:][:digit:][:graph:][:lower:][:print:][:punct:][:space:][:upper:][:xdigit:]]",
     "\x7f", true},
    {"[a-c[:digit:]x-z]", "5", true},
    {"[a-c[:digit:]x-z]", "y", true},
    {"[a-c[:digit:]x-z]", "q", false},
    // After a class a "-" is literal.
    {"[[:digit:]-z]", "-", true},
    {"[[:digit:]-z]", "m", false},
};

// Malformed patterns never match, whatever the text.
const Row malformed[] = {
    {"[[:digit:][:upper:][:spaci:]]", "1", false},
    {"[[:foo:]]", "f", false},
    {"a[]b", "ab", false},
    {"a[]b", "a]b", false},
    {"ab[", "ab[", false},
    {"[!", "ab", false},
    {"[\\", "\\", false},
    {"[a-\\", "a", false},
    {"[[:digit:", "[", false},
    {"*[", "a[", false},
};

// Many-star patterns against long texts: the aborts keep these instant.
const Row backtracking[] = {
    {"-*-*-*-*-*-*-12-*-*-*-m-*-*-*", "-adobe-courier-bold-o-normal--12-120-75-75-m-70-iso8859-1", true},
    {"-*-*-*-*-*-*-12-*-*-*-m-*-*-*", "-adobe-courier-bold-o-normal--12-120-75-75-X-70-iso8859-1", false},
    {"**/*a*b*g*n*t", "abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txt", true},
    {"**/*a*b*g*n*t", "abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txtz", false},
    {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    {"**a**a**a**a**a**a**a**a**a**a**a**a**b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", false},
};

void check(const Row& row) {
    // The result is compared as a number, so a mismatch and a malformed pattern both have to give
    // exactly 0; a separate error code would fail these rows.
    BOOST_TEST(qs::wildmatch(row.pattern, row.text) == (row.matches ? 1 : 0));
}

} // namespace

BOOST_AUTO_TEST_SUITE(WildmatchTest)

BOOST_DATA_TEST_CASE(literalsAndStarsMatchBytes, boost::unit_test::data::make(literalsAndStars), row) { check(row); }
// Each row runs as a test case of its own, so one failing row doesn't hide those after it.
BOOST_DATA_TEST_CASE(backslashEscapesTheNextCharacter, boost::unit_test::data::make(escapes), row) { check(row); }
BOOST_DATA_TEST_CASE(onlyDoubleStarCrossesSlash, boost::unit_test::data::make(pathElements), row) { check(row); }
// A set or "?" takes one byte, not one UTF-8 character, so the two-byte text needs "[!a-z]?" to be
// used up.
BOOST_DATA_TEST_CASE(setsRangesAndNegation, boost::unit_test::data::make(sets), row) { check(row); }
BOOST_DATA_TEST_CASE(characterClassesAreAscii, boost::unit_test::data::make(classes), row) { check(row); }
// One bad class name spoils the whole set, even when an earlier class in it would take the text.
// In "a[]b" the "]" counts as a member, so the set is never closed.
BOOST_DATA_TEST_CASE(malformedPatternsMatchNothing, boost::unit_test::data::make(malformed), row) { check(row); }
// Nothing here measures time: if the early aborts were lost, these rows would show it by running
// very long, not by a failed check.
BOOST_DATA_TEST_CASE(manyStarsGiveUpEarly, boost::unit_test::data::make(backtracking), row) { check(row); }

// Letter case counts for literals, ranges and classes alike.
BOOST_AUTO_TEST_CASE(caseCounts) {
    BOOST_TEST(qs::wildmatch("*.TXT", "a.txt") == 0);
    BOOST_TEST(qs::wildmatch("[A-Z]", "q") == 0);
    BOOST_TEST(qs::wildmatch("[[:upper:]]", "Q") == 1);
}

BOOST_AUTO_TEST_SUITE_END()
