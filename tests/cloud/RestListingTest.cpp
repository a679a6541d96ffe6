// Labels: routes
// Fixtures: fakecloud
// Paged folder and version listings against the stand-in service: the ranges asked for, how
// Content-Range ends or continues a listing, filtering, and the lazy range itself.
#include "core/GenRange.h"
#include "cloud/RestListing.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RestTenant.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>


using qs::CFSObject;
using qs::test::FakeCloud;
using nlohmann::json;
namespace rest = qs::rest;

namespace {

struct ListingCloud : qs::test::SeededTenant {
    explicit ListingCloud(const json& objects) : SeededTenant(json{{"objects", objects}}) {}
    // Gives the range headers of the matching GET requests as the service recorded them. A request
    // without the header adds an empty string instead of throwing, so a missing range shows up as
    // a mismatch in the comparison.
    std::vector<std::string> ranges(const std::string& path) const {
        std::vector<std::string> seen;
        for (const auto& r : cloud.requests(path, "GET")) {
            seen.push_back(r["headers"].value("range", ""));
        }
        return seen;
    }
};

// Builds the object to list by hand, without fetching it. The local path is the trunk path under
// /home/ada, which is where expected child paths such as /home/ada/big/f1234 come from.
CFSObject folder(qs::CfsId id, const std::string& trunkPath, int type = CFSObject::DIR) {
    CFSObject f;
    f.setId(id);
    f.setType(type);
    f.setTrunkPath(trunkPath);
    f.setLocalPath("/home/ada" + trunkPath);
    return f;
}

// A next start of 0 means that the listing ends. Both a normal end and an unreadable header give
// 0, so the warning flag is what tells them apart.
struct RangeCase {
    const char* text;
    uint64_t next;
    bool warns;
};
std::ostream& operator<<(std::ostream& out, const RangeCase& c) { return out << "'" << c.text << "'"; }

// An unknown total (*) continues after the last index, so 0-999 gives 1000, while 1000-1499/1500
// has reached its total and gives 0. An absent header ends the listing silently. A missing total
// or a doubled space ends it with a warning. Letters after the digits are ignored: 5-12abc gives
// 12 + 1 = 13.
const RangeCase rangeCases[] = {
    {"objects 0-999/*", 1000, false},       {"objects 1000-1499/1500", 0, false}, {"", 0, false},
    {"objects 0-999", 0, true},             {"objects  0-999/*", 0, true},        {"objects 5-12abc/*", 13, false},
};

} // namespace

BOOST_AUTO_TEST_SUITE(RestListingTest)

BOOST_DATA_TEST_CASE(content_range_decides_the_next_page, boost::unit_test::data::make(rangeCases), c) {
    qs::test::LogCapture log;
    BOOST_TEST(rest::nextPageStart(c.text, "Get Files") == c.next);
    // The count matches part of a message, since the logged line goes on to quote the header.
    // Checking for zero matters too: a normal last page must not warn.
    BOOST_TEST(log.count(qs::logs::WARNING, "Get Files unsupported Content-Range format") == (c.warns ? 1u : 0u));
}

BOOST_AUTO_TEST_CASE(open_listing_pages_through_a_large_folder) {
    // One template entry stands for 2500 children, f0000 to f2499. The zero padding makes name
    // order equal to numeric order, which the position check in the loop relies on.
    ListingCloud c(json::array({{{"name", "big"}, {"ref", "big"}},
                         {{"name", "f{i:04d}"}, {"count", 2500}, {"parent", "big"}, {"size", 1}}}));
    const auto big = folder(c.ref("big"), "/big");
    // Building the range sends nothing; the loop's begin() fetches the first page.
    const auto range = rest::getFiles<CFSObject>(big, {});
    BOOST_TEST(c.cloud.requests("^/files/[0-9]+", "GET").empty()); // nothing before the first iterator
    size_t count = 0;
    for (const auto& child : range) {
        // Counting from zero, child 1234 is f1234. The first page ends at index 1000, so this
        // child comes from the second page and shows that order and path building carry over a
        // page boundary.
        if (count == 1234) {
            BOOST_TEST(child.getTrunkPath().string() == "/big/f1234");
            BOOST_TEST(child.getLocalPath().string() == "/home/ada/big/f1234");
        }
        ++count;
    }
    BOOST_TEST(count == 2500u);
    // Both ends of a range are inclusive, so each request spans 1001 objects and the next starts
    // one past the previous end: 1000 + 1 = 1001, then 2001 + 1 = 2002. The third range reaches
    // beyond the last child, index 2499, and ends the listing.
    BOOST_TEST(c.ranges("^/files/[0-9]+") ==
                   (std::vector<std::string>{"objects=0-1000", "objects=1001-2001", "objects=2002-3002"}),
               boost::test_tools::per_element());
    const auto query = c.cloud.requests("^/files/[0-9]+", "GET")[0]["query"];
    BOOST_TEST(query == json({{"include", "all"}, {"order", "asc"}, {"orderBy", "name"}}));

    // Raw JSON elements, a fixed window fetched once whatever Content-Range says.
    c.cloud.clearRequests();
    // With first and last both set, the listing is one request for exactly that window: 0 to 49
    // inclusive is 50 objects, although the folder holds 2500.
    qs::ForEachFilesParams window;
    window.first = 0;
    window.last = 49;
    window.order = qs::ForEachFilesParams::DESC;
    window.orderBy = qs::ForEachFilesParams::SIZE;
    std::vector<std::string> names;
    for (const auto& doc : rest::getFiles<json>(big, window)) {
        names.push_back(doc["name"]);
    }
    BOOST_TEST(names.size() == 50u);
    // The earlier requests were cleared, so a single entry here proves that no further page was
    // fetched after the window.
    BOOST_TEST(c.ranges("^/files/[0-9]+") == std::vector<std::string>{"objects=0-49"}, boost::test_tools::per_element());
    BOOST_TEST(c.cloud.requests("^/files/[0-9]+", "GET")[0]["query"]["order"] == "desc");
}

