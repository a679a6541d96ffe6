// Labels: periphery
#include "utils/PathRegex.h"

#include <boost/locale/generator.hpp>
#include <boost/test/unit_test.hpp>

#include <list>
#include <locale>
#include <set>
#include <string>
#include <vector>

using qs::Path;
using qs::PathRegex;

namespace {

struct Case {
    const char* path;
    bool matches;
};

// Each path runs in its own context, so a failure names the path, and BOOST_TEST does not stop the
// loop, so the rest of the table is still checked.
void checkAll(const PathRegex& regex, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        BOOST_TEST_CONTEXT(c.path) { BOOST_TEST(regex.match(c.path) == c.matches); }
    }
}

// Sets a global locale for the life of the object, as the engine's start-up does.
struct ScopedGlobalLocale {
    // std::locale::global returns the locale it replaces, so one call both installs the new one
    // and saves the old.
    explicit ScopedGlobalLocale(const std::locale& locale) : previous(std::locale::global(locale)) {}
    // Declare the guard before the regexes of a test, so that they are gone before the old locale
    // comes back.
    ~ScopedGlobalLocale() { std::locale::global(previous); }
    std::locale previous;
};

} // namespace

BOOST_AUTO_TEST_SUITE(PathRegexTest)

BOOST_AUTO_TEST_CASE(fileNamePatterns) {
    const PathRegex names(std::vector<std::string>{"*.txt", "?.txt", "laf.txt", "*.?xt"});
    // "laf.(xt" matches through "*.?xt": the star takes "laf" and the question mark takes "(",
    // which has no special meaning in a path.
    checkAll(names, {{"laf.txt", true}, {"l.txt", true}, {"laf.(xt", true}, {"laf.doc", false}});

    // Here the dot is a literal dot and the star is any run of characters. Read as a regular
    // expression, ".*" would also match "l.txt".
    const PathRegex dotFiles(std::vector<std::string>{".*"});
    checkAll(dotFiles, {{".txt", true}, {"l.txt", false}});
}

BOOST_AUTO_TEST_CASE(emptyListMatchesNothing) {
    // The empty path is tried because an expression built from no alternatives could easily match
    // it. Both constructors, from strings and from paths, are covered.
    checkAll(PathRegex(std::vector<std::string>{}), {{"", false}, {"a", false}, {"/", false}});
    checkAll(PathRegex(std::vector<Path>{}), {{"", false}, {"c:/x", false}});
}

BOOST_AUTO_TEST_CASE(casesAndSeparatorsAreFolded) {
    const PathRegex anyDepth(std::vector<std::string>{"**.TXT"});
    // The double star crosses separators, and "A.txt2" shows that a pattern has to reach the end
    // of the path.
    checkAll(anyDepth, {{"C:\\Dir\\A.txt", true}, {"c:/dir/a.TXT", true}, {"C:\\Dir\\A.txt2", false}});

    // A single star stops at the first separator, also one written as "\".
    const PathRegex oneElement(std::vector<std::string>{"*.TXT"});
    checkAll(oneElement, {{"C:\\Dir\\A.txt", false}, {"A.TXT", true}});

    const PathRegex backslashPattern(std::vector<std::string>{"C:\\Data\\*.doc"});
    // patterns() gives the folded form, in lower case and with forward slashes, not the text that
    // was passed in.
    BOOST_TEST(backslashPattern.patterns() == std::vector<std::string>{"c:/data/*.doc"});
    checkAll(backslashPattern, {{"c:/DATA/report.DOC", true}, {"c:/data/sub/report.doc", false}});
}

BOOST_AUTO_TEST_CASE(cyrillicFoldsLikeAscii) {
    const PathRegex regex(std::vector<std::string>{"/Документы/*.ТХТ"});
    // The star does not cross into "папка/", and "документ" lacks the last letter of the folder
    // name, so the last two rows fail.
    checkAll(regex, {
                        {"/документы/отчёт.тхт", true},
                        {"/ДОКУМЕНТЫ/Отчёт.Тхт", true},
                        {"/документы/папка/отчёт.тхт", false},
                        {"/документ/отчёт.тхт", false},
                    });
}

