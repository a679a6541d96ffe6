// Labels: rest
// Fixtures: fakecloud
// The service-status check against the stand-in service: maintenance windows and their events,
// unreachable service, and the clock offset that request timestamps use.
#include "utils/Clock.h"
#include "core/Signals.h"
#include "cloud/ServiceStatus.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SettingsSupport.h"
#include "tests/support/TestClock.h"
#include "utils/TimeUtil.h"

#include <boost/test/unit_test.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

using qs::test::FakeCloud;
using qs::test::LogCapture;
namespace logs = qs::logs;

namespace {

// The tenant's settings, instant retry pauses that run a callback, and the events published.
struct StatusFixture {
    FakeCloud cloud;
    std::function<void()> onPause;
    std::atomic<int> pauses{0};
    qs::test::InstantPauses clock;
    std::mutex mutex;
    std::vector<std::string> events;
    boost::signals2::scoped_connection errorEvents, successEvents;

    StatusFixture() {
        qs::test::restartSettings({"ServiceBaseUrl=" + cloud.baseUrl()});
        qs::clock().setServerOffset(0);
        clock.onPause([this](std::chrono::nanoseconds) {
            ++pauses;
            if (onPause) {
                onPause();
            }
        });
        errorEvents = qs::errorEventSignal.connect([this](std::string source, std::string, std::string key) {
            std::lock_guard lock(mutex);
            events.push_back(source + " " + key);
        });
        successEvents = qs::eventSignal.connect([this](std::string source, std::string key) {
            std::lock_guard lock(mutex);
            events.push_back(source + " " + key);
        });
    }
    ~StatusFixture() {
        qs::clock().setServerOffset(0);
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(ServiceStatusTest)

BOOST_FIXTURE_TEST_CASE(maintenance_window_is_waited_out_and_announced, StatusFixture) {
    cloud.setMaintenance(true, "2026-01-01T00:00:00Z", "2026-01-01T02:00:00Z");
    onPause = [this] { cloud.setMaintenance(false); };
    LogCapture log;
    const auto result = qs::rest::checkMaintenance();
    BOOST_TEST(result.status["maintenance"] == false);
    BOOST_TEST(log.count(logs::ERROR, "Service on maintenance from \"2026-01-01T00:00:00Z\" to \"2026-01-01T02:00:00Z\"") == 1);
    BOOST_TEST(pauses == 1);
    BOOST_TEST(events == (std::vector<std::string>{"connection SERVICE_MAINTENANCE_ERROR", "connection SERVICE_MAINTENANCE_FINISHED"}));
    BOOST_TEST(cloud.requests("/service/status").size() == 2);
}

BOOST_FIXTURE_TEST_CASE(unreachable_service_counts_as_maintenance, StatusFixture) {
    cloud.injectFault({{"path", "/service/status"}, {"status", 502}, {"times", 2}});
    LogCapture log;
    qs::rest::checkMaintenance();
    BOOST_TEST(log.count(logs::ERROR, "HTTP error GET /service/status: 502") == 2);
    BOOST_TEST(pauses == 2);
    BOOST_TEST(events.size() == 2);
}

BOOST_FIXTURE_TEST_CASE(clock_offset_follows_the_service, StatusFixture) {
    LogCapture log;
    cloud.setClock(120);
    qs::rest::checkMaintenance();
    BOOST_TEST(qs::clock().serverOffset() == 0);

    cloud.setClock(600);
    const auto result = qs::rest::checkMaintenance();
    BOOST_TEST(std::abs(qs::clock().serverOffset() - 600) <= 1);
    const auto warnings = log.find(logs::WARNING, "Client time differs from server time more than 5 minutes.");
    BOOST_REQUIRE(warnings.size() == 1);
    BOOST_TEST(warnings[0].find(qs::toIsoString(result.serverTime)) != std::string::npos);
    BOOST_TEST(warnings[0].find(qs::toIsoString(result.clientTime)) != std::string::npos);

    // The same skew again changes nothing; a reply without a date leaves the offset alone.
    cloud.setClock(600);
    qs::rest::checkMaintenance();
    cloud.setClock(0, false);
    BOOST_TEST(qs::rest::checkMaintenance().serverTime == 0);
    BOOST_TEST(log.count(logs::WARNING, "Client time differs") <= 2);
    BOOST_TEST(qs::clock().serverOffset() != 0);
    BOOST_TEST(events.empty());
}

BOOST_FIXTURE_TEST_CASE(concurrent_callers_share_one_request_per_turn, StatusFixture) {
    cloud.setMaintenance(true);
    // Only the owner's pauses count as turns (a waiter's polls pause too). The second caller
    // starts in the owner's first pause, and the owner goes on only once it waits: a caller that
    // came after the owner had finished would find the service up and ask once more.
    static thread_local bool owner = false;
    std::atomic<int> turns{0};
    std::thread b;
    std::promise<void> waiting;
    std::atomic<bool> waiterSeen{false};
    onPause = [&] {
        if (!owner) {
            if (!waiterSeen.exchange(true)) {
                waiting.set_value();
            }
            return;
        }
        const int turn = ++turns;
        if (turn == 1) {
            b = std::thread([] { qs::rest::checkMaintenance(); });
            BOOST_REQUIRE_MESSAGE(waiting.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready,
                                  "the second caller did not start waiting for the owner's check");
        } else if (turn == 3) {
            cloud.setMaintenance(false);
        }
    };
    std::thread a([] {
        owner = true;
        qs::rest::checkMaintenance();
    });
    a.join();
    BOOST_REQUIRE(b.joinable());
    b.join();
    // The owner asks at once and again after each of its three back-off turns; the waiter only polls.
    BOOST_TEST(cloud.requests("/service/status").size() == 4);
}

BOOST_AUTO_TEST_SUITE_END()