BOOST_AUTO_TEST_CASE(special_roots_tokens_filters_and_times) {
    ListingCloud c(json::array({{{"name", "shared"}, {"ref", "shared"}, {"xShareToken", "st"}},
                         {{"name", "v{i:04d}"}, {"count", 3}, {"parent", "shared"}, {"size", 1}, {"versions", 2}}}));
    auto shared = folder(c.ref("shared"), "/shared");
    shared.setShareToken("st");
    qs::ForEachFilesParams params;
    params.lastModified = 4102444800; // 2100, after every seeded object
    size_t all = 0;
    for (const auto& child : rest::getFiles<CFSObject>(shared, params)) {
        // Counts version rows and nothing else: three files with two versions each give 6.
        all += child.getState() == CFSObject::VERSION ? 1 : 0;
    }
    BOOST_TEST(all == 6u);
    // The parameters are reused, so the time limit stays set and the header checks below hold for
    // both listings.
    params.include = qs::ForEachFilesParams::ALL_EXCEPT_VERSIONS;
    size_t withoutVersions = 0;
    for (const auto& child : rest::getFiles<CFSObject>(shared, params)) {
        BOOST_TEST(child.getState() != CFSObject::VERSION);
        ++withoutVersions;
    }
    BOOST_TEST(withoutVersions == 3u);
    // Goes through the requests of both listings: the folder's share token and the time limit must
    // travel with each of them as headers, the time written as ISO text in UTC.
    for (const auto& seen : c.cloud.requests("^/files/[0-9]+", "GET")) {
        BOOST_TEST(seen["headers"]["x-share-token"] == "st");
        BOOST_TEST(seen["headers"]["x-last-modified-iso"] == "2100-01-01T00:00:00Z");
    }

    // The trash root lists by its route whatever its id; an empty folder is an empty range.
    const auto trash = folder(12345, "/trash", CFSObject::TRASH_ROOT);
    const auto empty = rest::getFiles<CFSObject>(trash, {});
    // begin() fetches the page and, finding nothing, already equals end(). It is called once here
    // because every begin() starts a listing of its own, which would add to the request count
    // checked next.
    BOOST_TEST(!(empty.begin() != empty.end()));
    BOOST_TEST(c.cloud.requests("^/files/trash", "GET").size() == 1u);
}

