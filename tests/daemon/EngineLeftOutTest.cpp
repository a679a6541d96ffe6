// Labels: backup engine fidelity3
// Fixtures: fakecloud s3
// Every entry a backup run of the engine (-e) leaves out is reported once, with its own reason, as a
// job error, and counted in the job report per file: a file the engine may not read (the run is
// made as a user other than root, who would read it), a link to a folder, names of the built-in
// ignore list in any letter case (which are no look-alikes of each other), and the second name of
// a look-alike pair of folders. The run ends with code 1 and says so on standard error.
#include "tests/daemon/EngineBackupSite.h"
#include "tests/support/OtherUser.h"

#include <boost/algorithm/string/join.hpp>

#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace engine_backup_test;

namespace engine_left_out_test {

struct LeftOut {
    // Below the tree.
    std::string entry;
    // A piece of the job error's description.
    std::string reason;
    // Files the entry stands for in the skipped count.
    int files;
};

// The log lines that name the path as a whole (not a path below it); the log quotes paths.
std::vector<std::string> linesNaming(const std::string& log, const Path& path) {
    std::vector<std::string> found;
    std::istringstream lines(log);
    const std::string named = "\"" + path.string() + "\"";
    for (std::string line; std::getline(lines, line);) {
        if (line.find(named) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

size_t warningsNaming(const std::string& log, const Path& path) {
    const auto lines = linesNaming(log, path);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.find("WARNING") != std::string::npos; });
}

} // namespace engine_left_out_test

using namespace engine_left_out_test;

BOOST_AUTO_TEST_SUITE(EngineLeftOutTest)

BOOST_AUTO_TEST_CASE(eachEntryLeftOutIsReportedOnceAndCountedPerFile) {
    BackupSite site;
    const Tree sent = {{"plain.txt", "kept"}, {"real/inside.txt", "in a real folder"}, {"Data/x.txt", "upper"}};
    const Tree leftOutFiles = {{"locked.txt", "nobody reads this"},
                               {"Temp/a.txt", "ignored one"},
                               {"Temp/b.txt", "ignored two"},
                               {"tEmP/c.txt", "ignored in other letters"},
                               {"temp", "a file of an ignored name"},
                               {"data/y.txt", "lower one"},
                               {"data/z.txt", "lower two"}};
    site.write(sent);
    site.write(leftOutFiles);
    fs::create_directory_symlink(site.tree / "real", site.tree / "linked");
    const std::vector<LeftOut> table = {
        {"locked.txt", "can't be read (Permission denied)", 1},
        {"linked", "a link to a folder", 1},
        {"Temp", "built-in ignore list (automatically ignored; 2 files)", 2},
        {"tEmP", "built-in ignore list (automatically ignored; 1 file)", 1},
        {"temp", "built-in ignore list (automatically ignored)", 1},
        {"data", "(2 files), as the cloud can't hold it apart from " + (site.tree / "Data").string(), 2},
    };

    // Root reads a file of mode 000: the run is made as a user who can't.
    std::vector<std::string> arguments = site.arguments();
    qs::test::OtherUser other;
    if (::geteuid() == 0) {
        QS_REQUIRE_OTHER_USER(other);
        other.own(site.dir.path());
        // Its temporary and home folders are its own, not the test user's.
        arguments.insert(arguments.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(other.uid()),
                                             "--regid=" + std::to_string(other.gid()), "--init-groups", "/usr/bin/env",
                                             "TMPDIR=" + (site.dir / "tmp").string(), "HOME=" + site.dir.path().string()});
    }
    BOOST_TEST_REQUIRE(::chmod((site.tree / "locked.txt").c_str(), 0) == 0);

    qs::test::ChildProcess engine(arguments);
    const int code = engine.wait(BackupSite::kLimit);
    BOOST_TEST_MESSAGE(engine.errors());
    BOOST_TEST(code == 1, engine.errors());
    BOOST_TEST(engine.errors().find("Job backup-tree ended with 6 errors") != std::string::npos, engine.errors());

    site.checkStored(sent);
    auto sentNames = site.sentFiles();
    std::sort(sentNames.begin(), sentNames.end());
    BOOST_TEST((sentNames == std::vector<std::string>{"inside.txt", "plain.txt", "x.txt"}));

    const std::string log = qs::test::readFile(site.dir / "log" / "Quillstone-Core.log");
    const auto errors = site.jobErrors();
    int files = 0;
    for (const LeftOut& row : table) {
        const Path path = site.tree / row.entry;
        const auto named = std::count_if(errors.begin(), errors.end(), [&](const json& e) { return e["localPath"] == path.string(); });
        BOOST_TEST(named == 1, row.entry << ": " << named << " job errors");
        const auto withReason = std::count_if(errors.begin(), errors.end(), [&](const json& e) {
            return e["localPath"] == path.string() && e["description"].get<std::string>().find(row.reason) != std::string::npos;
        });
        BOOST_TEST(withReason == 1, row.entry << " is reported as: " << errors.size() << " errors in all");
        BOOST_TEST(warningsNaming(log, path) == 1u, row.entry << " in the log at WARNING:\n" << boost::algorithm::join(linesNaming(log, path), "\n"));
        files += row.files;
    }
    BOOST_TEST(errors.size() == table.size());

    const auto reports = site.jobReports();
    BOOST_REQUIRE(reports.count("backup-tree"));
    const json& last = reports.at("backup-tree").back();
    BOOST_TEST(last["skipped"].get<int>() == files);
}

BOOST_AUTO_TEST_SUITE_END()
