// Labels: restore
// Fixtures: fakecloud s3
// Restore runs of real restore jobs against the stand-in service, with content in moto (written
// by the real uploader) or served by the service itself: a tree comes back with its times and
// empty folders, failed fetches are set aside with retry times that the sweep takes up once the
// clock passes them, stops leave the progress rows, missing include paths fail the job, cloud
// names that would lead out of the target are refused, and a run killed in the middle is finished
// by a new task over the same rows, fetching only what was left.
#include "daemon/RestoreTask.h"

#include "cloud/RestListing.h"
#include "core/DAOService.h"
#include "core/JobStatus.h"
#include "core/RestoreDAO.h"
#include "core/Signals.h"
#include "daemon/DeviceConfiguration.h"
#include "tests/daemon/RestoreSite.h"
#include "tests/daemon/JobTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ObjectTenant.h"
#include "tests/support/S3TestStorage.h"
#include "transfer/Uploader.h"
#include "utils/Base64.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using nlohmann::json;
using qs::CFSObject;
using qs::Path;
using qs::Path_cref;
using qs::test::readFile;
using qs::test::writeFile;

namespace {

using namespace restore_test;

qs::TimePoint timeOf(const std::string& iso) {
    return std::chrono::system_clock::from_time_t(qs::fromIsoString(iso));
}

// Every file below the folder (relative generic path -> content), folders listed with a "/".
std::map<std::string, std::string> treeOf(Path_cref root) {
    std::map<std::string, std::string> tree;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        tree[fs::is_directory(it->path()) ? rel + "/" : rel] = fs::is_directory(it->path()) ? "" : readFile(it->path());
    }
    return tree;
}

bool isPartFile(Path_cref path) {
    return path.extension() == ".dcache2" || path.extension() == ".dcache1";
}

} // namespace

BOOST_AUTO_TEST_SUITE(RestoreTaskTest)

// Two folders with files, a loose file and an empty folder come back byte for byte with the cloud
// times of files and folders; the job ends Finished with no rows left and logs its end.
BOOST_AUTO_TEST_CASE(treeComesBackWithTimes) {
    RestoreTenant t;
    const Path tree = t.base / "tree";
    const std::map<std::string, std::string> files = {
        {"one.txt", std::string(3000, 'o')},
        {"A/two.bin", qs::test::randomBytes(200000, 3)},
        {"B/three.txt", qs::test::looseText(50000, 4)},
    };
    int minute = 0;
    for (const auto& [name, content] : files) {
        writeFile(tree / name, content);
        qs::util::setLastWriteTime(tree / name, timeOf("2021-03-04T05:06:07Z") + std::chrono::minutes(++minute));
    }
    fs::create_directories(tree / "Empty");
    t.upload(tree);
    // The cloud's modification time of each folder, by name.
    const CFSObject treeFolder = t.cachedAt(tree, qs::DirOnly);
    std::map<std::string, qs::TimePoint> folders = {{"", treeFolder.getLastModified()}};
    for (const CFSObject& child : qs::rest::getFiles<CFSObject>(treeFolder, qs::ForEachFilesParams{})) {
        if (!child.isFile()) {
            folders[child.getTrunkPath().filename().string()] = child.getLastModified();
        }
    }
    BOOST_REQUIRE_EQUAL(folders.size(), 4u);

    qs::test::LogCapture log;
    RestoreJob r(restoreRuleSet("11111111-0000-0000-0000-000000000001", {t.cloudPathOf("tree").string()}, t.target));
    const int getsBefore = t.s3Gets();
    BOOST_TEST(!r.run());

    const auto restored = treeOf(t.target / "tree");
    const auto original = treeOf(tree);
    for (const auto& [name, content] : original) {
        const auto found = restored.find(name);
        BOOST_TEST((found != restored.end() && found->second == content), name << " restored");
    }
    for (const auto& [name, content] : restored) {
        BOOST_TEST(original.count(name) == 1u, name << " is no more than the original has");
    }
    for (const auto& [name, content] : files) {
        BOOST_TEST((qs::util::lastWriteTime(t.target / "tree" / name) == qs::util::lastWriteTime(tree / name)), name);
    }
    for (const auto& [name, modified] : folders) {
        BOOST_TEST((qs::util::lastWriteTime(t.target / "tree" / name) == modified), name);
    }
    BOOST_TEST(r.job->status() == qs::JobStatus::Finished);
    BOOST_TEST(r.rows() == 0);
    BOOST_TEST(log.count(qs::logs::INFO, "Restore job " + r.job->name() + " complete") == 1);
    BOOST_TEST(log.count(qs::logs::INFO, "Starting restore job " + r.job->name()) == 1);
    BOOST_TEST(t.s3Gets() - getsBefore == 3);
    // The task goes with the last piece of work that held it.
    BOOST_TEST(qs::test::waitUntil([] { return qs::runningRestoreTasks.load() == 0; }, std::chrono::minutes(1)));
}

