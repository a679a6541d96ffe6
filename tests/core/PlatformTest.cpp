// Labels: runtime
#include "core/Platform.h"

#include "core/ProcessState.h"
#include "core/SettingsManager.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SettingsSupport.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <csignal>

using namespace std::chrono_literals;
using qs::platform::PriorityClass;
using qs::test::ChildProcess;

namespace {

// Checks how the process reacts to signals, crashes, failing shutdown slots and a disabled host,
// along with priority classes, hook lookup and the locale name. Whatever ends the process or
// changes its priority runs in a helper program, whose first argument selects the behaviour. The
// cases then judge it by its exit code and by what it wrote to its output and error streams. The
// remaining cases call the platform functions directly in the test process, so they have to undo
// any global state they change.
std::vector<std::string> child(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{qs::test::helperProgram("qs_runtime_child").string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct StopCase {
    int signal;
    std::string name;
};

std::ostream& operator<<(std::ostream& out, const StopCase& c) {
    return out << c.name;
}

const StopCase stopCases[] = {
    {SIGTERM, "SIGTERM"},
    {SIGINT, "SIGINT"},
    {SIGHUP, "SIGTERM"}, // a closed terminal takes the SIGTERM path
};

struct CrashCase {
    std::string command;
    std::string name;
    int exitCode;
};

std::ostream& operator<<(std::ostream& out, const CrashCase& c) {
    return out << c.command;
}

// The first three codes are 128 plus the signal number on Linux: 11 gives 139, 8 gives 136 and 4
// gives 132. SIGABRT does not follow this: its number 6 would give 134, but the expected code is
// 150.
const CrashCase crashCases[] = {
    {"segv", "SIGSEGV", 139},
    {"fpe", "SIGFPE", 136},
    {"ill", "SIGILL", 132},
    {"abort", "SIGABRT", 150},
};

struct PriorityCase {
    size_t level;
    PriorityClass expected;
};

std::ostream& operator<<(std::ostream& out, const PriorityCase& c) {
    return out << c.level;
}

// The levels sit on both sides of each boundary: 49 is still Idle and 50 is BelowNormal, 99 is
// BelowNormal and 100 is Normal. Going above 100 does not raise the class further; 101 and 150
// drop back to BelowNormal.
const PriorityCase priorityCases[] = {
    {0, PriorityClass::Idle},         {49, PriorityClass::Idle},         {50, PriorityClass::BelowNormal},
    {99, PriorityClass::BelowNormal}, {100, PriorityClass::Normal},      {101, PriorityClass::BelowNormal},
    {150, PriorityClass::BelowNormal},
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(PlatformTest, qs::test::SettingsFilled)

BOOST_DATA_TEST_CASE(aStopSignalRunsTheShutdownAndExitsWithZero, stopCases, c) {
    ChildProcess process(child({"wait"}));
    // The signal must not be sent before the child reports ready: until its handlers are
    // installed, the default action would kill it without any shutdown.
    BOOST_REQUIRE(process.waitForOutput("ready", qs::test::patience));
    process.signal(c.signal);
    BOOST_TEST(process.wait(qs::test::patience) == 0);
    const std::string output = process.output();
    BOOST_TEST(contains(output, "LOG INFO " + c.name + " received\n"));
    BOOST_TEST(contains(output, "shutdown slot crash=0"));
}

BOOST_DATA_TEST_CASE(aCrashReportsAndExitsWithItsCode, crashCases, c) {
    // The child crashes by itself, so there is no ready line to wait for and no signal to send.
    ChildProcess process(child({c.command, "Dumpable=no"}));
    BOOST_TEST(process.wait(qs::test::patience) == c.exitCode);
    BOOST_TEST(contains(process.errors(), c.name + " received."));
    BOOST_TEST(contains(process.output(), "LOG FATAL " + c.name + " received. "));
    BOOST_TEST(contains(process.output(), "shutdown slot crash=1"));
}

BOOST_AUTO_TEST_CASE(anExceptionLeavingAThreadGivesTheAbortReport) {
    ChildProcess process(child({"throw", "Dumpable=no"}));
    // An exception that leaves a thread's function calls std::terminate, which aborts, so the code
    // is the same 150 as for the abort command.
    BOOST_TEST(process.wait(qs::test::patience) == 150);
    const std::string output = process.output();
    const auto report = output.find("LOG FATAL SIGABRT received. ");
    BOOST_REQUIRE(report != std::string::npos);
    // Cuts off everything before the report, so the checks on this text cannot be met by something
    // the child printed earlier.
    const std::string text = output.substr(report);
    BOOST_TEST(contains(text, "worker failed"));
    BOOST_TEST(contains(text, "\nHeartbeat last called handler 'none'"));
    BOOST_TEST(contains(text, "\nSignal received in a thread ID 0x"));
    BOOST_TEST(contains(text, "\n[stacktrace]\n 0# 0x"));
    BOOST_TEST(contains(output, "shutdown slot crash=1"));
}

BOOST_AUTO_TEST_CASE(shutdownSlotsThatHangOrThrowDoNotHoldUpTheExit) {
    {
        ChildProcess process(child({"slowslot", "-limit=300"}));
        BOOST_REQUIRE(process.waitForOutput("ready", qs::test::patience));
        process.signal(SIGTERM);
        // A slot that runs into the time limit is reported on the error stream but does not change
        // the exit code, which stays 0 as after a clean stop.
        BOOST_TEST(process.wait(qs::test::patience) == 0);
        BOOST_TEST(contains(process.errors(),
                            "Error while application shutdown: finished by timeout in applicationShutdown() call\n"));
    }
    {
        ChildProcess process(child({"throwslot"}));
        BOOST_REQUIRE(process.waitForOutput("ready", qs::test::patience));
        process.signal(SIGTERM);
        BOOST_TEST(process.wait(qs::test::patience) == 0);
        BOOST_TEST(contains(process.errors(), "Exception while application shutdown: "));
        BOOST_TEST(contains(process.errors(), "slot failed"));
    }
}

BOOST_AUTO_TEST_CASE(anUnknownSignalOnlyMarksTheShutdown) {
    BOOST_TEST(qs::platform::signalName(SIGUSR1) == nullptr);
    // Calls the handler directly in the test process. For a signal without a name it returns, sets
    // shuttingDown and leaves firstSignal at 0.
    qs::platform::process_signal_handler(SIGUSR1);
    BOOST_TEST(qs::platform::shuttingDown.load());
    BOOST_TEST(qs::platform::firstSignal.load() == 0);
    // The flag is global to this process, so it is cleared before other cases run.
    qs::platform::shuttingDown = false;
}

BOOST_AUTO_TEST_CASE(disablingTheHostLeavesTheMarkerAndExitsWithTen) {
    qs::test::TempDir var;
    ChildProcess process(child({"disable", "VarDir=" + (var / "var").string()}));
    BOOST_TEST(process.wait(qs::test::patience) == 10);
    BOOST_TEST(boost::filesystem::is_regular_file(var / "var" / "disabled"));
    BOOST_TEST(contains(process.output(), "LOG INFO Host Disabled ! Stopping service"));
    BOOST_TEST(contains(process.output(), "shutdown slot crash=0"));
}

BOOST_DATA_TEST_CASE(priorityLevelsSelectClasses, priorityCases, c) {
    BOOST_TEST((qs::platform::priorityClassForLevel(c.level) == c.expected));
}

BOOST_AUTO_TEST_CASE(lowPriorityReachesEveryThreadOfTheProcess) {
    // Level 49 is the top of the Idle range. Linux keeps the nice value per thread, so a change to
    // the main thread alone would not reach one that already runs; hence both are expected at 19,
    // the lowest priority.
    ChildProcess process(child({"priority", "-level=49"}));
    BOOST_TEST(process.wait(qs::test::patience) == 0);
    BOOST_TEST(contains(process.output(), "nice main=19 thread=19"));
}

BOOST_AUTO_TEST_CASE(hooksAreFoundInTheVariableFolderFirst) {
    auto& settings = *qs::svc<qs::SettingsManager>();
    qs::test::TempDir root;
    settings.setRunArg("VarDir", (root / "var").string());
    settings.setRunArg("AppRoot", (root / "app").string());
    // The two files differ in name as well as folder: the local hook has no extension, the
    // installed one ends in .bat. Asking for "nettest.bat" must still find the local file once it
    // exists.
    const qs::Path local = root / "var" / "hooks" / "nettest";
    const qs::Path installed = settings.getLibDir() / "hooks" / "nettest.bat";

    BOOST_TEST(!qs::platform::findHook(settings, "nettest.bat"));
    qs::test::writeFile(installed, "#!/bin/sh\n");
    // value_or turns a missing hook into an empty path, so a failed lookup shows up as a mismatch
    // instead of reading an empty optional.
    BOOST_TEST(qs::platform::findHook(settings, "nettest.bat").value_or(qs::Path()) == installed);
    qs::test::writeFile(local, "#!/bin/sh\n");
    BOOST_TEST(qs::platform::findHook(settings, "nettest.bat").value_or(qs::Path()) == local);
    BOOST_TEST(qs::platform::findHook(settings, "nettest").value_or(qs::Path()) == local);
    // A folder of the hook's name is no hook.
    boost::filesystem::create_directories(root / "var" / "hooks" / "webauth");
    BOOST_TEST(!qs::platform::findHook(settings, "webauth"));
}

BOOST_AUTO_TEST_CASE(theLocaleNameJoinsNameAndCharacterSet) {
    {
        // LC_ALL overrides the other locale variables, so the result does not depend on the
        // machine's own settings. The C locale adds no language name, which leaves a dot followed
        // by the character set.
        qs::test::ScopedEnv all("LC_ALL", "C");
        const std::string name = qs::platform::getLocaleName();
        BOOST_TEST(name.front() == '.');
        BOOST_TEST(name.size() > 1u);
    }
    {
        qs::test::ScopedEnv all("LC_ALL", "de_CH.UTF-8@euro");
        // rfind from position 0 is a prefix test. The underscore of de_CH must become a hyphen,
        // while the character set after the dot is left open.
        BOOST_TEST(qs::platform::getLocaleName().rfind("de-CH.", 0) == 0u);
    }
}

BOOST_AUTO_TEST_SUITE_END()
