// Labels: backup
// Fixtures: fakecloud s3
// Backup runs driven directly on a job of a backup configuration document, over temporary trees,
// against the stand-in cloud service with moto as the S3 storage: what lands in S3 decodes to the
// original, a second run sends nothing, a changed file becomes a new version, the scan's rules
// for include paths and entries, and files that change, vanish or can't be read while they are
// uploaded.
#include "daemon/BackupTask.h"

#include "cloud/AccountInfo.h"
#include "core/JobStatus.h"
#include "core/Setting.h"
#include "core/Signals.h"
#include "daemon/BackupConfiguration.h"
#include "daemon/BackupService.h"
#include "daemon/Throttle.h"
#include "daemon/UploadLane.h"
#include "daemon/RealTimeReportSet.h"
#include "tests/daemon/JobTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ObjectTenant.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/StoredObjects.h"
#include "transfer/Uploader.h"
#include "utils/TimeUtil.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
namespace bdata = boost::unit_test::data;
using nlohmann::json;
using qs::CFSObject;
using qs::Path;
using qs::Path_cref;
using qs::test::writeFile;

namespace backuptask_test {

const std::string jobIdText = "44444444-4444-4444-4444-444444444444";

// A tenant with moto as its storage, the state database of a fresh engine, and job errors
// reported the way the engine's start-up connects them.
struct BackupRun : qs::test::ObjectTenant {
    qs::test::S3Storage storage;
    Path tree = folders / "tree";
    qs::BackupConfiguration::Ptr configuration;
    boost::signals2::scoped_connection jobErrors;

    explicit BackupRun(std::vector<std::string> settings = {}) : qs::test::ObjectTenant(withDefaults(std::move(settings))) {
        storage = qs::test::attachS3Storage(cloud);
        qs::Uploader::setReportInterval(std::chrono::seconds(0));
        cache().store(qs::svc<qs::AccountInfo>()->getDeviceRoot());
        fs::create_directories(tree);
        jobErrors = qs::jobErrorSignal.connect(
            [](qs::JobSetPtr job, CFSObject object, std::string text, qs::logs::LogLevel level) {
                qs::report::sendJobError(job, object, text, level);
            });
    }
    ~BackupRun() {
        qs::Uploader::setReportInterval(std::chrono::seconds(2));
        qs::svc<qs::AccountInfo>()->usage().maxFileLength = qs::AccountUsage::unknownSize;
    }

    static std::vector<std::string> withDefaults(const std::vector<std::string>& own) {
        std::vector<std::string> settings = {"S3Endpoint=" + qs::test::s3ServerUrl(),
                                             "UploadConnectionTestUrl=" + qs::test::s3ServerUrl(),
                                             "MultipartPartSize=5", "QuickSearchDuplicates=no"};
        settings.insert(settings.end(), own.begin(), own.end());
        return settings;
    }

    // The one job of a document made from the rules (a daily job unless said otherwise).
    qs::BackupSet::Ptr makeJob(const json& rules, int schedule = qs::ScheduleDaily) {
        json ruleSet = qs::test::backupRuleSet(schedule, rules);
        configuration = qs::BackupConfiguration::create({{"generation", 1}, {"backupRuleSets", json::array({ruleSet})}});
        return configuration->jobs().front();
    }
    qs::BackupSet::Ptr treeJob() { return makeJob(json::array({qs::test::includeRule(tree.string())})); }

    // Runs the job once and waits until the run has ended (its end-of-run handling included).
    static void run(const qs::BackupSet::Ptr& job) {
        qs::BackupTask::start(job);
        BOOST_REQUIRE(qs::test::waitUntil([] { return qs::BackupTask::liveCount() == 0; }, qs::test::patience));
    }

    std::string device() const { return std::to_string(thisDevice); }
    // The job reports the service received, oldest first.
    std::vector<json> jobReports() const {
        std::vector<json> bodies;
        for (const json& r : cloud.requests("^/devices/reporting/" + device() + "/" + jobIdText + "$", "PUT")) {
            bodies.push_back(r["body"]);
        }
        return bodies;
    }
    // Job errors the service received: local path -> descriptions.
    std::multimap<std::string, std::string> jobErrorsByPath() const {
        std::multimap<std::string, std::string> errors;
        for (const json& r : cloud.requests("^/devices/reporting/errors/" + device() + "/" + jobIdText + "$", "PUT")) {
            errors.emplace(r["body"]["localPath"].get<std::string>(), r["body"]["description"].get<std::string>());
        }
        return errors;
    }
    size_t createdObjects() const { return cloud.requests("^/files$", "POST").size(); }

