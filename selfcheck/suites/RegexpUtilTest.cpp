// The glob matching behind backup rules: the path matcher built from file-name patterns and
// from paths, and the matcher underneath it driven by a table of pattern/text rows.
#include "utils/PathRegex.h"
#include "utils/Types.h"
#include "utils/Wildmatch.h"

#include <boost/test/unit_test.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using qs::Path;
using qs::PathRegex;

namespace {

// Row: expected flag, a second flag, the text, the pattern (see the comment at its top).
const char* const wildtestTable = R"wildtable(
# Rows of the glob matcher: four items separated by blanks or tabs.
#   1. 1 when the pattern must match the text, 0 when it must not;
#   2. a second flag, checked for its form and otherwise unused;
#   3. the text; 4. the pattern.
# A string is bare (up to the next blank or tab) or quoted with ', " or `
# (up to the same quote again), which allows blanks and empty strings.
# Lines that begin with # and empty lines are skipped. For example:
# 1 1 foo f*

# Literals, ?, *, escapes, sets, ranges and negation
1 1 foo foo
0 1 foo bar
1 1 '' ''
1 1 foo ???
0 1 foo ??
1 1 foo *
1 1 foo f*
0 1 foo *f
1 1 foo *foo*
1 1 foobar *ob*a*r*
1 1 foo **
1 1 foo* foo\*
0 1 foobar foo\*bar
1 1 f\oo f\\oo
1 1 t [ten]
0 1 ten [ten]
1 1 ten **[!te]
1 1 ten t[a-g]n
1 1 ton t[!a-g]n
0 1 ten t[!a-g]n
0 1 ten t[^a-g]n
1 1 ton t[^a-g]n
1 1 a]b a[]]b
0 1 a]b a[!]]b
1 1 aab a[!]]b
1 1 a-b a[]-]b
1 1 a]b a[]-]b
1 1 aab a[]a-]b

