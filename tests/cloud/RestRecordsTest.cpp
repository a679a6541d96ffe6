// Labels: routes
// The records of the cloud REST routes: method names both ways, the download-recipe predicates and
// the readers of the service's objects, shares and sync events.
#include "cloud/RestRecords.h"
#include "utils/AssertError.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <nlohmann/json.hpp>

namespace rest = qs::rest;
using qs::CFSObject;
using nlohmann::json;

namespace {

// A complete service object without the optional share keys; tests add, erase or overwrite keys to
// get their variants. Note that lastChanged has no trailing Z, unlike the other two times, so that
// both spellings get read.
json objectDoc(qs::CfsId id, qs::CfsId parentId, const std::string& name) {
    return {{"objectId", id},
            {"parentId", parentId},
            {"name", name},
            {"type", 100},
            {"state", 100},
            {"size", 12},
            {"lastModified", "2024-03-01T10:20:30Z"},
            {"lastChanged", "2024-03-02T10:20:30"},
            {"uploaded", "2024-03-03T10:20:30Z"}};
}

// One pair of methods with the answers expected from each predicate. The methods are set directly,
// so no download or parsing is involved.
struct PredicateCase {
    rest::CryptoMethod crypto;
    rest::TokenMethod token;
    bool notEncrypted, userKey, userBinKey, tripleDes, compressed;
    size_t tokenSize;
};
// Names the failing pair in the test report. The name functions assert on numbers outside their
// enums, so rows must use declared values.
std::ostream& operator<<(std::ostream& out, const PredicateCase& c) {
    return out << rest::cryptoMethodToString(c.crypto) << "/" << rest::tokenMethodToString(c.token);
}

// The rows separate predicates that are easily confused. An unknown crypto method does not count
// as unencrypted. CryptoUserBin3DESKey is a user key but not a user binary key, while
// CryptoUserBinKey is both. CryptoQuillBinKey is neither, despite its name. Compression leaves the
// token size alone: both X500K methods give 512000.
const PredicateCase predicateCases[] = {
    {rest::CryptoUnknown, rest::TokenNone, false, false, false, false, false, 0},
    {rest::CryptoNone, rest::TokenX500K, true, false, false, false, false, 512000},
    {rest::CryptoUserBin3DESKey, rest::TokenX500KCompressed, false, true, false, true, true, 512000},
    {rest::CryptoUserBinKey, rest::TokenNoneCompressed, false, true, true, false, true, 0},
    {rest::CryptoQSV3DESKey, rest::TokenNone, false, false, false, true, false, 0},
    {rest::CryptoQuillBinKey, rest::TokenX500K, false, false, false, false, false, 512000},
};

} // namespace

BOOST_AUTO_TEST_SUITE(RestRecordsTest)

BOOST_AUTO_TEST_CASE(method_names_round_trip_and_are_case_sensitive) {
    // Walks the enum by number, so the loop bound has to grow when a method is added. The check
    // that 6 is rejected, further down, would need to move as well.
    for (int i = 0; i <= 5; ++i) {
        const auto method = static_cast<rest::CryptoMethod>(i);
        BOOST_TEST(rest::stringToCryptoMethod(rest::cryptoMethodToString(method)) == method);
    }
    for (int i = 0; i <= 4; ++i) {
        const auto method = static_cast<rest::TokenMethod>(i);
        BOOST_TEST(rest::stringToTokenMethod(rest::tokenMethodToString(method)) == method);
    }
    // Pins the number itself. The round trip above would still pass if the enum were renumbered.
    BOOST_TEST(rest::stringToCryptoMethod("CryptoQuillBinKey") == 5);
    BOOST_TEST(rest::cryptoMethodToString(rest::CryptoQuillBinKey) == "CryptoQuillBinKey");
    BOOST_TEST(rest::tokenMethodToString(rest::TokenX500KCompressed) == "TokenX500KCompressed");
    // Lookup is by exact text: a different case fails here, and a single trailing space fails
    // below.
    BOOST_CHECK_EXCEPTION(rest::stringToCryptoMethod("cryptonone"), std::runtime_error,
                          [](const std::runtime_error& e) { return std::string(e.what()) == "Unknown CryptoMethod"; });
    BOOST_CHECK_EXCEPTION(rest::stringToTokenMethod("TokenX500K "), std::runtime_error,
                          [](const std::runtime_error& e) { return std::string(e.what()) == "Unknown TokenMethod"; });
    // Unknown text throws a runtime_error, while a number outside the enum is treated as a
    // programming mistake and raises AssertError. Values on both sides are tried, one past the
    // last crypto method and one below the first token method.
    BOOST_CHECK_THROW(rest::cryptoMethodToString(static_cast<rest::CryptoMethod>(6)), qs::AssertError);
    BOOST_CHECK_THROW(rest::tokenMethodToString(static_cast<rest::TokenMethod>(-1)), qs::AssertError);
}

