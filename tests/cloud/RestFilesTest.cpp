// Labels: routes
// Fixtures: fakecloud
// Single-object routes against the stand-in service: what creation, copy and commit send and how
// they read replies and refusals, the metadata lookups and their tolerance, state changes, the
// download recipe, and the sync root with a tree another account shares into it.
#include "cloud/ClientInfo.h"
#include "http/HttpError.h"
#include "cloud/RestCall.h"
#include "cloud/RestFiles.h"
#include "cloud/RestAccount.h"
#include "cloud/RestListing.h"
#include "core/GenRange.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/RestTenant.h"
#include "tests/support/LogCapture.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>


using qs::CFSObject;
using qs::test::FakeCloud;
using nlohmann::json;
namespace rest = qs::rest;

namespace {

// A tenant whose account holds the given objects.
struct FilesCloud : qs::test::SeededTenant {
    // The array goes under the "objects" key of the tenant's description, so a test lists only its
    // objects. The default is an empty array, which seeds no objects of its own.
    explicit FilesCloud(json objects = json::array()) : SeededTenant(json{{"objects", std::move(objects)}}) {}
};

CFSObject object(qs::CfsId id, qs::CfsId parentId, const std::string& trunkPath, const std::string& localPath,
                 int type = CFSObject::FILE) {
    CFSObject o;
    o.setId(id);
    o.setParentId(parentId);
    o.setType(type);
    o.setTrunkPath(trunkPath);
    o.setLocalPath(localPath);
    o.setSize(5);
    return o;
}

// Compares the whole text, not a part of it. A refusal that differs by one full stop therefore
// counts as a different message.
bool hasText(const std::exception& e, const std::string& text) { return e.what() == text; }

// One reply to a creation or copy request. The fault holds only the answer, as the test adds path
// and method for each route. When thrown is set, id and storageFull are not looked at.
struct CreateReplyCase {
    const char* name;
    json fault;
    qs::CfsId id;
    bool storageFull;
    const char* thrown;
};
// Boost prints each sample of a data-driven test through this operator, so the case name is what
// identifies a failing row.
std::ostream& operator<<(std::ostream& out, const CreateReplyCase& c) { return out << c.name; }

// The headers are spelled with json::array because a brace list of string-keyed pairs would become
// a JSON object, where two "Location" entries cannot both survive. With both kept, /files/7 and
// then /files/9 must give id 9. The storage text counts only as an exact match: with a trailing
// full stop the same status 400 is thrown as an ordinary refusal. "stoll" is the text libstdc++
// gives when std::stoll finds no digits, so that row expects the conversion error to reach the
// caller unchanged.
const CreateReplyCase createReplies[] = {
    {"last location wins", {{"status", 201}, {"json", {{"uploaded", "2024-01-01T00:00:00Z"}, {"versionId", 4}}},
                            {"headers", json::array({json::array({"Location", "/files/7"}), json::array({"Location", "/files/9"})})}}, 9, false, nullptr},
    {"storage full status", {{"status", 507}, {"json", {{"errorMessage", "full"}}}}, 0, true, nullptr},
    {"storage full error", {{"status", 400}, {"json", {{"errorMessage", "Would Exceed Storage limit"}}}}, 0, true, nullptr},
    {"missing parent", {{"status", 404}, {"json", {{"errorMessage", "gone"}}}}, 0, false, "Parent object not found"},
    {"other refusal", {{"status", 400}, {"json", {{"errorMessage", "Would Exceed Storage limit."}}}}, 0, false,
     "Would Exceed Storage limit."},
    {"location without a number", {{"status", 201}, {"headers", json::array({json::array({"Location", "/files/x"})})}}, 0, false, "stoll"},
};

// One refusal of a commit and the way it must surface.
struct CommitCase {
    const char* name;
    int status;
    const char* text;
    // Exactly one of the three is true in each row: a refusal is either reported through one flag
    // of the reply or thrown, never both.
    bool rejected, storageFull, throws;
};
std::ostream& operator<<(std::ostream& out, const CommitCase& c) { return out << c.name; }

// Rows come in near pairs that pin down the matching. "Size mismatch" with status 409 sets
// rejected, but one more full stop makes it throw. The storage text sets its flag with status 400
// and throws with 409, so there both status and text decide.
const CommitCase commitCases[] = {
    {"size mismatch", 409, "Size mismatch", true, false, false},
    {"size mismatch with a stop", 409, "Size mismatch.", false, false, true},
    {"etag mismatch", 400, "ETag mismatch", true, false, false},
    {"missing upload", 403, "S3 File not found", true, false, false},
    {"invalid id", 400, "Invalid ObjectId", true, false, false},
    {"storage full", 400, "Would Exceed Storage limit", false, true, false},
    {"storage text on another status", 409, "Would Exceed Storage limit", false, false, true},
};

} // namespace