    CFSObject::Opt cachedFile(Path_cref local) const { return cache().getByLocalPath(local, qs::FileOnly, false); }
    // The file lies in S3 as the latest content of its object and decodes to the content.
    void checkBackedUp(Path_cref local, const std::string& content) const {
        const CFSObject::Opt cached = cachedFile(local);
        BOOST_REQUIRE_MESSAGE(cached, "no cached object for " << local);
        const json doc = object(cached->getId());
        BOOST_REQUIRE_MESSAGE(!doc.is_null(), "no cloud object for " << local);
        BOOST_TEST(doc["state"].get<int>() == CFSObject::COMPLETE);
        if (!content.empty()) {
            BOOST_TEST((qs::test::decodeStoredObject(*cached) == content), local << " decodes to the original");
        }
    }
};

// Sets the file's modification time (seconds since 1970), so that a change of content is seen
// whatever the clock's resolution.
void setModified(Path_cref path, std::time_t when) {
    fs::last_write_time(path, when);
}

std::map<std::string, std::string> writeTree(Path_cref root, const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) {
        writeFile(root / name, content);
    }
    return files;
}

} // namespace backuptask_test

using namespace backuptask_test;

BOOST_AUTO_TEST_SUITE(BackupTaskTest)

// Every file lands in S3 and decodes; the report carries the counters of the tree. A second run
// sends nothing and counts what is in the cloud as transferred.
BOOST_AUTO_TEST_CASE(fullRunThenNothingChanged) {
    BackupRun t;
    const auto files = writeTree(t.tree, {
                                             {"top.txt", qs::test::looseText(3000, 1)},
                                             {"empty.bin", ""},
                                             {"a/one.bin", qs::test::randomBytes(70000, 2)},
                                             {"a/b/two.txt", qs::test::looseText(600000, 3)},
                                             {"a/b/c/three.bin", qs::test::randomBytes(6 * 1024 * 1024, 4)},
                                         });
    fs::create_directories(t.tree / "hollow");
    uint64_t totalSize = 0;
    for (const auto& [name, content] : files) {
        totalSize += content.size();
    }
    const qs::BackupSet::Ptr job = t.treeJob();
    qs::test::LogCapture log;
    t.run(job);

    for (const auto& [name, content] : files) {
        t.checkBackedUp(t.tree / name, content);
    }
    // Empty folders are mirrored too.
    BOOST_TEST(t.cache().getByLocalPath(t.tree / "hollow", qs::DirOnly, false).has_value());
    std::vector<json> reports = t.jobReports();
    BOOST_REQUIRE_EQUAL(reports.size(), 2u);
    BOOST_TEST(reports.front()["status"].get<std::string>() == "Started");
    const json& last = reports.back();
    BOOST_TEST(last["status"].get<std::string>() == "Finished");
    BOOST_TEST(last["transferred"].get<int>() == static_cast<int>(files.size()));
    BOOST_TEST(last["transferredSize"].get<uint64_t>() == totalSize);
    BOOST_TEST(last["remaining"].get<int>() == 0);
    BOOST_TEST(last["skipped"].get<int>() == 0);
    BOOST_TEST(t.jobErrorsByPath().empty());
    BOOST_TEST(job->status() == qs::JobStatus::Scheduled);
    BOOST_TEST(log.count(qs::logs::INFO, "Backup job Job complete. Next start is scheduled on ") == 1u);
    const auto extras = log.extras(qs::logs::INFO, "Backup path taken into account: " + t.tree.string());
    BOOST_REQUIRE_EQUAL(extras.size(), 1u);
    BOOST_TEST(extras.front()["jobId"].get<std::string>() == jobIdText);

    const size_t createdBefore = t.createdObjects();
    t.run(job);
    BOOST_TEST(t.createdObjects() == createdBefore, "the second run creates no object");
    reports = t.jobReports();
    BOOST_REQUIRE_EQUAL(reports.size(), 4u);
    BOOST_TEST(reports.back()["status"].get<std::string>() == "Finished");
    BOOST_TEST(reports.back()["transferred"].get<int>() == static_cast<int>(files.size()));
    BOOST_TEST(reports.back()["transferredSize"].get<uint64_t>() == totalSize);
    BOOST_TEST(reports.back()["remaining"].get<int>() == 0);
}

