// Labels: logging
#include "core/Log.h"

#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestData.h"
#include "tests/support/SettingsSupport.h"
#include "tests/support/TestSupport.h"
#include "utils/PlatformUtil.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace fs = boost::filesystem;
using qs::logs::LoggerConfig;
using qs::test::readFile;
using qs::test::writeFile;

namespace {

// 10 * 1024 * 1024 bytes. The rotation tests build files around this edge: a log of exactly this
// size stays in place, one byte more is archived before the next line is written.
constexpr uint64_t tenMiB = 10485760;
// Matches 23 characters, as in "2024-03-05 14:07:09.052". Tests that compare the rest of a line as
// plain text cut the time off with substr(23), so both must change together.
const std::string timeStampPattern = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";

// Publishes a record with a fixed source location.
void publish(qs::logs::LogLevel level, std::string message, const char* file = "core/sub/Widget.cpp",
             const char* function = "void qs::Widget::paint(int)") {
    // Line number 42 is part of what the tests expect, as in "[Widget:42]" and "[c.d:42]".
    qs::logs::emitLog(level, std::move(message), qs::SourceLocation{file, 42, function});
}

// Calls step(thread, index) for every index below perThread on each of `threads` threads at once
// and waits for them all.
void onThreads(int threads, int perThread, const std::function<void(int, int)>& step) {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        // The thread number is copied because the loop goes on changing it, while the step is held
        // by reference, which is sound because every thread is joined before this function
        // returns.
        running.emplace_back([t, perThread, &step] {
            for (int i = 0; i < perThread; ++i) {
                step(t, i);
            }
        });
    }
    // Destroying a std::thread that is still joinable ends the process, so each one is joined
    // before the vector goes.
    for (auto& thread : running) {
        thread.join();
    }
}

// The text of the log's last memory-log dump; the test stops when there is none.
std::string lastDump(const qs::Path& log) {
    const std::string text = readFile(log);
    // The dump is framed with bare LF, unlike the CR LF of ordinary log lines.
    const std::string header = "\n\nFlushing in memory log messages:\n\n";
    // Searching from the end picks the newest dump when a test flushes more than once.
    const size_t at = text.rfind(header);
    BOOST_REQUIRE(at != std::string::npos);
    return text.substr(at + header.size());
}

// The log file's lines, split at CR LF; the text after the last CR LF comes last.
std::vector<std::string> crlfLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Stepping by 2 skips both CR and LF. "a\r\nb\r\n" gives "a", "b" and a final empty string,
    // and an empty text gives one empty string, so callers can rely on back().
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

// The log's lines other than the header lines, without the empty rest after the last line end.
std::vector<std::string> bodyLines(const qs::Path& log) {
    auto lines = crlfLines(readFile(log));
    // A log that stops in the middle of a line fails here, yet the test goes on and the unfinished
    // piece is dropped with pop_back.
    BOOST_TEST(lines.back().empty());
    lines.pop_back();
    // The optional group covers the long form, where function, file and line stand between the
    // level and the message; without it the header lines of a TRACE logger would be counted as
    // body lines.
    static const std::regex header(R"(.*\| INFO    \| (.*writeLogHeader.* \| )?(Starting |Executable ).*)");
    std::erase_if(lines, [](const std::string& line) { return std::regex_match(line, header); });
    return lines;
}

// Unpacks to standard output and leaves the archive in place, so one archive can be read
// repeatedly. xz joins the contents of several streams in one file, which the tests of repeated
// rotation depend on. A failing command fails the check but still returns whatever text came out.
std::string xzDecompress(const qs::Path& archive) {
    int status = -1;
    std::string text = qs::test::runCommand("xz -dc " + qs::test::shellQuote(archive), &status);
    BOOST_TEST(status == 0);
    return text;
}

// Redirects the standard streams that the writer reports to, for the life of the object.
class CapturedStreams {
public:
    // The initialisers use the buffers of out_ and err_, so those two members must stay declared
    // before the saved pointers: members are constructed in declaration order.
    CapturedStreams() : oldOut_(std::cout.rdbuf(out_.rdbuf())), oldErr_(std::cerr.rdbuf(err_.rdbuf())) {}
    // The old buffers go back before the string streams are destroyed; otherwise std::cout and
    // std::cerr would keep pointing at freed buffers.
    ~CapturedStreams() {
        std::cout.rdbuf(oldOut_);
        std::cerr.rdbuf(oldErr_);
    }
    std::string out() const { return out_.str(); }
    std::string err() const { return err_.str(); }

private:
    std::ostringstream out_;
    std::ostringstream err_;
    // Borrowed pointers to the buffers that were in place before, kept just to be put back.
    std::streambuf* oldOut_;
    std::streambuf* oldErr_;
};

// Gives each test fresh settings and its own folder, and undoes the global logging state
// afterwards. The destructor body runs before the members are destroyed, so the default logger is
// released while `dir` still exists, even when a failed BOOST_REQUIRE leaves the test early.
struct LogFixture {
    LogFixture() { qs::test::restartSettings(); }
    ~LogFixture() {
        qs::logs::resetDefaultLogger();
        // Both switches are process-wide, so a test that stops while one is set would otherwise
        // change the threshold behaviour of the tests after it.
        qs::logs::retryLogging = false;
        qs::logs::temporaryNetlog = false;
    }

    // Starts from the defaults for this fixture's log path and sets just the level; tests adjust
    // rotation, verbosity or path on the returned copy.
    LoggerConfig config(qs::logs::LogLevel level = qs::logs::TRACE) const {
        LoggerConfig result(log.string());
        result.level = level;
        return result;
    }

