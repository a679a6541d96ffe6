// The engine's general utilities with fixed inputs: key=value splitting, setting words, folder
// preparation, whole-file writing and reading, path containment, file sizes, tree removal,
// human-readable sizes and speeds, and the short function names of log lines.
#include "transfer/ScopedTimer.h"
#include "utils/StringUtil.h"
#include "utils/Util.h"

#include <boost/filesystem/operations.hpp>
#include <boost/function.hpp>
#include <boost/logic/tribool.hpp>
#include <boost/test/unit_test.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using namespace qs;
using std::string;
namespace fs = boost::filesystem;

// Each utility gets literal inputs and is compared with a literal result, without shared fixtures.
// The file cases work in the current folder and delete what they create, so that a later case or
// run starts without it. For the function names, a group of small routines each hands its own
// signature, written out as text, to functionNameFromContract(). Those checks sit inside the
// routines, so they run only because functionNameFromContractTest calls them one after another.
BOOST_AUTO_TEST_CASE(parseKeyValueTest) {
    std::pair<string, string> _pair = util::parseKeyValue("key=value", true);
    BOOST_CHECK_EQUAL(_pair.first, "key");
    BOOST_CHECK_EQUAL(_pair.second, "value");
    _pair = util::parseKeyValue(" key = value ", true);
    BOOST_CHECK_EQUAL(_pair.first, "key");
    BOOST_CHECK_EQUAL(_pair.second, "value");
    // Blanks inside the key and the value stay; only the outer ones are trimmed.
    _pair = util::parseKeyValue(" k e y = v a l u e ", true);
    BOOST_CHECK_EQUAL(_pair.first, "k e y");
    BOOST_CHECK_EQUAL(_pair.second, "v a l u e");
    // With false the value keeps its outer blanks, while the key is still trimmed.
    _pair = util::parseKeyValue(" k e y = v a l u e ", false);
    BOOST_CHECK_EQUAL(_pair.first, "k e y");
    BOOST_CHECK_EQUAL(_pair.second, " v a l u e ");
}

BOOST_AUTO_TEST_CASE(settingAsBool0) {
    // The result is a tribool, and its cast to bool is true only in the true state; indeterminate
    // also becomes false, so settingAsBool2 asks for that state by name.
    BOOST_CHECK_EQUAL((bool)settingAsBool("0"), false);
    BOOST_CHECK_EQUAL((bool)settingAsBool("no"), false);
    BOOST_CHECK_EQUAL((bool)settingAsBool("false"), false);
    BOOST_CHECK_EQUAL((bool)settingAsBool("1"), true);
}

BOOST_AUTO_TEST_CASE(settingAsBool1) {
    BOOST_CHECK_EQUAL((bool)settingAsBool("1"), true);
    BOOST_CHECK_EQUAL((bool)settingAsBool("yes"), true);
    BOOST_CHECK_EQUAL((bool)settingAsBool("true"), true);
    // Upper case words count as well.
    BOOST_CHECK_EQUAL((bool)settingAsBool("YES"), true);
    BOOST_CHECK_EQUAL((bool)settingAsBool("TRUE"), true);
}

BOOST_AUTO_TEST_CASE(settingAsBool2) {
    // An empty text or an unknown word is neither true nor false, which lets a caller tell it from
    // an explicit "no".
    BOOST_CHECK(boost::indeterminate(settingAsBool("")));
    BOOST_CHECK(boost::indeterminate(settingAsBool(" dggd")));
}

namespace {

void prepareDirCheck(const Path& dir) {
    // Clears a leftover, so that prepareDir has to create the folder instead of finding it.
    fs::remove_all(dir);
    util::prepareDir(dir);
    BOOST_CHECK(util::existsPath(dir));
    fs::remove_all(dir);
}

} // namespace

BOOST_AUTO_TEST_CASE(prepareDirRelative) {
    prepareDirCheck("preparedir");
}

BOOST_AUTO_TEST_CASE(prepareDirAbsolute) {
    // Names the same folder as the relative case, which works in either order because each check
    // removes it.
    prepareDirCheck(fs::current_path() / "preparedir");
}

BOOST_AUTO_TEST_CASE(fileToString_stringTofile) {
    const Path fn = "fileToString_stringTofile";
    const string str = "fileToString_stringTofile";
    util::stringTofile(str, fn);
    BOOST_CHECK_EQUAL(str, *util::fileToString(fn));
    fs::remove(fn);
}