// A changed file is stored as a new version of its object; the old content stays as a version.
BOOST_AUTO_TEST_CASE(changedFileBecomesNewVersion) {
    BackupRun t;
    const Path changing = t.tree / "sub" / "changing.txt";
    writeTree(t.tree, {{"sub/changing.txt", qs::test::looseText(5000, 7)}, {"steady.bin", qs::test::randomBytes(900, 8)}});
    setModified(changing, 1700000000);
    const qs::BackupSet::Ptr job = t.treeJob();
    t.run(job);
    const CFSObject first = *t.cachedFile(changing);

    const std::string changed = qs::test::looseText(7000, 9);
    writeFile(changing, changed);
    setModified(changing, 1700000600);
    const size_t createdBefore = t.createdObjects();
    t.run(job);

    BOOST_TEST(t.createdObjects() == createdBefore + 1, "only the changed file is sent again");
    t.checkBackedUp(changing, changed);
    const json doc = t.object(t.cachedFile(changing)->getId());
    BOOST_REQUIRE(doc.contains("versions"));
    BOOST_TEST(doc["versions"].size() == 1u);
    BOOST_TEST(first.getSize() == 5000u);
    const json last = t.jobReports().back();
    BOOST_TEST(last["status"].get<std::string>() == "Finished");
    // The replaced content no longer counts: two files, not three.
    BOOST_TEST(last["transferred"].get<int>() == 2);
}

// The versions beyond the job's limit are purged once the folder's uploads are done, even though
// the upload pass has long run out of work by then.
BOOST_AUTO_TEST_CASE(versionsBeyondTheLimitArePurgedAfterTheUploads) {
    BackupRun t;
    const Path file = t.tree / "doc.txt";
    const qs::BackupSet::Ptr job = t.makeJob(json::array(
        {qs::test::includeRule(t.tree.string()), {{"verb", 2}, {"predicate", 0}, {"length", 1}}}));
    BOOST_REQUIRE_EQUAL(job->maxVersionsNumber(), 1);
    for (int round = 0; round < 3; ++round) {
        writeFile(file, qs::test::looseText(2000 + 100 * round, 30 + round));
        setModified(file, 1700000000 + 600 * round);
        t.run(job);
    }
    const CFSObject::Opt cached = t.cachedFile(file);
    BOOST_REQUIRE(cached);
    const json doc = t.object(cached->getId());
    BOOST_REQUIRE(doc.contains("versions"));
    BOOST_TEST(doc["versions"].size() == 1u, doc["versions"].dump());
    t.checkBackedUp(file, qs::test::looseText(2200, 32));
}

// Include paths that can't be backed up are job errors with the status they give the report; an
// empty one leaves nothing out, and the job does not count it among its errors.
struct IncludeCase {
    std::string name;
    std::string message;
    std::string status;
    int64_t counted;
};
std::ostream& operator<<(std::ostream& out, const IncludeCase& c) {
    return out << c.name;
}
const IncludeCase includeCases[] = {
    {"missing", "The folder or device selected for backup does not exist on the device", "Empty", 1},
    {"empty", "The folder or device selected for backup is empty on the device", "Empty", 0},
};

BOOST_DATA_TEST_CASE(includePathThatCannotBeBackedUp, bdata::make(includeCases), c) {
    BackupRun t;
    const Path include = t.folders / c.name;
    if (c.name == "empty") {
        fs::create_directories(include);
    }
    const qs::BackupSet::Ptr job = t.makeJob(json::array({qs::test::includeRule(include.string())}));
    t.run(job);
    const auto errors = t.jobErrorsByPath();
    BOOST_REQUIRE_EQUAL(errors.size(), 1u);
    BOOST_TEST(errors.begin()->first == include.string());
    BOOST_TEST(errors.begin()->second == c.message);
    const json last = t.jobReports().back();
    BOOST_TEST(last["status"].get<std::string>() == c.status);
    BOOST_TEST(job->status() == qs::JobStatus::Scheduled);
    BOOST_TEST(job->errorsNumber() == c.counted);
    BOOST_TEST(t.createdObjects() == 0u);
}