    // Declared first because the initialisers of the two paths below use it.
    qs::test::TempDir dir;
    qs::Path log = dir / "Quillstone-Core.log";
    // No test passes this path to the logger: the network log is expected beside the log, under
    // the same stem with another extension.
    qs::Path netlog = dir / "Quillstone-Core.netlog";
};

} // namespace

BOOST_AUTO_TEST_SUITE(LogTest)

BOOST_FIXTURE_TEST_CASE(infoThresholdWritesShortLinesAndHoldsTraceBack, LogFixture) {
    // With an INFO threshold the TRACE record must stay out of the file, and lines carry just
    // time, level and message, without function and file.
    qs::logs::initDefaultLogger(config(qs::logs::INFO));
    publish(qs::logs::INFO, "Old logs have been removed");
    publish(qs::logs::TRACE, "held back");
    publish(qs::logs::ERROR, "disk full");
    // Releasing the logger waits for the writer to finish, so the file can be read right after it.
    // Nearly every test here relies on this order.
    qs::logs::resetDefaultLogger();

    const auto lines = bodyLines(log);
    BOOST_REQUIRE(lines.size() == 2u);
    BOOST_TEST(std::regex_match(lines[0], std::regex(timeStampPattern + R"( \| INFO    \| Old logs have been removed)")), lines[0]);
    BOOST_TEST(std::regex_match(lines[1], std::regex(timeStampPattern + R"( \| ERROR   \| disk full)")), lines[1]);
    // Every line ends with CR LF; no bare LF anywhere.
    const std::string text = readFile(log);
    // Equal counts of LF and CR show up a line that ends in a bare LF.
    BOOST_TEST(std::count(text.begin(), text.end(), '\n') == std::count(text.begin(), text.end(), '\r'));
}

BOOST_FIXTURE_TEST_CASE(traceThresholdWritesFunctionFileAndLine, LogFixture) {
    qs::logs::initDefaultLogger(config(qs::logs::TRACE));
    // The function text loses its return type and its parameter list, and the file "a/b/c.d.e"
    // loses its folders and last extension, which gives "qs::logs::Logger::removeOldLogs[c.d:42]".
    publish(qs::logs::TRACE, "painted", "a/b/c.d.e", "void qs::logs::Logger::removeOldLogs()");
    // The macro records the real place of this call, so the pattern below accepts any line number
    // and any text around the test's name.
    QS_LOG_WARNING("from {}", "here");
    qs::logs::resetDefaultLogger();

    const auto lines = bodyLines(log);
    BOOST_REQUIRE(lines.size() == 2u);
    BOOST_TEST(std::regex_match(lines[0], std::regex(timeStampPattern + R"( \| TRACE   \| qs::logs::Logger::removeOldLogs\[c\.d:42\] \| painted)")),
               lines[0]);
    BOOST_TEST(std::regex_match(lines[1], std::regex(timeStampPattern + R"( \| WARNING \| .*traceThresholdWritesFunctionFileAndLine.*\[LogTest:\d+\] \| from here)")),
               lines[1]);
}

// One global switch and the name to show for it. The pointer lets the test set the switch itself
// rather than a copy.
struct SwitchCase {
    const char* name;
    std::atomic<bool>* flag;
};

// Boost prints the sample of a data-driven test when it reports a failure, so each case type in
// these tests needs an output operator.
std::ostream& operator<<(std::ostream& out, const SwitchCase& c) {
    return out << c.name;
}

const SwitchCase switchCases[] = {{"retryLogging", &qs::logs::retryLogging}, {"temporaryNetlog", &qs::logs::temporaryNetlog}};

BOOST_DATA_TEST_CASE_F(LogFixture, forcingSwitchesLetTraceThroughInShortForm, boost::unit_test::data::make(switchCases), c) {
    qs::logs::initDefaultLogger(config(qs::logs::ERROR));
    publish(qs::logs::TRACE, "before");
    *c.flag = true;
    // The switch is cleared right after this call without waiting for the writer, so the line
    // appears reliably only if the decision to let it through is taken while publishing.
    publish(qs::logs::TRACE, "forced");
    *c.flag = false;
    publish(qs::logs::TRACE, "after");
    qs::logs::resetDefaultLogger();

    const auto lines = bodyLines(log);
    BOOST_REQUIRE(lines.size() == 1u);
    // The short form shows that the layout follows the configured threshold, ERROR here, and not
    // the level of the record that was let through.
    BOOST_TEST(std::regex_match(lines[0], std::regex(timeStampPattern + R"( \| TRACE   \| forced)")), lines[0]);
}

BOOST_FIXTURE_TEST_CASE(levelsOutsideTheTablePassAnyThreshold, LogFixture) {
    qs::logs::initDefaultLogger(config(qs::logs::FATAL));
    // Values without an entry in the level table are written even at the FATAL threshold, with a
    // blank level column seven characters wide, the width of "WARNING". ERROR is a known level
    // below FATAL and is held back, which leaves two lines.
    publish(static_cast<qs::logs::LogLevel>(0), "level zero");
    publish(static_cast<qs::logs::LogLevel>(50), "level 50");
    publish(qs::logs::ERROR, "error is below FATAL");
    qs::logs::resetDefaultLogger();

    const auto lines = bodyLines(log);
    BOOST_TEST_REQUIRE(lines.size() == 2u, readFile(log));
    BOOST_TEST(lines[0].substr(23) == " |         | level zero");
    BOOST_TEST(lines[1].substr(23) == " |         | level 50");
}

