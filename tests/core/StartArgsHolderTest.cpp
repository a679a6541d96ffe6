// Labels: settings
#include "core/StartArgsHolder.h"

#include "core/Platform.h"
#include "core/SettingsManager.h"

#include "tests/support/TestSupport.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <algorithm>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Returns the one shared settings object, so what a holder or a test writes into it stays visible
// until the next clear().
qs::SettingsManager& settings() {
    return *qs::svc<qs::SettingsManager>();
}

// Splits at whitespace only and gives quotes no meaning, so a value containing a blank can't be
// passed this way. An empty line yields no words, which leaves the program name as the sole
// argument.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> result;
    std::istringstream input(line);
    for (std::string word; input >> word;) {
        result.push_back(word);
    }
    return result;
}

// Builds a holder for "<program> <line>" with a fresh settings service and the given standard
// input; the settings stay filled for the checks that follow.
std::unique_ptr<qs::StartArgsHolder> hold(const std::string& line, const std::string& input = "",
                                          const std::string& program = "Quillstone-Core") {
    // Without this, values filled in by an earlier holder would still be there and could satisfy
    // or spoil the checks.
    settings().clear();
    std::vector<std::string> arguments = words(line);
    arguments.insert(arguments.begin(), program);
    // The pointers are collected only once the program name has been inserted, because inserting
    // moves the strings and would leave earlier pointers dangling.
    std::vector<const char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    std::istringstream in(input);
    std::unique_ptr<qs::StartArgsHolder> holder;
    // The constructor runs inside the capture so that anything it prints stays out of the test
    // log; the captured text is dropped.
    qs::test::captureStdout(
        [&] { holder = std::make_unique<qs::StartArgsHolder>(static_cast<int>(argv.size()), argv.data(), in); });
    return holder;
}

// Joins the names of the set flags in the order of the table below, not in command line order, and
// gives an empty text when none is set. That is why "-h -b" is expected as "backup help".
std::string flags(const qs::StartArgsHolder& h) {
    std::string text;
    const std::pair<bool, const char*> all[] = {
        {h.verboseMode, "verbose"}, {h.backupConfig, "backup"},     {h.registerMode, "register"},
        {h.helpMode, "help"},       {h.daemonMode, "daemon"},       {h.slaveMode, "slave"},
        {h.runAsService, "service"}, {h.installService, "install"}, {h.removeService, "remove"},
        {h.startService, "start"},  {h.stopService, "stop"},
    };
    for (const auto& [set, name] : all) {
        if (set) {
            // The blank goes in front of the second and later names, so the result never starts or
            // ends with one.
            text += text.empty() ? name : std::string(" ") + name;
        }
    }
    return text;
}

// One command line without its program name, and the text that flags() must return for it.
struct ModeCase {
    const char* line;
    const char* flags;
};

// The data test prints its sample through this; the quotes keep the empty line visible in a
// report.
std::ostream& operator<<(std::ostream& out, const ModeCase& c) {
    return out << "'" << c.line << "'";
}

// An empty line asks for help, while an unknown option leaves every flag unset, even that of a
// valid option after it: "-x -b" gives "". Some options bring backup along ("-r", "-e"), others
// stand alone ("-S", "-i"). In the second row, the "-v" before "cli" sets verbose; the one after
// it belongs to the command.
const ModeCase modeCases[] = {
    {"", "help"},
    {"-v some=a cli ls -v x", "verbose"},
    // Options also stand between the settings.
    {"some=a -b", "backup"},
    {"--ConfigDir=D -b", "backup"},
    {"-x -b", ""},
    {"-r", "backup register"},
    {"-e", "backup"},
    {"-h -b", "backup help"},
    {"-?", "help"},
    {"-l", "daemon"},
    {"-S", "service"},
    {"-i", "install"},
    {"-R", "remove"},
    {"-a", "start"},
    {"-k", "stop"},
};

} // namespace

BOOST_AUTO_TEST_SUITE(StartArgsHolderTest)

BOOST_DATA_TEST_CASE(modeFlags, boost::unit_test::data::make(modeCases), c) {
    BOOST_TEST(flags(*hold(c.line)) == c.flags);
}