// A file deleted locally is archived in the cloud by the next run (the job keeps archives), and
// no longer counts as transferred.
BOOST_AUTO_TEST_CASE(fileDeletedLocallyIsArchived) {
    BackupRun t;
    writeTree(t.tree, {{"stays.txt", "stays"}, {"sub/goes.txt", "goes"}});
    const qs::BackupSet::Ptr job = t.treeJob();
    t.run(job);
    const CFSObject goes = *t.cachedFile(t.tree / "sub" / "goes.txt");
    fs::remove(t.tree / "sub" / "goes.txt");
    t.run(job);
    BOOST_TEST(t.object(goes.getId())["state"].get<int>() == CFSObject::LOCAL_DELETED);
    BOOST_TEST(t.cached(goes.getId()).getState() == CFSObject::LOCAL_DELETED);
    BOOST_TEST(t.jobReports().back()["transferred"].get<int>() == 1);
    BOOST_TEST(t.jobErrorsByPath().empty());
}

// A backup folder that is gone as a whole (an unmounted disk), or left empty, is a job error; what
// the cloud holds of it is neither archived nor deleted.
BOOST_DATA_TEST_CASE(vanishedBackupFolderKeepsItsCloudObjects,
                     bdata::make({std::string("gone"), std::string("emptied")}), how) {
    BackupRun t;
    writeTree(t.tree, {{"a.txt", "a"}, {"deep/b.txt", "b"}});
    const qs::BackupSet::Ptr job = t.treeJob();
    t.run(job);
    const CFSObject a = *t.cachedFile(t.tree / "a.txt");
    const CFSObject b = *t.cachedFile(t.tree / "deep" / "b.txt");

    fs::rename(t.tree, t.folders / "elsewhere");
    if (how == "emptied") {
        fs::create_directories(t.tree);
    }
    t.cloud.clearRequests();
    t.run(job);
    const auto errors = t.jobErrorsByPath();
    BOOST_REQUIRE_EQUAL(errors.size(), 1u);
    BOOST_TEST(errors.begin()->first == t.tree.string());
    BOOST_TEST(t.cloud.requests("^/files/metadata/state/", "PUT").empty());
    for (const CFSObject& kept : {a, b}) {
        BOOST_TEST(t.object(kept.getId())["state"].get<int>() == CFSObject::COMPLETE);
        BOOST_TEST(t.cached(kept.getId()).isActual());
    }
}

// A missing include path beside a good one, and a file above the subscription's size limit: both
// are job errors, the rest is backed up, and a file exactly at the limit passes.
BOOST_AUTO_TEST_CASE(missingIncludePathAndOverLimitFile) {
    BackupRun t;
    qs::svc<qs::AccountInfo>()->usage().maxFileLength = 4000;
    const auto files = writeTree(t.tree, {{"at-limit.bin", qs::test::randomBytes(4000, 11)},
                                          {"small.txt", qs::test::looseText(100, 12)},
                                          {"over-limit.bin", qs::test::randomBytes(4001, 13)}});
    const Path missing = t.folders / "gone";
    const qs::BackupSet::Ptr job =
        t.makeJob(json::array({qs::test::includeRule(missing.string()), qs::test::includeRule(t.tree.string())}));
    t.run(job);

    t.checkBackedUp(t.tree / "at-limit.bin", files.at("at-limit.bin"));
    t.checkBackedUp(t.tree / "small.txt", files.at("small.txt"));
    BOOST_TEST(!t.cachedFile(t.tree / "over-limit.bin").has_value());
    // The size limit is a skip of the subscription's limits, which the end of the run sums up.
    const auto errors = t.jobErrorsByPath();
    BOOST_REQUIRE_EQUAL(errors.size(), 3u);
    BOOST_TEST(errors.find("")->second == "1 files skipped due to account storage limit");
    BOOST_TEST(errors.find(missing.string())->second ==
               "The folder or device selected for backup does not exist on the device");
    BOOST_TEST(errors.find((t.tree / "over-limit.bin").string())->second ==
               "This file exceeds the maximum individual file size limit for your subscription plan");
    const json last = t.jobReports().back();
    BOOST_TEST(last["transferred"].get<int>() == 2);
    BOOST_TEST(last["skipped"].get<int>() == 1);
    BOOST_TEST(last["skippedSize"].get<uint64_t>() == 4001u);
    BOOST_TEST(job->status() == qs::JobStatus::Scheduled);
}

