// Labels: foundation
#include "utils/InjectPtr.h"
#include "utils/ServiceRegistry.h"

#include <boost/test/unit_test.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Guards journal while threads run. The test reads the journal without it, which is sound only
// because shutdown() has joined the user thread by then.
std::mutex journalMutex;
std::vector<std::string> journal;

void note(const std::string& line) {
    std::lock_guard lock(journalMutex);
    journal.push_back(line);
}

struct Early {
    ~Early() { note("release early"); }
};

struct Late {
    ~Late() { note("release late"); }
};

// Its constructor writes to the journal, so creating it after shutdown would also upset the final
// size check.
struct NeverMade {
    NeverMade() { note("made too late"); }
};

} // namespace

BOOST_AUTO_TEST_SUITE(ServiceRegistryTest)

// One case: a process shuts down once.
BOOST_AUTO_TEST_CASE(threadsStopFirstThenServicesGoNewestFirstAndNoneComesBack) {
    // Asks for Early before the thread starts, so that it is older than Late and must be released
    // after it.
    qs::svc<Early>().operator->();
    std::atomic<bool> stopping{false};
    std::atomic<bool> sawNoService{false};
    std::atomic<int64_t> uses{0};
    std::thread user([&]() {
        while (!stopping) {
            if (qs::svc<Early>().operator->() == nullptr || qs::svc<Late>().operator->() == nullptr) {
                sawNoService = true;
            }
            ++uses;
        }
    });
    // Joining inside the stopper ensures that the thread has finished before any service is
    // released. The captured locals must outlive shutdown(), which is why it is called in this
    // scope.
    qs::ServiceRegistry::addStopper([&]() {
        stopping = true;
        user.join();
        note("stop user");
    });
    qs::ServiceRegistry::addStopper([]() { note("stop second"); });
    // Ten completed rounds prove that the thread has already used Late, so shutdown has both
    // services to release.
    while (uses.load() < 10) {
        std::this_thread::yield();
    }

    qs::ServiceRegistry::shutdown();
    const std::vector<std::string> expected{"stop second", "stop user", "release late", "release early"};
    BOOST_TEST(journal == expected, boost::test_tools::per_element());
    BOOST_TEST(!sawNoService);

    BOOST_TEST(qs::svc<Early>().operator->() == nullptr);
    BOOST_TEST(qs::svc<NeverMade>().operator->() == nullptr);
    // A second shutdown must run no stopper and release nothing again, so the journal keeps its
    // four lines.
    qs::ServiceRegistry::shutdown();
    BOOST_TEST(journal.size() == expected.size());
}

BOOST_AUTO_TEST_CASE(aHandleOfItsOwnKeepsItsService) {
    // Not a process handle: the shutdown above left it alone.
    const qs::InjectPtr<int> own(5);
    BOOST_TEST(*own == 5);
}

BOOST_AUTO_TEST_SUITE_END()
