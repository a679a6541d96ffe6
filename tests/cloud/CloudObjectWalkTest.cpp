// Labels: objects
// Fixtures: fakecloud
// Walks over the cloud object tree against the stand-in service: what comes from the cache and
// what from the cloud, what the cache keeps, the sync folder's rules, lookups by cloud path and
// the refill of the device's cache.
#include "cloud/CFSObjectSource.h"

#include "tests/support/LogCapture.h"
#include "tests/support/ObjectTenant.h"
#include "utils/TimeUtil.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using nlohmann::json;
using qs::CFSObject;
using qs::CfsId;
using qs::FindObjectParams;

namespace {

// This computer's folder holds docs/{a.txt, old.txt (archived), sub/{b.txt}} and empty/; the
// other computer's folder holds x.txt.
struct Tree : qs::test::ObjectTenant {
    // Maps each seeded ref to the id the service gave it. Tests read it with operator[], so a
    // misspelled name would quietly add an entry with id 0.
    std::map<std::string, CfsId> ids;

    Tree() {
        // A parent is given either as an id, as with thisDevice, or as the ref of an entry above
        // it, as with "docs" and "sub".
        const auto seeded = seed(json::array({
            {{"parent", thisDevice}, {"name", "docs"}, {"ref", "docs"}},
            {{"parent", "docs"}, {"name", "a.txt"}, {"size", 10}, {"ref", "a.txt"}},
            {{"parent", "docs"}, {"name", "old.txt"}, {"size", 5}, {"state", CFSObject::LOCAL_DELETED}, {"ref", "old.txt"}},
            {{"parent", "docs"}, {"name", "sub"}, {"ref", "sub"}},
            {{"parent", "sub"}, {"name", "b.txt"}, {"size", 3}, {"ref", "b.txt"}},
            {{"parent", thisDevice}, {"name", "empty"}, {"ref", "empty"}},
            {{"parent", otherDevice}, {"name", "x.txt"}, {"size", 1}, {"ref", "x.txt"}},
        }));
        for (const auto& [name, id] : seeded["refs"].items()) {
            ids[name] = id.get<CfsId>();
        }
    }

    qs::CFSObjectSource& source() const { return *qs::svc<qs::CFSObjectSource>(); }

    // This computer's folder as a running engine has it: found once, kept in the cache.
    CFSObject device() const {
        const CFSObject device = qs::svc<qs::AccountInfo>()->getDeviceRoot();
        BOOST_REQUIRE(device.getId() == thisDevice);
        // Stored only when no row has this id, so a second call within a test leaves the existing
        // row as it is.
        if (!cache().getCFSDataByObjID(device.getId())) {
            cache().store(device);
        }
        return device;
    }

    // Matches listings of the root, the sync root or a numeric folder id. A request such as
    // /files/metadata/ids does not match, because "metadata" is neither one of the two words nor
    // digits.
    std::vector<std::string> listings() const { return paths("^/files/(root|sync|[0-9]+)\\?", "GET"); }
    // Searches the map from id to name. An id that was not seeded comes back as its digits, so an
    // unexpected object shows up in a failed comparison.
    std::string name(CfsId id) const {
        for (const auto& [n, i] : ids) {
            if (i == id) {
                return n;
            }
        }
        return std::to_string(id);
    }
};

// Names of the objects a walk handed on, in order.
struct Visits {
    std::vector<std::string> names;
    // The callback holds a pointer to this object and a reference to the tree, so both must
    // outlive the walk that uses it.
    CFSObject::Callback callback(const Tree& tree) {
        return [this, &tree](const CFSObject& o) { names.push_back(tree.name(o.getId())); };
    }
    // A name that was not visited gives names.size(), which is past the last real position.
    // Comparing positions therefore tells something only together with a check of the names
    // themselves.
    size_t at(const std::string& name) const {
        return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    }
};

} // namespace

// Boost builds a new Tree for each test case, so a case starts with its own seeded objects and can
// use the fixture's members unqualified.
BOOST_FIXTURE_TEST_SUITE(CloudObjectWalkTest, Tree)