BOOST_AUTO_TEST_SUITE(RestFilesTest)

BOOST_AUTO_TEST_CASE(post_file_sends_the_cloud_path_and_reads_the_location) {
    FilesCloud c;
    // The drive is written "C-drive" in the trunk path and must leave as "C:" in the cloud path,
    // so "/C-drive/Users/a.txt" is sent as "/C:/Users/a.txt".
    const auto drive = object(0, c.root(), "/C-drive/Users/a.txt", "C:\\Users\\a.txt");
    rest::CreateInfo info{drive};
    info.encryptedSize = 32;
    // This one value is split on the wire: it supplies the recipe's tokenMethod and also makes its
    // compression member true.
    info.tokenMethod = rest::TokenX500KCompressed;
    info.cryptoMethod = rest::CryptoQuillBinKey;
    info.encryptedHashKey = qs::crypto::toVstring("key");
    info.eTag = "etag";
    const auto created = rest::postFile(info);
    BOOST_TEST(created.id > 0);
    BOOST_TEST(!created.storageLimitExceeded);
    BOOST_TEST(created.version.has_value());
    // The pattern is anchored at both ends so that a request to /files/copy cannot match.
    const auto sent = c.lastRequest("^/files$", "POST")["body"];
    BOOST_TEST(sent["cfsObject"]["cloudPath"] == "/C:/Users/a.txt");
    BOOST_TEST(sent["cfsObject"]["name"] == "a.txt");
    BOOST_TEST(sent["cfsObject"]["size"] == 5);
    // Binary keys travel as base64: the three bytes of "key" become the four characters "a2V5".
    BOOST_TEST(sent["encryptedHashKey"] == "a2V5");
    BOOST_TEST(sent["encryptedSize"] == 32);
    BOOST_TEST(sent["eTag"] == "etag");
    BOOST_TEST(sent["recipe"] == json({{"tokenMethod", "TokenX500KCompressed"},
                                       {"cryptoMethod", "CryptoQuillBinKey"},
                                       {"compression", true}}));
    // No signature was set on the request, and an unset one is left out of the body, not sent
    // empty.
    BOOST_TEST(!sent.contains("sha1Signature"));
    // Asks the service for its own state, so the new id is proved to exist there and not just to
    // have been parsed from the reply.
    const auto state = c.cloud.state()["accounts"][0]["objects"];
    BOOST_TEST(std::any_of(state.begin(), state.end(), [&](const json& o) { return o["objectId"] == created.id; }));

    // A path below the device root keeps its own form; no recipe without a stored size.
    const auto posix = object(0, c.root(), "/home/ada/b.txt", "/home/ada/b.txt", CFSObject::DIR);
    rest::CreateInfo plain{posix};
    // A crypto method is set on purpose: the recipe must still be missing, which shows that the
    // method alone does not bring it in.
    plain.cryptoMethod = rest::CryptoQuillBinKey;
    BOOST_TEST(rest::postFile(plain).id > created.id);
    const auto second = c.lastRequest("^/files$", "POST")["body"];
    BOOST_TEST(second["cfsObject"]["cloudPath"] == "/home/ada/b.txt");
    // The helper gave this directory a size of 5, so the member is missing because of the type and
    // not because the value was zero.
    BOOST_TEST(!second["cfsObject"].contains("size"));
    BOOST_TEST(!second.contains("recipe"));
    BOOST_TEST(!second.contains("encryptedSize"));
}


