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
using qs::test::waitUntil;

namespace {

// The configuration file of a test folder, watched for the life of the object.
class Watched {
public:
    Watched() : settings_(*qs::svc<qs::SettingsManager>()) {
        qs::test::fillSettingsOnce();
        settings_.setRunArg("ConfigDir", folder_.path().string());
        file_ = settings_.getConfigFile();
        connection_ = settings_.configChanged.connect([this]() { ++changes; });
    }
    ~Watched() { qs::stopConfigMonitor(settings_); }

    qs::SettingsManager& settings() { return settings_; }
    const qs::Path& file() const { return file_; }
    // Write times are whole seconds: the first content is dated back, so that a rewrite at once
    // is a change.
    void writeInitial(const std::string& text) {
        qs::test::writeFile(file_, text);
        qs::util::setLastWriteTime(file_, std::chrono::system_clock::now() - std::chrono::hours(1));
    }
    void rewrite(const std::string& text) { qs::test::writeFile(file_, text); }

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
    std::this_thread::sleep_for(1200ms);
    BOOST_TEST(watched.changes == 0); // nothing changed since the start

    // The monitor looks once a second; the generous limit only keeps a loaded machine from
    // failing the test.
    watched.rewrite("LogLevel TRACE\n");
    BOOST_TEST(waitUntil([&]() { return watched.changes == 1; }, 10s));
    std::this_thread::sleep_for(1200ms);
    BOOST_TEST(watched.changes == 1);
}

BOOST_AUTO_TEST_CASE(aFileThatAppearsOrDisappearsIsAChange) {
    Watched watched;
    qs::startConfigMonitor(watched.settings());
    qs::test::writeFile(watched.file(), "LogLevel INFO\n");
    BOOST_TEST(waitUntil([&]() { return watched.changes == 1; }, 10s));
    boost::filesystem::remove(watched.file());
    BOOST_TEST(waitUntil([&]() { return watched.changes == 2; }, 10s));
}

BOOST_AUTO_TEST_CASE(aStoppedMonitorReportsNothingMore) {
    Watched watched;
    watched.writeInitial("LogLevel INFO\n");
    qs::startConfigMonitor(watched.settings());
    qs::stopConfigMonitor(watched.settings());
    std::this_thread::sleep_for(1200ms); // the one check still due runs now
    watched.rewrite("LogLevel TRACE\n");
    std::this_thread::sleep_for(1500ms);
    BOOST_TEST(watched.changes == 0);
}

BOOST_AUTO_TEST_CASE(aRestartRightAfterAStopWatchesOnce) {
    Watched watched;
    watched.writeInitial("LogLevel INFO\n");
    qs::startConfigMonitor(watched.settings());
    qs::stopConfigMonitor(watched.settings());
    qs::startConfigMonitor(watched.settings());
    watched.rewrite("LogLevel TRACE\n");
    BOOST_TEST(waitUntil([&]() { return watched.changes >= 1; }, 10s));
    std::this_thread::sleep_for(1200ms);
    BOOST_TEST(watched.changes == 1);
}

BOOST_AUTO_TEST_CASE(aSaveWithoutNotificationIsNotReported) {
    Watched watched;
    watched.writeInitial("LogLevel INFO\n");
    watched.settings().reload();
    qs::startConfigMonitor(watched.settings());
    watched.settings().set("LogLevel", "TRACE");
    watched.settings().save(false);
    std::this_thread::sleep_for(1500ms);
    BOOST_TEST(watched.changes == 0);
    BOOST_TEST(qs::test::readFile(watched.file()).find("TRACE") != std::string::npos);
}

BOOST_AUTO_TEST_SUITE_END()