BOOST_AUTO_TEST_CASE(a_whole_tree_is_stored_breadth_first_and_served_from_the_cache_next_time) {
    CFSObject root = device();
    Visits first;
    // The result is true here, where the children had to be listed by the service, and false for
    // the second walk, which the cache answers.
    BOOST_TEST(source().forEachAllChildren(root, false, first.callback(*this)));
    // The names are compared sorted because the order within one level is not fixed; the order
    // between levels is checked separately below.
    std::vector<std::string> sorted = first.names;
    std::sort(sorted.begin(), sorted.end());
    BOOST_TEST(sorted == std::vector<std::string>({"a.txt", "b.txt", "docs", "empty", "old.txt", "sub"}));
    // The levels are docs and empty, then a.txt, old.txt and sub, then b.txt. A depth-first walk
    // that entered docs before visiting empty would hand on a.txt too early and fail here.
    for (const char* deeper : {"a.txt", "old.txt", "sub"}) {
        BOOST_TEST(first.at("docs") < first.at(deeper));
        BOOST_TEST(first.at("empty") < first.at(deeper));
        BOOST_TEST(first.at(deeper) < first.at("b.txt"));
    }
    // x.txt lies below the other computer's folder, so walking this device must leave it without a
    // row.
    for (const auto& [name, id] : ids) {
        BOOST_TEST(countRows("id = " + std::to_string(id)) == (name == "x.txt" ? 0 : 1), name);
    }
    // The trunk path starts at the account's root and names the device; the local path of the same
    // object starts below the device.
    BOOST_TEST(cached(ids["b.txt"]).getTrunkPath().string() == "/Devices/this-pc/docs/sub/b.txt");
    BOOST_TEST(cached(ids["b.txt"]).getLocalPath().string() == "/docs/sub/b.txt");
    // A folder whose listing came back without children is marked as a leaf in its row.
    BOOST_TEST(countRows("leaf = 1 and id = " + std::to_string(ids["empty"])) == 1);

    // Without this, the listings of the first walk would still be counted when the second one is
    // checked.
    cloud.clearRequests();
    Visits second;
    BOOST_TEST(!source().forEachAllChildren(root, false, second.callback(*this)));
    std::sort(second.names.begin(), second.names.end());
    BOOST_TEST(second.names == sorted);
    BOOST_TEST(listings().empty());
}

BOOST_AUTO_TEST_CASE(only_actual_walks_leave_archived_children_out) {
    device();
    // The folder itself is cached but none of its children are, so the first walk has to ask the
    // service.
    CFSObject docs = cacheRow(ids["docs"], thisDevice, CFSObject::DIR, CFSObject::SUPER_COMPLETE,
                              "/Devices/this-pc/docs", "/docs");

    Visits fromCloud;
    BOOST_TEST(source().forEachDirectChildren(docs, true, fromCloud.callback(*this)));
    BOOST_TEST(fromCloud.names == std::vector<std::string>({"a.txt", "sub"}));
    // Being left out of the walk also means not being stored. In the test above, the walk without
    // the restriction does store old.txt.
    BOOST_TEST(countRows("id = " + std::to_string(ids["old.txt"])) == 0);

    // The archived child, once cached, stays out of such walks too.
    cacheRow(ids["old.txt"], ids["docs"], CFSObject::FILE, CFSObject::LOCAL_DELETED, "/Devices/this-pc/docs/old.txt",
             "/docs/old.txt");
    Visits fromCache;
    BOOST_TEST(!source().forEachDirectChildren(docs, true, fromCache.callback(*this)));
    // Rows from the cache are compared regardless of order, while the names from the cloud are
    // compared in the order listed.
    std::sort(fromCache.names.begin(), fromCache.names.end());
    BOOST_TEST(fromCache.names == std::vector<std::string>({"a.txt", "sub"}));
}