BOOST_DATA_TEST_CASE(creation_and_copy_read_replies_and_refusals, boost::unit_test::data::make(createReplies), rc) {
    // The copy route needs a source object that exists. The creation route ignores it.
    FilesCloud c(json::array({{{"name", "src"}, {"size", 3}, {"ref", "src"}}}));
    for (const char* route : {"^/files$", "^/files/copy$"}) {
        // A copy is taken because path and method are filled in for each route, while the shared
        // table row has to stay as it is.
        auto fault = rc.fault;
        fault["path"] = route;
        fault["method"] = "POST";
        c.cloud.injectFault(fault);
        const auto file = object(0, c.root(), "/n.txt", "/n.txt");
        const auto call = [&] {
            // The route is a plain character pointer, and wrapping it in std::string makes the
            // comparison look at the text instead of the address. Both branches give the same
            // reply type, so the checks below serve both routes.
            return std::string(route) == "^/files$"
                       ? rest::postFile(rest::CreateInfo{file})
                       : rest::postFilesCopy(rest::CopyInfo{c.ref("src"), "", c.root(), "copy", ""});
        };
        if (rc.thrown) {
            BOOST_CHECK_EXCEPTION(call(), std::exception,
                                  [&](const std::exception& e) { return std::string(e.what()) == rc.thrown; });
            c.cloud.clearFaults();
            // A throwing case has no reply to inspect, so the loop moves on to the next route.
            continue;
        }
        const auto reply = call();
        BOOST_TEST(reply.id == rc.id);
        BOOST_TEST(reply.storageLimitExceeded == rc.storageFull);
    }
}

BOOST_AUTO_TEST_CASE(copy_sends_the_cloud_name_and_tokens) {
    FilesCloud c(json::array({{{"name", "src"}, {"size", 3}, {"ref", "src"}}}));
    // The fields are given by position: source id, the source's share token, target parent id, new
    // name, the parent's share token. The name follows the same drive rule as creation, so
    // "D-drive" is sent as "D:".
    const auto copied = rest::postFilesCopy(rest::CopyInfo{c.ref("src"), "tok", c.root(), "D-drive", "ptok"});
    BOOST_TEST(copied.id > c.ref("src"));
    BOOST_TEST(copied.version.has_value());
    const auto sent = c.lastRequest("^/files/copy$", "POST");
    BOOST_TEST(sent["body"] == json({{"objectId", c.ref("src")}, {"parentId", c.root()}, {"name", "D:"},
                                     {"xShareToken", "tok"}}));
    // The two tokens take different ways: the parent's goes in a header, the source's in the body.
    // The next check makes sure the source's token is not sent as a header too.
    BOOST_TEST(sent["headers"]["x-parent-share-token"] == "ptok");
    BOOST_TEST(!sent["headers"].contains("x-share-token"));
}


BOOST_DATA_TEST_CASE(commit_reports_refusals_through_its_flags, boost::unit_test::data::make(commitCases), cc) {
    FilesCloud c(json::array({{{"name", "f"}, {"size", 3}, {"ref", "f"}}}));
    const auto file = object(c.ref("f"), c.root(), "/f", "/f");
    // The fault is limited to PUT on a numeric id, so it answers the commit and no other kind of
    // request.
    c.cloud.injectFault({{"path", "^/files/[0-9]+$"}, {"method", "PUT"}, {"status", cc.status},
                         {"json", {{"errorMessage", cc.text}}}});
    // The flags mean something only when a reply comes back, so throwing rows are checked here and
    // leave early.
    if (cc.throws) {
        BOOST_CHECK_EXCEPTION(rest::putFile(rest::CommitInfo{file, 3, "e", "m", {}}), qs::http::HttpError,
                              [&](const std::exception& e) { return hasText(e, cc.text); });
        return;
    }
    const auto reply = rest::putFile(rest::CommitInfo{file, 3, "e", "m", {}});
    BOOST_TEST(reply.rejected == cc.rejected);
    BOOST_TEST(reply.storageLimitExceeded == cc.storageFull);
}

