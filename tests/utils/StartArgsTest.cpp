// Labels: settings
#include "utils/StartArgs.h"

#include "tests/support/TestSupport.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The callback's letters are joined into one string, each entry closed by a space, so that order,
// arguments and count can be checked in one comparison.
struct ScanResult {
    std::string calls;  // "b c=D " ...
    int index = 0;
    std::string output;  // standard error
};

// Puts a program name at position 0 and starts the scan at 1, as with a real argv. An index of 1
// therefore means that no word was consumed.
ScanResult scan(std::vector<std::string> arguments, const char* options) {
    arguments.insert(arguments.begin(), "prog");
    // These pointers refer into the strings of arguments, which must not change from here on. The
    // list has no closing null pointer, so the count passed along is its only limit.
    std::vector<const char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    ScanResult result;
    // The scan runs inside the capture so that its messages land in output; index and calls are
    // filled through the reference on the way.
    result.output = qs::test::captureStderr([&] {
        result.index = qs::getopt(static_cast<int>(argv.size()), argv.data(), options,
                                  [&](char letter, const char* argument) {
                                      result.calls += letter;
                                      // The argument is null for an option that takes none, and
                                      // appending null to a string would be undefined.
                                      if (argument) {
                                          result.calls += std::string("=") + argument;
                                      }
                                      result.calls += ' ';
                                  },
                                  1);
    });
    return result;
}

struct ScanCase {
    std::vector<std::string> arguments;
    const char* calls;
    int index;
    const char* output;
};

std::ostream& operator<<(std::ostream& out, const ScanCase& c) {
    for (const auto& argument : c.arguments) {
        out << argument << ' ';
    }
    return out;
}

// The index tells how far the scan got. It stops at the first word that is no option, so "-t"
// after "some=a" is not seen. A bad letter ends the scan too: in "-bx" it is the last letter, so
// the word counts as consumed and the index is 2, but in "-xb" a letter is still unread and the
// index stays 1. An argument may be attached, as in "-cD", or be the next word, which moves the
// index to 3.
const ScanCase scanCases[] = {
    {{}, "", 1, ""},
    {{"-bv", "some=a", "-t"}, "b v ", 2, ""},
    {{"some=a", "-b"}, "", 1, ""},
    // A setting or a long option stops the scan in front of it; "--" alone is taken.
    {{"--ConfigDir=D", "-b"}, "", 1, ""},
    {{"--foo", "-b"}, "", 1, ""},
    {{"--", "-b"}, "", 2, ""},
    {{"-x", "-b"}, "", 2, "illegal option -- x\n"},
    {{"-bx", "-v"}, "b ", 2, "illegal option -- x\n"},
    {{"-xb", "-v"}, "", 1, "illegal option -- x\n"},
    {{"-c"}, "", 2, "option requires an argument -- c\n"},
    {{"-cD", "rest"}, "c=D ", 2, ""},
    {{"-c", "D", "rest"}, "c=D ", 3, ""},
    {{"-bc", "D"}, "b c=D ", 3, ""},
    {{"-", "-b"}, "", 1, ""},
    {{"-?", "-h"}, "? h ", 3, ""},
    {{"-:"}, "", 2, "illegal option -- :\n"},
};

} // namespace

BOOST_AUTO_TEST_SUITE(StartArgsTest)

BOOST_DATA_TEST_CASE(optionScan, boost::unit_test::data::make(scanCases), c) {
    // Only c is followed by a colon and takes an argument. The question mark is listed as an
    // ordinary option letter, so "-?" reaches the callback; the colon is only a marker, so "-:" is
    // illegal.
    const ScanResult result = scan(c.arguments, "berc:Vh?viRakSsl");
    BOOST_TEST(result.calls == c.calls);
    BOOST_TEST(result.index == c.index);
    BOOST_TEST(result.output == c.output);
}

BOOST_AUTO_TEST_CASE(silentWhenOptionStringBeginsWithColon) {
    // The leading colon suppresses the message only: the unknown option still uses up its word,
    // hence index 2.
    const ScanResult result = scan({"-x"}, ":b");
    BOOST_TEST(result.output == "");
    BOOST_TEST(result.index == 2);
}

BOOST_AUTO_TEST_CASE(commandLineSplitting) {
    using Tokens = std::vector<std::string>;
    BOOST_TEST(qs::splitCommandLine("qs -v LogLevel=TRACE cli ls x") ==
                   (Tokens{"qs", "-v", "LogLevel=TRACE", "cli", "ls", "x"}),
               boost::test_tools::per_element());
    // In the raw literal the backslashes reach the function as written. An escaped space joins two
    // words outside quotes, and an escaped quote inside quotes does not end them.
    BOOST_TEST(qs::splitCommandLine(R"(qs "two words" one\ more "say \"hi\"")") ==
                   (Tokens{"qs", "two words", "one more", "say \"hi\""}),
               boost::test_tools::per_element());
    // Runs of spaces and a space at the end must not produce empty tokens.
    BOOST_TEST(qs::splitCommandLine("qs  -v   -b ") == (Tokens{"qs", "-v", "-b"}), boost::test_tools::per_element());
    // An unclosed quote runs to the end of the line.
    BOOST_TEST(qs::splitCommandLine("qs \"open end") == (Tokens{"qs", "open end"}), boost::test_tools::per_element());
    // A backslash before an ordinary letter is an error rather than being dropped or kept, and so
    // is one with nothing after it.
    BOOST_CHECK_THROW(qs::splitCommandLine("qs bad\\q"), std::invalid_argument);
    BOOST_CHECK_THROW(qs::splitCommandLine("qs end\\"), std::invalid_argument);
}

BOOST_AUTO_TEST_SUITE_END()