BOOST_AUTO_TEST_CASE(children_reach_the_callback_after_their_page_is_stored) {
    // 1002 children are one more than a page holds, so the listing takes exactly two pages, the
    // second with a single child.
    const auto seeded = seed(json::array({{{"parent", thisDevice}, {"name", "many"}, {"ref", "many"}},
                                          {{"parent", "many"}, {"name", "f{i:04d}"}, {"size", 1}, {"count", 1002}}}));
    const std::string folderPath = "/files/" + std::to_string(seeded["refs"]["many"].get<CfsId>()) + "?";
    // The folder is built by hand with only an id, a type and a trunk path, which is enough for a
    // walk of its direct children.
    CFSObject many;
    many.setId(seeded["refs"]["many"].get<CfsId>());
    many.setType(CFSObject::DIR);
    many.setTrunkPath("/Devices/this-pc/many");

    const std::string inFolder = "parentId = " + std::to_string(many.getId());
    size_t handed = 0;
    std::vector<std::pair<int, size_t>> seenAt;  // (rows stored, pages fetched) at the first and last child
    bool allStored = true;
    source().forEachDirectChildren(many, false, [&](const CFSObject& child) {
        ++handed;
        if (handed == 1 || handed == 1002) {
            // Both counts are taken inside the callback, because after the walk they could no
            // longer show what was stored at the moment a child was handed on.
            seenAt.emplace_back(countRows(inFolder), paths(folderPath, "GET").size());
        }
        allStored = allStored && cache().getCFSDataByObjID(child.getId()).has_value();
    });
    BOOST_TEST(handed == 1002u);
    BOOST_TEST(allStored);
    // A page holds 1001 children: all of them are stored before the first is handed on, and the
    // last child comes after the second page.
    BOOST_TEST((seenAt == std::vector<std::pair<int, size_t>>({{1001, 1}, {1002, 2}})));
}

BOOST_AUTO_TEST_CASE(a_leaf_folder_is_not_walked) {
    CFSObject leaf;
    leaf.setId(ids["empty"]);
    leaf.setType(CFSObject::DIR);
    leaf.setLeaf(true);
    cloud.clearRequests();
    bool called = false;
    // The id is that of a real folder, so it is the leaf flag alone that stops the request.
    // Nothing being listed also makes the result false.
    BOOST_TEST(!source().forEachDirectChildren(leaf, false, [&](const CFSObject&) { called = true; }));
    BOOST_TEST(!called);
    BOOST_TEST(cloud.requests().empty());
}

BOOST_AUTO_TEST_CASE(sync_children_missing_locally_are_queued_for_download) {
    // The sync root gets a real directory as its local path, so the walk can compare its children
    // with what is on disk.
    CFSObject syncRootRow = cacheSyncRoot(folders / "sync");
    const auto seeded = seed(json::array({
        {{"parent", "sync"}, {"name", "here.txt"}, {"size", 4}, {"state", CFSObject::SYNC}, {"ref", "here"}},
        {{"parent", "sync"}, {"name", "missing.txt"}, {"size", 4}, {"state", CFSObject::SYNC}, {"ref", "missing"}},
        {{"parent", "sync"}, {"name", "folder"}, {"state", CFSObject::SYNC}, {"ref", "folder"}},
    }));
    // The four bytes written match the seeded size of 4, so this file counts as present. The other
    // two children get nothing on disk.
    qs::test::writeFile(folders / "sync" / "here.txt", "here");

    std::map<CfsId, bool> handed;
    source().forEachDirectChildren(syncRootRow, false,
                                   [&](const CFSObject& child) { handed[child.getId()] = child.isDownload(); });
    // The folder is missing on disk as well, yet only the missing file is marked for download.
    const std::map<CfsId, bool> expected = {{seeded["refs"]["here"].get<CfsId>(), false},
                                            {seeded["refs"]["missing"].get<CfsId>(), true},
                                            {seeded["refs"]["folder"].get<CfsId>(), false}};
    BOOST_TEST(handed == expected);
    // The mark must be in the stored row too, not just on the object given to the callback.
    for (const auto& [id, download] : expected) {
        BOOST_TEST(cached(id).isDownload() == download);
    }
}

BOOST_AUTO_TEST_CASE(the_sync_folder_is_reached_only_through_the_sync_root) {
    // A device child named docs has the local path /docs, so one named qs-sync would get /qs-sync,
    // the very path given to the sync root here.
    cacheSyncRoot("/qs-sync");
    const auto seeded = seed(json::array({{{"parent", thisDevice}, {"name", "qs-sync"}, {"ref", "mirror"}}}));
    const CfsId mirror = seeded["refs"]["mirror"].get<CfsId>();

    // Below the device, the folder at the sync folder's local path is neither stored nor handed on.
    CFSObject root = device();
    std::vector<CfsId> deviceChildren;
    source().forEachDirectChildren(root, false, [&](const CFSObject& c) { deviceChildren.push_back(c.getId()); });
    BOOST_TEST(std::count(deviceChildren.begin(), deviceChildren.end(), mirror) == 0);
    // Finding docs proves that the device was listed, so the absence of the mirror folder is not
    // just the result of an empty walk.
    BOOST_TEST(std::count(deviceChildren.begin(), deviceChildren.end(), ids["docs"]) == 1);
    BOOST_TEST(countRows("id = " + std::to_string(mirror)) == 0);

    // Below the trunk root, the sync root keeps the local path of the cached one.
    CFSObject trunkRoot;
    std::map<CfsId, std::string> rootChildren;
    source().forEachDirectChildren(trunkRoot, false,
                                   [&](const CFSObject& c) { rootChildren[c.getId()] = c.getLocalPath().string(); });
    // If the sync root had not been handed on, operator[] would add an empty path and the
    // comparison would fail.
    BOOST_TEST(rootChildren[syncRoot()] == "/qs-sync");
    BOOST_TEST(cached(syncRoot()).getLocalPath().string() == "/qs-sync");
}