# The separator against *, ?, sets and **
0 1 foo/baz/bar foo*bar
1 1 foo/baz/bar foo**bar
0 1 foo/bar foo?bar
0 1 foo/bar foo[/]bar
1 1 foo/bar foo*/bar
1 1 foo/bar/baz foo/*/baz
0 1 foo **/foo
1 1 /foo **/foo
1 1 bar/baz/foo **/foo
0 1 bar/baz/foo */foo
1 0 foo/bar foo/bar
0 1 foo/bar foo/baz
0 1 deep/foo/bar/baz/ **/bar/*
1 1 deep/foo/bar/baz/ **/bar/**
0 1 foo/bar/baz foo?bar/baz
1 1 foo/bar/baz foo/bar
0 1 foo/barbaz foo/bar
1 1 a/b/c/d a/**/d
0 0 a/b a[/]b
1 1 deep/foo/bar/baz/x **/bar/*/*

# Degenerate ranges, lone backslashes, escaped and literal [
1 1 a [a-a]
0 1 b [a-a]
1 1 \ '[\\]'
1 1 [ '\['
0 1 '' '\'
0 1 \ '\'
1 1 a\b 'a\\b'
1 1 [ab] '\[ab]'
0 1 [ '['
1 1 5 [5-5]
1 1 z [a-z]
0 1 A [a-z]
1 1 [ab] [[]ab]
1 1 [ab] [[:]ab]
0 1 [ab] [[::]ab]
1 1 ] '\]'
1 1 a\ 'a\\'
0 1 ab 'a\'
1 1 x '[\x]'
0 1 foo ''
1 1 [a '\[a'

# Character classes
1 1 a1B [[:alpha:]][[:digit:]][[:upper:]]
1 1 a [[:alpha:]]
0 1 1 [[:alpha:]]
1 1 5 [[:digit:]]
0 1 1 [[:digit:][:upper:][:spaci:]]
1 1 ' ' [[:space:]]
1 1 x [[:lower:]]
0 1 X [[:lower:]]
1 1 X [[:upper:]]
1 1 f [[:xdigit:]]
0 1 g [[:xdigit:]]
1 1 ! [[:punct:]]
#1 1 é [^[:alnum:][:alpha:][:blank:][:cntrl:][:digit:][:graph:][:lower:][:print:][:punct:][:space:][:upper:][:xdigit:]]
1 1  [^[:alnum:][:alpha:][:blank:][:digit:][:graph:][:lower:][:print:][:punct:][:space:][:upper:][:xdigit:]]
1 1 a [[:alnum:]]
1 1 ~ [[:graph:]]
1 1 ' ' [[:print:]]
1 1 '	' [[:blank:]]
1 1 1 [[:alpha:][:digit:]]

# Escapes inside sets, ranges at the edges of a set, malformed sets
1 1 - '[\-]'
1 1 ] '[\]]'
1 1 \ '[\\]'
1 1 b '[\a-\c]'
1 1 - [a-]
1 1 - [-a]
0 1 ab a[]b
1 1 a [-a]
0 1 ab[ ab[
0 1 ab [!
1 1 c [a-cx-z]
1 1 - [-]
1 1 y [a-cx-z]
0 1 m [a-cx-z]
1 1 m [!a-cx-z]
0 1 a [!a-cx-z]
1 1 q [^a-p]
0 1 p [^a-p]
1 1 ab a[b]
1 1 abc a[b]c
0 1 a-c a[b]c
1 1 a-c 'a[\-]c'
0 1 j [a-e-n]
1 1 3 [1-35-7]
1 1 6 [1-35-7]
0 1 4 [1-35-7]
0 1 8 [1-35-7]
1 1 [ [[]
0 1 ] [[]
0 1 ab a[
0 1 a]b 'a[\]b'
1 1 a]b 'a[\]]b'
0 1 a [b-a]
0 1 d [a-c]
1 1 - [!a-z]
0 1 / [!a-z]
0 1 / [/]
1 1 x [x]
1 1 x [!y]
0 1 y [!y]
0 1 ! [!!]
1 1 a [!!]
1 1 ^ '[\^]'
1 1 2 '[\1-\3]'
1 1 ^ [a^]
0 1 b [a^]
1 1 * [*]
0 1 a [?]
0 1 a [*]
1 1 , [+--]

# Many stars against long texts
1 1 -adobe-courier-bold-o-normal--12-120-75-75-m-70-iso8859-1 -*-*-*-*-*-*-12-*-*-*-m-*-*-*
0 1 -adobe-courier-bold-o-normal--12-120-75-75-X-70-iso8859-1 -*-*-*-*-*-*-12-*-*-*-m-*-*-*
1 1 /adobe/courier/bold/o/normal//12/120/75/75/m/70/iso8859/1 /*/*/*/*/*/*/12/*/*/*/m/*/*/*
0 1 /adobe/courier/bold/o/normal//12/120/75/75/X/70/iso8859/1 /*/*/*/*/*/*/12/*/*/*/m/*/*/*
0 1 abcXdefXghi *X*j
1 1 abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txt **/*a*b*g*n*t
0 1 abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txtz **/*a*b*g*n*t
)wildtable";

const char* const wildtestFileName = "testdata/wildtest.txt";

int wildmatchFailures = 0;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Reads one flag at p; ends the process on a malformed one.
bool readFlag(const char*& p, int line, const char* text) {
    if ((*p != '1' && *p != '0') || !isBlank(p[1])) {
        std::fprintf(stderr, "Invalid flag syntax on line %d of %s:\n%s", line, wildtestFileName, text);
        std::exit(1);
    }
    const bool value = *p == '1';
    for (++p; isBlank(*p); ++p) {
    }
    return value;
}

std::string readString(const char*& p, int line, const char* text) {
    if (*p == '\0' || *p == '\n') {
        std::fprintf(stderr, "Not enough strings on line %d of %s:\n%s", line, wildtestFileName, text);
        std::exit(1);
    }
    std::string item;
    if (*p == '"' || *p == '\'' || *p == '`') {
        const char quote = *p++;
        const char* end = std::strchr(p, quote);
        if (end == nullptr) {
            std::fprintf(stderr, "Unmatched quote on line %d of %s:\n%s", line, wildtestFileName, text);
            std::exit(1);
        }
        item.assign(p, end);
        p = end + 1;
    } else {
        const char* start = p;
        while (*p != '\0' && *p != '\n' && !isBlank(*p)) {
            ++p;
        }
        item.assign(start, p);
    }
    while (isBlank(*p)) {
        ++p;
    }
    return item;
}

int wildtest() {
    std::istringstream table(wildtestTable);
    char buffer[2048];
    int line = 0;
    wildmatchFailures = 0;
    std::string text;
    while (std::getline(table, text)) {
        if (text.size() >= sizeof(buffer) - 1) {
            break;
        }
        ++line;
        text += '\n';
        std::strcpy(buffer, text.c_str());
        if (buffer[0] == '\n' || buffer[0] == '#') {
            continue;
        }
        const char* p = buffer;
        const bool expected = readFlag(p, line, buffer);
        readFlag(p, line, buffer);
        const std::string subject = readString(p, line, buffer);
        const std::string pattern = readString(p, line, buffer);
        const bool matched = qs::wildmatch(pattern.c_str(), subject.c_str()) != 0;
        if (matched != expected) {
            std::printf("wildmatch failure on line %d:\n  %s\n  %s\n  expected %s match\n", line, subject.c_str(),
                        pattern.c_str(), expected ? "a" : "NO");
            ++wildmatchFailures;
        }
    }
    if (wildmatchFailures != 0) {
        std::printf("%d", wildmatchFailures);
        std::printf(" wildmatch error%s found.\n", wildmatchFailures == 1 ? "" : "s");
    }
    std::fflush(stdout);
    return wildmatchFailures == 0 ? 0 : 1;
}

} // namespace

BOOST_AUTO_TEST_CASE(fnPatternsMatchRegExTest) {
    std::vector<std::string> patterns = {"*.txt", "?.txt", "laf.txt", "*.?xt"};
    BOOST_CHECK(PathRegex(patterns).match("laf.txt"));
    BOOST_CHECK(PathRegex(patterns).match("l.txt"));
    BOOST_CHECK(PathRegex(patterns).match("laf.(xt"));
    patterns = {".*"};
    BOOST_CHECK(PathRegex(patterns).match(".txt"));
    BOOST_CHECK(!PathRegex(patterns).match("l.txt"));
}

BOOST_AUTO_TEST_CASE(wildtestTest) {
    BOOST_CHECK(wildtest() == 0);
}

namespace {

struct PathRow {
    const char* pattern;
    const char* path;
    bool expected;
};

constexpr PathRow pathRows[] = {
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
    {"/foo/bar", "/foo/barbaz/foo", false},
    {"/foo/bar", "/foo/bar/baz", true},
    {"/px/data/auth0|7e41c0f3b6a2e95d18c4b07a/Razo", "/px/data/auth0|7e41c0f3b6a2e95d18c4b07a/Razo/fex/ex", true},
};

} // namespace

BOOST_AUTO_TEST_CASE(pathsMatchRegExTest) {
    for (const PathRow& row : pathRows) {
        const std::vector<Path> paths{Path(row.pattern)};
        BOOST_CHECK_MESSAGE(PathRegex(paths).match(row.path) == row.expected,
                            "PathRegex({" << row.pattern << "}).match(\"" << row.path << "\") == " << row.expected);
    }
}