BOOST_AUTO_TEST_CASE(commit_sends_its_body_and_reads_the_version) {
    FilesCloud c(json::array({{{"name", "f"}, {"size", 3}, {"ref", "f"}, {"xShareToken", "tok"}}}));
    auto file = object(c.ref("f"), c.root(), "/C-drive/f", "C:\\f");
    file.setShareToken("tok");
    // The committed size is 9 while the object itself says 5. The body must carry 9, which shows
    // that the size comes from the commit data and not from the object.
    const auto reply = rest::putFile(rest::CommitInfo{file, 9, "e", "m", {}});
    BOOST_TEST(!reply.rejected);
    BOOST_TEST(reply.versionId > 0);
    // A default time point counts zero from the epoch, so a positive count shows that a time was
    // really read from the reply.
    BOOST_TEST(reply.uploaded.time_since_epoch().count() > 0);
    const auto sent = c.lastRequest("^/files/[0-9]+$", "PUT");
    // Unlike creation, a commit sends the trunk path as it stands, with "C-drive" not turned into
    // "C:".
    BOOST_TEST(sent["body"]["cloudPath"] == "/C-drive/f");
    BOOST_TEST(sent["body"]["size"] == 9);
    BOOST_TEST(sent["headers"]["x-share-token"] == "tok");

    // The text "x" is none of the known refusal texts, so here status 404 alone must set the
    // rejected flag.
    c.cloud.injectFault({{"path", "^/files/[0-9]+$"}, {"method", "PUT"}, {"status", 404}, {"json", {{"errorMessage", "x"}}}});
    BOOST_TEST(rest::putFile(rest::CommitInfo{file, 9, "e", "m", {}}).rejected);
}