// A folder with more files than the run keeps in flight, hands on per query and writes per
// group of finished rows: each file is fetched once (a finished file whose row waits to be
// written is not handed on again), and the run ends with every file in place and no row left.
BOOST_AUTO_TEST_CASE(eachFileOfALargeFolderIsFetchedOnce) {
    RestoreTenant t;
    const Path tree = t.base / "wide";
    std::map<std::string, std::string> files;
    for (int i = 0; i < 150; ++i) {
        files[fmt::format("f{:03}.txt", i)] = qs::test::looseText(500 + i, i);
    }
    for (const auto& [name, content] : files) {
        writeFile(tree / name, content);
    }
    t.upload(tree);

    RestoreJob r(restoreRuleSet("11111111-0000-0000-0000-000000000002", {t.cloudPathOf("wide").string()}, t.target));
    const int getsBefore = t.s3Gets();
    BOOST_TEST(!r.run());
    BOOST_TEST(t.s3Gets() - getsBefore == static_cast<int>(files.size()));
    BOOST_TEST(r.job->status() == qs::JobStatus::Finished);
    BOOST_TEST(r.rows() == 0);
    for (const auto& [name, content] : files) {
        BOOST_TEST((readFile(t.target / "wide" / name) == content), name);
    }
}

// A fetch that keeps failing with 503 is set aside: download 2, attempt 2, retry at now + 300 s on
// the clock; a stop in that moment ends the run Stopped with the rows kept and no end line.
// Once the clock passes the retry time, the sweep fetches the file again and the run finishes.
BOOST_AUTO_TEST_CASE(failedFetchIsSetAsideAndRetried) {
    RestoreTenant t;
    const json made = t.seedHere(json::array(
        {{{"name", "box"}, {"type", CFSObject::DIR}, {"ref", "box"}},
         {{"parent", "box"}, {"name", "good.txt"}, {"size", 4}, {"type", CFSObject::FILE},
          {"content", qs::util::base64Encode("good")}, {"ref", "good"}},
         {{"parent", "box"}, {"name", "bad.txt"}, {"size", 3}, {"type", CFSObject::FILE},
          {"content", qs::util::base64Encode("bad")}, {"ref", "bad"}}}));
    const qs::CfsId bad = made["refs"]["bad"].get<qs::CfsId>();
    const json fault = {{"method", "GET"}, {"path", "/_storage/objects/" + std::to_string(bad) + "$"}, {"status", 503},
                       {"times", nullptr}};
    const std::string include = t.cloudPathOf("box").string();
    // The service checks request times against its own clock: the test clock starts at the
    // machine's time, and the check is off for the 301 seconds the test moves it on.
    const time_t start = std::time(nullptr);
    qs::test::TestClock clock(qs::toIsoString(start));
    // The retry pauses of the failing requests must not move the times the rows record.
    clock.sleepsTakeNoTime();
    t.cloud.setClockTolerance(std::nullopt);

    // Stopped right when the failure is reported.
    t.cloud.injectFault(fault);
    RestoreJob stopped(restoreRuleSet("22222222-0000-0000-0000-000000000001", {include}, t.target / "stopped"));
    fs::create_directories(t.target / "stopped");
    {
        qs::test::LogCapture log;
        boost::signals2::scoped_connection stopper = qs::logs::logSignal.connect([&](const qs::LogEntry& entry) {
            if (entry.message.find("bad.txt") != std::string::npos &&
                entry.message.find("download attempt 1 failed:") != std::string::npos) {
                stopped.job->requestStop(true);
            }
        });
        BOOST_TEST(stopped.run());
        stopper.disconnect();
        BOOST_TEST((stopped.row(bad) == std::tuple<int, int, int64_t>{2, 2, start + 300}));
        BOOST_TEST(stopped.job->status() == qs::JobStatus::Stopped);
        BOOST_TEST(log.count(qs::logs::INFO, "Restore job " + stopped.job->name() + " complete") == 0);
        BOOST_TEST(stopped.rows() >= 2);
        BOOST_TEST(!fs::exists(t.target / "stopped/box/bad.txt"));
    }
    t.cloud.clearFaults();

    // Not stopped: the sweep waits for the clock, then fetches again.
    t.cloud.injectFault(fault);
    RestoreJob retried(restoreRuleSet("22222222-0000-0000-0000-000000000002", {include}, t.target / "retried"));
    fs::create_directories(t.target / "retried");
    qs::test::LogCapture log;
    const bool wasStopped = retried.run([&] {
        BOOST_REQUIRE(log.waitFor(qs::logs::INFO, "download attempt 1 failed", 1, std::chrono::minutes(4)));
        t.cloud.clearFaults();
        clock.setSystemNow(qs::toIsoString(start + 301));
    });
    BOOST_TEST(!wasStopped);
    BOOST_TEST(retried.job->status() == qs::JobStatus::Finished);
    BOOST_TEST(readFile(t.target / "retried/box/bad.txt") == "bad");
    BOOST_TEST(readFile(t.target / "retried/box/good.txt") == "good");
    BOOST_TEST(retried.rows() == 0);
    BOOST_TEST(log.count(qs::logs::INFO, "download attempt") == 1);
    BOOST_TEST(log.count(qs::logs::INFO, "Restore job " + retried.job->name() + " complete") == 1);
}