// A source file path as the compiler may give it, and the stem expected from it.
struct StemCase {
    const char* file;
    const char* stem;
};

std::ostream& operator<<(std::ostream& out, const StemCase& c) {
    // Streaming a null char pointer is undefined, so the null case is printed as a word.
    return out << (c.file ? c.file : "null");
}

// Just the last extension goes ("c.d.e" gives "c.d"), a backslash separates folders as well as a
// slash, a dot in a folder name is not taken for an extension ("dir.x/noext"), and a null file
// gives an empty stem.
const StemCase stemCases[] = {
    {"a/b/c.d.e", "c.d"}, {"plain", "plain"}, {"C:\\src\\core\\Log.cpp", "Log"}, {"dir.x/noext", "noext"}, {nullptr, ""},
};

BOOST_DATA_TEST_CASE(fileStemDropsFoldersAndLastExtension, boost::unit_test::data::make(stemCases), c) {
    BOOST_TEST(qs::logs::fileStem(c.file) == c.stem);
}

BOOST_FIXTURE_TEST_CASE(headerNamesProgramRevisionExecutableAndDigest, LogFixture) {
    // The setting must be in place before the logger starts, because the header that shows
    // "/pkg42" after the revision is written at that point.
    qs::test::restartSettings({"GitPackage=pkg42"});
    qs::logs::initDefaultLogger(config(qs::logs::INFO));
    qs::logs::resetDefaultLogger();

    const auto lines = crlfLines(readFile(log));
    // Two header lines and the empty piece after the last CR LF make three.
    BOOST_REQUIRE(lines.size() >= 3u);
    BOOST_TEST(std::regex_match(lines[0], std::regex(timeStampPattern + R"( \| INFO    \| Starting tests_core )" QS_VERSION
                                                                         R"( GIT:[0-9a-f]{7}/pkg42\.\.\.)")),
               lines[0]);
    const qs::Path executable = qs::platform::getCurrentProcessExecutableName();
    BOOST_TEST(lines[1].substr(23) == fmt::format(" | INFO    | Executable binary \"{}\" {}B. PID:{}. Build tag linux-x86_64",
                                                  executable.string(), fs::file_size(executable), ::getpid()));
    // The digest line is compared when the log has at least four lines plus the empty rest; a
    // shorter header passes without it. sha1sum prints 40 hex digits before the file name, hence
    // the cut.
    if (lines.size() > 4) {
        const std::string sha1 = qs::test::runCommand("sha1sum " + qs::test::shellQuote(executable)).substr(0, 40);
        BOOST_TEST(lines[2].substr(23) == " | INFO    | Executable file SHA1 " + sha1);
    }
}

BOOST_FIXTURE_TEST_CASE(secondInitThrowsAndKeepsTheFirstLogger, LogFixture) {
    qs::logs::initDefaultLogger(config());
    const qs::logs::Logger* first = qs::logs::defaultLogger.get();
    // The refused call must leave no trace: the logger object stays the same one, it still writes
    // to its own file, and "other.log" is not created.
    BOOST_CHECK_EXCEPTION(qs::logs::initDefaultLogger(LoggerConfig((dir / "other.log").string())), std::runtime_error,
                          [](const std::runtime_error& e) {
                              return std::string(e.what()) == "Trying initialize default Logger second time";
                          });
    BOOST_TEST(qs::logs::defaultLogger.get() == first);
    publish(qs::logs::INFO, "still here");
    qs::logs::resetDefaultLogger();
    BOOST_TEST(readFile(log).find("still here") != std::string::npos);
    BOOST_TEST(!fs::exists(dir / "other.log"));

    // After a release a new logger starts with a new header.
    qs::logs::initDefaultLogger(config());
    qs::logs::resetDefaultLogger();
    const std::string text = readFile(log);
    // The search starts at "still here", so the header of the first logger, which stands before
    // that text, can't satisfy it.
    BOOST_TEST(text.find("Starting tests_core", text.find("still here")) != std::string::npos);
}

BOOST_FIXTURE_TEST_CASE(resetReturnsOnlyWhenEveryLineIsWritten, LogFixture) {
    qs::logs::initDefaultLogger(config());
    constexpr int threads = 4;
    constexpr int perThread = 2000;
    // Four threads with 2000 lines each make 8000 lines, published much faster than a file is
    // usually written, so many should still be queued when the reset begins.
    onThreads(threads, perThread, [](int t, int i) { publish(qs::logs::INFO, fmt::format("thread {} line {}", t, i)); });
    qs::logs::resetDefaultLogger();
    // With no default logger a record is dropped without harm, and must not reach the file.
    publish(qs::logs::INFO, "after reset");

    const auto lines = bodyLines(log);
    BOOST_TEST(lines.size() == static_cast<size_t>(threads * perThread));
    // The index expected next from each thread. Lines of different threads may mix freely; the
    // order within one thread may not change.
    std::vector<int> next(threads, 0);
    for (const auto& line : lines) {
        std::smatch match;
        BOOST_REQUIRE(std::regex_search(line, match, std::regex(R"(thread (\d) line (\d+)$)")));
        const int t = std::stoi(match[1]);
        // Each thread's lines keep their order.
        BOOST_TEST(std::stoi(match[2]) == next[t]);
        // Continuing from the number actually read means that one missing line is reported once,
        // not again for every later line of that thread.
        next[t] = std::stoi(match[2]) + 1;
    }
    BOOST_TEST(readFile(log).find("after reset") == std::string::npos);
}

