// Labels: ownground restore ownground4
// Fixtures: fakecloud s3
// A restore run as root into a folder that a second local user owns, while that user swaps a
// folder of the restored tree for a link to a root-only folder once the first file is on its way:
// nothing lands outside the target (not a file, not a folder, not a changed time), every file
// that was not written is a job error naming the link, and the job ends with errors. A link that
// user placed on the way to the target before the run, at the target itself or above a missing
// target, is refused before anything is written; a link of root's own is followed, and folders
// that were there keep their modes. A file of that user at a restored name lends the restored file
// none of its mode; a folder at a file's name ends that file with an error at once and keeps what
// is in it.
#include "daemon/RealTimeReportSet.h"
#include "daemon/RestoreTask.h"
#include "core/JobStatus.h"
#include "tests/daemon/RestoreSite.h"
#include "tests/support/OtherUser.h"
#include "transfer/TargetFolder.h"
#include "utils/Base64.h"
#include "cloud/ClientInfo.h"
#include "core/SettingsManager.h"
#include "utils/FileModes.h"
#include "utils/Util.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace restore_test;
using qs::test::OtherUser;

constexpr int fileCount = 400;

std::string fileName(int i) {
    return fmt::format("f{:03}", i);
}

mode_t modeOf(const Path& path) {
    struct stat status {};
    BOOST_REQUIRE(::lstat(path.c_str(), &status) == 0);
    return status.st_mode & 07777;
}

// What a folder outside the target looks like: its mode and time, and every entry below it with
// its mode, time and content.
std::string stateOf(const Path& folder) {
    const auto one = [](const Path& path) {
        struct stat status {};
        BOOST_REQUIRE(::lstat(path.c_str(), &status) == 0);
        std::string text = fmt::format("{:o} {}.{}", status.st_mode, status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
        if (S_ISREG(status.st_mode)) {
            text += " " + qs::util::fileToString(path).value_or("?");
        }
        return text + "\n";
    };
    std::string state = one(folder);
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        state += it->path().lexically_relative(folder).string() + " " + one(it->path());
    }
    return state;
}

// A root-only folder with one file, both with an old time.
void makeVault(const Path& vault) {
    fs::create_directories(vault);
    qs::test::writeFile(vault / "secret", "root's own\n");
    BOOST_REQUIRE(::chmod(vault.c_str(), 0700) == 0);
    qs::util::setLastWriteTime(vault / "secret", qs::test::isoTime("2001-02-03T04:05:06Z"));
    qs::util::setLastWriteTime(vault, qs::test::isoTime("2001-02-03T04:05:06Z"));
}

// The device folders of the run (the default backup folders the restore may make a target in).
struct DeviceFolders {
    explicit DeviceFolders(const Path& folder) {
        qs::svc<qs::SettingsManager>()->set("DefaultJobDirs", folder.string());
        qs::svc<qs::ClientInfo>()->reset();
    }
    ~DeviceFolders() {
        qs::svc<qs::SettingsManager>()->set("DefaultJobDirs", "");
        qs::svc<qs::ClientInfo>()->reset();
    }
};

// Counts job errors into their job while it lives, as the engine wires them: the job's end status
// comes from that count.
struct JobErrorCounting {
    boost::signals2::scoped_connection connection = qs::jobErrorSignal.connect(
        [](qs::JobSetPtr job, CFSObject object, std::string text, qs::logs::LogLevel level) {
            qs::report::sendJobError(job, object, text, level);
        });
};

// Two small files in "top" of this computer's cloud folder.
void seedTop(RestoreTenant& t) {
    t.seedHere(json::array({{{"name", "top"}, {"type", CFSObject::DIR}, {"ref", "top"}},
                            {{"parent", "top"}, {"name", "a"}, {"size", 2}, {"type", CFSObject::FILE},
                             {"content", qs::util::base64Encode("a\n")}},
                            {{"parent", "top"}, {"name", "b"}, {"size", 2}, {"type", CFSObject::FILE},
                             {"content", qs::util::base64Encode("b\n")}}}));
}


// Files "cloud\n" of those names in "top" of this computer's cloud folder.
void seedTopWith(RestoreTenant& t, const std::vector<std::string>& names) {
    json objects = json::array({{{"name", "top"}, {"type", CFSObject::DIR}, {"ref", "top"}}});
    for (const std::string& name : names) {
        objects.push_back({{"parent", "top"}, {"name", name}, {"size", 6}, {"type", CFSObject::FILE},
                           {"content", qs::util::base64Encode("cloud\n")}});
    }
    t.seedHere(objects);
}

} // namespace

