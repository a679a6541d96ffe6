// Labels: uploader fidelity5
// Fixtures: fakecloud s3
// What S3 did when its answer never came. A PUT whose answer is held past the socket time-out was
// stored all the same: the uploader asks S3 before it sends the bytes again, and commits what S3
// holds. An initiation whose answer never came made an upload all the same: when S3 then answers
// the list of open uploads only with 503s (after the S3 rule's repeats, counted), the file ends
// with a passing failure and its record stays, and the next run clears that upload before it
// stores the file.
#include "tests/transfer/UploaderFixture.h"

#include "http/RequestRetries.h"
#include "tests/support/LoopbackServers.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestData.h"

using namespace uploader_test;

namespace {

uint16_t s3Port() {
    const std::string url = qs::test::s3ServerUrl();
    return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// The requests the relay passed whose line starts with `method` and whose query (the text after
// the path) matches `query` exactly by prefix: "" for none at all.
struct Sent {
    size_t count = 0;
    uint64_t bodyBytes = 0;
};
Sent sent(const qs::test::CountingRelay& relay, const std::string& method, const std::string& queryPrefix) {
    Sent total;
    for (const auto& request : relay.requests()) {
        if (request.line.rfind(method + " ", 0) != 0) {
            continue;
        }
        const std::string target = request.line.substr(method.size() + 1, request.line.rfind(' ') - method.size() - 1);
        const auto mark = target.find('?');
        const std::string query = mark == std::string::npos ? std::string() : target.substr(mark + 1);
        if (queryPrefix.empty() ? query.empty() : query.rfind(queryPrefix, 0) == 0) {
            ++total.count;
            total.bodyBytes += request.relayed;
        }
    }
    return total;
}

} // namespace

BOOST_AUTO_TEST_SUITE(UploaderLostAnswerTest)

// One row per PUT whose answer S3 holds back past the 2 s socket time-out, after storing the
// bytes: the single PUT of an 8 MiB file, and part 1 of a 12 MiB multipart upload. The bytes
// cross the relay once, and the stored object is the file.
BOOST_DATA_TEST_CASE(aPutWhoseAnswerIsLostIsNotSentAgain,
                     bdata::make({std::string("single"), std::string("part")}), row) {
    qs::test::CountingRelay relay(s3Port());
    Uploads t({"S3Endpoint=" + relay.url(), "UploadConnectionTestUrl=" + relay.url(), "SocketTimeout=2"});
    const bool single = row == "single";
    const Path local = t.base / (row + ".bin");
    const std::string content = qs::test::randomBytes((single ? 8 : 12) * uploadMiB, single ? 41 : 42);
    writeFile(local, content);
    const std::string query = single ? "" : "partNumber=1&";
    qs::test::armS3Faults(t.storage, {{"PUT", single ? "^$" : "^partNumber=1&", 1, "hold"}});
    Run run(t.job.ptr());
    run.uploader->uploadFile(local, t.device);
    run.wait();
    const auto counts = qs::test::s3FaultCounts(t.storage);
    // Lets the held answer go (to a connection the uploader gave up).
    qs::test::armS3Faults(t.storage, {});
    BOOST_REQUIRE_EQUAL(run.errorText(), "");
    BOOST_TEST(counts.held == 1, row << ": " << counts.held << " answers held");
    const Sent puts = sent(relay, "PUT", query);
    BOOST_TEST(puts.count == 1u, row << ": the PUT went " << puts.count << " times");
    BOOST_TEST(puts.bodyBytes < (single ? 9 : 6) * uploadMiB, row << ": " << puts.bodyBytes << " bytes sent");
    checkStored(t, local);
    BOOST_TEST((t.decode(t.cachedAt(local)) == content));
    BOOST_TEST(qs::test::openMultipartUploads(t.storage) == 0);
}

// The initiation's answer is held past the time-out (S3 made the upload), then the list of open
// uploads that must find it is answered 503 five times in a row: every repeat is counted, the
// run ends with a passing failure that names the list, and the record stays with S3's upload
// still open. The next run clears that upload first and stores the file: nothing stays open.
BOOST_AUTO_TEST_CASE(anUploadLeftOpenIsClearedByTheNextRun) {
    // The S3 rule's back-off (5 s, 10 s, ...) costs nothing on this clock.
    qs::test::TestClock clock(std::chrono::system_clock::now());
    Uploads t({"SocketTimeout=2"});
    const Path local = t.base / "open.bin";
    const std::string content = qs::test::randomBytes(12 * uploadMiB, 43);
    writeFile(local, content);
    // The first list (before the initiation) finds nothing; the next five are refused. A rule
    // counts the requests no earlier rule acted on, so each of these acts on the second it sees.
    std::vector<qs::test::S3Fault> faults = {{"POST", "^uploads$", 1, "hold"}};
    for (int repeat = 0; repeat <= qs::amazons3client::passingRepeatsPerRequest; ++repeat) {
        faults.push_back({"GET", "^uploads&", 2, "503"});
    }
    qs::test::armS3Faults(t.storage, faults);
    const uint64_t retriesBefore = qs::http::retryCounts().s3;
    {
        Run run(t.job.ptr());
        run.uploader->uploadFile(local, t.device);
        run.wait();
        const auto counts = qs::test::s3FaultCounts(t.storage);
        BOOST_TEST(counts.held == 1);
        BOOST_TEST(counts.fired == static_cast<int>(faults.size()), counts.fired << " of " << faults.size() << " faults met");
        BOOST_TEST(run.errorText().find("List multi-part uploads. HTTP status 503") != std::string::npos, run.errorText());
    }
    qs::test::armS3Faults(t.storage, {});
    BOOST_TEST(qs::http::retryCounts().s3 - retriesBefore >= static_cast<uint64_t>(qs::amazons3client::passingRepeatsPerRequest));
    BOOST_TEST(qs::test::openMultipartUploads(t.storage) == 1, "the upload S3 made stays open until the next run");
    BOOST_TEST(qs::svc<qs::db::MultipartUploadDAO>()->getUploadByLocalPath(local).has_value(),
               "the record that leads to it stays");

    Run next(t.job.ptr());
    next.uploader->uploadFile(local, t.device);
    next.wait();
    BOOST_REQUIRE_EQUAL(next.errorText(), "");
    checkStored(t, local);
    BOOST_TEST((t.decode(t.cachedAt(local)) == content));
    BOOST_TEST(qs::test::openMultipartUploads(t.storage) == 0);
    BOOST_TEST(!qs::svc<qs::db::MultipartUploadDAO>()->getUploadByLocalPath(local).has_value());
}

BOOST_AUTO_TEST_SUITE_END()