BOOST_FIXTURE_TEST_CASE(setConfigChangesThresholdFormAndTimeShift, LogFixture) {
    qs::logs::initDefaultLogger(config(qs::logs::TRACE));
    publish(qs::logs::TRACE, "full form");
    auto changed = config(qs::logs::INFO);
    // Minus 3660 days in seconds. Ten calendar years have at most 3653 days, so the shifted date
    // lies more than ten years back whatever the day of the run.
    changed.timeShift = -10 * 366 * 86400;
    qs::logs::defaultLogger->setConfig(changed);
    // The change applies in queue order on the writer thread: publish until a line shows it.
    std::smatch match;
    std::string text;
    // The closing CR LF keeps a half-written line from matching, and the message directly after
    // the level rules out the long form. The first group captures the year.
    const std::regex shortForm(R"((\d{4})-\d\d-\d\d [^|]*\| INFO    \| probe \d+\r\n)");
    int probe = 0;
    // Each try publishes a new probe, because a line written before the change keeps its old form
    // and would never match on a later read.
    const auto probeShowsTheChange = [&]() {
        publish(qs::logs::INFO, fmt::format("probe {}", probe++));
        text = readFile(log);
        return std::regex_search(text, match, shortForm);
    };
    BOOST_REQUIRE(qs::test::waitUntil(probeShowsTheChange, qs::test::patience));
    // The match holds iterators into `text`, so the year must be taken out before `text` is read
    // again below.
    const int year = std::stoi(match[1]);
    publish(qs::logs::TRACE, "held back now");
    qs::logs::resetDefaultLogger();

    text = readFile(log);
    // The record queued before setConfig keeps the long form.
    BOOST_TEST(text.find("[Widget:42] | full form") != std::string::npos);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // tm_year counts from 1900. The shift lands ten or eleven years back, so a limit of nine
    // leaves room for a run around New Year.
    BOOST_TEST(year <= local.tm_year + 1900 - 9);
    BOOST_TEST(text.find("held back now") == std::string::npos);
}

// A log size before the start, and whether the next line empties the file first.
struct SizeCase {
    uint64_t size;
    bool truncated;
};

std::ostream& operator<<(std::ostream& out, const SizeCase& c) {
    return out << c.size;
}

// 1048576 bytes is 1 MiB: a log of exactly that size is kept and appended to, and a single byte
// more empties it.
const SizeCase sizeCases[] = {{1048576, false}, {1048577, true}};

BOOST_DATA_TEST_CASE_F(LogFixture, withoutRotationTheLogIsEmptiedPastMaxLogSize, boost::unit_test::data::make(sizeCases), c) {
    writeFile(log, std::string(c.size, '#'));
    {
        // A Logger made directly writes no header, so the file holds just the old content and the
        // one line. The inner scope destroys it, which finishes the writing before the file is
        // read.
        qs::logs::Logger logger(config());
        logger.write(qs::LogEntry().setLevel(qs::logs::INFO).setMessage("next line"));
    }
    const std::string text = readFile(log);
    // When the log was emptied nothing is kept, so the pattern below must match the entire file;
    // otherwise it must match everything after the '#' characters.
    const std::string kept = c.truncated ? "" : std::string(c.size, '#');
    BOOST_TEST(text.substr(0, kept.size()) == kept);
    BOOST_TEST(std::regex_match(text.substr(kept.size()), std::regex(timeStampPattern + R"( \| INFO    \| \[:0\] \| next line\r\n)")),
               text.substr(kept.size()));
    BOOST_TEST(!fs::exists(qs::logs::logFileName(log, "log", 1)));
}

BOOST_FIXTURE_TEST_CASE(openFailuresAreReportedOnceUntilAWriteSucceeds, LogFixture) {
    // Must be in place before the logger starts, since the header lines are the first that fail to
    // be written.
    CapturedStreams streams;
    // The log's folder is a file: nothing can be made there.
    const qs::Path blockedDir = dir / "blocked";
    writeFile(blockedDir, "");
    auto unopenable = config(qs::logs::INFO);
    unopenable.path = (blockedDir / "engine.log").string();
    unopenable.verbose = true;
    qs::logs::initDefaultLogger(unopenable);
    publish(qs::logs::INFO, "first lost");
    publish(qs::logs::INFO, "second lost");
    qs::logs::resetDefaultLogger();

    const std::string err = streams.err();
    const std::string reported = "Can't open log file " + unopenable.path + " : ";
    // The report must be the very first text on standard error, ahead of the echoed lines.
    BOOST_TEST(err.find(reported) == 0u, err);
    // The header lines and both records fail, yet the report and its "Last message: " part may
    // appear once between them.
    BOOST_TEST(err.find(reported, 1) == std::string::npos, err);
    BOOST_TEST(err.find("Last message: ") != std::string::npos, err);
    BOOST_TEST(err.find("Last message: ", err.find("Last message: ") + 1) == std::string::npos, err);
    // The verbose echo still shows every line, on standard error: standard output is a command's own.
    BOOST_TEST(err.find("| INFO    | second lost\n") != std::string::npos, err);
    BOOST_TEST(streams.out().empty(), streams.out());

    // With a real folder in place of the file the same configuration works, which shows that the
    // failure belonged to the path and left nothing behind that blocks a later logger.
    fs::remove(blockedDir);
    fs::create_directories(blockedDir);
    qs::logs::initDefaultLogger(unopenable);
    publish(qs::logs::INFO, "written");
    qs::logs::resetDefaultLogger();
    BOOST_TEST(readFile(blockedDir / "engine.log").find("written") != std::string::npos);
}