BOOST_DATA_TEST_CASE(download_recipe_predicates, boost::unit_test::data::make(predicateCases), c) {
    rest::FileDownloadInfo info;
    info.cryptoMethod = c.crypto;
    info.tokenMethod = c.token;
    BOOST_TEST(info.isNotEncrypted() == c.notEncrypted);
    BOOST_TEST(info.isUserKey() == c.userKey);
    BOOST_TEST(info.isUserBinKey() == c.userBinKey);
    BOOST_TEST(info.isTripleDes() == c.tripleDes);
    BOOST_TEST(info.isCompressed() == c.compressed);
    BOOST_TEST(info.tokenSize() == c.tokenSize);
}

// TokenUnknown has the value 1, which is the number the message ends with. An unknown method must
// fail rather than report a size of 0, since 0 is the answer for methods without a token.
BOOST_AUTO_TEST_CASE(token_size_of_an_unsupported_method_fails_with_its_number) {
    rest::FileDownloadInfo info;
    info.tokenMethod = rest::TokenUnknown;
    BOOST_CHECK_EXCEPTION(info.tokenSize(), std::runtime_error,
                          [](const std::runtime_error& e) { return std::string(e.what()) == "Unsupported TokenMethod 1"; });
    // A default-built record must start with an empty URL and both flags off, so that nothing left
    // unset reads as a delay or a freeze.
    const rest::FileDownloadInfo fresh;
    BOOST_TEST(fresh.url.empty());
    BOOST_TEST(!fresh.delay);
    BOOST_TEST(!fresh.frozen);
}

BOOST_AUTO_TEST_CASE(cloud_object_reads_fields_and_builds_paths_under_its_parent) {
    CFSObject folder;
    folder.setType(CFSObject::DIR);
    folder.setTrunkPath("/Docs");
    folder.setLocalPath("/home/ada/Docs");
    // The parent object supplies both path prefixes and the name is appended to each: /Docs plus
    // a.txt gives /Docs/a.txt. The parent id comes from the document (3), not from the folder
    // passed in, which has no id set.
    const auto object = rest::parseCFSObject(objectDoc(7, 3, "a.txt"), folder);
    BOOST_TEST(object.getId() == 7);
    BOOST_TEST(object.getParentId() == 3);
    BOOST_TEST(object.getType() == 100);
    BOOST_TEST(object.getSize() == 12u);
    BOOST_TEST(object.getTrunkPath().string() == "/Docs/a.txt");
    BOOST_TEST(object.getLocalPath().string() == "/home/ada/Docs/a.txt");
    // 1709288430 is 2024-03-01 10:20:30 in UTC. The next check expects exactly 86400 seconds more,
    // for the same time one day later written without Z, so a time without a zone must be read as
    // UTC and not as local time.
    BOOST_TEST(std::chrono::system_clock::to_time_t(object.getLastModified()) == 1709288430);
    BOOST_TEST(std::chrono::system_clock::to_time_t(object.getLastChanged()) == 1709374830);
    BOOST_TEST(object.getShareToken().empty());
    BOOST_TEST(!object.isShareOwner());

    auto shared = objectDoc(8, 3, "b");
    shared["xShareToken"] = "tok";
    shared["shareOwner"] = true;
    // A parent without paths still yields a trunk path from the root, /b, but the local path stays
    // empty: with no local parent there is no place on this computer to point to.
    const auto sharedObject = rest::parseCFSObject(shared, CFSObject());
    BOOST_TEST(sharedObject.getShareToken() == "tok");
    BOOST_TEST(sharedObject.isShareOwner());
    BOOST_TEST(sharedObject.getTrunkPath().string() == "/b");
    BOOST_TEST(sharedObject.getLocalPath().empty());

    // Wrong-typed optional keys read as absent; required ones are strict.
    shared["xShareToken"] = 5;
    // Text where a boolean belongs must not make the parse throw. The call below reads this
    // document with both optional keys mistyped.
    shared["shareOwner"] = "yes";
    BOOST_TEST(rest::parseCFSObject(shared, CFSObject()).getShareToken().empty());
    auto noSize = objectDoc(9, 3, "c");
    // A missing size is an error instead of a size of 0, which would look like a real empty file.
    noSize.erase("size");
    BOOST_CHECK_THROW(rest::parseCFSObject(noSize, folder), json::exception);
    auto textId = objectDoc(9, 3, "c");
    // A number written as text is not converted, so the id has to arrive as a JSON number.
    textId["objectId"] = "9";
    BOOST_CHECK_THROW(rest::parseCFSObject(textId, folder), json::exception);
}

