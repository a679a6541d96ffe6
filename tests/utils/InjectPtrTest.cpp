// Labels: foundation
#include "utils/InjectPtr.h"
#include "utils/PImpl.h"

#include <boost/test/unit_test.hpp>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace {

// Checks that InjectPtr creates its object on first use, once even when threads race, and keeps it
// afterwards. Counted makes the race certain: its constructor blocks until all racers have
// announced themselves. Sized carries a number that shows which creation an object came from, and
// Greeter is reached through svc. Failed or null creations must leave a handle empty, so that the
// next use tries again.
struct Counted {
    static inline std::atomic<int> created{0};
    // Threads about to ask for the service.
    static inline std::atomic<int> callers{0};
    static constexpr int racers = 8;
    Counted() {
        ++created;
        // The first creation lasts until every racer has asked: each one could create a second
        // instance now.
        while (callers.load() < racers) {
            std::this_thread::yield();
        }
    }
    int value = 7;
};

struct Sized {
    explicit Sized(int n) : n(n) {}
    int n;
};

// A service in the house style: a thin shell over its private implementation.
class Greeter {
public:
    Greeter();
    virtual ~Greeter();
    std::string greet() const;

private:
    struct Impl;
    qs::PImpl<Impl> impl_;
};

struct Greeter::Impl {
    std::string word = "hello";
};

// These are defaulted after Impl is defined, so whatever the member instantiates sees a complete
// type.
Greeter::Greeter() = default;
Greeter::~Greeter() = default;
std::string Greeter::greet() const {
    return impl_->word;
}

} // namespace

BOOST_AUTO_TEST_SUITE(InjectPtrTest)

BOOST_AUTO_TEST_CASE(racingThreadsCreateOneService) {
    const qs::InjectPtr<Counted> handle;
    constexpr int threadCount = Counted::racers;
    // The barrier releases the threads together, so that their first requests overlap.
    std::barrier start(threadCount);
    std::vector<Counted*> seen(threadCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // its own slot of a vector sized beforehand, so no lock is needed.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // This must come before the request, since the constructor waits for the count.
            ++Counted::callers;
            seen[i] = handle.operator->();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    BOOST_TEST(Counted::created == 1);
    for (Counted* pointer : seen) {
        BOOST_TEST(pointer == seen.front());
    }
}

BOOST_AUTO_TEST_CASE(svcHandsOutOneHandle) {
    BOOST_TEST(&qs::svc<Greeter>() == &qs::svc<Greeter>());
    BOOST_TEST(qs::svc<Greeter>()->greet() == "hello");
    BOOST_TEST((*qs::svc<Greeter>()).greet() == "hello");
}

BOOST_AUTO_TEST_CASE(emptyNeverCreates) {
    const qs::InjectPtr<Sized> handle(3);
    BOOST_TEST(handle.empty());
    // Asked twice, because the first question must not create the object either.
    BOOST_TEST(handle.empty());
    BOOST_TEST(handle->n == 3);
    BOOST_TEST(!handle.empty());
}

BOOST_AUTO_TEST_CASE(throwingFactoryIsRetried) {
    int calls = 0;
    const qs::InjectPtr<Sized> handle(qs::InjectPtr<Sized>::Factory([&calls] {
        if (++calls == 1) {
            throw std::runtime_error("not yet");
        }
        return std::make_shared<Sized>(calls);
    }));
    BOOST_CHECK_THROW(handle.operator->(), std::runtime_error);
    BOOST_TEST(handle.empty());
    // The second call of the factory succeeds with the value 2. The object is then kept: the next
    // access still sees 2 and the count stays at 2.
    BOOST_TEST(handle->n == 2);
    BOOST_TEST(handle->n == 2);
    BOOST_TEST(calls == 2);
}

BOOST_AUTO_TEST_CASE(nullFactoryResultLeavesHandleEmpty) {
    int calls = 0;
    const qs::InjectPtr<Sized> handle(qs::InjectPtr<Sized>::Factory([&calls]() -> std::shared_ptr<Sized> {
        return ++calls == 1 ? nullptr : std::make_shared<Sized>(5);
    }));
    // A null result is handed to the caller but not kept, so the next access runs the factory
    // again.
    BOOST_TEST(handle.operator->() == nullptr);
    BOOST_TEST(handle.empty());
    BOOST_TEST(handle->n == 5);
}

BOOST_AUTO_TEST_CASE(copiesShareOnlyAnExistingService) {
    const qs::InjectPtr<Sized> early(1);
    // This copy is taken while the source is still empty, so it later creates its own object with
    // the value 1. The copy made after first use shares the object that holds 10.
    const qs::InjectPtr<Sized> copyBefore(early);
    early->n = 10;
    const qs::InjectPtr<Sized> copyAfter(early);
    BOOST_TEST(copyAfter->n == 10);
    BOOST_TEST(copyAfter.operator->() == early.operator->());
    BOOST_TEST(copyBefore->n == 1);
    BOOST_TEST(copyBefore.operator->() != early.operator->());
    BOOST_TEST(qs::get_pointer(copyAfter) == early.operator->());
}

BOOST_AUTO_TEST_SUITE_END()