BOOST_AUTO_TEST_CASE(globalUtf8LocaleIsUsedWhenInstalled) {
    // Installed before the regex is built, so that both building and matching run under this
    // locale.
    ScopedGlobalLocale utf8(boost::locale::generator()("ru_RU.UTF-8"));
    const PathRegex regex(std::vector<std::string>{"ЯЩИК/**"});
    // The double star may take nothing, so "ящик/" matches, but the slash before it is required,
    // so "ящик" alone does not.
    checkAll(regex, {{"Ящик/а/б", true}, {"ящик/", true}, {"ящик", false}, {"ящики/а", false}});
}

BOOST_AUTO_TEST_CASE(invalidUtf8StillFoldsAscii) {
    const PathRegex regex(std::vector<std::string>{"ABC*"});
    // The bytes ff and fe never occur in valid UTF-8, so the path cannot be decoded as a whole,
    // yet "abc" still meets "ABC" and the star takes the raw bytes.
    checkAll(regex, {{"abc\xff\xfe", true}, {"ABD\xff", false}});
}

BOOST_AUTO_TEST_CASE(pathPatterns) {
    struct Row {
        const char* pattern;
        std::initializer_list<Case> cases;
    };
    // A pattern made from a Path also covers what lies below a match: "/foo**bar" takes "2" for
    // the stars in "/foo2bar/baz/foo" and covers the rest as its tree. In the last row "|" is a
    // plain character, not a choice.
    const Row rows[] = {
        {"/foo/bar**",
         {{"/foo", false}, {"/foo/bar", true}, {"/foo/bar/baz", true}, {"/foo/bar/baz/foo", true}, {"/foo/barbaz/foo", true}}},
        {"/foo*bar", {{"/foo", false}, {"/foo/bar", false}, {"/foo/baz/bar", false}, {"/foo/baz/foo/bar", false}}},
        {"/foo**bar",
         {{"/foo", false}, {"/foo/bar", true}, {"/foo/baz/bar", true}, {"/foo/baz/foo/bar", true}, {"/foo2bar/baz/foo", true}}},
        {"/foo/bar", {{"/foo", false}, {"/foo/bar", true}, {"/foo/barbaz/foo", false}, {"/foo/bar/baz", true}}},
        {"/px/data/auth0|7e41c0f3b6a2e95d18c4b07a/Razo", {{"/px/data/auth0|7e41c0f3b6a2e95d18c4b07a/Razo/fex/ex", true}}},
    };
    for (const Row& row : rows) {
        BOOST_TEST_CONTEXT(row.pattern) { checkAll(PathRegex(std::vector<Path>{Path(row.pattern)}), row.cases); }
    }
}

BOOST_AUTO_TEST_CASE(folderWithTrailingSeparatorCoversItsTree) {
    const PathRegex folders(std::set<Path>{Path("C:\\Local_Path"), Path("E:\\"), Path("/home/Anna/")});
    BOOST_TEST(folders.patterns() == (std::vector<std::string>{"/home/anna/**", "c:/local_path", "e:/**"}));
    checkAll(folders, {
                          {"c:/local_path", true},
                          {"C:\\LOCAL_PATH\\z.txt", true},
                          {"c:/local_path2/z.txt", false},
                          {"E:\\a\\b\\c.txt", true},
                          {"/home/anna/docs/x", true},
                          {"/home/anna", false},
                          {"/home/annabel/x", false},
                      });

    // The order of a list is kept.
    const PathRegex listed(std::list<Path>{Path("/b"), Path("/a")});
    // The input is deliberately not in sorted order, so sorting inside the constructor would show.
    BOOST_TEST(listed.patterns() == (std::vector<std::string>{"/b", "/a"}));
}

BOOST_AUTO_TEST_SUITE_END()
