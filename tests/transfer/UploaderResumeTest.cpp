// Labels: uploader
// Fixtures: fakecloud s3
// Uploads that go on from where an earlier run left them: a multipart upload stopped half-way and
// resumed by a new uploader (also after the start-up clean-up of an engine), a resume record
// that can't be used and is aborted in S3, a pause in the middle of the S3 write, and an upload
// whose commit the service took just before the run ended. The state database never holds the
// S3 credentials of an upload.
#include "tests/transfer/UploaderFixture.h"

#include "tests/support/TestData.h"
#include "utils/Base64.h"

#include <boost/algorithm/string/split.hpp>

using namespace uploader_test;

namespace {

// Writes a 16 MiB file (parts of 5 MiB) and uploads it until the job stops the upload after
// 12 MiB, in its third part; the resume record that stays. (Sizes are kept small: every test of
// the run shares one S3 server, and each byte here is prepared, sent and read back several times.)
qs::db::MultipartUploadRecord stopHalfWay(Uploads& t, Path_cref local, const std::string& content) {
    writeFile(local, content);
    t.job.stopAfter = 12 * uploadMiB;
    Run first(t.job.ptr());
    first.uploader->uploadFile(local, t.device);
    first.wait();
    BOOST_TEST(first.errorText().find("Interrupt occurred") != std::string::npos);
    const auto saved = qs::svc<qs::db::MultipartUploadDAO>()->getUploadByLocalPath(local);
    BOOST_REQUIRE(saved);
    return *saved;
}

} // namespace

BOOST_AUTO_TEST_SUITE(UploaderResumeTest)

BOOST_AUTO_TEST_CASE(stoppedMultipartUploadResumesWithoutSendingItsPartsAgain) {
    Uploads t;
    const Path local = t.base / "large.bin";
    const std::string content = qs::test::randomBytes(16 * uploadMiB, 11);
    const auto saved = std::make_optional(stopHalfWay(t, local, content));
    BOOST_TEST(saved->eTags.size() >= 2u);
    BOOST_TEST(saved->uploadedSize == saved->eTags.size() * 5 * uploadMiB);

    UploadJob again;
    Run second(again.ptr());
    second.uploader->uploadFile(local, t.device);
    second.wait();
    BOOST_REQUIRE_EQUAL(second.errorText(), "");
    // The resumed run sent what S3 did not hold yet (a part repeated after a failed request
    // counts twice), never the parts it held.
    BOOST_TEST(again.sent.load() >= saved->size - saved->uploadedSize);
    BOOST_TEST(again.sent.load() <= saved->size - saved->uploadedSize + 5 * uploadMiB);
    BOOST_TEST(t.countRows("upload = 1") == 0);
    const CFSObject cached = t.cachedAt(local);
    BOOST_TEST(cached.getId() == saved->object.getId());
    checkStored(t, local);
    BOOST_TEST((t.decode(cached) == content));
}

// A saved upload whose stream would differ now (another cipher, another part size) is never
// continued: it is aborted in S3 and the file is uploaded afresh.
BOOST_DATA_TEST_CASE(changedParametersStartTheUploadOver, bdata::make({std::string("cipher"), std::string("part size")}),
                     change) {
    Uploads t;
    const Path local = t.base / "large.bin";
    const std::string content = qs::test::randomBytes(16 * uploadMiB, 14);
    const auto saved = std::make_optional(stopHalfWay(t, local, content));

    UploadJob again;
    if (change == "cipher") {
        again.algorithm = "DES-EDE3";
    } else {
        qs::svc<qs::SettingsManager>()->setRunArg("MultipartPartSize", "10");
    }
    qs::test::LogCapture logs;
    Run second(again.ptr());
    second.uploader->uploadFile(local, t.device);
    second.wait();
    qs::svc<qs::SettingsManager>()->setRunArg("MultipartPartSize", "5");
    BOOST_REQUIRE_EQUAL(second.errorText(), "");
    BOOST_TEST(logs.count(qs::logs::TRACE, "Removed saved multi-part upload for") == 1u);
    const CFSObject cached = t.cachedAt(local);
    // Another cipher needs an object made with that recipe; another part size goes into the
    // object already created (a new creation would make a version of an unchanged file). The
    // replaced attempt never got its content: it is not left as a version.
    BOOST_TEST(t.cloud.requests("^/files$", "POST").size() == (change == "cipher" ? 2u : 1u));
    BOOST_TEST(t.object(t.cachedAt(local).getId())["versions"].size() == 0u);
    BOOST_TEST(again.sent.load() >= t.objectFor(local)["extra"]["encryptedSize"].get<uint64_t>());
    BOOST_TEST(t.countRows("upload = 1") == 0);
    checkStored(t, local);
    BOOST_TEST((t.decode(cached) == content));
    // The dropped upload was aborted in S3, not left open.
    BOOST_TEST(logs.count(qs::logs::TRACE, "aborted in S3") == 1u);
    BOOST_TEST(qs::test::openMultipartUploads(t.storage) == 0);
}

