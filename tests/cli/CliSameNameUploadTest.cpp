// Labels: clitransfer fidelity4
// Fixtures: fakecloud s3
// Timeout: 600
// Several copies of different files to one cloud name at once, each its own engine process: every
// copy that says it succeeded can be read back (as the current file or one of its versions), a
// copy that can't keep its content fails with exit 1, and no version is left that can't be read.
#include "tests/support/ChildProcess.h"
#include "tests/support/CliTenant.h"
#include "tests/support/EngineCli.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fs = boost::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using qs::test::EngineCliResult;

namespace same_name_test {

constexpr auto kLimit = std::chrono::milliseconds(300s);

struct Site : qs::test::CliS3Tenant {
    // The versions the service keeps of the objects of that name.
    size_t versionsNamed(const std::string& name) const {
        size_t versions = 0;
        for (const auto& object : objectsNamed(name)) {
            versions += object["versions"].size();
        }
        return versions;
    }

    // Two files of one name, size and time (so of one recipe) and different contents, in folders
    // "0" and "1".
    std::pair<std::vector<fs::path>, std::vector<std::string>> twoFilesAlike(uint32_t seed) const {
        std::vector<fs::path> files;
        std::vector<std::string> contents;
        for (uint32_t i = 0; i < 2; ++i) {
            files.push_back(work / std::to_string(i) / "same.bin");
            contents.push_back(qs::test::randomBytes(300000, seed + i));
            qs::test::writeFile(files.back(), contents.back());
        }
        fs::last_write_time(files[1], fs::last_write_time(files[0]));
        return {files, contents};
    }

    // The contents of the current file and of every version of `name` in `folder`, each read back
    // whole; a version that can't be read fails the test.
    std::set<std::string> readableContents(const std::string& folder, const std::string& name) const {
        std::set<std::string> readable;
        const size_t versions = versionsNamed(name);
        const fs::path into = work / "down";
        fs::create_directories(into);
        for (size_t v = 0; v <= versions; ++v) {
            const fs::path target = into / ("v" + std::to_string(v));
            const EngineCliResult got = cli({"cp", "-v" + std::to_string(v), folder + name, target.string()});
            BOOST_TEST(got.exitCode == 0, "version " << v << " of " << versions << ": " << got.out << got.err);
            if (got.exitCode == 0) {
                readable.insert(qs::test::readFile(target));
            }
            fs::remove(target);
        }
        return readable;
    }
};

} // namespace same_name_test

BOOST_AUTO_TEST_SUITE(CliSameNameUploadTest)

using namespace same_name_test;

// Six copies at once, two of them multipart: each content whose copy ended with exit 0 is the
// current file or a version of it; every version downloads.
BOOST_AUTO_TEST_CASE(sixCopiesToOneNameAllSurviveOrFail) {
    Site site;
    const std::string folder = "qsfs:///Everywhere/conc/";
    std::vector<std::string> contents;
    std::vector<std::unique_ptr<qs::test::ChildProcess>> copies;
    for (int i = 0; i < 6; ++i) {
        const fs::path file = site.work / std::to_string(i) / "same.bin";
        contents.push_back(qs::test::randomBytes(i < 2 ? 7 * 1024 * 1024 : 200000 + i, 50 + i));
        qs::test::writeFile(file, contents.back());
    }
    for (int i = 0; i < 6; ++i) {
        copies.push_back(site.start({"cp", (site.work / std::to_string(i) / "same.bin").string(), folder}));
    }
    std::vector<int> codes;
    for (auto& copy : copies) {
        codes.push_back(copy->wait(kLimit));
        BOOST_TEST((codes.back() == 0 || codes.back() == 1), copy->output() << copy->errors());
    }

    const std::set<std::string> readable = site.readableContents(folder, "same.bin");
    int succeeded = 0;
    for (int i = 0; i < 6; ++i) {
        if (codes[i] == 0) {
            ++succeeded;
            BOOST_TEST(readable.count(contents[i]) == 1u, "the content of copy " << i << " is gone: "
                                                                      << copies[i]->output() << copies[i]->errors());
        }
    }
    BOOST_TEST(succeeded >= 1);
}

