// Labels: uploader
// Fixtures: fakecloud s3
// Uploads against the stand-in cloud service with moto as the S3 storage: a whole tree with the
// commit checked against what S3 holds, every stored object decoded back by a decoder written
// here from the stream format (openssl for the cipher tokens, xz for the .lzma container), the
// account-space and broken commit failures, and the log context of the upload's records.
// Resumed uploads are in UploaderResumeTest, folder walks in UploaderFolderTest.
#include "tests/transfer/UploaderFixture.h"

using namespace uploader_test;

BOOST_AUTO_TEST_SUITE(UploaderTest)

BOOST_AUTO_TEST_CASE(treeIsUploadedCommittedAndDecodable) {
    Uploads t;
    const Path tree = t.base / "tree";
    const std::map<std::string, std::string> files = {
        {"empty.bin", ""},
        {"a/small.bin", qs::test::randomBytes(139, 1)},
        {"a/note.txt", std::string(140, 'n')},
        {"b/big.bin", qs::test::randomBytes(25 * uploadMiB, 2)},
        {"b/c/words.txt", qs::test::looseText(1500000, 3)},
        {"b/c/odd.dat", qs::test::randomBytes(700000, 4)},
    };
    for (const auto& [name, content] : files) {
        writeFile(tree / name, content);
    }
    Run run(t.job.ptr());
    run.uploader->upload(tree, t.device);
    run.wait();
    BOOST_TEST(run.errorText() == "");
    // The count catches a second finish report, which an empty error text alone would not show.
    BOOST_TEST(run.finishedCount.load() == 1);

    for (const auto& [name, content] : files) {
        const Path local = tree / name;
        const CFSObject cached = t.cachedAt(local);
        // An empty file has no content to decode, so it leaves the loop before checkStored. It
        // must be COMPLETE without a commit of its own. The pattern is anchored at both ends, so
        // that id 12 does not also match a request for /files/123.
        if (content.empty()) {
            const json doc = t.objectFor(local);
            BOOST_TEST(doc["state"].get<int>() == CFSObject::COMPLETE);
            BOOST_TEST(t.cloud.requests("^/files/" + std::to_string(cached.getId()) + "$", "PUT").empty());
            continue;
        }
        checkStored(t, local);
        // The inner parentheses reduce the comparison to one bool. Without them a failure would
        // print both operands, up to 25 MiB of binary data.
        BOOST_TEST((t.decode(cached) == content), name << " decodes to the original");
    }
    // Only the 140-byte file with a listed extension and the text are compressed.
    BOOST_TEST(t.objectFor(tree / "a/note.txt")["extra"]["recipe"]["compression"].get<bool>());
    BOOST_TEST(!t.objectFor(tree / "a/small.bin")["extra"]["recipe"]["compression"].get<bool>());
    // No local row may keep its upload mark once the run is over, or a file would still count as
    // waiting.
    BOOST_TEST(t.countRows("upload = 1") == 0);
    // The kept content of the large file went to the temporary folder and is gone again.
    int leftOver = 0;
    // The default-constructed end is the end iterator. Only files ending in .prepared are counted,
    // so other content of the temporary folder does not fail the case.
    for (fs::recursive_directory_iterator it(t.folders / "tmp"), end; it != end; ++it) {
        leftOver += it->path().extension() == ".prepared" ? 1 : 0;
    }
    BOOST_TEST(leftOver == 0);
    // Every file went into the cloud folder of its own directory.
    for (const auto& [name, content] : files) {
        // The expected parent name is the last folder of the local path: "tree" for empty.bin, "a"
        // for a/small.bin and "c" for b/c/odd.dat. The null check stops the case before fields of
        // a missing object are read.
        const CFSObject cached = t.cachedAt(tree / name);
        const json parent = t.object(cached.getParentId());
        BOOST_REQUIRE(!parent.is_null());
        BOOST_TEST(parent["type"].get<int>() == CFSObject::DIR);
        BOOST_TEST(parent["name"].get<std::string>() == (tree / name).parent_path().filename().string());
    }
}

// The missing path is not reported by upload() itself but through the Run, and the finish report
// still has to come, since wait() depends on the run ending.
BOOST_AUTO_TEST_CASE(missingPathEndsTheRunOnceWithItsError) {
    Uploads t;
    Run run(t.job.ptr());
    run.uploader->upload(t.base / "nothing-here", t.device);
    run.wait();
    BOOST_TEST(run.errorText() == fmt::format("\"{}\" does not exist", (t.base / "nothing-here").string()));
    BOOST_TEST(run.finishedCount.load() == 1);
}