// A pause during the S3 write hands the upload back to the throttle; when it runs again it goes
// on from the parts S3 already holds, and `finished` comes only at the end.
BOOST_AUTO_TEST_CASE(pausedUploadGoesOnWhereItStopped) {
    struct PausingJob : UploadJob {
        std::atomic<bool> paused{false};
        bool pausedOnce = false;
        std::promise<std::function<void()>> handedBack;
        bool isPaused() const override { return paused.load(); }
        void throttleBytes(qs::CfsSize bytes) override {
            UploadJob::throttleBytes(bytes);
            if (!pausedOnce && sent.load() >= 12 * uploadMiB) {
                pausedOnce = true;
                paused = true;
            }
        }
        void postUpload(std::function<void()> step, std::optional<std::chrono::microseconds> delay) override {
            if (paused.load()) {
                handedBack.set_value(std::move(step));
            } else {
                UploadJob::postUpload(std::move(step), delay);
            }
        }
    };
    Uploads t;
    PausingJob job;
    const Path local = t.base / "large.bin";
    const std::string content = qs::test::randomBytes(16 * uploadMiB, 12);
    writeFile(local, content);
    Run run(job.ptr());
    run.uploader->uploadFile(local, t.device);
    const std::function<void()> resume = job.handedBack.get_future().get();
    const auto saved = qs::svc<qs::db::MultipartUploadDAO>()->getUploadByLocalPath(local);
    BOOST_REQUIRE(saved);
    BOOST_TEST(run.finishedCount.load() == 0);
    const uint64_t sentBeforePause = job.sent.load();

    job.paused = false;
    resume();
    run.wait();
    BOOST_REQUIRE_EQUAL(run.errorText(), "");
    BOOST_TEST(run.finishedCount.load() == 1);
    // After the pause only what S3 did not hold was sent (a part cut short counts twice).
    BOOST_TEST(job.sent.load() - sentBeforePause <= saved->size - saved->uploadedSize + 5 * uploadMiB);
    checkStored(t, local);
    BOOST_TEST((t.decode(t.cachedAt(local)) == content));
}


// The record of a stopped upload keeps no S3 secret or session token, lives through the clean-up
// an engine runs at its start, and the next uploader goes on with fresh credentials from the
// service, sending again at most the one part that was in flight; no upload stays open in S3.
BOOST_AUTO_TEST_CASE(resumeRecordOutlivesARestartAndHoldsNoCredential) {
    Uploads t;
    const Path local = t.base / "large.bin";
    const std::string content = qs::test::randomBytes(16 * uploadMiB, 21);
    const auto saved = std::make_optional(stopHalfWay(t, local, content));
    std::vector<std::string> handedOut;
    boost::algorithm::split(handedOut, qs::rest::getMultipartToken(saved->object), [](char c) { return c == '|'; });
    BOOST_REQUIRE(handedOut.size() >= 7u);
    const std::string secret = handedOut[5];
    const std::string token = handedOut[6];
    BOOST_REQUIRE(secret.size() >= 8u);
    BOOST_TEST(saved->createMessage.find(secret) == std::string::npos);
    for (const auto& [path, bytes] : qs::test::filesBelow(t.folders / "var")) {
        BOOST_TEST(bytes.find(secret) == std::string::npos, path << " holds the S3 secret key");
        BOOST_TEST(bytes.find(token) == std::string::npos, path << " holds the S3 session token");
        BOOST_TEST(bytes.find(qs::util::base64Decode(token)) == std::string::npos, path << " holds the token");
    }

    // What the engine runs at its start must keep the record of the last run.
    qs::svc<qs::db::MultipartUploadDAO>()->removeExpired();
    BOOST_REQUIRE(qs::svc<qs::db::MultipartUploadDAO>()->getUploadByLocalPath(local));
    UploadJob again;
    Run second(again.ptr());
    second.uploader->uploadFile(local, t.device);
    second.wait();
    BOOST_REQUIRE_EQUAL(second.errorText(), "");
    BOOST_TEST(again.sent.load() <= saved->size - saved->uploadedSize + 5 * uploadMiB);
    BOOST_TEST(t.cloud.requests("^/files$", "POST").size() == 1u, "no second object was created");
    BOOST_TEST(qs::test::openMultipartUploads(t.storage) == 0);
    BOOST_TEST((t.decode(t.cachedAt(local)) == content));
    for (const auto& [path, bytes] : qs::test::filesBelow(t.folders / "var")) {
        BOOST_TEST(bytes.find(secret) == std::string::npos, path << " holds the S3 secret key");
    }
}