// An include path missing in the cloud fails the job with one job error naming its cloud path,
// and the run still ends; beside an include path that exists, that one is still restored.
BOOST_AUTO_TEST_CASE(missingIncludePathFailsTheJob) {
    RestoreTenant t;
    t.seedHere(json::array({{{"name", "here"}, {"type", CFSObject::DIR}, {"ref", "here"}},
                            {{"parent", "here"}, {"name", "x.txt"}, {"size", 1}, {"type", CFSObject::FILE},
                             {"content", qs::util::base64Encode("x")}}}));
    const std::string missing = t.cloudPathOf("nowhere").string();
    {
        JobErrors errors;
        qs::test::LogCapture log;
        RestoreJob r(restoreRuleSet("33333333-0000-0000-0000-000000000001", {missing}, t.target));
        BOOST_TEST(!r.run());
        BOOST_TEST(r.job->status() == qs::JobStatus::Failed);
        const auto texts = errors.all();
        BOOST_REQUIRE_EQUAL(texts.size(), 1u);
        BOOST_TEST(texts[0].find("The folder or device selected for restore does not exist in this account") == 0u);
        BOOST_TEST(texts[0].find(missing) != std::string::npos);
        BOOST_TEST(log.count(qs::logs::INFO, "Restore job " + r.job->name() + " complete") == 1);
        BOOST_TEST(r.rows() == 0);
    }
    JobErrors errors;
    RestoreJob r(restoreRuleSet("33333333-0000-0000-0000-000000000002", {missing, t.cloudPathOf("here").string()},
                                t.target));
    BOOST_TEST(!r.run());
    BOOST_TEST(errors.all().size() == 1u);
    BOOST_TEST(readFile(t.target / "here/x.txt") == "x");
}

// Cloud names that are not one plain name, and a folder of the target that is a link to a place
// outside, are refused with a job error; nothing is written outside the target.
BOOST_AUTO_TEST_CASE(namesLeadingOutOfTheTargetAreRefused) {
    RestoreTenant t;
    const Path outside = t.folders / "outside";
    fs::create_directories(outside);
    const auto file = [](const std::string& parent, const std::string& name) {
        return json{{"parent", parent}, {"name", name}, {"size", 3}, {"type", CFSObject::FILE},
                    {"content", qs::util::base64Encode("abc")}};
    };
    t.seedHere(json::array({{{"name", "names"}, {"type", CFSObject::DIR}, {"ref", "names"}},
                            file("names", ".."),
                            file("names", "a/b"),
                            file("names", "c\\d"),
                            {{"parent", "names"}, {"name", ".."}, {"type", CFSObject::DIR}, {"ref", "up"}},
                            file("up", "escaped.txt"),
                            {{"parent", "names"}, {"name", "linked"}, {"type", CFSObject::DIR}, {"ref", "linked"}},
                            file("linked", "escaped.txt"),
                            file("names", "fine.txt")}));
    fs::create_directories(t.target / "names");
    fs::create_directory_symlink(outside, t.target / "names" / "linked");
    JobErrors errors;
    RestoreJob r(restoreRuleSet("44444444-0000-0000-0000-000000000001", {t.cloudPathOf("names").string()}, t.target));
    BOOST_TEST(!r.run());
    BOOST_TEST(readFile(t.target / "names/fine.txt") == "abc");
    const auto texts = errors.all();
    int refused = 0;
    int linkRefused = 0;
    for (const auto& text : texts) {
        refused += text.find("Cloud name refused for restore") != std::string::npos ? 1 : 0;
        linkRefused += text.find("Directory creation error") != std::string::npos &&
                               text.find((t.target / "names" / "linked").string()) != std::string::npos
                           ? 1
                           : 0;
    }
    // "..", "a/b", "c\d" and the folder ".."; the link is refused where the walk meets it, the
    // folder's listing is left alone.
    BOOST_TEST(refused == 4, fmt::format("{}", fmt::join(texts, " | ")));
    BOOST_TEST(linkRefused == 1, fmt::format("{}", fmt::join(texts, " | ")));
    BOOST_TEST(fs::is_empty(outside));
    for (fs::recursive_directory_iterator it(t.folders.path()), end; it != end; ++it) {
        if (it->path().filename() == "escaped.txt" || it->path().filename() == "b" || it->path().filename() == "d") {
            BOOST_TEST(false, "written: " << it->path());
        }
    }
}