// The program's name decides what "-r" goes with: "QuillstoneDaemon" adds the daemon flag, other
// names add backup. The lower-case spelling counts as another name, so the comparison respects
// case.
BOOST_AUTO_TEST_CASE(registerChoosesSupervisorForDaemonProgram) {
    BOOST_TEST(flags(*hold("-r", "", "/opt/QuillstoneDaemon")) == "register daemon");
    BOOST_TEST(flags(*hold("-r", "", "/opt/quillstonedaemon")) == "backup register");
}

// The word "cli" divides the line. Before it, "-v" and "some=a" become settings; after it, "-v 1"
// is the command's version option and "after=1" is its target path, although it looks like a
// setting.
BOOST_AUTO_TEST_CASE(optionsAndItemsBecomeRunArguments) {
    auto holder = hold("-v some=a -v cli cp -v 1 qsfs:///x after=1");
    BOOST_TEST(holder->usageError.empty(), holder->usageError);
    BOOST_TEST(settings().get("VerboseMode") == "yes");
    BOOST_TEST(settings().get("some") == "a");
    BOOST_TEST(settings().get("after") == "");
    BOOST_TEST(holder->cliArgs.command == "cp");
    BOOST_TEST(holder->cliArgs.version == 1);
    BOOST_TEST(holder->cliArgs.sourcePath == "qsfs:///x");
    BOOST_TEST(holder->cliArgs.targetPath == "after=1");
    // The program name and nine words make ten; index 3 is the second "-v", so a repeated option
    // keeps its place.
    BOOST_TEST(holder->argc == 10);
    BOOST_TEST(holder->argv.at(3) == "-v");

    // The returned holder is dropped at once, since only the settings it filled are checked. The
    // two options store different texts, "yes" and "1", and both are compared exactly.
    hold("-e -S");
    BOOST_TEST(settings().get("ExitOnIdle") == "yes");
    BOOST_TEST(settings().get("ServiceMode") == "1");

    // An item of the command line overrides what an option set.
    hold("-e ExitOnIdle=no");
    BOOST_TEST(settings().get("ExitOnIdle") == "no");

    hold("--ConfigDir=none -b");
    BOOST_TEST(settings().get("ConfigDir") == "none");
}

BOOST_AUTO_TEST_CASE(configFolderOption) {
    qs::test::TempDir dir;
    // The path may be attached to the option, follow as its own word, or follow a bundle whose
    // last letter is "c". Because hold() splits at blanks, the temporary folder's path must not
    // contain any.
    for (const std::string& line : {"-c" + dir.path().string(), "-c " + dir.path().string(), "-bc " + dir.path().string()}) {
        auto holder = hold(line);
        BOOST_TEST(holder->configPath == dir.path().string());
        BOOST_TEST(settings().get("ConfigDir") == dir.path().string());
    }
}

BOOST_AUTO_TEST_CASE(slaveModeReadsOneMoreLine) {
    // The input holds two lines, of which only the first may be read, so "ignored" stays unset.
    // LogLevel appears in both places and the input line wins (INFO becomes TRACE), while Other,
    // given only on the command line, survives.
    auto holder = hold("-s LogLevel=INFO Other=cmd", "-v LogLevel=TRACE \"Spaced=a b\" Escaped=c\\ d cli ls x\nignored=1\n");
    BOOST_TEST(holder->slaveMode);
    BOOST_TEST(holder->verboseMode);
    // The line is kept as it was read, with quotes and backslashes but without its line break;
    // only the settings get the unquoted values.
    BOOST_TEST(holder->stdinLine == "-v LogLevel=TRACE \"Spaced=a b\" Escaped=c\\ d cli ls x");
    BOOST_TEST(settings().get("LogLevel") == "TRACE");
    BOOST_TEST(settings().get("Other") == "cmd");
    BOOST_TEST(settings().get("VerboseMode") == "yes");
    BOOST_TEST(settings().get("Spaced") == "a b");
    BOOST_TEST(settings().get("Escaped") == "c d");
    BOOST_TEST(settings().get("ignored") == "");
    BOOST_TEST(holder->cliArgs.command == "ls");
    BOOST_TEST(holder->cliArgs.sourcePath == "x");
    // The parsed tail points into the holder's own copy of the line's tokens.
    BOOST_TEST(std::string(holder->cliArgs.argv[0]) == "qs");
}

