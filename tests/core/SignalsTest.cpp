// Labels: foundation
#include "core/Signals.h"

#include "utils/LogEntry.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include <memory>

namespace {

// Disconnects everything a test connected, so cases don't see each other's slots.
struct Scoped {
    std::vector<boost::signals2::scoped_connection> connections;
    // Storing the result as a scoped_connection ties the slot to this object. A plain connection
    // would leave the slot connected after the case, with references to local variables that no
    // longer exist.
    template <typename Connection>
    void add(Connection c) { connections.emplace_back(std::move(c)); }
};

} // namespace

// The signals are global and call their slots on the emitting thread before the emission returns.
// That is why the cases can check their local variables right after emitting.
BOOST_AUTO_TEST_SUITE(SignalsTest)

BOOST_AUTO_TEST_CASE(shutdownSlotsRunInGroupOrder) {
    Scoped scoped;
    std::vector<std::string> order;
    // Connected first but expected last: a slot without a group runs after all slots that have
    // one.
    scoped.add(qs::applicationShutdownSignal.connect([&](bool) { order.push_back("service main"); }));
    scoped.add(qs::applicationShutdownSignal.connect(qs::shutdownGroupLogger, [&](bool) { order.push_back("logger"); }));
    scoped.add(qs::applicationShutdownSignal.connect(qs::shutdownGroupEngine, [&](bool crash) {
        order.push_back(crash ? "engine crash" : "engine");
    }));
    // Shares the engine's group, where slots run in the order they were connected, so it follows
    // the engine and precedes the logger.
    scoped.add(qs::applicationShutdownSignal.connect(qs::shutdownGroupEngine, [&](bool) { order.push_back("cli"); }));
    qs::applicationShutdownSignal(false);
    BOOST_TEST((order == std::vector<std::string>{"engine", "cli", "logger", "service main"}));
}

BOOST_AUTO_TEST_CASE(throwingSlotStopsTheEmission) {
    Scoped scoped;
    int later = 0;
    scoped.add(qs::eventSignal.connect([](std::string, std::string) { throw std::runtime_error("slot failed"); }));
    scoped.add(qs::eventSignal.connect([&](std::string, std::string) { ++later; }));
    // The exception passes through the emission to the caller, so whoever emits has to be ready
    // for what a slot throws. The counting slot was next in line and is not reached.
    BOOST_CHECK_THROW(qs::eventSignal("login", ""), std::runtime_error);
    BOOST_TEST(later == 0);
}

BOOST_AUTO_TEST_CASE(eventsCarryTheirArguments) {
    Scoped scoped;
    std::string seen;
    scoped.add(qs::errorEventSignal.connect([&](std::string type, std::string message, std::string key) {
        seen = type + "|" + message + "|" + key;
    }));
    scoped.add(qs::jsonEventSignal.connect([&](std::string type, const nlohmann::json& details) {
        seen = type + "|" + details.at("deviceName").get<std::string>();
    }));
    qs::errorEventSignal("login", "Empty username", "AUTH_ERROR_EMPTY_USERNAME");
    BOOST_TEST(seen == "login|Empty username|AUTH_ERROR_EMPTY_USERNAME");
    qs::jsonEventSignal("deviceFound", nlohmann::json{{"deviceName", "pc"}});
    BOOST_TEST(seen == "deviceFound|pc");
    // No slot: nothing happens.
    qs::jsonOutputSignal(nlohmann::json::object());
    // Confirms that the emission above really had no slot to call.
    BOOST_TEST(qs::jsonOutputSignal.empty());
}

BOOST_AUTO_TEST_CASE(ioContextRunsPostedWork) {
    int ran = 0;
    // Posting only queues the work. It runs inside run() on this thread, so the counter needs no
    // protection.
    boost::asio::post(qs::ioContext, [&] { ++ran; });
    boost::asio::post(qs::ioContext, [&] { ++ran; });
    qs::ioContext.run();
    // Once run() is out of work the context counts as stopped, and a later run() would return at
    // once. The context is shared, so it is made ready again.
    qs::ioContext.restart();
    BOOST_TEST(ran == 2);
}

BOOST_AUTO_TEST_CASE(logRecordsReachEverySlotInOrder) {
    Scoped scoped;
    std::vector<qs::LogEntry> first;
    std::vector<std::string> second;
    // Takes the record by value while the next slot takes a reference; the signal accepts both
    // forms.
    scoped.add(qs::logs::logSignal.connect([&](qs::LogEntry entry) { first.push_back(entry); }));
    scoped.add(qs::logs::logSignal.connect([&](const qs::LogEntry& entry) { second.push_back(entry.message); }));
    QS_LOG_INFO("Local database {} opened", qs::Path("/var/x.db"));
    QS_LOG(static_cast<qs::logs::LogLevel>(0), "level zero");
    // The function that fills extra travels inside the record and is run by the receiver, as the
    // call with an empty JSON value below does.
    QS_LOG_EXTRA(qs::logs::TRACE, [](nlohmann::json& extra) { extra["jobId"] = 5; }, "with {}", "extra");
    // Stops the case here if records are missing, because the lines below index into the vector.
    BOOST_REQUIRE(first.size() == 3u);
    BOOST_TEST(first[0].message == "Local database \"/var/x.db\" opened");
    BOOST_TEST(first[0].level == qs::logs::INFO);
    BOOST_TEST(std::string(first[0].file).ends_with("SignalsTest.cpp"));
    // Boost.Test puts the body of a case into a member function named test_method.
    BOOST_TEST(std::string(first[0].function).find("test_method") != std::string::npos);
    BOOST_TEST(first[0].line > 0u);
    BOOST_TEST(!first[0].extra);
    BOOST_TEST(first[1].level == 0u);
    BOOST_REQUIRE(first[2].extra);
    nlohmann::json extra;
    first[2].extra(extra);
    BOOST_TEST(extra["jobId"] == 5);
    BOOST_TEST((second == std::vector<std::string>{"Local database \"/var/x.db\" opened", "level zero", "with extra"}));
    BOOST_TEST(std::string(qs::logs::levelName(qs::logs::WARNING)) == "WARNING");
    // A level without a name gives an empty string and no error.
    BOOST_TEST(std::string(qs::logs::levelName(qs::logs::NETLOG_CLIENT)) == "");
}

BOOST_AUTO_TEST_CASE(trackedSlotIsSkippedOnceItsObjectIsGone) {
    int calls = 0;
    // Only the lifetime of this object matters, not its value. Once the last shared_ptr is gone,
    // the signal skips the slot although the connection object still exists.
    auto owner = std::make_shared<int>(0);
    qs::logs::LogSignal::slot_type slot([&](qs::LogEntry) { ++calls; });
    // The variant for std::shared_ptr; plain track works with Boost's own pointer. The slot holds
    // no ownership, so reset() below really ends the object.
    boost::signals2::scoped_connection connection = qs::logs::logSignal.connect(slot.track_foreign(owner));
    QS_LOG_TRACE("one");
    owner.reset();
    QS_LOG_TRACE("two");
    BOOST_TEST(calls == 1);
}

BOOST_AUTO_TEST_SUITE_END()