BOOST_AUTO_TEST_CASE(emptyFolderEndsAtOnceAfterAZeroReport) {
    Uploads t;
    fs::create_directories(t.base / "empty");
    std::vector<json> reports;
    std::mutex mutex;
    // The connection is declared after the vector and the mutex its slot uses, so it is destroyed
    // first, also when a failed BOOST_REQUIRE leaves the case early.
    boost::signals2::scoped_connection connection = qs::uploadEventSignal.connect([&](const json& doc) {
        std::lock_guard lock(mutex);
        reports.push_back(doc);
    });
    Run run(t.job.ptr());
    run.uploader->upload(t.base / "empty", t.device);
    run.wait();
    // Disconnecting stops further calls but does not wait for a slot that is already running,
    // which is why the reports are still read under the lock.
    connection.disconnect();
    BOOST_TEST(run.errorText() == "");
    std::lock_guard lock(mutex);
    // Calling back() on an empty vector is undefined, so the case must end here if no report came.
    BOOST_REQUIRE(!reports.empty());
    BOOST_TEST(reports.back()["size"].get<uint64_t>() == 0u);
    BOOST_TEST(reports.back()["progress"].get<uint64_t>() == 0u);
    // The last report still says "uploading": the end of the run is not announced by a further
    // report with another state.
    BOOST_TEST(reports.back()["state"].get<std::string>() == "uploading");
    BOOST_TEST(!reports.back()["isFile"].get<bool>());
}

// A content location of the wrong shape ends the upload; its credentials stay out of the error.
BOOST_DATA_TEST_CASE(unrecognisedContentLocationIsRefused,
                     bdata::make({std::string("MULTI_PART|{id}|bkt|key|AKID|SECRETX"),
                                  std::string("multi_part|{id}|bkt|key|AKID|SECRETX|dG9rZW4=")}),
                     location) {
    // The two samples differ in how they break the shape: the first stops after six fields, the
    // second has seven but spells its leading tag in lower case.
    Uploads t;
    // The location is seeded before the run, because the uploader gets it from the service's
    // answer.
    t.cloud.seed({{"contentLocation", location}});
    const Path local = t.base / "doc.bin";
    writeFile(local, qs::test::randomBytes(3000, 6));
    Run run(t.job.ptr());
    run.uploader->uploadFile(local, t.device);
    run.wait();
    const std::string error = run.errorText();
    BOOST_TEST(error.find("Unrecognized ContentLocation format") != std::string::npos);
    // This check means something only together with the one before it: an empty or unrelated error
    // would not contain the secret either.
    BOOST_TEST(error.find("SECRETX") == std::string::npos);
}

// Each content cipher and one user-key method decode with the tools.
BOOST_DATA_TEST_CASE(everyCipherDecodes,
                     bdata::make({std::string("AES256"), std::string("DES-EDE3"), std::string("user key")}), mode) {
    Uploads t;
    // The AES256 row changes nothing and so covers the job's defaults. The other two rows each
    // change one setting, the algorithm or the key, before the Run receives the job.
    if (mode == "DES-EDE3") {
        t.job.algorithm = "DES-EDE3";
    }
    if (mode == "user key") {
        t.job.key = qs::Personal;
    }
    const Path local = t.base / "doc.txt";
    const std::string content = qs::test::looseText(1300000, 9);
    writeFile(local, content);
    Run run(t.job.ptr());
    run.uploader->uploadFile(local, t.device);
    run.wait();
    BOOST_REQUIRE_EQUAL(run.errorText(), "");
    const json doc = t.objectFor(local);
    // The recorded method shows that the setting reached the upload. Decoding alone would also
    // succeed if the uploader had ignored the mode and used its default cipher.
    const std::string crypto = doc["extra"]["recipe"]["cryptoMethod"].get<std::string>();
    if (mode == "AES256") {
        BOOST_TEST(crypto == "CryptoQuillBinKey");
    } else if (mode == "DES-EDE3") {
        BOOST_TEST(crypto == "CryptoQSV3DESKey");
    } else {
        BOOST_TEST(crypto == "CryptoUserBinKey");
    }
    checkStored(t, local);
    BOOST_TEST((t.decode(t.cachedAt(local)) == content));
}
// An identical file already in the cloud (same name, folder name and time) is copied there by
// the service instead of being sent again.
BOOST_AUTO_TEST_CASE(twinIsCopiedInsteadOfSent) {
    Uploads t({"QuickSearchDuplicates=yes"});
    const std::string content = qs::test::looseText(4000, 13);
    // Both files are called report.txt and lie in a folder called x, while their paths differ
    // further up. This gives the match on names without uploading the same path twice.
    const Path first = t.base / "one" / "x" / "report.txt";
    const Path second = t.base / "two" / "x" / "report.txt";
    writeFile(first, content);
    writeFile(second, content);
    // The two files were written one after the other, so their times can differ; the copy makes
    // them equal, as the duplicate search needs.
    fs::last_write_time(second, fs::last_write_time(first));
    {
        // The first upload must be complete before the second starts, or there would be no stored
        // twin to find. The block also ends the first Run before the next one is created.
        Run run(t.job.ptr());
        run.uploader->upload(t.base / "one", t.device);
        run.wait();
        BOOST_REQUIRE_EQUAL(run.errorText(), "");
    }
    std::vector<std::string> messages;
    std::mutex mutex;
    boost::signals2::scoped_connection connection = qs::jsonOutputSignal.connect([&](const json& doc) {
        std::lock_guard lock(mutex);
        // The signal also carries documents that are not plain strings; only the text messages
        // matter here.
        if (doc.is_string()) {
            messages.push_back(doc.get<std::string>());
        }
    });
    // The recorded requests are dropped after the first upload, whose own commit would otherwise
    // break the check that no PUT was sent.
    t.cloud.clearRequests();
    Run run(t.job.ptr());
    run.uploader->upload(t.base / "two", t.device);
    run.wait();
    connection.disconnect();
    BOOST_REQUIRE_EQUAL(run.errorText(), "");
    // One copy request and no commit show that the service made the second object without new
    // content being sent.
    BOOST_TEST(t.cloud.requests("^/files/copy$", "POST").size() == 1u);
    BOOST_TEST(t.cloud.requests("^/files/[0-9]+$", "PUT").empty());
    std::lock_guard lock(mutex);
    BOOST_TEST(std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
                   return m.ends_with(". File duplication detected. Created by reference");
               }) == 1);
}

