// Labels: runtime fidelity3
#include "core/Heartbeat.h"

#include "tests/support/LogCapture.h"
#include "tests/support/SettingsSupport.h"
#include "utils/AssertError.h"

#include <boost/assert.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using qs::Heartbeat;

namespace {

struct Registration {
    std::string name;
    std::string before;
};

struct OrderCase {
    std::string title;
    std::vector<Registration> registrations;
    std::vector<std::string> expected;
};

std::ostream& operator<<(std::ostream& out, const OrderCase& c) {
    return out << c.title;
}

const OrderCase orderCases[] = {
    {"empty before appends", {{"A", ""}, {"B", ""}, {"C", ""}}, {"A", "B", "C"}},
    {"unknown before appends", {{"A", ""}, {"B", "Missing"}}, {"A", "B"}},
    {"before a name", {{"A", ""}, {"B", ""}, {"X", "B"}}, {"A", "X", "B"}},
    {"before the first of two", {{"A", ""}, {"B", ""}, {"A", ""}, {"X", "A"}}, {"X", "A", "B", "A"}},
    {"names are case-sensitive", {{"A", ""}, {"X", "a"}}, {"A", "X"}},
};

// Runs one turn of the loop and returns the names of the handlers in the order they were called.
std::vector<std::string> oneTurn(const std::vector<Registration>& registrations) {
    Heartbeat loop(1ms);
    std::vector<std::string> called;
    for (const auto& r : registrations) {
        loop.addHandler(r.name, [&called, &loop, name = r.name]() {
            called.push_back(name);
            loop.stop();
        }, r.before);
    }
    loop.run();
    return called;
}

// Whether the thread of this process with that id waits in the kernel (a lock, a futex).
bool threadIsAsleep(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string content;
    std::getline(stat, content);
    // The state letter follows the name in parentheses, which may itself hold them.
    const size_t close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'S';
}

} // namespace

BOOST_FIXTURE_TEST_SUITE(HeartbeatTest, qs::test::SettingsFilled)

BOOST_DATA_TEST_CASE(handlersRunInRegistrationOrder, orderCases, c) {
    const auto called = oneTurn(c.registrations);
    BOOST_TEST(called == c.expected, boost::test_tools::per_element());
}

// The pauses below are an hour long: a loop that paused after the stop would never return.
BOOST_AUTO_TEST_CASE(stopInsideAHandlerFinishesTheTurnWithoutPausing) {
    Heartbeat loop(1h);
    int turns = 0;
    bool laterHandlerRan = false;
    loop.addHandler("Stopper", [&]() {
        ++turns;
        loop.stop();
    });
    loop.addHandler("Later", [&]() { laterHandlerRan = true; });
    loop.run();
    BOOST_TEST(turns == 1);
    BOOST_TEST(laterHandlerRan);
}

// An owned handler goes with its registration: a removal from another thread while it runs
// returns only once that call is over, and it is not called again; a registration that outlives
// the loop lets go of nothing. The pause is an hour long, so the second turn comes only from the
// wake-up after the removal; the call is let go only once the removal waits on it.
BOOST_AUTO_TEST_CASE(anOwnedHandlerGoesWithItsRegistration) {
    Heartbeat::Registration outliving;
    {
        Heartbeat loop(1h);
        std::promise<void> inside;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> calls{0};
        std::atomic<bool> removed{false};
        std::atomic<bool> removedWhileCalled{false};
        auto registration = loop.addOwnedHandler("Owned", [&]() {
            if (++calls == 1) {
                inside.set_value();
                released.wait();
                removedWhileCalled = removed.load();
            }
        });
        loop.addHandler("Stopper", [&]() {
            if (calls > 1 || removed) {
                loop.stop();
            }
        });
        outliving = loop.addOwnedHandler("Outliving", [] {});
        std::thread runner([&]() { loop.run(); });
        inside.get_future().wait();
        std::atomic<pid_t> removerId{0};
        std::thread remover([&]() {
            removerId = ::gettid();
            registration.reset();
            removed = true;
        });
        // Once in reset, the remover sleeps only on the call under way.
        BOOST_TEST(qs::test::waitUntil([&]() { return removerId != 0 && threadIsAsleep(removerId); }, qs::test::patience));
        release.set_value();
        remover.join();
        loop.wake();
        runner.join();
        BOOST_TEST(!removedWhileCalled);
        BOOST_TEST(calls == 1);
    }
    outliving.reset();
}