// A child program runs the restore and is killed with SIGKILL while files are in flight: no file
// under a real name is partly written, and a new task over the same rows finishes the job,
// fetching only the files whose rows were not done.
BOOST_AUTO_TEST_CASE(killedRunIsFinishedByANewTask) {
    RestoreTenant t;
    const Path tree = t.base / "tree";
    const std::map<std::string, std::string> files = {
        {"a.txt", qs::test::looseText(40000, 1)},
        {"sub/b.bin", qs::test::randomBytes(900000, 2)},
        {"sub/c.txt", std::string(5000, 'c')},
        {"big.bin", qs::test::randomBytes(12 * 1024 * 1024, 3)},
        {"sub/deeper/d.txt", qs::test::looseText(20000, 5)},
    };
    for (const auto& [name, content] : files) {
        writeFile(tree / name, content);
    }
    t.upload(tree);
    const json ruleSet =
        restoreRuleSet("55555555-0000-0000-0000-000000000001", {t.cloudPathOf("tree").string()}, t.target);

    // The children keep their own database: an open database is not shared between processes.
    const auto childArguments = [&](const std::string& holdAt) {
        std::vector<std::string> arguments = {qs::test::helperProgram("qs_restore_child").string(),
                                              "TestDeviceId=" + std::to_string(t.thisDevice), "TestHoldAt=" + holdAt,
                                              "TestJob=" + ruleSet.dump()};
        for (const auto& setting : t.engineSettings()) {
            arguments.push_back(setting.starts_with("VarDir=") ? "VarDir=" + (t.folders / "child-var").string()
                                                               : setting);
        }
        return arguments;
    };
    {
        qs::test::ChildProcess child(childArguments("c.txt"));
        BOOST_REQUIRE_MESSAGE(child.waitForOutput("HOLD", std::chrono::minutes(4)),
                              "exit " << child.wait(std::chrono::seconds(10)) << child.output() << child.errors());
        child.signal(SIGKILL);
        BOOST_TEST(child.wait(std::chrono::minutes(1)) == 128 + SIGKILL);
        BOOST_TEST(child.output().find("FINISHED") == std::string::npos);
    }
    // Whatever stands under a real name is complete.
    for (fs::recursive_directory_iterator it(t.target), end; it != end; ++it) {
        if (fs::is_regular_file(it->path()) && !isPartFile(it->path())) {
            const std::string rel = it->path().lexically_relative(t.target / "tree").generic_string();
            BOOST_REQUIRE_MESSAGE(files.contains(rel), rel);
            BOOST_TEST((readFile(it->path()) == files.at(rel)), rel);
        }
    }

    const int getsBefore = t.s3Gets();
    qs::test::ChildProcess again(childArguments(""));
    BOOST_REQUIRE_EQUAL(again.wait(std::chrono::minutes(4)), 0);
    const std::string output = again.output();
    const auto pendingAt = output.find("PENDING ");
    BOOST_REQUIRE(pendingAt != std::string::npos);
    const int pending = std::stoi(output.substr(pendingAt + 8));
    BOOST_TEST(pending >= 1, output.substr(0, 3000));
    BOOST_TEST(pending < static_cast<int>(files.size()));
    BOOST_TEST(output.find(fmt::format("FINISHED 0 STATUS {} ROWS 0", static_cast<int>(qs::JobStatus::Finished))) !=
                   std::string::npos,
               output);
    BOOST_TEST(t.s3Gets() - getsBefore == pending);
    for (const auto& [name, content] : files) {
        BOOST_TEST((readFile(t.target / "tree" / name) == content), name);
    }
}

BOOST_AUTO_TEST_SUITE_END()