BOOST_AUTO_TEST_CASE(fileToString_stringTofileRewrite) {
    const Path fn = "fileToString_stringTofile";
    const string str = "fileToString_stringTofile";
    util::stringTofile(str, fn);
    BOOST_CHECK_EQUAL(str, *util::fileToString(fn));
    // The second write must replace the content; appending would return the text twice.
    util::stringTofile(str, fn);
    BOOST_CHECK_EQUAL(str, *util::fileToString(fn));
    fs::remove(fn);
}

BOOST_AUTO_TEST_CASE(fileToStringNofile) {
    // A missing file gives an empty optional, not an exception.
    const std::optional<string> val = util::fileToString("sdfghhsdfhdf");
    BOOST_CHECK(!val);
}

BOOST_AUTO_TEST_CASE(fileToStringNewDir) {
    const Path fn = fs::current_path() / "testdir" / "fileToString_stringTofile";
    const string str = "fileToString_stringTofile";
    // Nothing here creates testdir, so stringTofile has to make the parent folder itself.
    util::stringTofile(str, fn);
    const std::optional<string> val = util::fileToString(fn);
    BOOST_CHECK(val);
    // BOOST_CHECK goes on after a failure, and dereferencing an empty optional is undefined, hence
    // the second test.
    if (val) {
        BOOST_CHECK_EQUAL(str, *val);
    }
    fs::remove_all("testdir");
}

BOOST_AUTO_TEST_CASE(humanReadableSizeTest) {
    BOOST_CHECK_EQUAL(humanReadableSize(1), "1B");
    BOOST_CHECK_EQUAL(humanReadableSize(10), "10B");
    BOOST_CHECK_EQUAL(humanReadableSize(100), "100B");
    BOOST_CHECK_EQUAL(humanReadableSize(1023), "1023B");
    // Units change at 1024, and the decimals shrink as the number grows: 1.00, 90.0, 900. 1025
    // bytes are 1.00098 kB and show as 1.00kB.
    BOOST_CHECK_EQUAL(humanReadableSize(1024), "1.00kB");
    BOOST_CHECK_EQUAL(humanReadableSize(1025), "1.00kB");
    BOOST_CHECK_EQUAL(humanReadableSize(1023 * 1024), "1023kB");
    BOOST_CHECK_EQUAL(humanReadableSize(1024 * 1024), "1.00MB");
    BOOST_CHECK_EQUAL(humanReadableSize(1025 * 1024), "1.00MB");
    BOOST_CHECK_EQUAL(humanReadableSize(90 * 1024 * 1024), "90.0MB");
    // 943718400 still fits in an int; the larger sizes below start from a double, so their
    // products don't overflow.
    BOOST_CHECK_EQUAL(humanReadableSize(900 * 1024 * 1024), "900MB");
    BOOST_CHECK_EQUAL(humanReadableSize(1.7 * 1024 * 1024), "1.70MB");
    BOOST_CHECK_EQUAL(humanReadableSize(1.3 * 1024 * 1024), "1.30MB");
    BOOST_CHECK_EQUAL(humanReadableSize(1.3 * 1024 * 1024 * 1024), "1.30GB");
    BOOST_CHECK_EQUAL(humanReadableSize(1.3 * 1024 * 1024 * 1024 * 1024), "1.30TB");
    BOOST_CHECK_EQUAL(humanReadableSize(1.3 * 1024 * 1024 * 1024 * 1024 * 1024), "1.30PB");
}

BOOST_AUTO_TEST_CASE(hasParentOrEqualsTest) {
    const Path p1 = "D:\\work\\qsNative.windows\\testdata";
    const Path p2 = "D:\\work\\qsNative.windows\\testdata1";
    // testdata1 begins with the text of testdata but is a sibling, so a plain prefix comparison
    // would wrongly report containment.
    BOOST_CHECK(!util::hasParentOrEquals(p2, p1));
}

namespace {

void fileSizeCheck(const Path& f, uint64_t size, const string& content) {
    // A file left by an aborted run must not affect the measured size.
    fs::remove(f);
    util::stringTofile(content, f);
    BOOST_CHECK_EQUAL(size, util::fileSize(f));
    fs::remove(f);
}

} // namespace

