// Labels: backup engine
// Fixtures: fakecloud s3
// Timeout: 600
// A backup run of the engine (-e) killed with SIGKILL while a 200 MiB file goes to S3 in parts,
// then the next run: the upload goes on in the same multipart upload, sending again at most the
// one part that was on its way, and the state database held the S3 secret key and session token
// at no time, neither in its file nor in its write-ahead log.
#include "tests/daemon/EngineBackupSite.h"
#include "tests/support/LoopbackServers.h"

#include "cloud/RestFiles.h"

using namespace engine_backup_test;

namespace {

// The part number of an S3 part upload's request line; 0 for any other request.
int partNumberOf(const std::string& line) {
    static const std::regex part(R"(^PUT \S*[?&]partNumber=(\d+))");
    std::smatch match;
    return std::regex_search(line, match, part) ? std::stoi(match.str(1)) : 0;
}

} // namespace

BOOST_AUTO_TEST_SUITE(EngineBackupResumeTest)

BOOST_AUTO_TEST_CASE(killedLargeUploadGoesOnWithAtMostOnePartSentAgain) {
    BackupSite site;
    const Tree files = {{"huge.bin", qs::test::fastRandomBytes(200 * kMiB, 41)}};
    site.write(files);
    qs::test::CountingRelay relay(s3Port());
    const std::vector<std::string> throughRelay = {"S3Endpoint=" + relay.url()};

    // The first run is killed once S3 holds a few parts: the last of them may have been sent
    // without its answer being recorded.
    const auto fullParts = [&relay] {
        const auto requests = relay.requests();
        return std::count_if(requests.begin(), requests.end(), [](const auto& r) {
            return partNumberOf(r.line) != 0 && r.announced != 0 && r.relayed == r.announced;
        });
    };
    {
        qs::test::ChildProcess first(site.arguments(throughRelay));
        BOOST_TEST_REQUIRE(qs::test::waitUntil([&] { return first.wait(0ms) != -1 || fullParts() >= 4; }, kLimit));
        BOOST_TEST_REQUIRE(first.wait(0ms) == -1, "the run ended before it was killed");
        first.signal(SIGKILL);
        BOOST_TEST_REQUIRE(first.wait(kLimit) == 128 + SIGKILL);
    }
    const std::vector<qs::test::CountingRelay::Request> firstRun = relay.requests();
    std::set<int> partsOfFirstRun;
    for (const auto& request : firstRun) {
        if (const int part = partNumberOf(request.line)) {
            partsOfFirstRun.insert(part);
        }
    }
    BOOST_TEST(partsOfFirstRun.size() >= 4u);
    BOOST_TEST_REQUIRE(resumeRecords(site) == 1);

    // What the service hands out for the object's S3 writes is nowhere in the state folder.
    const auto stored = site.treeObjects().at("huge.bin");
    qs::CFSObject object;
    object.setId(stored["objectId"].get<qs::CfsId>());
    const std::string location = qs::rest::getMultipartToken(object);
    const auto handedOut = qs::test::splitContentLocation(location);
    const std::string encodedToken = location.substr(location.rfind('|') + 1);
    BOOST_TEST_REQUIRE(handedOut.secretKey.size() >= 8u);
    BOOST_TEST_REQUIRE(handedOut.sessionToken.size() >= 8u);
    const auto noCredentials = [&](const std::string& when) {
        for (const auto& [path, bytes] : qs::test::filesBelow(site.dir / "var")) {
            BOOST_TEST(bytes.find(handedOut.secretKey) == std::string::npos, path << " holds the S3 secret key " << when);
            BOOST_TEST(bytes.find(handedOut.sessionToken) == std::string::npos, path << " holds the session token " << when);
            BOOST_TEST(bytes.find(encodedToken) == std::string::npos,
                       path << " holds the session token " << when);
        }
    };
    noCredentials("after the kill");

    BOOST_TEST_REQUIRE(site.run(throughRelay) == 0);
    const std::vector<qs::test::CountingRelay::Request> all = relay.requests();
    std::set<int> sentAgain;
    for (size_t i = firstRun.size(); i < all.size(); ++i) {
        BOOST_TEST(all[i].line.find("?uploads") == std::string::npos, "a new multipart upload: " << all[i].line);
        const int part = partNumberOf(all[i].line);
        if (partsOfFirstRun.count(part) != 0) {
            sentAgain.insert(part);
        }
    }
    BOOST_TEST(sentAgain.size() <= 1u, sentAgain.size() << " parts sent again");
    const auto created = site.sentFiles();
    BOOST_TEST(std::count(created.begin(), created.end(), "huge.bin") == 1, "the object was created once");
    site.checkStored(files);
    BOOST_TEST(site.treeObjects().at("huge.bin")["objectId"] == stored["objectId"]);
    BOOST_TEST(site.treeObjects().at("huge.bin")["versions"].size() == 0u);
    BOOST_TEST(qs::test::openMultipartUploads(site.storage) == 0);
    BOOST_TEST(resumeRecords(site) == 0);
    noCredentials("after the next run");
}

BOOST_AUTO_TEST_SUITE_END()
