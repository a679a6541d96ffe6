// Labels: objects
#include "core/GenRange.h"

#include <boost/test/unit_test.hpp>

#include <stdexcept>
#include <vector>

namespace {

using Range = qs::GenRange<int>;

// A producer that delivers the given batches in turn, then nothing; counts its calls.
struct Batches {
    std::vector<std::vector<int>> batches;
    // Index of the batch that the next call delivers; once it equals the number of batches, calls
    // deliver nothing.
    size_t next = 0;
    int calls = 0;

    Range::Producer producer() {
        // The function keeps a pointer to this object, so a Batches must outlive every range and
        // iterator made from it and must not be moved meanwhile.
        return [this](const Range::Sink& sink) {
            // Counted before the check, so the call that finds nothing left counts too.
            ++calls;
            if (next < batches.size()) {
                for (int value : batches[next]) {
                    sink(value);
                }
                ++next;
            }
        };
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(GenRangeTest)

BOOST_AUTO_TEST_CASE(deliversEveryBatchInOrderAndAsksOnlyWhenTheBufferIsUsedUp) {
    Batches source{{{1, 2, 3}, {4, 5}}};
    Range range(source.producer());

    auto it = range.begin();
    // The first batch is fetched on construction, not on first dereference.
    BOOST_TEST(source.calls == 1);
    BOOST_TEST(*it == 1);
    ++it;
    ++it;
    // Standing on the last buffered element does not fetch yet; only the step past it makes the
    // second call.
    BOOST_TEST(*it == 3);
    BOOST_TEST(source.calls == 1);
    ++it;
    BOOST_TEST(source.calls == 2);
    BOOST_TEST(*it == 4);

    std::vector<int> all;
    Batches again{{{1, 2, 3}, {4, 5}}};
    for (int value : Range(again.producer())) {
        all.push_back(value);
    }
    BOOST_TEST(all == (std::vector<int>{1, 2, 3, 4, 5}), boost::test_tools::per_element());
    // Two calls bring the batches, and a third, empty one ends the walk.
    BOOST_TEST(again.calls == 3);
}

BOOST_AUTO_TEST_CASE(endIteratorsAndEmptyProducers) {
    BOOST_TEST((Range::Iterator() == Range::Iterator()));
    Batches empty;
    Range range(empty.producer());
    BOOST_TEST((range.begin() == range.end()));
    // One call in all: begin() made it, while end() and the comparison ask for nothing.
    BOOST_TEST(empty.calls == 1);

    // An empty producer function is an empty range, not a crash.
    Range none;
    BOOST_TEST((none.begin() == none.end()));

    // A batch of one followed by an empty batch ends after that one element.
    Batches single{{{7}}};
    Range one(single.producer());
    auto it = one.begin();
    BOOST_TEST(!(it == one.end()));
    ++it;
    BOOST_TEST((it == one.end()));
}

BOOST_AUTO_TEST_CASE(aCopyWalksOnItsOwnBuffer) {
    Batches source{{{1, 2, 3}}};
    Range range(source.producer());
    auto it = range.begin();
    ++it;
    auto copy = it;
    // The original becomes an end iterator; the copy must still stand on 2 and be able to go on.
    it = Range::Iterator();
    BOOST_TEST(*copy == 2);
    ++copy;
    BOOST_TEST(*copy == 3);
    auto assigned = Range::Iterator();
    assigned = copy;
    ++copy;
    BOOST_TEST((copy == range.end()));
    // The assigned iterator stays on 3 although the one it was assigned from has moved to the end.
    BOOST_TEST(*assigned == 3);
}

BOOST_AUTO_TEST_CASE(aFailingProducerEndsTheWalk) {
    int calls = 0;
    Range range([&](const Range::Sink& sink) {
        // The first call, made by begin(), delivers 1; the second, made by the increment, throws.
        if (++calls == 2) {
            throw std::runtime_error("page request failed");
        }
        sink(calls);
    });
    auto it = range.begin();
    BOOST_TEST(*it == 1);
    BOOST_CHECK_THROW(++it, std::runtime_error);
    // Here the very first fetch fails, so the exception already comes out of begin().
    BOOST_CHECK_THROW(Range([](const Range::Sink&) { throw std::runtime_error("no listing"); }).begin(),
                      std::runtime_error);
}

BOOST_AUTO_TEST_SUITE_END()