// A log folder removed while the logger runs (by hand, by a clean-up of old files) is made again by
// the next line: nothing after the removal is lost, so there is no gap to mark either.
BOOST_FIXTURE_TEST_CASE(aRemovedLogFolderIsMadeAgainByTheNextLine, LogFixture) {
    CapturedStreams streams;
    auto nested = config(qs::logs::INFO);
    const qs::Path folder = dir / "log";
    nested.path = (folder / "engine.log").string();
    fs::create_directories(folder);
    qs::logs::initDefaultLogger(nested);
    publish(qs::logs::INFO, "before");
    // Without this wait the folder could be removed before "before" reaches the file, and that
    // line could then turn up in the new one.
    qs::logs::defaultLogger->waitUntilWritten();
    fs::remove_all(folder);
    publish(qs::logs::INFO, "after 1");
    publish(qs::logs::INFO, "after 2");
    qs::logs::resetDefaultLogger();

    const auto lines = crlfLines(readFile(folder / "engine.log"));
    // Two lines and the empty rest: the new file gets no second header.
    BOOST_TEST_REQUIRE(lines.size() == 3u, readFile(folder / "engine.log"));
    BOOST_TEST(lines[0].ends_with("| INFO    | after 1"), lines[0]);
    BOOST_TEST(lines[1].ends_with("| INFO    | after 2"), lines[1]);
    BOOST_TEST(streams.err().empty(), streams.err());
}

// Ways the log file stops taking lines for a while: its name taken by a folder (every open
// fails) and a device that takes no byte (every write fails).
enum class Blockage { folder, fullDevice };
// The folder case makes opening fail and the device case makes writing fail, so both ways of
// losing a line are run through the same steps.
const Blockage blockages[] = {Blockage::folder, Blockage::fullDevice};

std::ostream& operator<<(std::ostream& out, Blockage blockage) {
    return out << (blockage == Blockage::folder ? "folder" : "full device");
}

BOOST_DATA_TEST_CASE_F(LogFixture, aLogThatCantBeWrittenForAWhileTakesEveryLaterLineAndMarksTheGap,
                       boost::unit_test::data::make(blockages), blockage) {
    CapturedStreams streams;
    // Both layouts are covered, since the gap marker is an ordinary record: short at INFO, with
    // function and "[Log:<line>]" at TRACE.
    for (const auto level : {qs::logs::INFO, qs::logs::TRACE}) {
        fs::remove(log);
        // Held by pointer so that reset() further down can destroy the logger, and so finish its
        // writing, before the file is read within the same pass.
        auto logger = std::make_shared<qs::logs::Logger>(config(level));
        const auto write = [&](const std::string& message) {
            logger->write(qs::LogEntry().setLevel(qs::logs::INFO).setMessage(message).setLocation(
                qs::SourceLocation{"core/sub/Widget.cpp", 42, "void qs::Widget::paint(int)"}));
        };
        write("before");
        logger->waitUntilWritten();
        // The name has to be free before a folder or a link can take it.
        fs::remove(log);
        if (blockage == Blockage::folder) {
            fs::create_directory(log);
        } else {
            // On Linux /dev/full opens normally but fails each write with "no space left on
            // device".
            fs::create_symlink("/dev/full", log);
        }
        for (int i = 1; i <= 3; ++i) {
            write("lost " + std::to_string(i));
        }
        // All three records must have failed before the obstacle goes; otherwise some could still
        // be written and the count in the marker would be below 3.
        logger->waitUntilWritten();
        // Removes the empty folder or the link itself; the device behind the link is untouched.
        fs::remove(log);
        write("after 1");
        write("after 2");
        logger.reset();

        const auto lines = crlfLines(readFile(log));
        // The gap marker, "after 1", "after 2" and the empty rest. The marker comes first, ahead
        // of the line that ended the gap.
        BOOST_TEST_REQUIRE(lines.size() == 4u, readFile(log));
        static const std::regex gap(timeStampPattern + R"( \| WARNING \| (.*\[Log:\d+\] \| )?)" +
                                    R"(3 log lines were lost from )" + timeStampPattern + R"( on: .+)");
        BOOST_TEST(std::regex_match(lines[0], gap), lines[0]);
        BOOST_TEST(lines[1].ends_with("| after 1"), lines[1]);
        BOOST_TEST(lines[2].ends_with("| after 2"), lines[2]);
        BOOST_TEST(lines[3].empty());
    }
    // The trouble was told once on standard error for each logger.
    const std::string err = streams.err();
    BOOST_TEST(err.find("Can't open log file") != std::string::npos, err);
}

BOOST_DATA_TEST_CASE_F(LogFixture, crashShutdownDumpsHeldBackRecords, boost::unit_test::data::make({true, false}), crash) {
    qs::logs::initDefaultLogger(config(qs::logs::INFO));
    publish(qs::logs::TRACE, "held 1");
    publish(qs::logs::INFO, "written");
    publish(qs::logs::TRACE, "held 2");
    // Network records belong to the network log, so this one must appear neither among the log's
    // lines nor in the dump.
    qs::logs::emitLog(qs::logs::NETLOG_CLIENT, "GET / HTTP/1.1", QS_SOURCE_LOCATION());
    publish(qs::logs::TRACE, "held 3");
    // The shutdown signal releases the default logger in both cases; its argument decides whether
    // the held-back records are dumped first.
    qs::applicationShutdownSignal(crash);
    BOOST_TEST(!qs::logs::defaultLogger);

    const std::string text = readFile(log);
    // The leading CR LF ends the last ordinary line, and the bare LFs after it belong to the dump.
    const std::string header = "\r\n\n\nFlushing in memory log messages:\n\n";
    const size_t dump = text.find(header);
    BOOST_TEST((dump != std::string::npos) == crash, text);
    if (crash) {
        const std::string dumped = text.substr(dump + header.size());
        // The first line of the ring may be cut, so it is always skipped.
        BOOST_TEST(dumped.find("held 1") == std::string::npos, dumped);
        // Exactly two lines, "held 2" and "held 3". They carry function and file although the log
        // itself is at INFO, so held-back records keep the long form whatever the threshold.
        // "written" is absent, having gone to the file.
        BOOST_TEST(std::regex_match(dumped, std::regex("(" + timeStampPattern +
                                                       R"( \| TRACE   \| qs::Widget::paint\[Widget:42\] \| held \d\n){2})")),
                   dumped);
        BOOST_TEST(dumped.find("held 3") != std::string::npos);
    }
    BOOST_TEST(text.find("GET / HTTP") == std::string::npos);
}

