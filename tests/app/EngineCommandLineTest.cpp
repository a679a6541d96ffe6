// Labels: settings
// The engine program's own command line, run as a child process.
#include "tests/support/EngineCli.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <cstdlib>
#include <string>

namespace {

// The arguments are pasted into a shell command unquoted, so a caller quotes what must stay one
// word and may use substitutions such as $(printf ...). Standard error is dropped: the result is
// standard output alone, which lets faultyOptions compare it with an empty string.
std::string run(const std::string& arguments, int& exitCode) {
    return qs::test::runCommand("'" + qs::test::enginePath() + "' " + arguments + " </dev/null 2>/dev/null", &exitCode);
}

} // namespace

BOOST_AUTO_TEST_SUITE(EngineCommandLineTest)

BOOST_AUTO_TEST_CASE(helpListsUsageAndEverySetting) {
    // Help also answers an empty command line, and it wins over -b: the last round would otherwise
    // start the engine instead of ending with 0.
    for (const char* arguments : {"-h", "-?", "", "-h -b"}) {
        int exitCode = -1;
        const std::string out = run(arguments, exitCode);
        BOOST_TEST(exitCode == 0, arguments);
        BOOST_TEST(out.starts_with("Online cloud backup client by "), arguments);
        BOOST_TEST(out.find("\nUsage: Quillstone-Core [ -b") != std::string::npos);
        BOOST_TEST(out.find("\nCli mode:\n") != std::string::npos);
        BOOST_TEST(out.find("\nallowed <key>:\n") != std::string::npos);
        BOOST_TEST(out.find("\n  CampaignId               New account campaign Id. '304' by default\n") != std::string::npos);
        BOOST_TEST(out.find("\n  Auth                     Authentication channel. 'PASSWORD' by default. "
                            "Allowed values: [PASSWORD | HMAC | Ezu]\n") != std::string::npos);
        BOOST_TEST(out.ends_with("Same keys can be set in the config file\n"));
    }
}

BOOST_AUTO_TEST_CASE(computedDefaultsFollowNameAndSettings) {
    qs::test::TempDir dir;
    const qs::Path renamed = dir / "plinthArchive";
    // The same executable under another name: both the usage lines and a computed default follow
    // the file name, here 252 where the case above finds 304.
    boost::filesystem::copy_file(qs::test::enginePath(), renamed);
    int exitCode = -1;
    std::string out = qs::test::runCommand("'" + renamed.string() + "' -h", &exitCode);
    BOOST_TEST(exitCode == 0);
    BOOST_TEST(out.find("\n  CampaignId               New account campaign Id. '252' by default\n") != std::string::npos);
    BOOST_TEST(out.find("\nplinthArchive cli ls [options] <path>\n") != std::string::npos);
    BOOST_TEST(out.find("\n  CloudReadOnly            Read-only account mode. 'No' by default\n") != std::string::npos);

    // A setting after -h still counts, so the help shows the defaults as they would be with it:
    // CloudReadOnly turns from No to Yes.
    out = run("-h UserID=someone", exitCode);
    BOOST_TEST(out.find("\n  CloudReadOnly            Read-only account mode. 'Yes' by default\n") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(versionLine) {
    int exitCode = -1;
    const std::string out = run("-V -h", exitCode);
    BOOST_TEST(exitCode == 0);
    BOOST_TEST(out.find(" BuildTag:linux-") != std::string::npos);
    BOOST_TEST(out.find(" git:") != std::string::npos);
    // The first line break is also the last character, so -V prints a single line and suppresses
    // the help that -h asks for. Empty output would pass here too, as both sides become npos; the
    // two searches above rule it out.
    BOOST_TEST(out.find('\n') == out.size() - 1, out);
}

BOOST_AUTO_TEST_CASE(faultyOptions) {
    // A faulty command line is refused as a whole: nothing on standard output, exit code 2.
    int exitCode = -1;
    BOOST_TEST(run("-x", exitCode) == "");
    BOOST_TEST(exitCode == 2);
    // A well-formed setting before the faulty option doesn't rescue the command line.
    BOOST_TEST(run("some=a -x", exitCode) == "");
    BOOST_TEST(exitCode == 2);
    BOOST_TEST(run("-c", exitCode) == "");
    BOOST_TEST(exitCode == 2);
    // The shell's printf turns the octal escapes into the bytes 0xFF 0xFE, which never occur in
    // UTF-8.
    BOOST_TEST(run("-c \"$(printf '\\377\\376')\"", exitCode) == "");
    BOOST_TEST(exitCode == 2);
    // 0xC3 opens a two-byte UTF-8 sequence whose second byte is missing; the arguments of the cli
    // mode are checked as well.
    BOOST_TEST(run("cli ls \"$(printf '\\303')\"", exitCode) == "");
    BOOST_TEST(exitCode == 2);
}

BOOST_AUTO_TEST_SUITE_END()
