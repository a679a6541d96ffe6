// Labels: uploader fidelity4
// Fixtures: fakecloud s3
// Uploads whose own pieces fail under them: the prepared content replaced in the temporary
// folder before the S3 write ends the upload with an error, never as a file that changed; and
// every S3 request of an upload that the storage answers with a passing 503 is sent again and
// counted.
#include "tests/transfer/UploaderFixture.h"

#include "core/SettingsManager.h"
#include "http/RequestRetries.h"
#include "tests/support/TestData.h"

#include <boost/filesystem/directory.hpp>


using namespace uploader_test;

BOOST_AUTO_TEST_SUITE(UploaderFidelityTest)

// The stream kept in a temporary file (9 MiB is past what stays in memory) is swapped for
// another file of the same size at the moment the S3 write starts: the upload ends with an error
// that names the prepared content, reported as a job error; nothing is committed.
BOOST_AUTO_TEST_CASE(replacedPreparedContentEndsTheUploadWithAnError) {
    Uploads t;
    const Path local = t.base / "prepared.bin";
    writeFile(local, qs::test::randomBytes(9 * uploadMiB, 31));
    const Path tmpDir = qs::svc<qs::SettingsManager>()->getTmpDir(true);
    std::atomic<int> replaced{0};
    const auto connection = qs::uploadEventSignal.connect([&](const json& doc) {
        if (doc.value("state", "") != CFSObject::eventToString(CFSObject::Uploading) || replaced.load() != 0) {
            return;
        }
        for (const auto& entry : fs::directory_iterator(tmpDir)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("upload-") && name.ends_with(".prepared")) {
                const Path swap = entry.path().string() + ".swap";
                writeFile(swap, std::string(fs::file_size(entry.path()), 'x'));
                fs::rename(swap, entry.path());
                ++replaced;
            }
        }
    });
    qs::test::LogCapture logs;
    Run run(t.job.ptr());
    run.uploader->uploadFile(local, t.device);
    run.wait();
    connection.disconnect();
    BOOST_TEST_REQUIRE(replaced.load() >= 1);
    BOOST_TEST(run.errorText().find("the prepared content can't be read back") != std::string::npos, run.errorText());
    // Reported as the job's error (the file event at ERROR), not dropped as a changed file.
    BOOST_TEST(logs.count(qs::logs::ERROR, "the prepared content can't be read back") >= 1u);
    BOOST_TEST(t.cloud.requests("^/files/[0-9]+$", "PUT").size() == 0u);
}

// One row per S3 request of a multipart upload: the first such request is answered 503 SlowDown;
// the upload still completes, and the repeat is counted with the process's S3 retries.
BOOST_DATA_TEST_CASE(passingS3AnswersAreRepeatedAndCounted,
                     bdata::make({std::string("POST ^uploads"),
                                  std::string("PUT partNumber=2&"), std::string("POST ^uploadId=")}),
                     row) {
    Uploads t;
    const Path local = t.base / "large.bin";
    const std::string content = qs::test::randomBytes(12 * uploadMiB, 32);
    writeFile(local, content);
    const std::string method = row.substr(0, row.find(' '));
    const std::string query = row.substr(row.find(' ') + 1);
    qs::test::armS3Faults(t.storage, {{method, query, 1, "503"}});
    const uint64_t retriesBefore = qs::http::retryCounts().s3;
    Run run(t.job.ptr());
    run.uploader->uploadFile(local, t.device);
    run.wait();
    const auto counts = qs::test::s3FaultCounts(t.storage);
    qs::test::armS3Faults(t.storage, {});
    BOOST_REQUIRE_EQUAL(run.errorText(), "");
    BOOST_TEST(counts.fired == 1, row);
    BOOST_TEST(qs::http::retryCounts().s3 - retriesBefore >= 1u, row);
    checkStored(t, local);
    BOOST_TEST((t.decode(t.cachedAt(local)) == content));
    BOOST_TEST(qs::test::openMultipartUploads(t.storage) == 0);
}

BOOST_AUTO_TEST_SUITE_END()