BOOST_FIXTURE_TEST_CASE(memoryLogKeepsTheLatestTwoMegabytes, LogFixture) {
    qs::logs::initDefaultLogger(config(qs::logs::ERROR));
    const std::string filler(1000, 'f');
    // A record takes about 1080 bytes, so 3000 of them come to about 3.2 million bytes, well past
    // the 2097152 the ring keeps. Roughly the last 1940 survive.
    for (int i = 0; i < 3000; ++i) {
        publish(qs::logs::TRACE, fmt::format("record {} {}", i, filler));
    }
    qs::logs::defaultLogger->flushMemoryLog();
    qs::logs::resetDefaultLogger();

    const std::string dumped = lastDump(log);
    BOOST_TEST(dumped.size() <= 2097152u);
    // The dump skips the ring's first, possibly cut line, at most about 1080 bytes here, so 1200
    // is enough slack for an otherwise full ring.
    BOOST_TEST(dumped.size() > 2097152u - 1200);
    BOOST_TEST(dumped.find("| record 2999 ") != std::string::npos);
    BOOST_TEST(dumped.find("| record 0 ") == std::string::npos);
    // The dump starts at a whole line.
    BOOST_TEST(std::regex_search(dumped.substr(0, 30), std::regex("^" + timeStampPattern)));
}

// Held-back records reach the ring straight from the publishing threads, while a dump may be
// under way on the writer thread: every record ends up whole, on a line of its own.
BOOST_FIXTURE_TEST_CASE(heldBackRecordsFromManyThreadsStayWholeLines, LogFixture) {
    qs::logs::initDefaultLogger(config(qs::logs::INFO));
    constexpr int threads = 4;
    constexpr int perThread = 500;
    onThreads(threads, perThread, [](int t, int i) {
        publish(qs::logs::TRACE, fmt::format("thread {} record {} {}", t, i, std::string(40, 'x')));
        // One thread asks for a dump halfway through its records, while the others are likely
        // still publishing, so that writing to the ring and reading it can overlap.
        if (t == 0 && i == perThread / 2) {
            qs::logs::defaultLogger->flushMemoryLog();
        }
    });
    // The last dump has to contain the records of the whole run, so this one is requested after
    // every thread has been joined. At about 128 bytes each, the 2000 records fit well within the
    // ring.
    qs::logs::defaultLogger->flushMemoryLog();
    qs::logs::resetDefaultLogger();

    const std::string dumped = lastDump(log);
    const std::regex recordLine(timeStampPattern + R"( \| TRACE   \| qs::Widget::paint\[Widget:42\] \| thread (\d) record (\d+) x{40})");
    std::set<std::pair<int, int>> seen;
    std::istringstream lines(dumped);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        // A torn or mixed line fails the full match and stops the test, with the line itself as
        // the message.
        BOOST_REQUIRE_MESSAGE(std::regex_match(line, match, recordLine), line);
        seen.emplace(std::stoi(match[1]), std::stoi(match[2]));
    }
    // The ring's first line is skipped by the dump; everything else is there exactly once.
    BOOST_TEST(seen.size() == static_cast<size_t>(threads * perThread - 1));
}

BOOST_FIXTURE_TEST_CASE(logRotatesPastTenMebibytesIntoTheFirstArchive, LogFixture) {
    std::string content;
    for (int i = 0; content.size() < tenMiB; ++i) {
        content += fmt::format("2024-03-05 14:07:09.052 | INFO    | line {}\r\n", i);
    }
    // The loop runs past the target by part of a line; cutting back gives exactly 10 MiB, the
    // largest size that does not rotate.
    content.resize(tenMiB);
    writeFile(log, content);
    auto rotating = config();
    rotating.rotate = true;
    const qs::Path archive = qs::logs::logFileName(log, "log", 1);
    BOOST_TEST(archive.filename().string() == "Quillstone-Core.001.log.xz");

    {
        qs::logs::Logger logger(rotating);
        // Exactly 10 MiB does not rotate; the line makes it one line longer, which rotates
        // before the next line is written.
        logger.write(qs::LogEntry().setLevel(qs::logs::INFO).setMessage("appended"));
        logger.write(qs::LogEntry().setLevel(qs::logs::INFO).setMessage("after rotation"));
    }
    const std::string archived = xzDecompress(archive);
    BOOST_TEST(archived.size() > tenMiB);
    // The extra parentheses hand Boost a plain bool, so a failure doesn't print two strings of 10
    // MiB.
    BOOST_TEST((archived.substr(0, tenMiB) == content));
    BOOST_TEST(std::regex_match(archived.substr(tenMiB), std::regex(timeStampPattern + R"( \| INFO    \| \[:0\] \| appended\r\n)")));
    const std::string fresh = readFile(log);
    BOOST_TEST(std::regex_match(fresh, std::regex(timeStampPattern + R"( \| INFO    \| \[:0\] \| after rotation\r\n)")), fresh);
}