BOOST_AUTO_TEST_CASE(fullAccountWithoutJobFailsBeforeAnyRequest) {
    Uploads t;
    const Path local = t.base / "doc.bin";
    writeFile(local, qs::test::randomBytes(5000, 5));
    // The reference reaches into the service's own record. With a capacity of 1000 bytes and
    // nothing used, the 5000-byte file cannot fit.
    auto& usage = qs::svc<qs::AccountInfo>()->usage();
    usage.capacityInBytes = 1000;
    usage.totalAccountSize = 0;
    // Requests made while the environment was set up are removed, so that any POST found later
    // comes from this upload.
    t.cloud.clearRequests();
    Run run(nullptr);
    run.uploader->uploadFile(local, t.device);
    run.wait();
    // The limit is lifted again as soon as the run is over, so that it does not stay behind in the
    // account record.
    usage.capacityInBytes = qs::AccountUsage::unknownSize;
    BOOST_TEST(run.errorText() == "ERROR_NO_FREE_SPACE_LEFT");
    BOOST_TEST(t.cloud.requests("^/files", "POST").empty());
}

// With a job the file waits for space: it is parked for five minutes, shown as queued and counted
// as skipped; when only parked files remain the retry gives up.
BOOST_AUTO_TEST_CASE(fullAccountParksTheFileOfAJob) {
    // This job replaces the scheduling of the upload steps. A step without a delay runs at once on
    // the calling thread; a step with a delay is kept and passed to the test through the promise.
    // A promise takes one value, so a second delayed step would throw std::future_error.
    struct ParkingJob : UploadJob {
        std::vector<std::optional<std::chrono::microseconds>> delays;
        std::vector<bool> skipped;
        std::promise<std::function<void()>> parked;
        void postUpload(std::function<void()> step, std::optional<std::chrono::microseconds> delay) override {
            delays.push_back(delay);
            if (delay) {
                parked.set_value(std::move(step));
            } else {
                step();
            }
        }
        // A false entry is a file added to the skipped ones, a true entry one taken off again.
        void growSkipped(const CFSObject&, qs::SkipReason reason, bool subtract) override {
            BOOST_TEST(reason == qs::SkipOverLimit);
            skipped.push_back(subtract);
        }
    };
    Uploads t;
    // The job is declared before the Run that uses it and therefore outlives it.
    ParkingJob job;
    const Path local = t.base / "doc.bin";
    writeFile(local, qs::test::randomBytes(5000, 5));
    auto& usage = qs::svc<qs::AccountInfo>()->usage();
    usage.capacityInBytes = 1000;
    usage.totalAccountSize = 0;
    std::vector<std::string> events;
    boost::signals2::scoped_connection connection = qs::fileEventSignal.connect(
        [&](qs::JobSetPtr, const CFSObject&, CFSObject::Event event, const std::string& details) {
            events.push_back(std::string(CFSObject::eventToString(event)) + ":" + details);
        });
    Run run(job.ptr());
    run.uploader->uploadFile(local, t.device);
    // The throttle would start the retry after the delay; here it starts when the test says.
    const std::function<void()> retry = job.parked.get_future().get();
    // The future has delivered the parked step by now, so the file is known to be waiting, and a
    // waiting file must not end the run.
    BOOST_TEST(run.finishedCount.load() == 0);
    retry();
    run.wait();
    usage.capacityInBytes = qs::AccountUsage::unknownSize;
    BOOST_TEST(run.errorText() == "ERROR_NO_FREE_SPACE_LEFT");
    BOOST_REQUIRE(!job.delays.empty());
    // Steps posted without a delay are recorded as empty optionals, so this also requires that the
    // first posted step was the delayed one.
    BOOST_REQUIRE(job.delays.front());
    // The delay is in microseconds: 5 * 60 * 1,000,000 = 300,000,000.
    BOOST_TEST(job.delays.front()->count() == 300000000);
    // The entry joins the event's name and its details with a colon. The count of one shows that
    // the retry did not queue the file a second time.
    BOOST_TEST(std::count(events.begin(), events.end(), "uploadQueue:File size is larger than account space left") == 1);
    // One addition and no subtraction: giving up leaves the file counted as skipped.
    BOOST_TEST((job.skipped == std::vector<bool>{false}));
}

