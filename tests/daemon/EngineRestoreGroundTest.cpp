// Labels: restore engine fidelity5
// Fixtures: fakecloud s3
// A restore run that ends when idle (-e) while another hand changes its ground: the parts of some
// files are taken away after their check and right before their rename (the engine's test switch
// QS_DROP_PARTS_BEFORE_RENAME), and a link and a FIFO stand where two folders of the restored tree
// belong. Each of those files is given up at once, with no retry schedule to wait through; the
// run ends with exit code 1 and says how many files it did not restore, the files of the refused
// folders included. The other files are restored and nothing outside the target changes.
#include "tests/support/BackupSite.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <chrono>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = boost::filesystem;
using qs::Path;

namespace {

bool hasText(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

BOOST_AUTO_TEST_SUITE(EngineRestoreGroundTest)

BOOST_AUTO_TEST_CASE(filesLostToTheGroundEndTheRunAtOnceAndAreCounted) {
    qs::test::BackupSite site;
    const qs::test::Tree restored = {{"a.txt", "alpha\n"}, {"sub/b.txt", "beta\n"}};
    const qs::test::Tree dropped = {{"gone1.txt", "one\n"}, {"gone2.txt", "two\n"}, {"sub/gone3.txt", "three\n"}};
    // Four files below the folder a link stands for, two below the one a FIFO stands for.
    const qs::test::Tree refused = {{"blocked/x0.txt", "x0\n"}, {"blocked/x1.txt", "x1\n"}, {"blocked/x2.txt", "x2\n"},
                                    {"blocked/deep/y.txt", "y\n"}, {"piped/p0.txt", "p0\n"}, {"piped/p1.txt", "p1\n"}};
    for (const auto* files : {&restored, &dropped, &refused}) {
        site.write(*files);
    }
    BOOST_TEST_REQUIRE(site.run() == 0);

    const Path target = site.dir / "restored";
    const Path tree = target / site.tree.filename();
    const Path elsewhere = site.dir / "elsewhere";
    fs::create_directories(tree);
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, tree / "blocked");
    BOOST_TEST_REQUIRE(::mkfifo((tree / "piped").c_str(), 0600) == 0);
    site.addRestoreJob(target);

    const qs::test::ScopedEnv drop("QS_DROP_PARTS_BEFORE_RENAME", "gone");
    qs::test::ChildProcess engine(site.arguments());
    // The run's end, or a file set aside for a later attempt, which would hold the run for minutes.
    const std::string setAside = "download attempt 1 failed: ";
    int code = -1;
    const auto giveUp = std::chrono::steady_clock::now() + qs::test::BackupSite::kLimit;
    while (code == -1 && !hasText(engine.errors(), setAside) && std::chrono::steady_clock::now() < giveUp) {
        code = engine.wait(std::chrono::milliseconds(200));
    }
    const std::string said = engine.errors();
    BOOST_TEST_MESSAGE(said.substr(said.size() > 20000 ? said.size() - 20000 : 0));
    BOOST_TEST_REQUIRE(!hasText(said, setAside), "a file lost to the ground waits for the retry schedule");
    BOOST_TEST(code == 1);
    // Three dropped files and two folders are the errors; the folders' six files are counted too.
    BOOST_TEST(hasText(said, "Job Bring back ended with 5 errors; 9 files were not restored"));

    for (const auto& [name, content] : restored) {
        BOOST_TEST(qs::test::readFile(tree / name) == content, name);
    }
    for (const auto& [name, content] : dropped) {
        BOOST_TEST(!fs::exists(fs::symlink_status(tree / name)), name);
    }
    // No part was left behind.
    BOOST_TEST((qs::test::namesIn(tree) == std::vector<std::string>{"a.txt", "blocked", "piped", "sub"}));
    BOOST_TEST((qs::test::namesIn(tree / "sub") == std::vector<std::string>{"b.txt"}));
    BOOST_TEST(fs::is_symlink(fs::symlink_status(tree / "blocked")));
    BOOST_TEST(fs::is_empty(elsewhere));
    BOOST_TEST(fs::status(tree / "piped").type() == fs::fifo_file);
}

BOOST_AUTO_TEST_SUITE_END()