// The secrets of a command line leave the process's argument memory (every local user reads it):
// the argument texts lie in one block, as the system hands them over, and what another user reads
// there afterwards ("|" for each text's end, freed bytes at the block's end left out) holds no
// secret, nor its length. Other values stay as given.
struct HiddenCase {
    std::string line;
    std::string seen;
};
std::ostream& operator<<(std::ostream& out, const HiddenCase& c) { return out << c.line; }

// What is emptied depends on the option and the command: "-t" carries a secret for cloudfs, but a
// plain date for cp. A proxy address is emptied only when it contains a login. For settings and
// attached options the name stays, so "-tTOKEN" becomes "-t", whereas a secret that is a whole
// word leaves an empty text.
const HiddenCase hiddenCases[] = {
    {"Password=sekrit UserName=u cli ls x", "Quillstone-Core|Password=|UserName=|cli|ls|x|"},
    {"HashedPersonalKey=abc HttpProxy=http://u:pw@proxy:3128 cli ls x", "Quillstone-Core|HashedPersonalKey=|HttpProxy=|cli|ls|x|"},
    {"HttpProxy=http://proxy:3128 LogLevel=INFO cli ls x", "Quillstone-Core|HttpProxy=http://proxy:3128|LogLevel=INFO|cli|ls|x|"},
    {"cli cloudfs cloudfs://h?accesskey=KEY /t", "Quillstone-Core|cli|cloudfs||/t|"},
    {"cli cloudfs -t TOKEN - /t", "Quillstone-Core|cli|cloudfs|-t||-|/t|"},
    {"cli cloudfs -tTOKEN cloudfs://h?accesskey=KEY /t", "Quillstone-Core|cli|cloudfs|-t||/t|"},
    {"Password=pw cli share -p sekrit qsfs:///x", "Quillstone-Core|Password=|cli|share|-p||qsfs:///x|"},
    {"cli encpwd sekrit", "Quillstone-Core|cli|encpwd|"},
    // Read from standard input: nothing on the command line to hide.
    {"cli cloudfs -t - - /t", "Quillstone-Core|cli|cloudfs|-t|-|-|/t|"},
    {"cli share -p - qsfs:///x", "Quillstone-Core|cli|share|-p|-|qsfs:///x|"},
    {"cli cp -t 2024-05-01 qsfs:///a /t", "Quillstone-Core|cli|cp|-t|2024-05-01|qsfs:///a|/t|"},
};

BOOST_DATA_TEST_CASE(secretsLeaveTheArgumentMemory, boost::unit_test::data::make(hiddenCases), c) {
    std::string block;
    // Offsets are stored instead of pointers because the block may move while it grows. The
    // program name takes 15 characters and its terminator one, so the second word starts at 16.
    std::vector<size_t> starts;
    for (const std::string& word : words("Quillstone-Core " + c.line)) {
        starts.push_back(block.size());
        block += word + '\0';
    }
    std::vector<char*> argv;
    for (const size_t start : starts) {
        argv.push_back(block.data() + start);
    }
    const int argc = static_cast<int>(argv.size());
    settings().clear();
    std::istringstream in;
    std::unique_ptr<qs::StartArgsHolder> holder;
    qs::test::captureStdout([&] { holder = std::make_unique<qs::StartArgsHolder>(argc, argv.data(), in); });
    // A command line that failed to parse ends the case here, since the checks below rely on the
    // secrets found by the parse.
    BOOST_TEST_REQUIRE(holder->usageError.empty(), holder->usageError);
    qs::platform::hideCredentialArguments(argc, argv.data(), holder->argvSecrets);
    // Keeps everything up to the last visible character plus one terminator. For "cli encpwd
    // sekrit" the emptied last argument therefore leaves no trace, and the text ends in "encpwd|".
    std::string seen = block.substr(0, block.find_last_not_of('\0') + 2);
    std::replace(seen.begin(), seen.end(), '\0', '|');
    BOOST_TEST(seen == c.seen);
    // argv's pointers follow the texts that moved: each one reads as what another user sees.
    std::vector<std::string> texts(static_cast<size_t>(argc));
    // Cuts the expected text at each "|". It can hold fewer pieces than there are arguments, as
    // with encpwd (three pieces, four arguments); the remaining texts stay empty, which is what
    // those pointers must then read as.
    for (size_t i = 0, at = 0; i < texts.size() && at < c.seen.size(); ++i, ++at) {
        const size_t end = c.seen.find('|', at);
        texts[i] = c.seen.substr(at, end - at);
        at = end;
    }
    for (int i = 0; i < argc; ++i) {
        BOOST_TEST(std::string(argv[i]) == texts[static_cast<size_t>(i)], i);
    }
}