BOOST_AUTO_TEST_CASE(download_info_reads_the_recipe_or_the_frozen_state) {
    // Three objects for three outcomes: one frozen with a delay of 30, one with a complete recipe,
    // and one whose crypto method is unknown. The key byte 255 checks that values above 127
    // survive the reading.
    FilesCloud c(json::array({{{"name", "cold"}, {"size", 3}, {"ref", "cold"}, {"frozenDelay", 30}},
             {{"name", "warm"}, {"size", 3}, {"ref", "warm"}, {"decryptionKey", {1, 2, 255}},
              {"recipe", {{"cryptoMethod", "CryptoUserBinKey"}, {"tokenMethod", "TokenX500K"}}}},
             {{"name", "odd"}, {"size", 3}, {"ref", "odd"},
              {"recipe", {{"cryptoMethod", "CryptoMagic"}, {"tokenMethod", "TokenX500K"}}}}}));
    const auto cold = rest::getFileDownloadInfo(object(c.ref("cold"), c.root(), "/cold", ""));
    BOOST_TEST(cold.frozen);
    BOOST_TEST(cold.delay.has_value());
    BOOST_TEST(cold.delay->count() == 30);
    BOOST_TEST(cold.url.empty());
    BOOST_TEST(cold.decryptionKey.empty());

    const auto warm = rest::getFileDownloadInfo(object(c.ref("warm"), c.root(), "/warm", ""));
    BOOST_TEST(!warm.frozen);
    BOOST_TEST(!warm.url.empty());
    // The extra parentheses keep the commas of the brace list from being taken as separators of
    // macro arguments.
    BOOST_TEST((warm.decryptionKey == qs::crypto::Vstring{1, 2, 255}));
    BOOST_TEST(warm.isUserBinKey());
    // The token method names 500K, which is counted in units of 1024: 500 * 1024 = 512000 bytes.
    BOOST_TEST(warm.tokenSize() == 512000u);

    BOOST_CHECK_EXCEPTION(rest::getFileDownloadInfo(object(c.ref("odd"), c.root(), "/odd", "")), std::runtime_error,
                          [](const std::exception& e) { return hasText(e, "Unknown CryptoMethod"); });
    // Status 202 with an empty object still means frozen. The delay then stays unset, which
    // callers can tell apart from a delay of zero.
    c.cloud.injectFault({{"path", "^/files/downloadinfo/"}, {"status", 202}, {"json", json::object()}});
    const auto noDelay = rest::getFileDownloadInfo(object(c.ref("cold"), c.root(), "/cold", ""));
    BOOST_TEST(noDelay.frozen);
    BOOST_TEST(!noDelay.delay.has_value());
    // Only the reply's own members count: the same names inside other members are passed over,
    // wherever they stand.
    const json decoys = {{"url", "http://elsewhere/"}, {"decryptionKey", {9}}, {"cryptoMethod", "CryptoNone"},
                         {"delay", 5}, {"recipe", {{"tokenMethod", "TokenNone"}}}};
    c.cloud.injectFault({{"path", "^/files/downloadinfo/"}, {"status", 200},
                         {"json", {{"before", decoys},
                                   {"url", "http://storage/object"},
                                   {"list", json::array({decoys, {1, 2}})},
                                   {"decryptionKey", {7, 8}},
                                   {"recipe", {{"cryptoMethod", "CryptoUserBinKey"}, {"inner", decoys},
                                               {"tokenMethod", "TokenX500K"}}},
                                   {"after", decoys}}}});
    const auto read = rest::getFileDownloadInfo(object(c.ref("warm"), c.root(), "/warm", ""));
    BOOST_TEST(read.url == "http://storage/object");
    BOOST_TEST((read.decryptionKey == qs::crypto::Vstring{7, 8}));
    BOOST_TEST(read.isUserBinKey());
    BOOST_TEST(read.tokenSize() == 512000u);
    BOOST_TEST(!read.frozen);
    for (const char* missing : {"url", "decryptionKey", "tokenMethod"}) {
        json reply = {{"url", "http://storage/object"}, {"decryptionKey", {7}},
                      {"recipe", {{"cryptoMethod", "CryptoUserBinKey"}, {"tokenMethod", "TokenX500K"}}},
                      {"nested", decoys}};
        // Erasing an absent key does nothing, so erasing at both levels lets one loop handle
        // members of the reply ("url", "decryptionKey") and of the recipe ("tokenMethod"). The
        // nested decoys still hold all three names, so a reader that searched them would fail to
        // throw.
        reply.erase(missing);
        reply["recipe"].erase(missing);
        c.cloud.injectFault({{"path", "^/files/downloadinfo/"}, {"status", 200}, {"json", reply}});
        BOOST_CHECK_EXCEPTION(rest::getFileDownloadInfo(object(c.ref("warm"), c.root(), "/warm", "")), std::runtime_error,
                              [&](const std::exception& e) {
                                  return hasText(e, fmt::format("Download information without \"{}\"", missing));
                              });
    }
    // A body that is not JSON must give a message of its own, not a parser error or a complaint
    // about one member.
    c.cloud.injectFault({{"path", "^/files/downloadinfo/"}, {"status", 200}, {"text", "not json"}});
    BOOST_CHECK_EXCEPTION(rest::getFileDownloadInfo(object(c.ref("warm"), c.root(), "/warm", "")), std::runtime_error,
                          [](const std::exception& e) { return hasText(e, "Object metadata unavailable"); });
}