// The per-entry rules: a linked folder is not walked, a linked file is backed up as a file, an
// excluded file is a skip, an ignored folder and an unsupported entry are left out, a single-file
// include path is backed up on its own.
BOOST_AUTO_TEST_CASE(entryRules) {
    BackupRun t;
    const auto files = writeTree(t.tree, {{"keep/a.txt", "alpha"},
                                          {"drop.tmp", "excluded by extension"},
                                          {"Temp/inside.txt", "in an ignored folder"}});
    fs::create_directory_symlink(t.tree / "keep", t.tree / "linked-folder");
    fs::create_symlink(t.tree / "keep" / "a.txt", t.tree / "linked-file.txt");
    BOOST_REQUIRE_EQUAL(::mkfifo((t.tree / "pipe").c_str(), 0600), 0);
    writeFile(t.tree / "line\nbreak.txt", "a name with a line break");
    const Path single = t.folders / "single" / "alone.txt";
    writeFile(single, "on its own");
    qs::test::LogCapture log;
    const qs::BackupSet::Ptr job = t.makeJob(json::array({qs::test::includeRule(t.tree.string()),
                                                          qs::test::includeRule(single.string()),
                                                          {{"verb", 0}, {"predicate", 0}, {"exts", json::array({"tmp"})}}}));
    t.run(job);

    t.checkBackedUp(t.tree / "keep" / "a.txt", "alpha");
    t.checkBackedUp(t.tree / "linked-file.txt", "alpha");
    t.checkBackedUp(single, "on its own");
    BOOST_TEST(!t.cachedFile(t.tree / "linked-folder" / "a.txt").has_value());
    BOOST_TEST(!t.cachedFile(t.tree / "drop.tmp").has_value());
    BOOST_TEST(!t.cachedFile(t.tree / "Temp" / "inside.txt").has_value());
    // What is left out for its type, its name, the built-in list or as a linked folder is a job
    // error and counts as skipped (the built-in list's folder with its files), beside the excluded
    // file.
    BOOST_TEST(!t.cachedFile(t.tree / "line\nbreak.txt").has_value());
    const auto errors = t.jobErrorsByPath();
    BOOST_REQUIRE_EQUAL(errors.size(), 4u);
    BOOST_REQUIRE(errors.count((t.tree / "Temp").string()) == 1u);
    BOOST_TEST(errors.find((t.tree / "Temp").string())->second ==
               "Not backed up: left out by the built-in ignore list (automatically ignored; 1 file)");
    BOOST_REQUIRE(errors.count((t.tree / "linked-folder").string()) == 1u);
    BOOST_TEST(errors.find((t.tree / "linked-folder").string())->second ==
               "Not backed up: a link to a folder (links to folders are not followed)");
    BOOST_TEST(errors.find((t.tree / "pipe").string())->second == "Not backed up: it is a named pipe (FIFO); only files and folders are backed up");
    BOOST_REQUIRE(errors.count((t.tree / "line\nbreak.txt").string()) == 1u);
    BOOST_TEST(errors.find((t.tree / "line\nbreak.txt").string())->second ==
               "Not backed up: the name holds a control character");
    const json last = t.jobReports().back();
    BOOST_TEST(last["status"].get<std::string>() == "Finished with errors");
    BOOST_TEST(last["transferred"].get<int>() == 3);
    BOOST_TEST(last["skipped"].get<int>() == 5);
}

