// Labels: clitransfer ownground fidelity4 ownground4
// Fixtures: fakecloud s3
// Downloads of the engine's commands (cp, cloudfs) run as the engine program, held through its test
// switch right before a file's part is put in place, or right before a folder download makes its
// own folder, while the test changes the ground: another download of the same file into the same
// folder, the folder of a folder download moved away, a link or a FIFO put where the part was, a
// link put at the name of the folder to be made. Each ends at once: both downloads whole, or an
// error counted in the output with exit code 1, and nothing outside the target changed.
#include "tests/support/EngineCli.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"
#include "utils/TimeUtil.h"
#include "utils/UUID.h"
#include "utils/Util.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace download_ground_test {

namespace fs = boost::filesystem;
using nlohmann::json;
using qs::Path;
using qs::Path_cref;
using qs::test::EngineCliResult;
using qs::test::readFile;
using qs::test::writeFile;

bool hasText(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A hold of the engine through one of its test switches: QS_HOLD_BEFORE_PLACE (before placing a
// part) or QS_HOLD_BEFORE_OWN_FOLDER (before a folder download makes its own folder); two FIFOs in a
// folder of the test.
class PlaceHold {
public:
    explicit PlaceHold(std::string variable = "QS_HOLD_BEFORE_PLACE") : variable_(std::move(variable)) {
        for (const char* name : {"held", "go"}) {
            BOOST_TEST_REQUIRE(::mkfifo((dir_.path() / name).c_str(), 0600) == 0);
        }
    }
    std::string environment() const { return variable_ + "=" + dir_.path().string(); }

    // The path of the part the held download is about to place; empty when the run ended first.
    std::string waitHeld(std::future<EngineCliResult>& run) const {
        // Read-write: the open never waits, and the engine's own open finds a reader.
        const int fd = ::open((dir_.path() / "held").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        BOOST_TEST_REQUIRE(fd >= 0);
        std::string line;
        while (line.find('\n') == std::string::npos) {
            struct pollfd ready {fd, POLLIN, 0};
            if (::poll(&ready, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                if (got > 0) {
                    line.append(buffer, static_cast<size_t>(got));
                }
            } else if (run.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                break;
            }
        }
        ::close(fd);
        const size_t end = line.find('\n');
        return end == std::string::npos ? std::string() : line.substr(0, end);
    }

    // Lets the held download go on.
    void release() const {
        const int fd = ::open((dir_.path() / "go").c_str(), O_WRONLY | O_CLOEXEC);
        BOOST_TEST_REQUIRE(fd >= 0);
        BOOST_TEST(::write(fd, "\n", 1) == 1);
        ::close(fd);
    }

private:
    std::string variable_;
    qs::test::TempDir dir_;
};

// One account in a fresh tenant with S3 storage; each engine run here has folders of its own, so
// that two may run at once.
struct GroundTenant {
    qs::test::FakeCloud cloud;
    qs::test::S3Storage storage = qs::test::attachS3Storage(cloud);
    json account = cloud.addAccount("u", "p");
    qs::test::TempDir work;
    std::vector<std::unique_ptr<qs::test::TempDir>> roots;

    // An engine with its own AppRoot and temporary folder, signed in on its command line.
    qs::test::EngineCli engine(const std::vector<std::string>& environment = {}) {
        roots.push_back(std::make_unique<qs::test::TempDir>());
        const Path root = roots.back()->path();
        fs::create_directories(root / "tmp");
        qs::test::EngineCli cli{{"ServiceBaseUrl=" + cloud.baseUrl(), "AppRoot=" + (root / "app").string(),
                                 "S3Endpoint=" + qs::test::s3ServerUrl(),
                                 "UploadConnectionTestUrl=" + qs::test::s3ServerUrl(), "UserName=u", "Password=p"}};
        cli.environment() = {"TMP=" + (root / "tmp").string()};
        cli.environment().insert(cli.environment().end(), environment.begin(), environment.end());
        return cli;
    }

    // Uploads a local file or tree into the folder "/My Computers/h", made by the first upload.
    void upload(Path_cref local) {
        if (!madeFolder) {
            writeFile(work / "first" / "first.txt", "first\n");
            const EngineCliResult first =
                engine().run({"cp", (work / "first" / "first.txt").string(), "qsfs:///My Computers/h/"});
            BOOST_TEST_REQUIRE(first.exitCode == 0, first.out << first.err);
            madeFolder = true;
        }
        const EngineCliResult up = engine().run({"cp", "-r", local.string(), "qsfs:///My Computers/h"});
        BOOST_TEST_REQUIRE(up.exitCode == 0, up.out << up.err);
    }
    bool madeFolder = false;

    qs::CfsId idOf(const std::string& name) const {
        const json state = cloud.state();
        for (const auto& acc : state["accounts"]) {
            for (const auto& o : acc["objects"]) {
                if (o["name"] == name) {
                    return o["objectId"].get<qs::CfsId>();
                }
            }
        }
        BOOST_FAIL("no object " << name);
        return 0;
    }
    std::string link(const std::string& name) const {
        return "cloudfs://transfer?objid=" + qs::UUID(static_cast<uint64_t>(idOf(name))).str() + "&direction=0";
    }
};

} // namespace download_ground_test

BOOST_AUTO_TEST_SUITE(CliDownloadGroundTest)

using namespace download_ground_test;

// Two processes download one file into one folder at once: the first is held with its part
// written; the second runs whole meanwhile; then the first places its own part. Both end well and
// no part is left behind.
BOOST_AUTO_TEST_CASE(twoDownloadsOfOneFileIntoOneFolderBothSucceed) {
    GroundTenant t;
    const std::string content = qs::test::randomBytes(200000, 7);
    writeFile(t.work / "up" / "mid.bin", content);
    t.upload(t.work / "up" / "mid.bin");
    const Path into = t.work / "down";
    fs::create_directories(into);
    const std::vector<std::string> words = {"cp", "qsfs:///My Computers/h/mid.bin", into.string() + "/"};

    PlaceHold hold;
    const qs::test::EngineCli held = t.engine({hold.environment()});
    std::future<EngineCliResult> first = std::async(std::launch::async, [&] { return held.run(words); });
    BOOST_TEST_REQUIRE(!hold.waitHeld(first).empty(), "the first download ended before its hold");
    const EngineCliResult second = t.engine().run(words);
    hold.release();
    const EngineCliResult firstResult = first.get();
    BOOST_TEST(second.exitCode == 0, second.out << second.err);
    BOOST_TEST(firstResult.exitCode == 0, firstResult.out << firstResult.err);
    BOOST_TEST(readFile(into / "mid.bin") == content);
    BOOST_TEST(qs::test::namesIn(into) == std::vector<std::string>({"mid.bin"}));
}

// A folder download whose folder is moved away while a file is on its way (cp -r, and the cloud
// link into an existing folder, where the tree lands under its own name): the files that have
// nowhere to go are each an error, the count ends the run with exit code 1.
BOOST_AUTO_TEST_CASE(aFolderMovedDuringAFolderDownloadEndsWithTheCount) {
    GroundTenant t;
    for (int i = 0; i < 6; ++i) {
        writeFile(t.work / "up" / "tree" / fmt::format("f{}.txt", i), fmt::format("file {}\n", i));
    }
    t.upload(t.work / "up" / "tree");
    struct Row {
        const char* name;
        std::vector<std::string> words;
        // Where the run's own error shows.
        bool onStandardOutput;
    };
    const Path into = t.work / "down";
    const std::vector<Row> rows = {
        {"cp -r", {"cp", "-r", "qsfs:///My Computers/h/tree", into.string()}, false},
        {"cloudfs", {"cloudfs", t.link("tree"), into.string()}, true},
    };
    for (const Row& row : rows) {
        fs::remove_all(into);
        fs::remove_all(t.work / "moved");
        fs::create_directories(into);
        PlaceHold hold;
        const qs::test::EngineCli held = t.engine({hold.environment()});
        std::future<EngineCliResult> run = std::async(std::launch::async, [&] { return held.run(row.words); });
        const std::string part = hold.waitHeld(run);
        BOOST_TEST_REQUIRE(!part.empty(), row.name << ": the download ended before its hold");
        // Into an existing folder, the tree comes under its own name.
        BOOST_TEST(Path(part).parent_path() == into / "tree", row.name << ": " << part);
        fs::rename(into / "tree", t.work / "moved");
        hold.release();
        const EngineCliResult result = run.get();
        BOOST_TEST(result.exitCode == 1, row.name << ": " << result.out << result.err);
        const std::string shown = row.onStandardOutput ? result.out : result.err;
        BOOST_TEST(hasText(shown, "5 of 6 files not downloaded to"), row.name << ": " << shown);
        if (row.onStandardOutput) {
            BOOST_TEST(hasText(result.out, "\"result\":\"error\""), row.name << ": " << result.out);
        }
        // The held file went where its folder went; nothing was made again at the old place.
        BOOST_TEST(qs::test::namesIn(t.work / "moved").size() == 1u, row.name);
        BOOST_TEST(!fs::exists(into / "tree"), row.name);
    }
}

// Without interference, a folder fetched through a cloud link into an existing folder lands
// under its own name, whole.
BOOST_AUTO_TEST_CASE(aCloudLinkFolderLandsUnderItsOwnName) {
    GroundTenant t;
    writeFile(t.work / "up" / "album" / "a.txt", "a\n");
    writeFile(t.work / "up" / "album" / "sub" / "b.txt", "b\n");
    t.upload(t.work / "up" / "album");
    const Path into = t.work / "X";
    fs::create_directories(into);
    for (const std::string& target : {into.string(), into.string() + "/"}) {
        fs::remove_all(into / "album");
        const EngineCliResult result = t.engine().run({"cloudfs", t.link("album"), target});
        BOOST_TEST(result.exitCode == 0, target << ": " << result.out << result.err);
        BOOST_TEST(readFile(into / "album" / "a.txt") == "a\n", target);
        BOOST_TEST(readFile(into / "album" / "sub" / "b.txt") == "b\n", target);
        BOOST_TEST(qs::test::namesIn(into) == std::vector<std::string>({"album"}), target);
    }
}

// A hard link to a file outside the target, or a FIFO, put where the written part was: the
// run ends with exit code 1 instead of changing the outside file or waiting on the FIFO, and the
// file that stood at the name stays as it was.
BOOST_AUTO_TEST_CASE(whatIsPutInPlaceOfThePartIsNeverChangedNorPlaced) {
    GroundTenant t;
    writeFile(t.work / "up" / "doc.txt", "new content\n");
    t.upload(t.work / "up" / "doc.txt");
    const Path outside = t.work / "outside" / "keep.txt";
    const Path into = t.work / "down";
    const qs::TimePoint outsideTime = std::chrono::system_clock::from_time_t(qs::fromIsoString("2001-02-03T04:05:06Z"));
    struct Row {
        const char* name;
        std::function<void(const std::string& part)> plant;
    };
    const std::vector<Row> rows = {
        {"hard link", [&](const std::string& part) { fs::create_hard_link(outside, part); }},
        {"FIFO", [&](const std::string& part) { BOOST_TEST_REQUIRE(::mkfifo(part.c_str(), 0666) == 0); }},
    };
    for (const Row& row : rows) {
        fs::remove_all(t.work / "outside");
        fs::remove_all(into);
        writeFile(outside, "keep\n");
        BOOST_TEST_REQUIRE(::chmod(outside.c_str(), 0666) == 0);
        qs::util::setLastWriteTime(outside, outsideTime);
        writeFile(into / "doc.txt", "old content\n");
        PlaceHold hold;
        const qs::test::EngineCli held = t.engine({hold.environment()});
        const std::vector<std::string> words = {"cp", "qsfs:///My Computers/h/doc.txt", (into / "doc.txt").string()};
        std::future<EngineCliResult> run = std::async(std::launch::async, [&] { return held.run(words); });
        const std::string part = hold.waitHeld(run);
        BOOST_TEST_REQUIRE(!part.empty(), row.name << ": the download ended before its hold");
        fs::remove(part);
        row.plant(part);
        hold.release();
        const EngineCliResult result = run.get();
        BOOST_TEST(result.exitCode == 1, row.name << ": " << result.out << result.err);
        BOOST_TEST(readFile(outside) == "keep\n", row.name);
        BOOST_TEST(qs::test::fileMode(outside) == 0666u, row.name);
        BOOST_TEST((qs::util::lastWriteTime(outside) == outsideTime), row.name);
        BOOST_TEST(readFile(into / "doc.txt") == "old content\n", row.name);
    }
}

// A folder download into a folder every user may write (as /tmp): between the look that found the
// name of its own folder free and the making, a link (another user's, where there is one) is put at
// that name, leading to a folder only root may enter. cp -r and cloudfs end with exit code 1 and
// name the link; that folder keeps its mode, its time and its content, and nothing is written
// through the link.
BOOST_AUTO_TEST_CASE(aLinkPutWhereTheOwnFolderIsMadeIsRefusedByName) {
    GroundTenant t;
    writeFile(t.work / "up" / "tree" / "a.txt", "a\n");
    writeFile(t.work / "up" / "tree" / "sub" / "b.txt", "b\n");
    t.upload(t.work / "up" / "tree");
    const Path into = t.work / "shared";
    const Path closed = t.work / "closed";
    const qs::TimePoint closedTime = std::chrono::system_clock::from_time_t(qs::fromIsoString("2001-02-03T04:05:06Z"));
    const struct passwd* nobody = ::getpwnam("nobody");
    struct Row {
        const char* name;
        std::vector<std::string> words;
        bool onStandardOutput;
    };
    const std::vector<Row> rows = {
        {"cp -r", {"cp", "-r", "qsfs:///My Computers/h/tree", into.string()}, false},
        {"cloudfs", {"cloudfs", t.link("tree"), into.string()}, true},
    };
    for (const Row& row : rows) {
        fs::remove_all(into);
        fs::remove_all(closed);
        fs::create_directories(into);
        BOOST_TEST_REQUIRE(::chmod(into.c_str(), 01777) == 0);
        writeFile(closed / "keep.txt", "keep\n");
        BOOST_TEST_REQUIRE(::chmod(closed.c_str(), 0700) == 0);
        qs::util::setLastWriteTime(closed, closedTime);

        PlaceHold hold("QS_HOLD_BEFORE_OWN_FOLDER");
        const qs::test::EngineCli held = t.engine({hold.environment()});
        std::future<EngineCliResult> run = std::async(std::launch::async, [&] { return held.run(row.words); });
        const std::string folder = hold.waitHeld(run);
        BOOST_TEST_REQUIRE(!folder.empty(), row.name << ": the download ended before its hold");
        BOOST_TEST(Path(folder) == into / "tree", row.name);
        fs::create_directory_symlink(closed, folder);
        if (nobody != nullptr && ::geteuid() == 0) {
            BOOST_TEST_REQUIRE(::lchown(folder.c_str(), nobody->pw_uid, nobody->pw_gid) == 0);
        }
        hold.release();
        const EngineCliResult result = run.get();
        BOOST_TEST(result.exitCode == 1, row.name << ": " << result.out << result.err);
        const std::string shown = row.onStandardOutput ? result.out : result.err;
        BOOST_TEST(hasText(shown, "A link"), row.name << ": " << shown);
        BOOST_TEST(hasText(shown, "stands in place of the folder " + folder), row.name << ": " << shown);
        BOOST_TEST(qs::test::fileMode(closed) == 0700u, row.name);
        BOOST_TEST((qs::util::lastWriteTime(closed) == closedTime), row.name);
        BOOST_TEST(qs::test::namesIn(closed) == std::vector<std::string>({"keep.txt"}), row.name);
        BOOST_TEST(readFile(closed / "keep.txt") == "keep\n", row.name);
        BOOST_TEST(fs::is_symlink(into / "tree"), row.name);
    }
}

BOOST_AUTO_TEST_SUITE_END()