BOOST_AUTO_TEST_CASE(a_trunk_root_with_a_cached_sync_child_hands_on_cached_then_listed_children) {
    // The trunk root as its own parent, with a shared folder in state SYNC below it.
    cacheRow(root(), root(), CFSObject::TRUNK_ROOT, CFSObject::COMPLETE, "/", {});
    // This id was not seeded in the service, so the walk can only get it from the cache.
    cacheRow(990001, root(), CFSObject::SYNC_SHAREE_ROOT, CFSObject::SYNC, "/Shared", {});

    std::vector<CfsId> handed;
    CFSObject trunkRoot;
    // The result is still true although a cached child was handed on, because the listing was
    // fetched as well.
    BOOST_TEST(source().forEachDirectChildren(trunkRoot, false, [&](const CFSObject& c) { handed.push_back(c.getId()); }));
    // An id that was not handed on gets the position handed.size(). The first check below rules
    // that out for the listed ids, and the second then rules it out for 990001.
    const auto position = [&](CfsId id) { return std::find(handed.begin(), handed.end(), id) - handed.begin(); };
    for (const CfsId listed : {syncRoot(), account["trashRootId"].get<CfsId>(), devicesNode()}) {
        BOOST_TEST(position(listed) < static_cast<long>(handed.size()));
        BOOST_TEST(position(990001) < position(listed));
    }
}

// One lookup with its expected outcome. The params are, in order, the time to look at, whether
// only actual objects count, and the kind wanted.
struct FindCase {
    const char* path;
    FindObjectParams params;
    bool local;
    const char* expected;  // a seeded name, "root" or "" for nothing
    // Found through a listing, not the metadata of the path.
    bool stored;
};
// Boost needs this to print a sample. The path alone would not do, since a.txt, sub, old.txt and
// the root each appear in more than one case.
std::ostream& operator<<(std::ostream& out, const FindCase& c) {
    return out << c.path << " kind " << c.params.kind << " onlyActual " << c.params.onlyActual << " local " << c.local;
}

// The same path can succeed or fail by its params: sub is found as a directory but not with
// FileOnly, and the archived old.txt is found by default but not when only actual objects count.
const FindCase findCases[] = {
    {"/Devices/this-pc/docs/a.txt", {}, false, "a.txt", false},
    {"/Devices/this-pc/docs/a.txt", {}, true, "a.txt", true},
    {"/Devices/this-pc/docs/sub", {std::nullopt, 1, qs::DirOnly}, true, "sub", true},
    {"/Devices/this-pc/docs/sub", {std::nullopt, 0, qs::FileOnly}, true, "", false},
    {"/Devices/this-pc/docs/old.txt", {std::nullopt, 1, qs::PreferDir}, true, "", false},
    {"/Devices/this-pc/docs/old.txt", {std::nullopt, 1, qs::PreferDir}, false, "", false},
    {"/Devices/this-pc/docs/old.txt", {}, true, "old.txt", true},
    {"/Devices/this-pc/docs/nothing", {}, true, "", false},
    {"/Devices/this-pc/nothing/a.txt", {}, true, "", false},
    {"/", {}, true, "root", true},
    {"/", {}, false, "root", false},
};