BOOST_AUTO_TEST_CASE(threeRefusedCommitsAreABrokenUpload) {
    Uploads t;
    const Path local = t.base / "doc.bin";
    writeFile(local, qs::test::randomBytes(3000, 6));
    // The fault is used up after three answers, so a fourth commit would get through. Ending with
    // an error after exactly three PUT requests therefore shows that the uploader stops trying by
    // itself.
    t.cloud.injectFault({{"method", "PUT"}, {"path", "^/files/[0-9]+$"}, {"times", 3}, {"status", 404},
                         {"json", {{"error", "Invalid ObjectId"}}}});
    Run run(t.job.ptr());
    run.uploader->uploadFile(local, t.device);
    run.wait();
    BOOST_TEST(run.errorText() == "Service error (broken upload)");
    BOOST_TEST(t.cloud.requests("^/files/[0-9]+$", "PUT").size() == 3u);
}

BOOST_AUTO_TEST_CASE(logRecordsCarryTheJobAndPathsButNoCredential) {
    Uploads t;
    const Path local = t.base / "doc.bin";
    writeFile(local, qs::test::randomBytes(4000, 7));
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> records;
    boost::signals2::scoped_connection connection = qs::logs::logSignal.connect([&](const qs::LogEntry& entry) {
        json extra = json::object();
        // The context is filled in by a callback that a record may not have; such a record is kept
        // with an empty object.
        if (entry.extra) {
            entry.extra(extra);
        }
        std::lock_guard lock(mutex);
        records.emplace_back(entry.message, extra);
    });
    Run run(t.job.ptr());
    run.uploader->uploadFile(local, t.device);
    run.wait();
    // Listening ends before the test itself asks for the credentials, so the records searched
    // below come from the upload.
    connection.disconnect();
    BOOST_REQUIRE_EQUAL(run.errorText(), "");

    // The credentials the service handed out for this object.
    const auto fields = qs::test::splitContentLocation(qs::rest::getMultipartToken(t.cachedAt(local)));
    const std::string secret = fields.secretKey;
    const std::string token = fields.sessionToken;
    bool sawStart = false;
    std::lock_guard lock(mutex);
    for (const auto& [message, extra] : records) {
        if (message.starts_with("Starting upload file")) {
            sawStart = true;
            // value() returns the empty default for an absent field, so a missing entry fails the
            // comparison and does not throw.
            BOOST_TEST(extra.value("jobId", "") == t.job.jobId().str());
            BOOST_TEST(extra.value("jobName", "") == t.job.name());
            BOOST_TEST(extra.value("localPath", "") == local.string());
            BOOST_TEST(!extra.value("cloudPath", "").empty());
        }
        BOOST_TEST(message.find(secret) == std::string::npos);
        BOOST_TEST(message.find(token) == std::string::npos);
        // dump() turns the whole context into text, so the secret would also be found in a nested
        // value.
        BOOST_TEST(extra.dump().find(secret) == std::string::npos);
    }
    // Without this flag the case would pass even if no start record had been written and its
    // context never checked.
    BOOST_TEST(sawStart);
}

BOOST_AUTO_TEST_SUITE_END()