// A continuous job ends its scan in Monitoring; a stop request ends the run without a report.
BOOST_AUTO_TEST_CASE(continuousJobSwitchesToMonitoring) {
    BackupRun t({"BatchMode=yes"});
    writeTree(t.tree, {{"x.txt", "x"}});
    const qs::BackupSet::Ptr job = t.makeJob(json::array({qs::test::includeRule(t.tree.string())}), qs::ScheduleContinuous);
    qs::test::LogCapture log;
    t.run(job);
    BOOST_TEST(job->status() == qs::JobStatus::Monitoring);
    BOOST_TEST(log.count(qs::logs::INFO, "Backup job Job scan complete. Switched to monitoring") == 1u);
    BOOST_TEST(t.jobReports().back()["status"].get<std::string>() == "Monitoring");
}

// A scan that waits out a pause still ends as soon as the job is asked to stop, not at the end of
// the pause window.
BOOST_AUTO_TEST_CASE(pausedScanEndsOnAStopRequest) {
    BackupRun t;
    for (int i = 0; i < 1005; ++i) {
        writeFile(t.tree / ("f" + std::to_string(i)), "");
    }
    const qs::BackupSet::Ptr job = t.treeJob();
    auto& throttle = qs::svc<qs::BackupService>()->throttle();
    throttle.setPauseUntil(static_cast<int64_t>(qs::currentLocalTime()) + 86400);
    BOOST_TEST_REQUIRE(job->isPaused());
    // The first queued file stops the job; the scan is paused at its 1000th entry by then.
    boost::signals2::scoped_connection stopper = qs::fileEventSignal.connect(
        [](qs::JobSetPtr stopping, const CFSObject&, CFSObject::Event event, std::string) {
            if (event == CFSObject::UploadQueue) {
                stopping->requestStop(true);
            }
        });
    qs::BackupTask::start(job);
    const bool ended = qs::test::waitUntil([] { return qs::BackupTask::liveCount() == 0; }, qs::test::patience);
    throttle.setPauseUntil(std::nullopt);
    BOOST_REQUIRE_MESSAGE(ended, "the paused scan did not see the stop request");
    BOOST_TEST(job->status() == qs::JobStatus::Stopped);
}

// Names that only look alike in the cloud (a dot and a literal "(dot)", a backslash, a name
// that reads like a drive and the drive's spelling) each keep their own object; none is left out.
BOOST_AUTO_TEST_CASE(namesThatLookAlikeKeepTheirOwnObjects) {
    BackupRun t;
    const auto files = writeTree(t.tree, {{".x", "dot x"}, {"(dot)x", "literal"}, {"back\\slash.txt", "with backslash"},
                                          {"slash.txt", "plain"}, {"C:", "colon drive"}, {"C-drive", "dash drive"}});
    const qs::BackupSet::Ptr job = t.treeJob();
    t.run(job);
    std::set<std::string> objects;
    for (const auto& [name, content] : files) {
        t.checkBackedUp(t.tree / name, content);
        const CFSObject::Opt stored = t.cachedFile(t.tree / name);
        BOOST_REQUIRE(stored);
        objects.insert(stored->getTrunkPath().string());
    }
    BOOST_TEST(objects.size() == files.size(), "two names share one cloud object");
    BOOST_TEST(t.jobErrorsByPath().empty());
    BOOST_TEST(t.jobReports().back()["skipped"].get<int>() == 0);
}

// Of names the cloud can't tell apart, only entries the walk takes count: a pipe or a link to a
// folder that is left out for what it is leaves its look-alike be. A pair of files still sends
// the first in byte order and leaves out the other, naming both.
BOOST_AUTO_TEST_CASE(aNameLeftOutForWhatItIsHasNoLookAlike) {
    BackupRun t;
    writeTree(t.tree, {{"note", "beside a pipe"}, {"keep/a.txt", "beside a link"}, {"Same.txt", "kept"}, {"same.txt", "twin"}});
    BOOST_REQUIRE_EQUAL(::mkfifo((t.tree / "Note").c_str(), 0600), 0);
    fs::create_directory_symlink(t.tree / "keep", t.tree / "Keep");
    t.run(t.treeJob());

    t.checkBackedUp(t.tree / "note", "beside a pipe");
    t.checkBackedUp(t.tree / "keep" / "a.txt", "beside a link");
    t.checkBackedUp(t.tree / "Same.txt", "kept");
    BOOST_TEST(!t.cachedFile(t.tree / "same.txt").has_value());
    const auto errors = t.jobErrorsByPath();
    BOOST_TEST(errors.count((t.tree / "note").string()) == 0u);
    BOOST_TEST(errors.count((t.tree / "keep").string()) == 0u);
    BOOST_REQUIRE(errors.count((t.tree / "same.txt").string()) == 1u);
    BOOST_TEST(errors.find((t.tree / "same.txt").string())->second.find((t.tree / "Same.txt").string()) != std::string::npos);
}