BOOST_AUTO_TEST_CASE(odd_content_range_and_failures) {
    ListingCloud c(json::array({{{"name", "d"}, {"ref", "d"}}}));
    const auto d = folder(c.ref("d"), "/d");
    // A page with one complete object, served by both of the injected replies below. The second
    // use depends on this object being filtered out as a version.
    const json page = json::array({{{"objectId", 90}, {"parentId", 1}, {"name", "x"}, {"type", 200}, {"state", 300},
                                    {"size", 1}, {"lastModified", "2024-01-01T00:00:00Z"},
                                    {"lastChanged", "2024-01-01T00:00:00Z"}, {"uploaded", "2024-01-01T00:00:00Z"}}});
    // A three-part Content-Range: the page still comes, then the listing ends.
    qs::test::LogCapture log;
    c.cloud.injectFault({{"path", "^/files/[0-9]+"}, {"status", 200}, {"json", page},
                         {"headers", json::array({json::array({"Content-Range", "objects 0-999"})})}});
    size_t count = 0;
    for (const auto& child : rest::getFiles<CFSObject>(d, {})) {
        BOOST_TEST(child.getId() == 90);
        ++count;
    }
    // The unreadable header gives a next start of 0, so the object already received is delivered
    // and no other page is asked for.
    BOOST_TEST(count == 1u);
    BOOST_TEST(log.count(qs::logs::WARNING, "Get Files unsupported Content-Range format: 'objects 0-999'") == 1u);

    // Only versions on a page that promises more: nothing delivered, so the range ends there.
    c.cloud.clearRequests();
    // This header alone would continue at index 1. The listing must stop all the same, because a
    // page that delivers nothing after filtering counts as the end.
    c.cloud.injectFault({{"path", "^/files/[0-9]+"}, {"status", 200}, {"json", page},
                         {"headers", json::array({json::array({"Content-Range", "objects 0-0/*"})})}});
    qs::ForEachFilesParams noVersions;
    noVersions.include = qs::ForEachFilesParams::ALL_EXCEPT_VERSIONS;
    const auto filtered = rest::getFiles<CFSObject>(d, noVersions);
    BOOST_TEST(!(filtered.begin() != filtered.end()));
    BOOST_TEST(c.cloud.requests("^/files/[0-9]+", "GET").size() == 1u);

    // A refused page is logged and thrown to the consumer.
    c.cloud.injectFault({{"path", "^/files/[0-9]+"}, {"status", 403}, {"json", {{"errorMessage", "denied"}}}});
    // Creating the range cannot fail on the refused page, since nothing is requested yet; the
    // error surfaces in begin(), which fetches it.
    const auto refused = rest::getFiles<json>(d, {});
    BOOST_CHECK_THROW(refused.begin(), std::exception);
    // The logged text takes its reason from errorMessage in the reply body, not from the status
    // number.
    BOOST_TEST(log.count(qs::logs::ERROR, "Get Files failed: denied") == 1u);
}

BOOST_AUTO_TEST_CASE(versions_carry_the_objects_paths) {
    ListingCloud c(json::array({{{"name", "f"}, {"ref", "f"}, {"size", 4}, {"versions", 3}}}));
    auto file = folder(c.ref("f"), "/f", CFSObject::FILE);
    // Set so that the check for an absent x-share-token header below means something: the file
    // does have a token, and the versions request leaves it out.
    file.setShareToken("st");
    std::vector<CFSObject> versions;
    // Versions go to a callback instead of a range. The last argument is the time limit, sent as
    // the same header that folder listings use.
    rest::forEachVersions(file, [&](const CFSObject& v) { versions.push_back(v); }, time_t(4102444800));
    BOOST_TEST(versions.size() == 3u);
    for (const auto& v : versions) {
        // A version takes over the file's own paths. Treating the file like a folder and appending
        // the version's name would give /f/f instead of /f. The id differs, as each version has
        // its own.
        BOOST_TEST(v.getTrunkPath() == file.getTrunkPath());
        BOOST_TEST(v.getLocalPath() == file.getLocalPath());
        BOOST_TEST(v.getId() != file.getId());
    }
    const auto seen = c.cloud.requests("^/files/versions/", "GET");
    BOOST_REQUIRE(seen.size() == 1u);
    BOOST_TEST(seen[0]["headers"]["range"] == "objects=0-1000");
    BOOST_TEST(!seen[0]["headers"].contains("x-share-token"));
    BOOST_TEST(seen[0]["headers"]["x-last-modified-iso"] == "2100-01-01T00:00:00Z");
}

BOOST_AUTO_TEST_CASE(lazy_range_pages_on_demand_and_iterators_are_independent) {
    // The producer is called once per batch, and a batch that sinks nothing ends the range. Batch
    // 1 gives 10 and 11, batch 2 gives 20 and 21, batch 3 is empty. The counter lives inside the
    // lambda, so each iterator needs its own copy of the producer: with a shared one, the second
    // loop would begin at batch 4 and see nothing.
    const qs::GenRange<int> range([batches = 0](const qs::GenRange<int>::Sink& sink) mutable {
        ++batches;
        if (batches <= 2) {
            sink(batches * 10);
            sink(batches * 10 + 1);
        }
    });
    std::vector<int> first, second;
    for (const int v : range) {
        first.push_back(v);
    }
    for (const int v : range) {
        second.push_back(v);
    }
    BOOST_TEST(first == (std::vector<int>{10, 11, 20, 21}), boost::test_tools::per_element());
    BOOST_TEST(second == first, boost::test_tools::per_element());

    // The second batch sinks a value and then throws. The exception has to win: the consumer gets
    // it from the increment and is not handed 99 first.
    const qs::GenRange<int> failing([batches = 0](const qs::GenRange<int>::Sink& sink) mutable {
        if (++batches == 2) {
            sink(99);
            throw std::runtime_error("page failed");
        }
        sink(1);
    });
    // begin() runs the first batch alone, so the failure waits until the iterator moves past the
    // 1.
    auto it = failing.begin();
    BOOST_TEST(*it == 1);
    BOOST_CHECK_EXCEPTION(++it, std::runtime_error,
                          [](const std::exception& e) { return std::string(e.what()) == "page failed"; });
}

BOOST_AUTO_TEST_SUITE_END()