BOOST_AUTO_TEST_CASE(fileSizeTest) {
    fileSizeCheck(fs::current_path() / "file2Bytes", 2, "12");
    fileSizeCheck(fs::current_path() / "file0Bytes", 0, "");
}

BOOST_AUTO_TEST_CASE(remove_allTest) {
    // create_directory makes one level at a time, so the parents come first.
    fs::create_directory("A");
    fs::create_directory("A/B");
    fs::create_directory("A/B/C");
    BOOST_CHECK(util::existsDirectory("A/B/C"));
    // A still holds B and C, so the removal has to be recursive.
    util::removeAll("A");
    BOOST_CHECK(!util::existsDirectory("A"));
}

// Routines that check the name extracted from their own signature, spelled as one compiler
// spells it, whatever this compiler would say.
namespace {

// The return type has parentheses of its own, so the name can't be found by cutting at the first
// "(". The template arguments listed in brackets at the end are dropped too.
template <typename X, int I>
boost::function<void(std::vector<int>)> testf1(boost::function<void(std::vector<int>)>) {
    BOOST_CHECK_EQUAL(util::functionNameFromContract("boost::function<void (std::vector<int>)> testf1(boost::function<void (std::vector<int>)>) [X = boost::function<void (unsigned long long)>, I = 4]"), "testf1");
    return {};
}

// For members the class stays in the name: Test2::testf2, not testf2.
struct Test2 {
    template <typename X, int I>
    boost::function<void(std::vector<int>)> testf2(boost::function<void(std::vector<int>)>) {
        BOOST_CHECK_EQUAL(util::functionNameFromContract("boost::function<void (std::vector<int>)> Test2::testf2(boost::function<void (std::vector<int>)>) [X = boost::function<void (unsigned long long)>, I = 4]"), "Test2::testf2");
        return {};
    }
    boost::function<void(std::vector<int>)> operator()(boost::function<void(std::vector<int>)>) {
        // The first pair of parentheses after "operator" belongs to the name and must survive; the
        // second is the parameter list and goes.
        BOOST_CHECK_EQUAL(util::functionNameFromContract("boost::function<void (std::vector<int>)> Test2::operator()(boost::function<void (std::vector<int>)>)"), "Test2::operator()");
        return {};
    }
    boost::function<void(std::vector<int>)> operator[](int) {
        BOOST_CHECK_EQUAL(util::functionNameFromContract("boost::function<void (std::vector<int>)> Test2::operator[](int)"), "Test2::operator[]");
        return {};
    }
    template <typename Sink>
    void writeS3(Sink&) {
        // The check is in the timer's callback, so it runs when the timer calls it, not at this
        // line.
        ScopedTimer timer([](std::chrono::duration<double>) {
            const string fName = util::functionNameFromContract("auto Test2::writeS3(Test2 &)::(anonymous class)::operator()(chrono::duration<double>) const");
            // Two results are accepted, with and without "()" after the enclosing function; in
            // both the lambda's operator() shrinks to (anon).
            BOOST_CHECK(fName == "Test2::writeS3()::(anon)" || fName == "Test2::writeS3::(anon)");
        });
    }
};

// The class's own template arguments disappear from the name, including the nested brackets that
// close with ">>".
template <typename X>
struct Test3 {
    void operator()() {
        BOOST_CHECK_EQUAL(util::functionNameFromContract("void Test3<boost::function<void (unsigned long long)>>::operator()() [X = boost::function<void (unsigned long long)>]"), "Test3::operator()");
    }
};

struct InotifyWatcher {
    struct Impl {
        // A constructor's signature has no return type, so the name starts at the first character.
        Impl(InotifyWatcher*, std::string) {
            BOOST_CHECK_EQUAL(util::functionNameFromContract("InotifyWatcher::Impl::Impl(InotifyWatcher *, std::string)"), "InotifyWatcher::Impl::Impl");
        }
    };
};

struct mypthread_t {};
struct mypthread_attr_t {};

// One parameter is itself a function pointer, void *(*)(void *), so the parameter list has nested
// parentheses that must all be dropped.
int pthread_create_test(mypthread_t*, const mypthread_attr_t*, void* (*)(void*), void*) {
    BOOST_CHECK_EQUAL(util::functionNameFromContract("int pthread_create_test(mypthread_t *, const mypthread_attr_t *, void *(*)(void *), void *)"), "pthread_create_test");
    return 0;
}

// Names inside a function keep it as a prefix with an empty "()". A lambda ends in (anon), a named
// local class keeps its name, and an unnamed struct or class becomes {anon} followed by the
// method.
void classInside() {
    auto generic = [](auto) {
        BOOST_CHECK_EQUAL(util::functionNameFromContract("auto classInside()::(anonymous class)::operator()(auto) [auto:1 = int]"), "classInside()::(anon)");
    };
    // The lambda is generic: the call with an int instantiates its body and runs the check.
    generic(1);
    class L {
    public:
        void run() {
            BOOST_CHECK_EQUAL(util::functionNameFromContract("void classInside()::L::run()"), "classInside()::L::run");
        }
    };
    L().run();
    struct {
        void run() {
            BOOST_CHECK_EQUAL(util::functionNameFromContract("void classInside()::(anonymous struct)::run()"), "classInside()::{anon}::run");
        }
    } unnamedStruct;
    unnamedStruct.run();
    class {
    public:
        void run() {
            BOOST_CHECK_EQUAL(util::functionNameFromContract("void classInside()::(anonymous class)::run()"), "classInside()::{anon}::run");
        }
    } unnamedClass;
    unnamedClass.run();
}

} // namespace