BOOST_AUTO_TEST_CASE(metadata_lookups_read_objects_and_never_throw) {
    FilesCloud c(json::array({{{"name", "Docs"}, {"ref", "docs"}},
             {{"name", "Sub"}, {"parent", "docs"}, {"ref", "sub"}},
             {{"name", "a.txt"}, {"size", 4}, {"parent", "sub"}, {"ref", "a"}, {"xShareToken", "st"}}}));
    CFSObject docs = object(c.ref("docs"), c.root(), "/Docs", "/home/Docs", CFSObject::DIR);
    // The paths of the result are built from the parent passed in: "/Docs" and "/home/Docs" each
    // gain the object's name "Sub". A wrong parent would therefore give wrong paths.
    const auto sub = rest::getFileMetadata(c.ref("sub"), "", docs);
    BOOST_REQUIRE(sub.has_value());
    BOOST_TEST(sub->getTrunkPath().string() == "/Docs/Sub");
    BOOST_TEST(sub->getLocalPath().string() == "/home/Docs/Sub");

    const auto withToken = rest::getFileMetadata(c.ref("a"), "st", *sub);
    BOOST_REQUIRE(withToken.has_value());
    BOOST_TEST(withToken->getShareToken() == "st");
    BOOST_TEST(c.lastRequest("^/files/metadata/[0-9]+$", "GET")["headers"]["x-share-token"] == "st");

    // A parent without a token sends neither the parent token nor the query; one with a token both.
    BOOST_TEST(rest::getFileMetadataByParentShareToken(c.ref("sub"), docs).has_value());
    auto seen = c.lastRequest("^/files/metadata/[0-9]+", "GET");
    BOOST_TEST(!seen["headers"].contains("x-parent-share-token"));
    BOOST_TEST(seen["query"].dump().find("parentId") == std::string::npos);
    // The lookup is the same as before except for the token, so the header and the query seen next
    // can only come from it.
    docs.setShareToken("pt");
    rest::getFileMetadataByParentShareToken(c.ref("sub"), docs);
    seen = c.lastRequest("^/files/metadata/[0-9]+", "GET");
    BOOST_TEST(seen["headers"]["x-parent-share-token"] == "pt");
    BOOST_TEST(seen["query"].dump().find(std::to_string(docs.getId())) != std::string::npos);

    // The path lookup: a chain whose each link is read under the one before it.
    const auto chain = rest::getFileMetadata(qs::Path("/Docs/Sub/a.txt"), time_t(4102444800));
    // The path has three parts, so fewer links would mean a lost one. The check must stop the
    // test, since the second element is read next.
    BOOST_REQUIRE(chain.size() >= 3u);
    BOOST_TEST(std::next(chain.begin(), 1)->getTrunkPath().string() ==
               CFSObject::childTrunkPath(chain.front().getTrunkPath(), std::next(chain.begin(), 1)->getTrunkPath().filename().string()).string());
    // Only the end is compared, because the chain may begin above "/Docs".
    BOOST_TEST(chain.back().getTrunkPath().string().ends_with("/Docs/Sub/a.txt"));
    const auto byPath = c.lastRequest("^/files/metadata/ids", "GET");
    // The time is sent as ISO text in UTC: 4102444800 seconds after the epoch is midnight on 1
    // January 2100.
    BOOST_TEST(byPath["headers"]["x-last-modified-iso"] == "2100-01-01T00:00:00Z");

    // Failures and odd bodies give empty results, logged only for failures.
    qs::test::LogCapture log;
    // An array is valid JSON but no object. The lookup must come back empty and log nothing, as
    // the request itself succeeded.
    c.cloud.injectFault({{"path", "^/files/metadata/"}, {"status", 200}, {"json", json::array()}, {"times", 1}});
    BOOST_TEST(!rest::getFileMetadata(c.ref("sub"), "", docs).has_value());
    BOOST_TEST(log.count(qs::logs::ERROR, "Get File Metadata failed") == 0);
    // Three uses cover exactly the three lookups that follow, one each.
    c.cloud.injectFault({{"path", "^/files/metadata/"}, {"status", 403}, {"json", {{"errorMessage", "denied"}}}, {"times", 3}});
    BOOST_TEST(!rest::getFileMetadata(c.ref("sub"), "", docs).has_value());
    BOOST_TEST(!rest::getFileMetadataByParentShareToken(c.ref("sub"), docs).has_value());
    BOOST_TEST(rest::getFileMetadata(qs::Path("/Docs")).empty());
    // Each lookup has its own wording, so a count of 1 for each text shows that every one of them
    // logged its own failure once.
    BOOST_TEST(log.count(qs::logs::ERROR, "Get File Metadata failed: denied") == 1);
    BOOST_TEST(log.count(qs::logs::ERROR, "Get File Metadata by Id failed: denied") == 1);
    BOOST_TEST(log.count(qs::logs::ERROR, "Get File Metadata by path failed: denied") == 1);
}

