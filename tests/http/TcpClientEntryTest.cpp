// Labels: http
#include "utils/Clock.h"
#include "http/TcpClientEntry.h"

#include "core/Signals.h"
#include "http/BlockingTcpClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedHttpServer.h"
#include "utils/LogEntry.h"
#include "utils/TimeUtil.h"

#include <boost/test/unit_test.hpp>

namespace {

// Gathers what the code under test reports, as signals and as log lines. The slots capture `this`
// and write to `signals`, so `connections` is declared last: it is destroyed first and disconnects
// them while the vector still exists.
struct Events {
    qs::test::LogCapture log;
    std::vector<std::string> signals;
    std::vector<boost::signals2::scoped_connection> connections;

    Events() {
        connections.emplace_back(qs::eventSignal.connect([this](std::string a, std::string) { signals.push_back("event " + a); }));
        // The three arguments are joined with bars so that one string comparison covers them all,
        // as in "error connection|Lost network connection|ERROR_CONNECTION".
        connections.emplace_back(qs::errorEventSignal.connect(
            [this](std::string a, std::string b, std::string c) { signals.push_back("error " + a + "|" + b + "|" + c); }));
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(TcpClientEntryTest)

BOOST_AUTO_TEST_CASE(heldEntriesAreNotSharedAndTheEarliestFreeOneIsTaken) {
    auto first = qs::http::acquireTcpClientEntry("pool.test", "1");
    auto second = qs::http::acquireTcpClientEntry("pool.test", "1");
    BOOST_TEST(first.get() != second.get());
    BOOST_TEST(first->key == "pool.test:1");
    // The raw pointer serves for identity comparison after the release; it is not dereferenced.
    auto* earliest = first.get();
    first.reset();
    second.reset();

    auto again = qs::http::acquireTcpClientEntry("pool.test", "1");
    BOOST_TEST(again.get() == earliest);
    // The port is part of the key, so the free entry of port 1 is not given out for port 2.
    BOOST_TEST(qs::http::acquireTcpClientEntry("pool.test", "2").get() != earliest);
}

BOOST_AUTO_TEST_CASE(entriesBeyondTheBoundOfAHostLeaveWithTheirRequest) {
    std::vector<qs::http::TcpClientEntryPtr> held;
    // Holding each entry is what fills the host's bound; a released one would be handed out again
    // and the count would not grow.
    for (size_t i = 0; i < qs::http::connectionsPerHost; ++i) {
        held.push_back(qs::http::acquireTcpClientEntry("bound.test", "1"));
        BOOST_TEST(!held.back()->transient);
    }
    // Measured before the extra entry exists. The temporary entry for port 2 is released at the
    // end of its own check but remains pooled, while the extra one leaves on reset, hence a growth
    // of exactly one.
    const size_t pooled = qs::http::socketPoolSize();
    auto extra = qs::http::acquireTcpClientEntry("bound.test", "1");
    BOOST_TEST(extra->transient);
    BOOST_TEST(!qs::http::acquireTcpClientEntry("bound.test", "2")->transient);
    extra.reset();
    BOOST_TEST(qs::http::socketPoolSize() == pooled + 1); // the other host's entry stays
    // A freed kept entry is taken again before anything new is made.
    auto* freed = held.front().get();
    held.front().reset();
    BOOST_TEST(qs::http::acquireTcpClientEntry("bound.test", "1").get() == freed);
}

BOOST_AUTO_TEST_CASE(collectorDropsFreeEntriesIdleForMoreThanAMinute) {
    const time_t now = qs::currentTime();
    auto idle = qs::http::acquireTcpClientEntry("gc.test", "1");
    auto recent = qs::http::acquireTcpClientEntry("gc.test", "2");
    auto held = qs::http::acquireTcpClientEntry("gc.test", "3");
    // The limit is a minute: 62 s is just past it, 30 s is within it, and 600 s would be far past
    // it but for the entry still being held.
    idle->lastUsed = now - 62;
    recent->lastUsed = now - 30;
    held->lastUsed = now - 600;
    // Use counts tell the entries apart (a removed entry's memory may be reused).
    idle->useCount = 11;
    recent->useCount = 22;
    idle.reset();
    recent.reset();

    qs::http::gcOldSockets();
    // A count of 0 shows a newly made entry, so the old one with 11 was dropped; 22 on the next
    // check shows the surviving entry.
    BOOST_TEST(qs::http::acquireTcpClientEntry("gc.test", "1")->useCount == 0);
    BOOST_TEST(qs::http::acquireTcpClientEntry("gc.test", "2")->useCount == 22);
    BOOST_TEST(held->refCount == 1);

    // Once everything is free and old, the pool empties without a word about the network.
    held.reset();
    Events events;
    // An hour's shift makes all free entries too old, including those that earlier tests left in
    // the shared pool. The shift is taken back right after the collection so that later code sees
    // the former time.
    qs::clock().setFakeShift(qs::clock().fakeShift() + 3600);
    qs::http::gcOldSockets();
    qs::clock().setFakeShift(qs::clock().fakeShift() - 3600);
    BOOST_TEST(qs::http::socketPoolSize() == 0u);
    BOOST_TEST(events.signals.empty());
}

BOOST_AUTO_TEST_CASE(networkLossAndReturnAreReportedOnce) {
    Events events;
    {
        // The inner block releases the entry before the collector runs. It is marked broken and
        // just used, which makes it recent evidence of a lost network.
        auto failed = qs::http::acquireTcpClientEntry("net.test", "1");
        failed->lastUsed = qs::currentTime();
        failed->broken = true;
    }
    // The second run finds the same state and must not report the loss again; the exact lists at
    // the end would show a repeat.
    qs::http::gcOldSockets();
    qs::http::gcOldSockets();
    BOOST_TEST(!qs::http::networkIsUp());

    qs::test::ScriptedHttpServer server;
    {
        // The return of the network needs a connection that really is open, so the entry gets a
        // client connected to the local server before it is released.
        auto live = qs::http::acquireTcpClientEntry("127.0.0.1", std::to_string(server.port()));
        live->client = std::make_shared<BlockingTcpClient>(std::chrono::seconds(5));
        live->client->connect(live->client->resolve("127.0.0.1", std::to_string(server.port()), false));
        live->touch(qs::currentTime());
    }
    qs::http::gcOldSockets();
    qs::http::gcOldSockets();
    BOOST_TEST(qs::http::networkIsUp());
    // Comparing whole lists checks the order and the absence of repeats at once. The inner
    // parentheses keep the commas within the braces from splitting the macro's arguments.
    BOOST_TEST((events.signals ==
                std::vector<std::string>{"error connection|Lost network connection|ERROR_CONNECTION", "event connection"}));
    BOOST_TEST((events.log.messages() == std::vector<std::string>{"Lost network connection", "Re-established network connection"}));
}

BOOST_AUTO_TEST_SUITE_END()
