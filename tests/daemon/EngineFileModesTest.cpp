// Labels: lockdown
// Fixtures: fakecloud s3
// Who may read what the engine writes, with the common umask 022: after a backup, a restore and a
// command-line download, nothing the engine wrote in its own folders (configuration, state
// database, logs, caches, markers) is open to group or others, a configuration file made wider by
// hand is narrowed, and what it brings back for the user is 0644 / 0755 whatever the original's
// bits were.
#include "tests/support/BackupSite.h"
#include "tests/support/EngineCli.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace fs = boost::filesystem;
using qs::Path;

namespace {

// `find <folder> -mindepth 1 -perm /077`.
std::vector<std::string> openToOthers(const Path& folder) {
    std::vector<std::string> found;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        if (!fs::is_symlink(it->symlink_status()) && (qs::test::fileMode(it->path()) & 077) != 0) {
            found.push_back(it->path().string() + " " + std::to_string(qs::test::fileMode(it->path())));
        }
    }
    return found;
}

// The test's own mask for the engines it starts; the previous one comes back at the end.
struct Umask {
    mode_t previous;
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
};

} // namespace

BOOST_AUTO_TEST_SUITE(EngineFileModesTest)

BOOST_AUTO_TEST_CASE(ownFilesAreOwnerOnlyAndRestoredFilesFollowTheUmask) {
    Umask mask(022);
    qs::test::BackupSite site;
    const qs::test::Tree files = {{"open.txt", "alpha"}, {"private.txt", "beta"}, {"sub/deeper/c.txt", "gamma"}};
    site.write(files);
    ::chmod((site.tree / "private.txt").c_str(), 0600);
    ::chmod((site.tree / "sub").c_str(), 0700);
    // Written by hand, readable by all: the engine narrows it before it uses it.
    BOOST_TEST_REQUIRE(qs::test::fileMode(site.dir / "config" / "Quillstone-Core.config") == 0644u);
    BOOST_TEST_REQUIRE(site.run() == 0);

    const Path target = site.dir / "restored";
    fs::create_directories(target);
    site.addRestoreJob(target);
    BOOST_TEST_REQUIRE(site.run() == 0);

    const Path downloads = site.dir / "downloads";
    fs::create_directories(downloads);
    qs::test::EngineCli cli({"-c", (site.dir / "config").string(), "VarDir=" + (site.dir / "var").string(),
                             "LogDir=" + (site.dir / "log").string(), "TmpDir=" + (site.dir / "tmp").string(),
                             "ServiceBaseUrl=" + site.cloud.baseUrl(), "Auth=hmac",
                             "ForceHostname=" + qs::test::BackupSite::kHost, "UserName=" + qs::test::BackupSite::kUser,
                             "Password=pw", "S3Endpoint=" + qs::test::s3ServerUrl()});
    const auto download = cli.run({"cp", "qsfs://" + site.treeCloudPath() + "/private.txt", downloads.string() + "/"});
    BOOST_TEST_REQUIRE(download.exitCode == 0, download.out << download.err);

    for (const char* folder : {"config", "var", "log", "tmp"}) {
        const auto open = openToOthers(site.dir / folder);
        BOOST_TEST(open.empty(), folder << ": " << (open.empty() ? "" : open.front()) << " and " << open.size() << " more");
    }
    BOOST_TEST(fs::exists(site.dir / "var" / (qs::test::BackupSite::kUser + ".db")));

    const Path restored = target / site.tree.filename();
    for (const auto& [name, content] : files) {
        BOOST_TEST_REQUIRE(fs::exists(restored / name), name);
        BOOST_TEST(qs::test::fileMode(restored / name) == 0644u, name);
    }
    for (const char* folder : {"", "sub", "sub/deeper"}) {
        BOOST_TEST(qs::test::fileMode(restored / folder) == 0755u, folder);
    }
    BOOST_TEST(qs::test::readFile(downloads / "private.txt") == "beta");
    BOOST_TEST(qs::test::fileMode(downloads / "private.txt") == 0644u);
}

BOOST_AUTO_TEST_SUITE_END()