BOOST_AUTO_TEST_CASE(changes_send_their_member_and_report_missing_objects) {
    FilesCloud c(json::array({{{"name", "Docs"}, {"ref", "docs"}}, {{"name", "Other"}, {"ref", "other"}}}));
    // The object already describes the wanted result: the new name is the last part of the trunk
    // path and the new parent is "other". Each call below must send only its own member of it.
    auto docs = object(c.ref("docs"), c.ref("other"), "/Docs/Renamed", "", CFSObject::DIR);
    docs.setState(CFSObject::TRASH);
    rest::putFileMetadataName(docs);
    BOOST_TEST(c.lastRequest("^/files/metadata/name/", "PUT")["body"] == json({{"name", "Renamed"}}));
    rest::putFileMetadataParent(docs);
    BOOST_TEST(c.lastRequest("^/files/metadata/parent/", "PUT")["body"] == json({{"parentId", c.ref("other")}}));
    rest::putFileMetadataState(docs);
    // The state goes out as a number, and TRASH is 700.
    BOOST_TEST(c.lastRequest("^/files/metadata/state/", "PUT")["body"] == json({{"newState", 700}}));
    // Reads the path back from the service, which shows that the new name was stored and not
    // merely sent.
    BOOST_TEST(rest::getObjectPath(c.ref("docs"), "").find("Renamed") != std::string::npos);

    // No seeded object has this id, so the service itself answers that it is missing and no fault
    // is needed.
    const auto gone = object(999999, c.root(), "/x", "", CFSObject::DIR);
    BOOST_CHECK_EXCEPTION(rest::putFileMetadataName(gone), std::runtime_error,
                          [](const std::exception& e) { return hasText(e, "Object not found in cloud"); });
    // The parent change says "in the cloud" where the other two say "in cloud". The comparison is
    // exact, so the wording matters.
    BOOST_CHECK_EXCEPTION(rest::putFileMetadataParent(gone), std::runtime_error,
                          [](const std::exception& e) { return hasText(e, "Object not found in the cloud"); });
    BOOST_CHECK_EXCEPTION(rest::putFileMetadataState(gone), std::runtime_error,
                          [](const std::exception& e) { return hasText(e, "Object not found in cloud"); });
    BOOST_CHECK_EXCEPTION(rest::getMultipartToken(gone), std::runtime_error,
                          [](const std::exception& e) { return hasText(e, "Multi-part upload expired"); });
}

BOOST_AUTO_TEST_CASE(many_missing_objects_on_state_changes_restart_the_engine) {
    // In a child process: the 52nd refusal marks the state database bad and ends with code 0;
    // embedded in a host program the engine only reports each refusal.
    for (const bool sdkMode : {false, true}) {
        // Each mode gets its own service and data folder, so nothing from the first run can
        // influence the second.
        FakeCloud cloud;
        cloud.addAccount("ada@example.com", "pw");
        qs::test::TempDir folder;
        qs::test::ChildProcess child({qs::test::helperProgram("qs_rest_child").string(), "Action=state404", "Auth=HMAC",
                                      "ServiceBaseUrl=" + cloud.baseUrl(), "UserName=ada@example.com", "Password=pw",
                                      "VarDir=" + folder.path().string(), sdkMode ? "SdkMode=yes" : "SdkMode=no"});
        const int code = child.wait(std::chrono::seconds(60));
        const auto output = child.output();
        if (sdkMode) {
            // The child gets through all 60 attempts, well past the point where the other mode
            // stops, and ends with its own code 2. The output is passed along to be shown if the
            // check fails.
            BOOST_TEST(code == 2, output);
            BOOST_TEST(output.find("MISSING 60") != std::string::npos);
        } else {
            BOOST_TEST(code == 0, output);
            // The newline closes the number, so a longer one starting with 51 cannot match.
            BOOST_TEST(output.find("MISSING 51\n") != std::string::npos);
            BOOST_TEST(output.find("MISSING 52") == std::string::npos);
            BOOST_TEST(output.find("Local DB outdated. Restarting to re-populate local DB") != std::string::npos);
        }
    }
}