// The run ended after the service took the commit and before the cache row said so: the next
// upload of the file finds the object committed, sends nothing and makes no version.
BOOST_AUTO_TEST_CASE(uploadCommittedBeforeTheRunEndedIsNotSentAgain) {
    Uploads t;
    const Path local = t.base / "done.txt";
    writeFile(local, qs::test::looseText(40000, 22));
    Run first(t.job.ptr());
    first.uploader->uploadFile(local, t.device);
    first.wait();
    BOOST_REQUIRE_EQUAL(first.errorText(), "");
    CFSObject inFlight = t.cachedAt(local);
    inFlight.setUpload(true);
    t.cache().store(inFlight);
    const size_t created = t.cloud.requests("^/files$", "POST").size();
    const size_t committed = t.cloud.requests("^/files/[0-9]+$", "PUT").size();

    UploadJob again;
    Run second(again.ptr());
    second.uploader->uploadFile(local, t.device);
    second.wait();
    BOOST_REQUIRE_EQUAL(second.errorText(), "");
    BOOST_TEST(t.cloud.requests("^/files$", "POST").size() == created);
    BOOST_TEST(t.cloud.requests("^/files/[0-9]+$", "PUT").size() == committed);
    BOOST_TEST(again.sent.load() == 0u);
    BOOST_TEST(t.countRows("upload = 1") == 0);
    const CFSObject cached = t.cachedAt(local);
    BOOST_TEST(cached.getId() == inFlight.getId());
    BOOST_TEST(t.object(cached.getId())["versions"].size() == 0u);
}


// Rows an earlier run left for the file that nothing takes up (a placeholder, and a row in flight
// with a resume record of an object the service does not have) give way to the new upload: the
// run that finds them clears them, whatever of its own steps it skips for a file without any.
BOOST_AUTO_TEST_CASE(rowsAnEarlierRunLeftGiveWayToTheNewUpload) {
    Uploads t;
    const Path local = t.base / "left.txt";
    const std::string content = qs::test::looseText(30000, 23);
    writeFile(local, content);
    const Path trunk = t.device.getTrunkPath() / "left.txt";
    CFSObject placeholder = qs::test::objectRecord(-4242, t.device.getId(), CFSObject::FILE,
                                                   CFSObject::SUPER_COMPLETE, trunk.string(), local.string(),
                                                   qs::test::at(1000));
    placeholder.setUpload(true);
    placeholder.setSize(7);
    t.cache().store(placeholder);
    qs::db::MultipartUploadRecord record;
    record.object = placeholder;
    record.object.setId(990001);
    record.size = 7;
    record.uploadId = "gone";
    qs::svc<qs::db::MultipartUploadDAO>()->insert(record);
    BOOST_REQUIRE_EQUAL(t.countRows("upload = 1"), 2);

    Run run(t.job.ptr());
    run.uploader->uploadFile(local, t.device);
    run.wait();
    BOOST_REQUIRE_EQUAL(run.errorText(), "");
    BOOST_TEST(t.countRows("upload = 1") == 0);
    BOOST_TEST(t.countRows("id in (-4242, 990001)") == 0);
    auto records = qs::svc<qs::db::DAOService>()->getConnection()->getUncachedStatement(
        "records", "select count(*) from MultipartUpload");
    BOOST_REQUIRE(records->step() == qs::db::sqliteRow);
    BOOST_TEST(records->column<int>(0) == 0);
    const CFSObject cached = t.cachedAt(local);
    BOOST_TEST(cached.getId() > 0);
    BOOST_TEST(cached.getId() != 990001);
    checkStored(t, local);
    BOOST_TEST((t.decode(cached) == content));
}

BOOST_AUTO_TEST_SUITE_END()