// A copy whose commit is refused because another copy created the object anew in the meantime
// (same size, same time, same recipe) does not put its content into that copy's object: both
// contents stay readable, one as the file and one as its version.
BOOST_AUTO_TEST_CASE(anOvertakenCopyNeverFillsTheOtherCopysObject) {
    Site site;
    const std::string folder = "qsfs:///Everywhere/overtaken/";
    const auto [files, contents] = site.twoFilesAlike(70);
    // The first commit waits until the second copy's commit waits too: by then the second copy
    // created the object anew, and the first one's commit is refused.
    const std::string commits = "^/files/[0-9]+$";
    site.cloud.injectFault({{"method", "PUT"}, {"path", commits}, {"hold", "first"}});
    site.cloud.injectFault({{"method", "PUT"}, {"path", commits}, {"hold", "second"}});
    std::vector<std::unique_ptr<qs::test::ChildProcess>> copies;
    for (size_t i = 0; i < 2; ++i) {
        copies.push_back(site.start({"cp", files[i].string(), folder}));
        BOOST_TEST_REQUIRE(qs::test::waitUntil(
                               [&] {
                                   return copies[i]->wait(0ms) != -1 || site.cloud.requests(commits, "PUT").size() > i;
                               },
                               kLimit),
                           "no commit of copy " << i);
        BOOST_TEST_REQUIRE(copies[i]->wait(0ms) == -1, copies[i]->output() << copies[i]->errors());
    }
    site.cloud.openGate("first");
    std::vector<int> codes{copies[0]->wait(kLimit)};
    site.cloud.openGate("second");
    codes.push_back(copies[1]->wait(kLimit));

    const std::set<std::string> readable = site.readableContents(folder, "same.bin");
    for (size_t i = 0; i < 2; ++i) {
        BOOST_TEST((codes[i] == 0 || codes[i] == 1), copies[i]->output() << copies[i]->errors());
        if (codes[i] == 0) {
            BOOST_TEST(readable.count(contents[i]) == 1u, "the content of copy " << i << " is gone");
        }
    }
}

// A copy whose commit got no answer looks whether it went through before sending it again. When
// another copy committed content of the same size to the object meanwhile, that is not its own
// content: it does not end with exit 0 as if its content were kept.
BOOST_AUTO_TEST_CASE(anUnansweredCommitIsNotTakenForAnotherCopysCommit) {
    Site site;
    const std::string folder = "qsfs:///Everywhere/unanswered/";
    const auto [files, contents] = site.twoFilesAlike(90);
    // The first commit waits, then its connection closes before the service carries it out; the
    // second copy creates the object anew and commits in between.
    const std::string commits = "^/files/[0-9]+$";
    site.cloud.injectFault({{"method", "PUT"}, {"path", commits}, {"hold", "first"}, {"drop", true}});
    auto first = site.start({"cp", files[0].string(), folder});
    BOOST_TEST_REQUIRE(qs::test::waitUntil(
                           [&] { return first->wait(0ms) != -1 || !site.cloud.requests(commits, "PUT").empty(); }, kLimit),
                       "no commit of the first copy");
    BOOST_TEST_REQUIRE(first->wait(0ms) == -1, first->output() << first->errors());
    const EngineCliResult second = site.cli({"cp", files[1].string(), folder});
    BOOST_TEST_REQUIRE(second.exitCode == 0, second.out << second.err);
    site.cloud.openGate("first");
    const int code = first->wait(kLimit);

    BOOST_TEST((code == 0 || code == 1), first->output() << first->errors());
    const std::set<std::string> readable = site.readableContents(folder, "same.bin");
    BOOST_TEST(readable.count(contents[1]) == 1u, "the second copy's content is gone");
    if (code == 0) {
        BOOST_TEST(readable.count(contents[0]) == 1u, "the first copy said it succeeded, but its content is gone: "
                                                          << first->output() << first->errors());
    }
}

BOOST_AUTO_TEST_SUITE_END()