BOOST_FIXTURE_TEST_CASE(archivesShiftOnlyWhenTheFirstIsFull, LogFixture) {
    auto rotating = config();
    rotating.rotate = true;
    const auto archive = [&](int n) { return qs::logs::logFileName(log, "log", n); };

    // Archive 1 of at most 10 MiB takes the next stream too.
    writeFile(log, std::string(tenMiB + 1, 'a'));
    qs::logs::initDefaultLogger(rotating);
    qs::logs::resetDefaultLogger();
    writeFile(log, std::string(tenMiB + 1, 'b'));
    qs::logs::initDefaultLogger(rotating);
    qs::logs::resetDefaultLogger();
    BOOST_TEST(!fs::exists(archive(2)));
    // The archive's own size on disk is what counts: 10 MiB of one letter compresses to very
    // little, so the second stream is appended to archive 1 and both unpack as one text, in order.
    BOOST_TEST((xzDecompress(archive(1)) == std::string(tenMiB + 1, 'a') + std::string(tenMiB + 1, 'b')));

    // A full archive 1 moves up with all the others; none is lost.
    writeFile(archive(1), std::string(tenMiB + 1, '1'));
    writeFile(archive(2), "two");
    writeFile(archive(3), "three");
    writeFile(log, std::string(tenMiB + 1, 'c'));
    qs::logs::initDefaultLogger(rotating);
    qs::logs::resetDefaultLogger();
    BOOST_TEST(fs::file_size(archive(2)) == tenMiB + 1);
    BOOST_TEST(readFile(archive(3)) == "two");
    BOOST_TEST(readFile(archive(4)) == "three");
    BOOST_TEST(!fs::exists(archive(5)));
    BOOST_TEST((xzDecompress(archive(1)) == std::string(tenMiB + 1, 'c')));
}

BOOST_FIXTURE_TEST_CASE(failedRotationKeepsTheLogAndTriesAgain, LogFixture) {
    CapturedStreams streams;
    auto rotating = config();
    rotating.rotate = true;
    const qs::Path archive = qs::logs::logFileName(log, "log", 1);
    // A folder where the archive belongs can't be opened as a file.
    fs::create_directories(archive);
    writeFile(log, std::string(tenMiB + 1, 'k'));
    qs::logs::initDefaultLogger(rotating);
    qs::logs::resetDefaultLogger();
    BOOST_TEST(streams.err().find("\"" + log.string() + "\" rotate error: ") == 0u, streams.err());
    // The lines that could not go to a fresh file were appended to the old one, so it has grown
    // and nothing was lost.
    BOOST_TEST(fs::file_size(log) > tenMiB + 1);

    fs::remove(archive);
    qs::logs::initDefaultLogger(rotating);
    qs::logs::resetDefaultLogger();
    // The archive also holds the header lines appended after the failed try, so just its beginning
    // is compared.
    BOOST_TEST((xzDecompress(archive).substr(0, tenMiB + 1) == std::string(tenMiB + 1, 'k')));
    // A small file shows that the log started afresh and holds little more than a header.
    BOOST_TEST(fs::file_size(log) < 4096u);
}

BOOST_FIXTURE_TEST_CASE(removeOldLogsDeletesArchivesUpToTheFirstGap, LogFixture) {
    const auto archive = [&](int n) { return qs::logs::logFileName(log, "log", n); };
    // Number 3 is left out: the removal counts up from 1 and stops at the first missing number, so
    // archive 4 stays.
    for (int n : {1, 2, 4}) {
        writeFile(archive(n), "old");
    }
    writeFile(netlog, "network");
    qs::logs::initDefaultLogger(config());
    qs::logs::defaultLogger->removeOldLogs();
    qs::logs::resetDefaultLogger();
    BOOST_TEST(!fs::exists(archive(1)));
    BOOST_TEST(!fs::exists(archive(2)));
    BOOST_TEST(fs::exists(archive(4)));
    // The removal leaves a record of its own in the log.
    BOOST_TEST(readFile(log).find("| Old logs have been removed") != std::string::npos);
}

BOOST_FIXTURE_TEST_CASE(networkRecordsGoToTheNetworkLogMasked, LogFixture) {
    // FATAL would hold back ordinary records of lower levels, but network records are written
    // regardless of the threshold.
    qs::logs::initDefaultLogger(config(qs::logs::FATAL));
    const auto location = QS_SOURCE_LOCATION();
    qs::logs::emitLog(qs::logs::NETLOG_CLIENT,
                      "---------- [To: POST https://api.example/account/session] ----------\r\n"
                      "POST /account/session HTTP/1.1\r\nAuthorization: hmac key:t:c2ln\r\n\r\n{\"password\":\"hunter2\"}",
                      location);
    // This message ends in LF and the first one doesn't, yet each block ends in exactly one: a
    // missing line end is added, an existing one is not doubled.
    qs::logs::emitLog(qs::logs::NETLOG_SERVER, "HTTP/1.1 200  OK\r\n\r\n{\"sessionId\":\"6f1c\"}\n", location);
    // An empty message still gets its block heading, followed by an empty line.
    qs::logs::emitLog(qs::logs::NETLOG_CLIENT, "", location);
    qs::logs::resetDefaultLogger();

    const std::string text = readFile(netlog);
    const std::string block = R"(---------- \[(Client|Server) at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ----------\n)";
    // The PID line is written once per process, so it is optional here: an earlier test in the
    // same run may already have caused it. Each masked value becomes eight asterisks whatever its
    // length, and the Authorization value is replaced whole, scheme included.
    BOOST_TEST(std::regex_match(text, std::regex("(PID: " + std::to_string(::getpid()) + "\n)?" + block +
                                                 R"(---------- \[To: POST https://api\.example/account/session\] ----------\r\n)"
                                                 R"(POST /account/session HTTP/1\.1\r\nAuthorization: \*{8}\r\n\r\n\{"password":"\*{8}"\}\n)" +
                                                 block + R"(HTTP/1\.1 200  OK\r\n\r\n\{"sessionId":"\*{8}"\}\n)" + block + "\n")),
               text);
    BOOST_TEST(text.find("hunter2") == std::string::npos);
    BOOST_TEST(text.find("Server at") > text.find("Client at"));
    // Never in the log file, whatever the threshold.
    BOOST_TEST(readFile(log).find("account/session") == std::string::npos);
}