BOOST_AUTO_TEST_CASE(account_root_and_drives_read_with_their_special_paths) {
    CFSObject folder;
    folder.setType(CFSObject::DIR);
    folder.setTrunkPath("/Docs");
    // An object that is its own parent (5 and 5) is the account root. Its name and the folder
    // passed in are then ignored: the path becomes / instead of /Docs/whatever, and the parent id
    // becomes 0, so a walk up the parents does not loop on it.
    const auto root = rest::parseCFSObject(objectDoc(5, 5, "whatever"), folder);
    BOOST_TEST(root.getTrunkPath().string() == "/");
    BOOST_TEST(root.getParentId() == 0);

    CFSObject deviceRoot;
    deviceRoot.setType(CFSObject::TRUNK_ROOT);
    deviceRoot.setLocalPath("/");
    // Under a parent of type TRUNK_ROOT, a drive name is rewritten for the trunk path, C: to
    // C-drive, while the local path keeps C: and does not get the parent's slash in front.
    const auto drive = rest::parseCFSObject(objectDoc(6, 5, "C:"), deviceRoot);
    BOOST_TEST(drive.getTrunkPath().string().starts_with("/C-drive"));
    BOOST_TEST(drive.getLocalPath().string().starts_with("C:"));

    CFSObject host;
    host.setType(CFSObject::HOST);
    // Directly under a HOST object, a name with a leading dot must not appear unchanged in the
    // trunk path. The test leaves the replacement open.
    const auto dotted = rest::parseCFSObject(objectDoc(6, 5, ".hidden"), host);
    BOOST_TEST(dotted.getTrunkPath().string().find(".hidden") == std::string::npos);
}

BOOST_AUTO_TEST_CASE(shares_and_sync_events_read_their_keys) {
    const json share = {{"id", 1},           {"sharedObjectId", 2}, {"permissions", 3},    {"state", 4},
                        {"shareeEmail", "b@x"}, {"message", "hi"},  {"xShareToken", "t"},  {"objectName", "o"},
                        {"updated", "u"},     {"isOwner", true}};
    const auto parsed = rest::parseSyncShare(share);
    BOOST_TEST(parsed.sharedObjectId == 2);
    BOOST_TEST(parsed.objectName == "o");
    BOOST_TEST(parsed.isOwner);
    auto incomplete = share;
    // Each share key is required, even one that looks merely informative: without updated the
    // whole record is refused.
    incomplete.erase("updated");
    BOOST_CHECK_THROW(rest::parseSyncShare(incomplete), json::exception);

    // The service's objectId key lands in objId. The share token is left out here and reads as
    // empty, whereas a missing type, tried last, throws.
    const auto event = rest::parseSyncEvent({{"id", 11}, {"objectId", 12}, {"parentId", 13}, {"type", 2}});
    BOOST_TEST(event.id == 11);
    BOOST_TEST(event.objId == 12);
    BOOST_TEST(event.parentId == 13);
    BOOST_TEST(event.type == 2);
    BOOST_TEST(event.xShareToken.empty());
    BOOST_CHECK_THROW(rest::parseSyncEvent({{"id", 11}, {"objectId", 12}, {"parentId", 13}}), json::exception);
}

BOOST_AUTO_TEST_SUITE_END()
