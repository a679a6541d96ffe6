// Labels: runtime
#include "core/ConfigMonitor.h"

#include "core/SettingsManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SettingsSupport.h"
#include "tests/support/TestSupport.h"
#include "utils/Util.h"

#include <boost/test/unit_test.hpp>

#include <atomic>

using namespace std::chrono_literals;
using qs::test::patience;
using qs::test::waitUntil;

namespace {

// The configuration file of a test folder, watched for the life of the object, with checks every
// few milliseconds.
class Watched {
public:
    Watched() : settings_(*qs::svc<qs::SettingsManager>()) {
        qs::test::fillSettingsOnce();
        settings_.setRunArg("ConfigDir", folder_.path().string());
        file_ = settings_.getConfigFile();
        connection_ = settings_.configChanged.connect([this]() { ++changes; });
        qs::setConfigMonitorInterval(5ms);
    }
    // A check chain left behind would count in the next test's waits.
    ~Watched() {
        qs::stopConfigMonitor(settings_);
        waitUntilIdle();
        qs::setConfigMonitorInterval(1s);
    }

    qs::SettingsManager& settings() { return settings_; }
    const qs::Path& file() const { return file_; }
    // Write times are whole seconds: the first content is dated back, so that a rewrite at once
    // is a change.
    void writeInitial(const std::string& text) {
        qs::test::writeFile(file_, text);
        qs::util::setLastWriteTime(file_, std::chrono::system_clock::now() - std::chrono::hours(1));
    }
    void rewrite(const std::string& text) { qs::test::writeFile(file_, text); }

    // Waits until that many more checks are complete; a check that began before the call may be
    // one of them, so ask for two to be sure that one saw the file as it is now.
    void waitForChecks(uint64_t more) {
        const uint64_t target = qs::configMonitorChecks() + more;
        BOOST_TEST(waitUntil([target]() { return qs::configMonitorChecks() >= target; }, patience));
    }

    void waitUntilIdle() {
        BOOST_TEST(waitUntil([]() { return qs::configMonitorIdle(); }, patience));
    }

    std::atomic<int> changes{0};

private:
    qs::test::TempDir folder_;
    qs::SettingsManager& settings_;
    qs::Path file_;
    boost::signals2::scoped_connection connection_;
};

} // namespace

BOOST_AUTO_TEST_SUITE(ConfigMonitorTest)

BOOST_AUTO_TEST_CASE(anEditedFileIsNoticedOnce) {
    Watched watched;
    watched.writeInitial("LogLevel INFO\n");
    qs::startConfigMonitor(watched.settings());
    watched.waitForChecks(2);
    BOOST_TEST(watched.changes == 0); // nothing changed since the start

    watched.rewrite("LogLevel TRACE\n");
    BOOST_TEST(waitUntil([&]() { return watched.changes == 1; }, patience));
    watched.waitForChecks(2);
    BOOST_TEST(watched.changes == 1);
}

BOOST_AUTO_TEST_CASE(aFileThatAppearsOrDisappearsIsAChange) {
    Watched watched;
    qs::startConfigMonitor(watched.settings());
    qs::test::writeFile(watched.file(), "LogLevel INFO\n");
    BOOST_TEST(waitUntil([&]() { return watched.changes == 1; }, patience));
    boost::filesystem::remove(watched.file());
    BOOST_TEST(waitUntil([&]() { return watched.changes == 2; }, patience));
}

BOOST_AUTO_TEST_CASE(aStoppedMonitorReportsNothingMore) {
    Watched watched;
    watched.writeInitial("LogLevel INFO\n");
    qs::startConfigMonitor(watched.settings());
    qs::stopConfigMonitor(watched.settings());
    watched.waitUntilIdle(); // the check still due ran and scheduled no other
    watched.rewrite("LogLevel TRACE\n");
    BOOST_TEST(qs::configMonitorIdle());
    BOOST_TEST(watched.changes == 0);
}

BOOST_AUTO_TEST_CASE(aRestartRightAfterAStopWatchesOnce) {
    Watched watched;
    watched.writeInitial("LogLevel INFO\n");
    qs::startConfigMonitor(watched.settings());
    qs::stopConfigMonitor(watched.settings());
    qs::startConfigMonitor(watched.settings());
    watched.rewrite("LogLevel TRACE\n");
    BOOST_TEST(waitUntil([&]() { return watched.changes >= 1; }, patience));
    watched.waitForChecks(2);
    BOOST_TEST(watched.changes == 1);
}

BOOST_AUTO_TEST_CASE(aSaveWithoutNotificationIsNotReported) {
    Watched watched;
    watched.writeInitial("LogLevel INFO\n");
    watched.settings().reload();
    qs::startConfigMonitor(watched.settings());
    watched.settings().set("LogLevel", "TRACE");
    watched.settings().save(false);
    watched.waitForChecks(2);
    BOOST_TEST(watched.changes == 0);
    BOOST_TEST(qs::test::readFile(watched.file()).find("TRACE") != std::string::npos);

    // A hand edit after it is reported again.
    qs::util::setLastWriteTime(watched.file(), std::chrono::system_clock::now() + std::chrono::hours(1));
    BOOST_TEST(waitUntil([&]() { return watched.changes == 1; }, patience));
}

BOOST_AUTO_TEST_SUITE_END()