BOOST_AUTO_TEST_SUITE(OwnGroundRestoreTest)

BOOST_AUTO_TEST_CASE(aFolderSwappedForALinkDuringTheRunIsNeverFollowed, *qs::test::needsOtherUser()) {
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
    // listing's own check instead. Every other download that has checked its folder meanwhile waits
    // for the swap too, so that files are still to come when it happens however busy the machine.
    std::promise<void> listed;
    std::shared_future<void> listingOver = listed.get_future().share();
    std::promise<void> swapped;
    std::shared_future<void> swapOver = swapped.get_future().share();
    std::atomic<int> swaps{0};
    std::string swapOutput;
    int swapCode = -1;
    qs::TargetFolder::setAfterCheck([&](Path_cref folder) {
        if (folder != theirs / "top" / "sub") {
            return;
        }
        if (swaps.exchange(1) != 0) {
            swapOver.wait();
            return;
        }
        listingOver.wait();
        swapOutput = other.run("cd " + OtherUser::quote(theirs.string()) + " && ln -s " +
                                   OtherUser::quote(rootOnly.string()) + " top.swap && python3 -c " +
                                   OtherUser::quote(exchange) + " 2>&1",
                               &swapCode);
        swapped.set_value();
    });
    struct HookEnd {
        ~HookEnd() { qs::TargetFolder::setAfterCheck({}); }
    } hookEnd;

    // Job errors counted into the job as the engine does, and the run's last report.
    JobErrorCounting counting;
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

// Another user's link on the way to the target, made before the run: at the target's place in a
// folder every user may write, and above a missing target in the user's own folder inside a
// device folder. Neither is followed: the vault it leads to stays as it was, the run ends Failed
// with the link named; the same shape made by root is followed.
BOOST_AUTO_TEST_CASE(aLinkAnotherUserPlacedOnTheWayToTheTargetIsRefused) {
    OtherUser other;
    QS_REQUIRE_OTHER_USER(other);
    RestoreTenant t;
    seedTop(t);
    qs::test::TempDir ground;
    BOOST_TEST_REQUIRE(::chmod(ground.path().c_str(), 0755) == 0);
    const Path vault = ground / "vault";
    makeVault(vault);
    const Path shared = qs::test::sharedFolder(ground.path());
    const Path device = ground / "data" / "top";
    const Path home = device / "home";
    fs::create_directories(home);
    other.own(home);
    BOOST_TEST_REQUIRE(::chmod(home.c_str(), 0750) == 0);
    DeviceFolders folders(device);

    struct Case {
        const char* what;
        Path link;
        Path target;
    };
    const std::vector<Case> cases{{"the target itself", shared / "T", shared / "T"},
                                  {"above a missing target", home / "rt", home / "rt" / "x"}};
    for (const Case& c : cases) {
        BOOST_TEST_CONTEXT(c.what) {
            int code = -1;
            const std::string output =
                other.run("ln -s " + OtherUser::quote(vault.string()) + " " + OtherUser::quote(c.link.string()) + " 2>&1", &code);
            BOOST_TEST_REQUIRE(code == 0, output);
            const std::string before = stateOf(vault);
            const std::string homeBefore = stateOf(home);
            JobErrors errors;
            RestoreJob r(restoreRuleSet("67676767-0000-0000-0000-000000000002", {t.cloudPathOf("top").string()}, c.target));
            BOOST_TEST(!r.run());
            BOOST_TEST(stateOf(vault) == before);
            BOOST_TEST(stateOf(home) == homeBefore);
            BOOST_TEST(r.job->status() == qs::JobStatus::Failed);
            const auto texts = errors.all();
            BOOST_TEST_REQUIRE(texts.size() == 1u);
            BOOST_TEST(texts.front().find("Refused the link " + c.link.string()) != std::string::npos, texts.front());
            BOOST_TEST(texts.front().find("user " + other.name()) != std::string::npos, texts.front());
            fs::remove(c.link);
        }
    }

    // Root's own link in root's own folder is followed, the missing levels below it are made and
    // the folders that were there keep their modes.
    const Path mine = device / "mine";
    fs::create_directories(mine);
    BOOST_TEST_REQUIRE(::chmod(mine.c_str(), 0700) == 0);
    fs::create_symlink(mine, device / "to-mine");
    RestoreJob r(restoreRuleSet("67676767-0000-0000-0000-000000000003", {t.cloudPathOf("top").string()},
                                device / "to-mine" / "new" / "x"));
    BOOST_TEST(!r.run());
    BOOST_TEST(r.job->status() != qs::JobStatus::Failed);
    BOOST_TEST(qs::util::fileToString(mine / "new" / "x" / "top" / "a").value_or("") == "a\n");
    BOOST_TEST(modeOf(mine) == 0700u);
    BOOST_TEST(modeOf(mine / "new") == static_cast<mode_t>(qs::util::restoredFolderMode()));
}

// Files at the restored names before the run, planted with setuid, setgid and write for all: the
// restored file is root's own and takes none of that, from a file of the other user or from one of
// root's own in the other user's folder (the restored file mode instead). Its content is the
// cloud's.
BOOST_AUTO_TEST_CASE(aRestoredFileTakesNoModeFromAFileOfAnotherUser) {
    OtherUser other;
    QS_REQUIRE_OTHER_USER(other);
    RestoreTenant t;
    const auto normal = static_cast<mode_t>(qs::util::restoredFileMode());
    struct Planted {
        const char* name;
        bool theirs;
        mode_t mode;
        mode_t restored;
    };
    const std::vector<Planted> planted{{"setid", true, 06777, normal},
                                       {"open", true, 0777, normal},
                                       {"rootsown", false, 06777, normal}};
    std::vector<std::string> names;
    for (const Planted& p : planted) {
        names.emplace_back(p.name);
    }
    seedTopWith(t, names);

    qs::test::TempDir ground;
    BOOST_TEST_REQUIRE(::chmod(ground.path().c_str(), 0755) == 0);
    const Path theirs = ground / "T";
    for (const Planted& p : planted) {
        qs::test::writeFile(theirs / "top" / p.name, "planted\n");
    }
    other.own(theirs);
    for (const Planted& p : planted) {
        const Path file = theirs / "top" / p.name;
        if (!p.theirs) {
            BOOST_TEST_REQUIRE(::chown(file.c_str(), 0, 0) == 0);
        }
        // After the change of owner, which clears the set-id bits.
        BOOST_TEST_REQUIRE(::chmod(file.c_str(), p.mode) == 0);
    }

    JobErrorCounting counting;
    JobErrors errors;
    RestoreJob r(restoreRuleSet("67676767-0000-0000-0000-000000000004", {t.cloudPathOf("top").string()}, theirs));
    BOOST_TEST(!r.run());
    BOOST_TEST(errors.all().empty());
    BOOST_TEST(r.job->status() == qs::JobStatus::Finished);
    for (const Planted& p : planted) {
        BOOST_TEST_CONTEXT(p.name) {
            const Path file = theirs / "top" / p.name;
            struct stat status {};
            BOOST_TEST_REQUIRE(::lstat(file.c_str(), &status) == 0);
            BOOST_TEST(S_ISREG(status.st_mode));
            BOOST_TEST(status.st_uid == ::geteuid());
            BOOST_TEST((status.st_mode & 07777) == p.restored);
            BOOST_TEST((status.st_mode & S_IWOTH) == 0u);
            BOOST_TEST(qs::util::fileToString(file).value_or("") == "cloud\n");
        }
    }
}

// Root's files in a folder of root that the other user's group may write (0775): a file there may
// be that user's doing (put there, or a hard link), so its mode may narrow the restored mode but
// never widen it: root's 0600 file comes back 0600, its 0640 file no wider, and none with group or
// other write.
BOOST_AUTO_TEST_CASE(aRestoredFileInAFolderAnotherGroupMayWriteKeepsNoWiderMode, *qs::test::needsOtherUser()) {
    OtherUser other;
    QS_REQUIRE_OTHER_USER(other);
    RestoreTenant t;
    const auto normal = static_cast<mode_t>(qs::util::restoredFileMode());
    struct Planted {
        const char* name;
        mode_t mode;
        mode_t restored;
    };
    const std::vector<Planted> planted{{"private", 0600, 0600 & normal},
                                       {"grouped", 0640, 0640 & normal},
                                       {"open", 0666, normal & 0755}};
    std::vector<std::string> names;
    for (const Planted& p : planted) {
        names.emplace_back(p.name);
    }
    seedTopWith(t, names);

    qs::test::TempDir ground;
    BOOST_TEST_REQUIRE(::chmod(ground.path().c_str(), 0755) == 0);
    const Path target = ground / "G";
    const Path top = target / "top";
    for (const Planted& p : planted) {
        qs::test::writeFile(top / p.name, "planted\n");
        BOOST_TEST_REQUIRE(::chmod((top / p.name).c_str(), p.mode) == 0);
    }
    BOOST_TEST_REQUIRE(::chown(top.c_str(), 0, other.gid()) == 0);
    BOOST_TEST_REQUIRE(::chmod(top.c_str(), 0775) == 0);

    JobErrors errors;
    RestoreJob r(restoreRuleSet("67676767-0000-0000-0000-000000000005", {t.cloudPathOf("top").string()}, target));
    BOOST_TEST(!r.run());
    BOOST_TEST(errors.all().empty());
    BOOST_TEST(r.job->status() == qs::JobStatus::Finished);
    for (const Planted& p : planted) {
        BOOST_TEST_CONTEXT(p.name) {
            const Path file = top / p.name;
            BOOST_TEST(modeOf(file) == p.restored);
            BOOST_TEST((modeOf(file) & 0022) == 0u);
            BOOST_TEST(qs::util::fileToString(file).value_or("") == "cloud\n");
        }
    }
    BOOST_TEST(modeOf(top) == 0775u);
}

// A link, a FIFO or a file where a restored folder is to be: the job's error names it as what it
// is, and nothing is written through it or below it.
BOOST_AUTO_TEST_CASE(whatStandsInAFoldersPlaceIsNamedAsWhatItIs) {
    RestoreTenant t;
    t.seedHere(json::array({{{"name", "top"}, {"type", CFSObject::DIR}, {"ref", "top"}},
                            {{"parent", "top"}, {"name", "sub"}, {"type", CFSObject::DIR}, {"ref", "sub"}},
                            {{"parent", "sub"}, {"name", "a"}, {"size", 2}, {"type", CFSObject::FILE},
                             {"content", qs::util::base64Encode("a\n")}}}));
    const Path outside = t.folders / "outside";
    struct Row {
        const char* kind;
        std::function<void(const Path& at)> plant;
    };
    const std::vector<Row> rows{
        {"a link", [&](const Path& at) { fs::create_directory_symlink(outside, at); }},
        {"a FIFO", [](const Path& at) { BOOST_TEST_REQUIRE(::mkfifo(at.c_str(), 0600) == 0); }},
        {"a file", [](const Path& at) { qs::test::writeFile(at, "planted\n"); }},
    };
    int run = 0;
    for (const Row& row : rows) {
        BOOST_TEST_CONTEXT(row.kind) {
            fs::remove_all(t.target);
            fs::remove_all(outside);
            fs::create_directories(outside);
            fs::create_directories(t.target / "top");
            const Path at = t.target / "top" / "sub";
            row.plant(at);
            JobErrors errors;
            RestoreJob r(restoreRuleSet(fmt::format("67676767-0000-0000-0000-00000000001{}", run++),
                                        {t.cloudPathOf("top").string()}, t.target));
            BOOST_TEST(!r.run());
            const auto texts = errors.all();
            const std::string said = fmt::format("Directory creation error: {} stands in place of the folder {}",
                                                 row.kind, at.string());
            BOOST_TEST(std::count_if(texts.begin(), texts.end(),
                                     [&](const std::string& text) { return text.find(said) != std::string::npos; }) ==
                           1,
                       fmt::format("{}", fmt::join(texts, " | ")));
            BOOST_TEST(fs::is_empty(outside));
        }
    }
}

// A folder where a file is to be restored: that file ends at once with a job error naming the
// folder (no retry schedule to wait through), the folder and what is in it stay, the other files
// are restored and the job ends with errors.
BOOST_AUTO_TEST_CASE(aFolderAtAFilesNameEndsThatFileAtOnceAndLosesNothing) {
    RestoreTenant t;
    seedTop(t);
    const Path inTheWay = t.target / "top" / "a";
    qs::test::writeFile(inTheWay / "inner.txt", "inner\n");
    JobErrorCounting counting;
    JobErrors errors;
    RestoreJob r(restoreRuleSet("67676767-0000-0000-0000-000000000005", {t.cloudPathOf("top").string()}, t.target));
    BOOST_TEST(!r.run());
    BOOST_TEST(r.job->status() == qs::JobStatus::FinishedWithErrors);
    const auto texts = errors.all();
    BOOST_TEST_REQUIRE(texts.size() == 1u);
    BOOST_TEST(texts.front().find(inTheWay.string()) != std::string::npos, texts.front());
    BOOST_TEST(texts.front().find(std::strerror(EISDIR)) != std::string::npos, texts.front());
    BOOST_TEST(fs::is_directory(fs::symlink_status(inTheWay)));
    BOOST_TEST(qs::util::fileToString(inTheWay / "inner.txt").value_or("") == "inner\n");
    BOOST_TEST(qs::util::fileToString(t.target / "top" / "b").value_or("") == "b\n");
    BOOST_TEST(std::distance(fs::directory_iterator(t.target / "top"), fs::directory_iterator()) == 2,
               "a part file was left behind");
}

BOOST_AUTO_TEST_SUITE_END()