BOOST_AUTO_TEST_CASE(stopRequestEndsTheRunWithoutReport) {
    BackupRun t;
    writeTree(t.tree, {{"a/1.txt", "1"}, {"a/2.txt", "2"}, {"b/3.txt", "3"}});
    const qs::BackupSet::Ptr job = t.treeJob();
    // The first file the counting pass queues stops the job.
    boost::signals2::scoped_connection stopper = qs::fileEventSignal.connect(
        [](qs::JobSetPtr stopping, const CFSObject&, CFSObject::Event event, std::string) {
            if (event == CFSObject::UploadQueue) {
                stopping->requestStop(true);
            }
        });
    qs::test::LogCapture log;
    t.run(job);
    BOOST_TEST(job->status() == qs::JobStatus::Stopped);
    BOOST_TEST(t.jobReports().size() == 1u, "only the report of the start");
    BOOST_TEST(log.count(qs::logs::INFO, "Next start is scheduled") == 0u);
}

// A failure of the end-of-run handling, which runs in the task's destructor, is logged and goes no
// further; the run still counts as ended.
BOOST_AUTO_TEST_CASE(failingEndOfRunIsLoggedNotThrown) {
    BackupRun t;
    struct FailingJob : qs::test::BackupSetDouble {
        void markFinished() override { throw std::runtime_error("bookkeeping broke"); }
    } job;
    job.schedule = qs::ScheduleDaily;
    qs::test::LogCapture log;
    t.run(job.ptr());
    BOOST_TEST(log.count(qs::logs::ERROR, "bookkeeping broke") == 1u);
    BOOST_TEST(log.count(qs::logs::ERROR, "finishTaskHandler") == 1u);
}

// A file that vanishes, shrinks or can't be read while it is uploaded is a job error for that
// file; every other file is backed up, and the copy the cloud already holds stays as it was.
BOOST_DATA_TEST_CASE(fileThatFailsDuringItsUpload,
                     bdata::make({std::string("removed"), std::string("truncated"), std::string("unreadable")}),
                     trick) {
    BackupRun t;
    const Path victim = t.tree / "victim.txt";
    writeTree(t.tree, {{"victim.txt", qs::test::looseText(4000, 21)}, {"other/ok.bin", qs::test::randomBytes(5000, 22)}});
    setModified(victim, 1700000000);
    const qs::BackupSet::Ptr job = t.treeJob();
    t.run(job);
    const CFSObject before = *t.cachedFile(victim);

    const std::string newer = qs::test::looseText(6000, 23);
    const std::string others = qs::test::randomBytes(7000, 24);
    writeFile(victim, newer);
    setModified(victim, 1700000900);
    writeFile(t.tree / "other" / "new.bin", others);
    // Uploads signal their start on the uploading thread, before the file is read.
    boost::signals2::scoped_connection spoiler =
        qs::uploadActiveSignal.connect([&](bool starting, const boost::filesystem::path& path) {
            if (!starting || path != victim) {
                return;
            }
            if (trick == "removed") {
                fs::remove(victim);
            } else if (trick == "truncated") {
                fs::resize_file(victim, 10);
            } else {
                // Opening a folder for reading works; reading it fails.
                fs::remove(victim);
                fs::create_directory(victim);
            }
        });
    t.run(job);
    spoiler.disconnect();

    const auto errors = t.jobErrorsByPath();
    BOOST_TEST(errors.count(victim.string()) >= 1u, "a job error names the file");
    BOOST_TEST(errors.size() == errors.count(victim.string()), "no other file has an error");
    t.checkBackedUp(t.tree / "other" / "new.bin", others);
    // The content backed up before is still the file's current cloud object.
    const json doc = t.object(before.getId());
    BOOST_REQUIRE(!doc.is_null());
    BOOST_TEST(doc["state"].get<int>() == CFSObject::COMPLETE);
    const CFSObject::Opt cached = t.cachedFile(victim);
    BOOST_REQUIRE(cached);
    BOOST_TEST(cached->getId() == before.getId());
    BOOST_TEST(cached->isActual());
    BOOST_TEST(t.jobReports().back()["status"].get<std::string>() == "Finished with errors");
}