// The sync root is "Everywhere" in state SYNC, and what is created below it is SYNC too. Another
// account's tree shared into this one answers only to its token, never as this account's own
// share, and is out of reach again once the share is revoked.
BOOST_AUTO_TEST_CASE(sync_root_and_a_foreign_shared_tree) {
    FilesCloud c;
    const qs::CfsId syncRootId = c.account["syncRootId"].get<qs::CfsId>();
    CFSObject syncRoot = object(syncRootId, c.root(), "/Everywhere", "/home/ada/Everywhere", CFSObject::SYNC_ROOT);
    // The lookup wants a parent, and the sync root itself fills that place. Only type and state
    // are checked on the result.
    const auto root = rest::getFileMetadata(syncRootId, "", syncRoot);
    BOOST_REQUIRE(root.has_value());
    BOOST_TEST(root->getType() == CFSObject::SYNC_ROOT);
    BOOST_TEST(root->getState() == CFSObject::SYNC);
    BOOST_TEST(c.cloud.state()["accounts"][0]["objects"][1]["name"] == "Everywhere");
    auto created = object(0, syncRootId, "/Everywhere/new.txt", "/home/ada/Everywhere/new.txt");
    const rest::CreateInfo info(created);
    const auto reply = rest::postFile(info);
    BOOST_TEST(rest::getFileMetadata(reply.id, "", syncRoot)->getState() == CFSObject::SYNC);

    // Adds a second account to the running service and keeps the ids of its objects. The content
    // is base64 for "team", four bytes, which agrees with the given size.
    const auto bob = c.cloud.seed({{"accounts", {{{"userName", "bob@example.com"}, {"password", "pw"},
        {"objects", json::array({{{"name", "Team"}, {"ref", "team"}},
                                 {{"name", "t.txt"}, {"parent", "team"}, {"content", "dGVhbQ=="}, {"size", 4}, {"ref", "t"}}})}}}}})
                         ["accounts"]["bob@example.com"]["refs"];
    const qs::CfsId team = bob["team"].get<qs::CfsId>();
    qs::test::LogCapture log;
    // This has to run before the tree is shared: it shows that knowing the id alone opens nothing.
    BOOST_TEST(!rest::getFileMetadata(team, "", syncRoot).has_value());
    const json share = c.cloud.share("bob@example.com", c.user, team);
    const std::string token = share["xShareToken"].get<std::string>();

    std::vector<rest::SyncShare> listed;
    rest::forEachSyncShares([&](const rest::SyncShare& s, const json&) { listed.push_back(s); });
    // Stops the test on a wrong count, because the first element is read straight after.
    BOOST_REQUIRE_EQUAL(listed.size(), 1u);
    BOOST_TEST(listed[0].sharedObjectId == team);
    BOOST_TEST(!listed[0].isOwner);
    BOOST_TEST(listed[0].xShareToken == token);
    BOOST_TEST(listed[0].objectName == "Team");

    // The same lookup that failed above now succeeds, with the token as the only new argument. The
    // parent is this account's sync root, so the foreign tree gets a local path below it.
    const auto shared = rest::getFileMetadata(team, token, syncRoot);
    BOOST_REQUIRE(shared.has_value());
    BOOST_TEST(shared->getShareToken() == token);
    BOOST_TEST(!shared->isShareOwner());
    BOOST_TEST(shared->getLocalPath().string() == "/home/ada/Everywhere/Team");
    std::vector<CFSObject> children;
    for (const auto& child : rest::getFiles<CFSObject>(*shared, {})) {
        children.push_back(child);
    }
    BOOST_REQUIRE_EQUAL(children.size(), 1u);
    // Children take over the token of the folder they were listed from. The two calls below pass
    // no token of their own and depend on the one carried by the child and its folder.
    BOOST_TEST(children[0].getShareToken() == token);
    BOOST_TEST(!children[0].isShareOwner());
    BOOST_TEST(rest::getFileMetadataByParentShareToken(children[0].getId(), *shared).has_value());
    BOOST_TEST(!rest::getFileDownloadInfo(children[0]).frozen);

    c.cloud.revokeShare(token);
    // The callback appends, so the old entry must go first or the empty check below would fail.
    listed.clear();
    rest::forEachSyncShares([&](const rest::SyncShare& s, const json&) { listed.push_back(s); });
    BOOST_TEST(listed.empty());
    // The same id and token worked before, so the refusal now is due to the revoked share alone.
    BOOST_TEST(!rest::getFileMetadata(team, token, syncRoot).has_value());
}

BOOST_AUTO_TEST_SUITE_END()
