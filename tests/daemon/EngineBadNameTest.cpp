// Labels: backup engine fidelity6
// Fixtures: fakecloud s3
// A name that is not UTF-8 costs only itself in a backup run of the engine (-e): every other entry
// of its folder, before and after it and below a folder beside it, reaches the cloud; each bad
// name is one job error that names it with its bytes escaped, in the log and in the error the
// service gets; the run ends with code 1 and says so on standard error.
#include "tests/daemon/EngineBackupSite.h"
#include "tests/support/BadNames.h"

#include "utils/StringUtil.h"

#include <sstream>

using namespace engine_backup_test;

namespace engine_bad_name_test {

// The log lines that hold the text.
std::vector<std::string> linesHolding(const std::string& log, const std::string& text) {
    std::vector<std::string> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

} // namespace engine_bad_name_test

using namespace engine_bad_name_test;

BOOST_AUTO_TEST_SUITE(EngineBadNameTest)

BOOST_AUTO_TEST_CASE(eachBadNameIsOneErrorAndTheRestIsSent) {
    BackupSite site;
    qs::test::writeBadNameFolder(site.tree);
    const Tree sent(qs::test::filesBesideBadNames().begin(), qs::test::filesBesideBadNames().end());
    const auto& bad = qs::test::badNames();

    qs::test::ChildProcess engine(site.arguments());
    const int code = engine.wait(kLimit);
    BOOST_TEST_MESSAGE(engine.errors());
    BOOST_TEST(code == 1, engine.errors());
    BOOST_TEST(engine.errors().find("Job backup-tree ended with " + std::to_string(bad.size()) + " errors") != std::string::npos,
               engine.errors());

    site.checkStored(sent);
    auto sentNames = site.sentFiles();
    std::sort(sentNames.begin(), sentNames.end());
    BOOST_TEST((sentNames == std::vector<std::string>{"a.txt", "fine.txt", "ok.txt", "zz.txt"}));

    const std::string log = qs::test::readFile(site.dir / "log" / "Quillstone-Core.log");
    // The log is text: no name's bytes are written raw.
    BOOST_TEST(qs::util::isValidUtf8(log));
    BOOST_TEST(log.find("Not enough space") == std::string::npos);
    const auto errors = site.jobErrors();
    for (const qs::test::BadName& name : bad) {
        const std::string shownPath = (site.tree / name.shown).string();
        const auto reported = std::count_if(errors.begin(), errors.end(), [&](const json& e) {
            return e["localPath"] == shownPath &&
                   e["description"].get<std::string>().find("\"" + name.shown + "\" is not valid UTF-8") != std::string::npos;
        });
        BOOST_TEST(reported == 1, name.shown << " is reported " << reported << " times among " << errors.size() << " errors");
        const auto lines = linesHolding(log, "\"" + shownPath + "\"");
        const auto warnings =
            std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.find("WARNING") != std::string::npos; });
        BOOST_TEST(warnings == 1, name.shown << " in the log at WARNING " << warnings << " times");
    }
    BOOST_TEST(errors.size() == bad.size());

    const auto reports = site.jobReports();
    BOOST_REQUIRE(reports.count("backup-tree"));
    const json& last = reports.at("backup-tree").back();
    BOOST_TEST(last["skipped"].get<size_t>() == bad.size());
    BOOST_TEST(last["transferred"].get<size_t>() == sent.size());
}

BOOST_AUTO_TEST_SUITE_END()