namespace X {
namespace {
// An unnamed namespace is written {anon_ns}, distinct from the {anon} of an unnamed class.
void insideAnonNamespace() {
    BOOST_CHECK_EQUAL(util::functionNameFromContract("void X::(anonymous namespace)::insideAnonNamespace()"), "X::{anon_ns}::insideAnonNamespace");
}
} // namespace
} // namespace X

BOOST_AUTO_TEST_CASE(functionNameFromContractTest) {
    // The template arguments agree with the ones spelled in the signature inside; {} passes an
    // empty function object.
    testf1<boost::function<void(unsigned long long)>, 4>({});
    Test2 test2;
    test2.testf2<boost::function<void(unsigned long long)>, 4>({});
    test2({});
    test2[0];
    test2.writeS3(test2);
    // Another spelling of a lambda's signature, with the template arguments in the middle and
    // <lambda(...)> at the end; it must reduce to the same form.
    BOOST_CHECK_EQUAL(util::functionNameFromContract("Test2::writeS3(Sink&) [with Sink = Test2]::<lambda(std::chrono::duration<double>)>"), "Test2::writeS3()::(anon)");
    Test3<boost::function<void(unsigned long long)>>()();
    InotifyWatcher::Impl(nullptr, "");
    // The parameter type goes but the parentheses stay: run(bool) becomes run().
    BOOST_CHECK_EQUAL(util::functionNameFromContract("auto qs::Dispatcher::Impl::run(bool)::(anonymous class)::operator()() const"), "qs::Dispatcher::Impl::run()::(anon)");
    pthread_create_test(nullptr, nullptr, nullptr, nullptr);
    classInside();
    X::insideAnonNamespace();
}

BOOST_AUTO_TEST_CASE(humanReadableSpeedTest) {
    BOOST_CHECK_EQUAL(humanReadableSpeed(1.0), "1b/s");
    BOOST_CHECK_EQUAL(humanReadableSpeed(7.4), "7b/s");
    // The input is in bits per second: 7.4 is still shown in whole bits, while 10 bits are 1.25
    // bytes.
    BOOST_CHECK_EQUAL(humanReadableSpeed(10), "1.25B/s");
    BOOST_CHECK_EQUAL(humanReadableSpeed(90 * 8), "90.0B/s");
    BOOST_CHECK_EQUAL(humanReadableSpeed(110 * 8), "110B/s");
    BOOST_CHECK_EQUAL(humanReadableSpeed(1025.0 * 8), "1.00kB/s");
    BOOST_CHECK_EQUAL(humanReadableSpeed(1025.0 * 1024 * 8), "1.00MB/s");
    BOOST_CHECK_EQUAL(humanReadableSpeed(1025.0 * 1024 * 1024 * 8), "1.00GB/s");
    // GB is the largest unit for speeds, unlike sizes, so the number itself grows: 1025 TB are
    // 1025 * 1024 = 1049600GB in the next check.
    BOOST_CHECK_EQUAL(humanReadableSpeed(1025.0 * 1024 * 1024 * 1024 * 8), "1025GB/s");
    BOOST_CHECK_EQUAL(humanReadableSpeed(1025.0 * 1024 * 1024 * 1024 * 1024 * 8), "1049600GB/s");
}
