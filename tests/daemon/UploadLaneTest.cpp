// Labels: jobs
// The lane of a run's big uploads: no more than its width run at once, waiting works start in
// the order they came as places free up, and a place comes back however its work ends (released,
// let go without a release, or a start the pool refused).
#include "daemon/UploadLane.h"

#include <boost/test/unit_test.hpp>

#include <algorithm>
#include <map>
#include <vector>

using qs::UploadLane;

namespace {

// Works that record their start and keep their place until the test lets it go; a work whose
// number is in `refused` reports that it could not be started.
struct Works {
    std::shared_ptr<UploadLane> lane;
    std::vector<int> started;
    std::map<int, UploadLane::PlacePtr> places;
    std::vector<int> refused;

    explicit Works(size_t width) : lane(UploadLane::create(width)) {}

    void submit(int n) {
        lane->submit([this, n](const UploadLane::PlacePtr& place) {
            if (std::find(refused.begin(), refused.end(), n) != refused.end()) {
                return false;
            }
            started.push_back(n);
            places[n] = place;
            return true;
        });
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(UploadLaneTest)

BOOST_AUTO_TEST_CASE(widthBoundsTheRunningWorksAndTheRestStartInOrder) {
    Works works(2);
    for (int n = 1; n <= 5; ++n) {
        works.submit(n);
    }
    BOOST_TEST(works.started == (std::vector<int>{1, 2}));
    BOOST_TEST(works.lane->waiting() == 3u);

    works.places[2]->release();
    BOOST_TEST(works.started == (std::vector<int>{1, 2, 3}));
    // A second release of the same place frees nothing more.
    works.places[2]->release();
    BOOST_TEST(works.started == (std::vector<int>{1, 2, 3}));
    BOOST_TEST(works.lane->running() == 2u);

    // A place let go without a release (the pool dropped its task) frees it too.
    works.places.erase(1);
    BOOST_TEST(works.started == (std::vector<int>{1, 2, 3, 4}));

    works.places[3]->release();
    works.places[4]->release();
    works.places[5]->release();
    BOOST_TEST(works.started == (std::vector<int>{1, 2, 3, 4, 5}));
    BOOST_TEST(works.lane->running() == 0u);
    BOOST_TEST(works.lane->waiting() == 0u);
}

// A refused start (the process ends) passes its place on, so waiting works are neither stuck
// nor held for ever; a lane of width 0 still runs one work.
BOOST_AUTO_TEST_CASE(refusedStartPassesItsPlaceOn) {
    Works works(0);
    works.refused = {2, 3};
    for (int n = 1; n <= 4; ++n) {
        works.submit(n);
    }
    BOOST_TEST(works.started == (std::vector<int>{1}));
    works.places[1]->release();
    BOOST_TEST(works.started == (std::vector<int>{1, 4}));
    BOOST_TEST(works.lane->waiting() == 0u);
    BOOST_TEST(works.lane->running() == 1u);
    works.places[4]->release();
    BOOST_TEST(works.lane->running() == 0u);

    // Refused with nothing waiting: the place comes back at once.
    works.refused = {5};
    works.submit(5);
    BOOST_TEST(works.lane->running() == 0u);
    works.submit(6);
    BOOST_TEST(works.started == (std::vector<int>{1, 4, 6}));
}

BOOST_AUTO_TEST_SUITE_END()
