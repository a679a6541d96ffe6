// Labels: ownground restore
// Fixtures: fakecloud s3
// A restore run as root into a folder that a second local user owns, while that user swaps a
// folder of the restored tree for a link to a root-only folder once the first file is on its way:
// nothing lands outside the target (not a file, not a folder, not a changed time), every file
// that was not written is a job error naming the link, and the job ends with errors.
#include "daemon/RealTimeReportSet.h"
#include "daemon/RestoreTask.h"
#include "core/JobStatus.h"
#include "tests/daemon/RestoreSite.h"
#include "tests/support/OtherUser.h"
#include "transfer/TargetFolder.h"
#include "utils/Base64.h"
#include "utils/Util.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>

#include <sys/stat.h>

namespace {

using namespace restore_test;
using qs::test::OtherUser;

constexpr int fileCount = 400;

std::string fileName(int i) {
    return fmt::format("f{:03}", i);
}

} // namespace

BOOST_AUTO_TEST_SUITE(OwnGroundRestoreTest)

BOOST_AUTO_TEST_CASE(aFolderSwappedForALinkDuringTheRunIsNeverFollowed) {
    OtherUser other;
    QS_REQUIRE_OTHER_USER(other);
    RestoreTenant t;
    // Reachable by the other user; their target T and a root-only folder beside it.
    qs::test::TempDir ground;
    BOOST_TEST_REQUIRE(::chmod(ground.path().c_str(), 0755) == 0);
    const Path theirs = ground / "T";
    const Path rootOnly = ground / "root-only";
    fs::create_directories(theirs);
    fs::create_directories(rootOnly);
    other.own(theirs);
    BOOST_TEST_REQUIRE(::chmod(rootOnly.c_str(), 0700) == 0);
    const qs::TimePoint rootOnlyTime = qs::test::isoTime("2001-02-03T04:05:06Z");
    qs::util::setLastWriteTime(rootOnly, rootOnlyTime);

    json objects = json::array({{{"name", "top"}, {"type", CFSObject::DIR}, {"ref", "top"}},
                                {{"parent", "top"}, {"name", "sub"}, {"type", CFSObject::DIR}, {"ref", "sub"}}});
    for (int i = 0; i < fileCount; ++i) {
        objects.push_back({{"parent", "sub"}, {"name", fileName(i)}, {"size", 5}, {"type", CFSObject::FILE},
                           {"content", qs::util::base64Encode(fileName(i) + "\n")}});
    }
    t.seedHere(objects);

    // The other user's swap, once, while the first file's download holds its folder open: a link
    // to the root-only folder and the restored "top" trade places in one step (renameat2 with
    // RENAME_EXCHANGE), so "top" is never missing and the restore never makes it anew.
    const std::string exchange = "import ctypes\n"
                                 "libc = ctypes.CDLL(None, use_errno=True)\n"
                                 "if libc.renameat2(-100, b'top.swap', -100, b'top', 2) != 0:\n"
                                 "    raise SystemExit(ctypes.get_errno())\n";
    // The swap waits for the end of the listing: a name listed after it would be refused by the
    // listing's own check instead.
    std::promise<void> listed;
    std::shared_future<void> listingOver = listed.get_future().share();
    std::atomic<int> swaps{0};
    std::string swapOutput;
    int swapCode = -1;
    qs::TargetFolder::setAfterCheck([&](Path_cref folder) {
        if (folder != theirs / "top" / "sub" || swaps.exchange(1) != 0) {
            return;
        }
        if (listingOver.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
            return;
        }
        swapOutput = other.run("cd " + OtherUser::quote(theirs.string()) + " && ln -s " +
                                   OtherUser::quote(rootOnly.string()) + " top.swap && python3 -c " +
                                   OtherUser::quote(exchange) + " 2>&1",
                               &swapCode);
    });
    struct HookEnd {
        ~HookEnd() { qs::TargetFolder::setAfterCheck({}); }
    } hookEnd;

    // Job errors counted into the job as the engine does, and the run's last report.
    boost::signals2::scoped_connection counting = qs::jobErrorSignal.connect(
        [](qs::JobSetPtr job, CFSObject object, std::string text, qs::logs::LogLevel level) {
            qs::report::sendJobError(job, object, text, level);
        });
    std::mutex reportMutex;
    json lastReport;
    boost::signals2::scoped_connection reports = qs::report::jobReportSignal.connect([&](const json& report) {
        std::lock_guard lock(reportMutex);
        lastReport = report;
    });
    JobErrors errors;

    RestoreJob r(restoreRuleSet("67676767-0000-0000-0000-000000000001", {t.cloudPathOf("top").string()}, theirs));
    BOOST_TEST(!r.run({}, [&](bool) { listed.set_value(); }));
    BOOST_TEST_REQUIRE(swaps.load() == 1);
    BOOST_TEST_REQUIRE(swapCode == 0, swapOutput);

    // Nothing below the root-only folder, and not even its time changed.
    BOOST_TEST(fs::is_empty(rootOnly));
    BOOST_TEST((qs::util::lastWriteTime(rootOnly) == rootOnlyTime));
    BOOST_TEST(fs::is_symlink(theirs / "top"));
    // What was written lies in the folder the swap moved aside; every other file is an error.
    std::set<std::string> landed;
    for (fs::recursive_directory_iterator it(theirs), end; it != end; ++it) {
        if (fs::is_symlink(it->symlink_status())) {
            it.disable_recursion_pending();
            continue;
        }
        if (fs::is_regular_file(it->symlink_status())) {
            BOOST_TEST(it->path().parent_path() == theirs / "top.swap" / "sub", it->path());
            landed.insert(it->path().filename().string());
        }
    }
    std::set<std::string> refused;
    for (const std::string& text : errors.all()) {
        // Refused by the check of the file's path or, swapped in after that check, by the walk.
        if (text.rfind("Refused ", 0) != 0) {
            BOOST_TEST(false, "unexpected job error: " << text);
            continue;
        }
        refused.insert(Path(text.substr(text.rfind(' ') + 1)).filename().string());
    }
    BOOST_TEST_MESSAGE(landed.size() << " files written before the swap, " << refused.size() << " refused");
    BOOST_TEST(!refused.empty());
    BOOST_TEST(landed.size() + refused.size() == static_cast<size_t>(fileCount));
    for (const std::string& name : refused) {
        BOOST_TEST(landed.count(name) == 0u, name);
    }
    BOOST_TEST(r.job->status() == qs::JobStatus::FinishedWithErrors);
    std::lock_guard lock(reportMutex);
    BOOST_TEST(lastReport.value("status", "") == qs::JobStatus::toString(qs::JobStatus::FinishedWithErrors),
               lastReport.dump());
}

BOOST_AUTO_TEST_SUITE_END()