BOOST_DATA_TEST_CASE(objects_are_found_by_cloud_path_and_stored, boost::unit_test::data::make(findCases), c) {
    device();
    const CFSObject::Opt found = source().findInCloud(c.path, c.params, c.local);
    const std::string expected = c.expected;
    // Cases that expect nothing end here, so the checks on rows and requests below apply to found
    // objects.
    if (expected.empty()) {
        BOOST_TEST(!found);
        return;
    }
    BOOST_REQUIRE(found);
    // The root is not among the seeded refs, so its id comes from the fixture instead of the map.
    const CfsId id = expected == "root" ? root() : ids[expected];
    BOOST_TEST(found->getId() == id);
    BOOST_TEST(found->getTrunkPath().string() == std::string(c.path));
    // A lookup through listings leaves a row behind; one through the metadata of the path leaves
    // none.
    BOOST_TEST(countRows("id = " + std::to_string(id)) == (c.stored ? 1 : 0));
    if (c.stored) {
        BOOST_TEST(cached(id).getTrunkPath().string() == std::string(c.path));
    }
    // Only command-line lookups ask for metadata by path.
    BOOST_TEST(paths("^/files/metadata/ids", "GET").empty() == c.local);
}

BOOST_AUTO_TEST_CASE(the_trunk_root_without_a_metadata_reply_is_a_default_record) {
    cloud.injectFault({{"method", "GET"}, {"path", "^/files/metadata/ids"}, {"status", 404},
                       {"json", {{"errorMessage", "Object not found"}}}});
    const CFSObject::Opt found = source().findInCloud("/", {}, false);
    BOOST_REQUIRE(found);
    BOOST_TEST(found->getId() == 0);
    BOOST_TEST(found->getType() == CFSObject::TRUNK_ROOT);
}

BOOST_AUTO_TEST_CASE(a_lookup_as_of_a_time_neither_reads_nor_writes_the_cache) {
    // The cached row has the folder's path but a made-up id. A lookup that read the cache would
    // return 777777, and one that wrote to it would leave a row for the real id.
    cacheRow(777777, device().getId(), CFSObject::DIR, CFSObject::SUPER_COMPLETE, "/Devices/this-pc/docs", "/docs");

    const time_t asOf = qs::currentTime();
    const CFSObject::Opt found = source().findInCloud("/Devices/this-pc/docs", {asOf, 0, qs::PreferDir}, true);
    BOOST_REQUIRE(found);
    BOOST_TEST(found->getId() == ids["docs"]);
    BOOST_TEST(countRows("id = " + std::to_string(ids["docs"])) == 0);
    BOOST_TEST(cache().getByTrunkPath("/Devices/this-pc/docs", qs::PreferDir)->getId() == 777777);
    // The newest listing of the device is the one made by the lookup, and it must carry the
    // requested time as a header.
    const auto listing = cloud.requests("^/files/" + std::to_string(thisDevice) + "\\?", "GET");
    BOOST_REQUIRE(!listing.empty());
    BOOST_TEST(listing.back()["headers"].value("x-last-modified-iso", "") == qs::toIsoString(asOf));
}

BOOST_AUTO_TEST_CASE(the_device_cache_is_refilled_only_with_a_sync_root) {
    device();
    cloud.clearRequests();
    source().rePopulateLocalCacheIfNeedDevice(std::nullopt);
    BOOST_TEST(cloud.requests().empty());

    // A default-constructed object is enough here: the refill depends on a sync root being given,
    // and it covers the archived old.txt too.
    source().rePopulateLocalCacheIfNeedDevice(CFSObject());
    for (const char* name : {"docs", "a.txt", "sub", "b.txt", "empty", "old.txt"}) {
        BOOST_TEST(countRows("id = " + std::to_string(ids[name])) == 1, name);
    }
}

BOOST_AUTO_TEST_CASE(a_failed_refill_is_logged_and_not_thrown) {
    device();
    // With times set to null the drop is not used up by the first request, so repeated attempts
    // fail as well until the faults are cleared.
    cloud.injectFault({{"method", "GET"}, {"path", "^/files/" + std::to_string(ids["docs"]) + "\\?"},
                       {"drop", true}, {"times", nullptr}});
    qs::test::LogCapture log;
    BOOST_CHECK_NO_THROW(source().rePopulateLocalCacheIfNeedDevice(CFSObject()));
    BOOST_TEST(log.count(qs::logs::ERROR, "Local device cache re-population failed: ") == 1u);
    // What was listed before the failure stays stored.
    BOOST_TEST(countRows("id = " + std::to_string(ids["docs"])) == 1);
    cloud.clearFaults();
}

BOOST_AUTO_TEST_SUITE_END()