BOOST_AUTO_TEST_CASE(standardInputLeftAloneForHashAndUnitTests) {
    // "-s" would normally take a line from the input, but with the hash command the line must stay
    // unread, so neither stdinLine nor LogLevel receives anything.
    auto hash = hold("-s cli hash md5", "LogLevel=TRACE\n");
    BOOST_TEST(hash->stdinLine == "");
    BOOST_TEST(hash->cliArgs.hashName == "md5");
    BOOST_TEST(settings().get("LogLevel") == "");

    // "unittest" leaves the settings unfilled: the self-check fills them itself.
    settings().clear();
    std::vector<const char*> argv{"Quillstone-Core", "-s", "Key=v", "cli", "unittest"};
    std::istringstream in("Other=1\n");
    qs::StartArgsHolder unitTest(5, argv.data(), in);
    BOOST_TEST(unitTest.stdinLine == "");
    const char* fill[] = {"Quillstone-Core"};
    // Filling must still be possible after the holder was built, and Key must stay empty
    // afterwards: together they show that "Key=v" was never handed to the settings.
    BOOST_CHECK_NO_THROW(settings().fillRunArgs(1, fill));
    BOOST_TEST(settings().get("Key") == "");
}

// Slave mode with no line to read is not an error; the settings of the command line still apply.
BOOST_AUTO_TEST_CASE(emptyStandardInputChangesNothing) {
    auto holder = hold("-s Key=v", "");
    BOOST_TEST(holder->stdinLine == "");
    BOOST_TEST(settings().get("Key") == "v");
}

// A backslash before a blank is accepted in the slave mode test above, but one before a letter is
// not. The failure leaves the constructor as an exception, so no holder exists whose usageError
// could be read.
BOOST_AUTO_TEST_CASE(malformedStandardInputLineIsAnError) {
    settings().clear();
    std::vector<const char*> argv{"Quillstone-Core", "-s"};
    std::istringstream in("Key=bad\\escape\n");
    BOOST_CHECK_THROW(qs::StartArgsHolder(2, argv.data(), in), std::invalid_argument);
}

BOOST_AUTO_TEST_CASE(usageText) {
    settings().clear();
    const char* argv[] = {"Quillstone-Core"};
    // The settings get just a program name before the usage is printed, and the expected texts are
    // built from getApplicationName(), so they follow whatever name it reports.
    settings().fillRunArgs(1, argv);
    const std::string out = qs::test::captureStdout([] { qs::printUsage(); });
    const std::string app = settings().getApplicationName();
    BOOST_TEST(out.starts_with("Online cloud backup client by "));
    BOOST_TEST(out.find("\nUsage: " + app + " [ -b | -l | -e | -s | -h | ? | -V | -i | -R | -a | -S ]\n"
                        "       [-c Config_file_path] [-v] [[--]<key>=<value> ...] [ cli <command> [options] <arguments> ] \n"
                        "  -b                       start backuper\n") != std::string::npos);
    BOOST_TEST(out.find("  -h, ?                    print this help\n\nCli mode:\n") != std::string::npos);
    BOOST_TEST(out.find("\n" + app + " cli ls [options] <path>\n") != std::string::npos);
    BOOST_TEST(out.find("  -v\tShow versions\n") != std::string::npos);
    BOOST_TEST(out.ends_with("\n" + app + " getdeviceinfo\n\n\n"));
    // No placeholder may be left over anywhere in the text, including the lines not compared
    // above.
    BOOST_TEST(out.find("{app}") == std::string::npos);
}

BOOST_AUTO_TEST_SUITE_END()