// A network log mode, and whether the archive keeps the second overflow as well as the first.
struct NetlogModeCase {
    const char* mode;
    bool keepsEveryOverflow;
};

std::ostream& operator<<(std::ostream& out, const NetlogModeCase& c) {
    return out << c.mode;
}

const NetlogModeCase netlogModeCases[] = {{"yes", false}, {"full", true}};

// The child writes a 10 MiB block and a small one, twice: two overflows of the network log.
BOOST_DATA_TEST_CASE(networkLogIsCappedUnlessFull, boost::unit_test::data::make(netlogModeCases), c) {
    qs::test::TempDir dir;
    const qs::Path log = dir / "engine.log";
    const qs::Path child = qs::test::helperProgram("qs_test_child");
    int status = -1;
    // A process of its own guarantees that the PID line has not been written yet, so it must open
    // the archive.
    const std::string output = qs::test::runCommand(
        qs::test::shellQuote(child) + " netlog " + qs::test::shellQuote(log) + " " + c.mode, &status);
    BOOST_REQUIRE(status == 0);
    // The output ends in "pid=<digits>" and a line end. 4 skips "pid=", and 5 takes off those four
    // characters and the line end: for "pid=123\n" the length is 8 - 0 - 5 = 3.
    const std::string pid = output.substr(output.rfind("pid=") + 4, output.size() - output.rfind("pid=") - 5);

    const std::string archived = xzDecompress(dir / "engine.001.netlog.xz");
    // "PID: " has five characters and the line end is one, which makes the 6.
    BOOST_TEST(archived.substr(0, 6 + pid.size()) == "PID: " + pid + "\n");
    BOOST_TEST(archived.find("nnnfirst\n") != std::string::npos);
    // In "yes" mode the second overflow is thrown away; in "full" mode it joins the first in the
    // same archive, so no archive 2 appears in either mode.
    BOOST_TEST((archived.find("nnnthird\n") != std::string::npos) == c.keepsEveryOverflow);
    BOOST_TEST(!fs::exists(dir / "engine.002.netlog.xz"));

    // Either way the live network log starts again with the last block and no second PID line.
    const std::string live = readFile(dir / "engine.netlog");
    BOOST_TEST(std::regex_match(live, std::regex(R"(---------- \[Server at [^\]]*\] ----------\nfourth\n)")), live);
    // The writer announces both overflows with a record of its own.
    size_t rotations = 0;
    // Moving one character on from each hit keeps the search from finding the same one again.
    for (size_t at = 0; (at = output.find("LOG TRACE Netlog rotated\n", at)) != std::string::npos; ++at) {
        ++rotations;
    }
    BOOST_TEST(rotations == 2u);
}

// Unless a temporary network log lasts across the restart.
BOOST_DATA_TEST_CASE_F(LogFixture, startDeletesNetworkLogsOfEarlierRuns, boost::unit_test::data::make({false, true}), temporary) {
    // Archive numbers are recognised both plain and padded to three digits.
    const std::vector<std::string> removed = {"Quillstone-Core.netlog",        "Quillstone-Core.netlog.xz",
                                              "Quillstone-Core.1.netlog.xz",    "Quillstone-Core.2.netlog.xz",
                                              "Quillstone-Core.001.netlog.xz",  "Quillstone-Core.002.netlog.xz"};
    // Number 4 lies behind the gap at 3 and so survives in both spellings, and an archive of the
    // ordinary log is not a network log at all.
    const std::vector<std::string> kept = {"Quillstone-Core.4.netlog.xz", "Quillstone-Core.004.netlog.xz",
                                           "Quillstone-Core.001.log.xz"};
    for (const auto& name : removed) {
        writeFile(dir / name, "old");
    }
    for (const auto& name : kept) {
        writeFile(dir / name, "old");
    }
    // Set before the logger starts, because the old network logs are deleted at the start.
    qs::logs::temporaryNetlog = temporary;
    qs::logs::initDefaultLogger(config());
    qs::logs::resetDefaultLogger();
    for (const auto& name : removed) {
        // One comparison serves both cases: gone in a normal start, still there with the temporary
        // switch on. No network record is published, so nothing makes the live network log again.
        BOOST_TEST(fs::exists(dir / name) == temporary, name);
    }
    for (const auto& name : kept) {
        BOOST_TEST(fs::exists(dir / name), name);
    }
}

BOOST_AUTO_TEST_SUITE_END()
