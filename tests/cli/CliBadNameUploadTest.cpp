// Labels: clitransfer fidelity6
// Fixtures: fakecloud s3
// `cli cp -r` of a folder holding names that are not UTF-8 beside valid ones sends the valid files
// (read back byte for byte), names each bad name on standard error with its bytes escaped, says
// how many of the files were not uploaded and ends with exit 1.
#include "tests/support/BadNames.h"
#include "tests/support/CliTenant.h"
#include "tests/support/EngineCli.h"
#include "tests/support/TestSupport.h"

#include "utils/StringUtil.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <set>
#include <string>

namespace fs = boost::filesystem;
using qs::test::EngineCliResult;

namespace cli_bad_name_test {

bool textHolds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// What a command said is text: no name's bytes are written raw, and no conversion failed.
void checkSaidAsText(const EngineCliResult& said) {
    BOOST_TEST(qs::util::isValidUtf8(said.out), said.out);
    BOOST_TEST(qs::util::isValidUtf8(said.err), qs::util::shownText(said.err));
    BOOST_TEST(!textHolds(said.err, "Not enough space"), said.err);
}

} // namespace cli_bad_name_test

using namespace cli_bad_name_test;

BOOST_AUTO_TEST_SUITE(CliBadNameUploadTest)

BOOST_AUTO_TEST_CASE(aFolderUploadSendsTheRestAndNamesEachBadName) {
    qs::test::CliS3Tenant site;
    const fs::path folder = site.work / "X";
    qs::test::writeBadNameFolder(folder);
    const auto& bad = qs::test::badNames();
    const auto& valid = qs::test::filesBesideBadNames();

    const EngineCliResult copied = site.cli({"cp", "-r", folder.string(), "qsfs:///Everywhere/"});
    BOOST_TEST(copied.exitCode == 1, copied.out << qs::util::shownText(copied.err));
    checkSaidAsText(copied);
    for (const qs::test::BadName& name : bad) {
        const std::string line = "Skipped " + (folder / name.shown).string() + ": Not backed up: the name \"" + name.shown +
                                 "\" is not valid UTF-8";
        BOOST_TEST(textHolds(copied.err, line), line << " in:\n" << copied.err);
    }
    const std::string count = std::to_string(bad.size()) + " of " + std::to_string(bad.size() + valid.size()) + " files not uploaded";
    BOOST_TEST(textHolds(copied.err, count), count << " in:\n" << copied.err);

    const fs::path back = site.work / "back";
    fs::create_directories(back);
    int n = 0;
    for (const auto& [name, content] : valid) {
        const fs::path target = back / std::to_string(n++);
        const EngineCliResult got = site.cli({"cp", "qsfs:///Everywhere/X/" + name, target.string()});
        BOOST_TEST(got.exitCode == 0, name << ": " << got.out << got.err);
        BOOST_TEST((fs::exists(target) && qs::test::readFile(target) == content), name << " is in the cloud");
    }
    // Nothing of the bad names reached the service, in any spelling ("na(#239)ve"): the folder
    // holds the valid names only.
    const auto folders = site.objectsNamed("X");
    BOOST_TEST_REQUIRE(folders.size() == 1u);
    std::set<std::string> inFolder;
    const nlohmann::json state = site.cloud.state();
    for (const auto& account : state["accounts"]) {
        for (const auto& object : account["objects"]) {
            const std::string objectName = object["name"].get<std::string>();
            BOOST_TEST(!textHolds(objectName, "(#"), objectName);
            if (object["parentId"] == folders.front()["objectId"]) {
                inFolder.insert(objectName);
            }
        }
    }
    BOOST_TEST((inFolder == std::set<std::string>{"a.txt", "ok.txt", "sub", "zz.txt"}), boost::algorithm::join(inFolder, ", "));
}

BOOST_AUTO_TEST_SUITE_END()