BOOST_AUTO_TEST_CASE(stopDuringThePauseEndsTheLoopAtOnce) {
    Heartbeat loop(1h);
    std::atomic<int> turns{0};
    loop.addHandler("Count", [&]() { ++turns; });
    std::thread runner([&]() { loop.run(); });
    BOOST_REQUIRE(qs::test::waitUntil([&]() { return loop.turns() == 1; }, qs::test::patience)); // now pausing
    loop.stop();
    runner.join();
    BOOST_TEST(turns == 1);
}

// With hour-long pauses, a second and third turn come only from the wake-ups: one during the
// pause and one given while a handler runs, which the next pause must not swallow.
BOOST_AUTO_TEST_CASE(wakeStartsTheNextTurnWhetherPausingOrInATurn) {
    Heartbeat loop(1h);
    std::atomic<int> turns{0};
    loop.addHandler("Count", [&]() {
        if (++turns == 2) {
            loop.wake();
        } else if (turns == 3) {
            loop.stop();
        }
    });
    std::thread runner([&]() { loop.run(); });
    BOOST_REQUIRE(qs::test::waitUntil([&]() { return loop.turns() == 1; }, qs::test::patience)); // now pausing
    loop.wake();
    runner.join();
    BOOST_TEST(turns == 3);
}

BOOST_AUTO_TEST_CASE(currentHandlerNamesTheRunningHandler) {
    Heartbeat loop(20ms);
    std::promise<void> inside;
    std::promise<void> release;
    std::atomic<int> turns{0};
    loop.addHandler("Busy", [&]() {
        if (++turns == 1) {
            inside.set_value();
            release.get_future().wait();
        } else {
            loop.stop();
        }
    });
    BOOST_TEST(loop.currentHandler() == "none");
    std::thread runner([&]() { loop.run(); });
    inside.get_future().wait();
    BOOST_TEST(loop.currentHandler() == "Busy");
    release.set_value();
    runner.join();
    BOOST_TEST(turns == 2);
}

BOOST_AUTO_TEST_CASE(aFailingHandlerEndsTheLoopNamingItWhenItCan) {
    {
        Heartbeat loop(1ms);
        bool laterRan = false;
        loop.addHandler("Asserting", []() { BOOST_ASSERT_MSG(false, "inconsistent state"); });
        loop.addHandler("Later", [&]() { laterRan = true; });
        try {
            loop.run();
            BOOST_FAIL("run returned");
        } catch (const qs::AssertError& error) {
            const std::string* name = boost::get_error_info<qs::heartbeat_handler>(error);
            BOOST_REQUIRE(name);
            BOOST_TEST(*name == "Asserting");
        }
        BOOST_TEST(!laterRan);
        BOOST_TEST(loop.currentHandler() == "Asserting");
    }
    {
        Heartbeat loop(1ms);
        loop.addHandler("Plain", []() { throw std::runtime_error("plain failure"); });
        BOOST_CHECK_EXCEPTION(loop.run(), std::runtime_error,
                              [](const std::runtime_error& e) { return std::string(e.what()) == "plain failure"; });
    }
}

BOOST_AUTO_TEST_CASE(aLoopWithoutHandlersOnlyPauses) {
    Heartbeat loop(1ms);
    std::thread runner([&]() { loop.run(); });
    BOOST_TEST(qs::test::waitUntil([&]() { return loop.turns() >= 3; }, qs::test::patience));
    BOOST_TEST(loop.currentHandler() == "none");
    loop.stop();
    runner.join();
}

BOOST_AUTO_TEST_SUITE_END()