// Big files take turns in a lane of their own: while every big upload the lane lets run is held
// at its part upload, the run's small files all still go through the other workers, and no
// further big upload starts. Once the parts are let go, every file is backed up.
BOOST_AUTO_TEST_CASE(smallFilesGoWhileTheBigOnesAreHeld) {
    // Big: above 1 MiB. Held answers must outlast any wait of this case.
    BackupRun t({"MultipartSinceSize=1", "SocketTimeout=300"});
    const qs::Setting* parallel = qs::findSettingExact("ParallelTasks");
    BOOST_REQUIRE(parallel);
    const size_t workers = static_cast<size_t>(parallel->toInt());
    const size_t lane = qs::bigUploadLaneWidth(workers);
    BOOST_REQUIRE_LT(lane, workers);
    // As many big files as there are workers, listed before the small ones (a level higher).
    std::map<std::string, std::string> files;
    for (size_t i = 0; i < workers; ++i) {
        files["big" + std::to_string(i) + ".bin"] = qs::test::randomBytes(1200 * 1024 + i, static_cast<unsigned>(40 + i));
    }
    constexpr size_t smallCount = 20;
    for (size_t i = 0; i < smallCount; ++i) {
        files["small/" + std::to_string(i) + ".txt"] = qs::test::looseText(2000 + i, static_cast<unsigned>(80 + i));
    }
    writeTree(t.tree, files);
    // Every part upload is held: a rule that acts on the first request it counts for each that
    // can come (an earlier rule that fired counts the later ones no more).
    const std::vector<qs::test::S3Fault> holds(workers, {"PUT", "partNumber=", 1, "hold"});
    qs::test::armS3Faults(t.storage, holds);
    struct LetGo {
        const qs::test::S3Storage& storage;
        ~LetGo() { qs::test::armS3Faults(storage, {}); }
    } letGo{t.storage};

    std::mutex mutex;
    size_t bigActive = 0;
    size_t mostBigActive = 0;
    std::atomic<size_t> smallEnded{0};
    boost::signals2::scoped_connection watch =
        qs::uploadActiveSignal.connect([&](bool starting, const boost::filesystem::path& path) {
            if (path.parent_path().filename() == "small") {
                smallEnded += starting ? 0 : 1;
                return;
            }
            std::lock_guard lock(mutex);
            bigActive = starting ? bigActive + 1 : bigActive - 1;
            mostBigActive = std::max(mostBigActive, bigActive);
        });
    const qs::BackupSet::Ptr job = t.treeJob();
    qs::BackupTask::start(job);
    BOOST_TEST_REQUIRE(qs::test::waitUntil([&] { return qs::test::s3FaultCounts(t.storage).held >= static_cast<int>(lane); },
                                           qs::test::patience));
    BOOST_TEST_REQUIRE(qs::test::waitUntil([&] { return smallEnded.load() == smallCount; }, qs::test::patience),
                       "the small files wait behind the held big ones");
    BOOST_TEST(qs::test::s3FaultCounts(t.storage).held == static_cast<int>(lane));
    {
        std::lock_guard lock(mutex);
        BOOST_TEST(mostBigActive == lane);
    }

    qs::test::armS3Faults(t.storage, {});
    BOOST_REQUIRE(qs::test::waitUntil([] { return qs::BackupTask::liveCount() == 0; }, qs::test::patience));
    watch.disconnect();
    for (const auto& [name, content] : files) {
        t.checkBackedUp(t.tree / name, content);
    }
    BOOST_TEST(t.jobErrorsByPath().empty());
    BOOST_TEST(mostBigActive == lane);
}

BOOST_AUTO_TEST_SUITE_END()
