// Labels: clitransfer fidelity3
// Fixtures: fakecloud s3
// Timeout: 600
// Commands that create cloud objects, run as the engine program against a tenant of the stand-in
// service with moto as its storage, where a run ends on the way or an answer comes late: nothing
// shows as done that isn't, and nothing is made twice.
#include "tests/support/ChildProcess.h"
#include "tests/support/CliTenant.h"
#include "tests/support/EngineCli.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/LogCapture.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using qs::test::EngineCliResult;

namespace object_fidelity_test {

constexpr auto kLimit = std::chrono::milliseconds(120s);

using Site = qs::test::CliS3Tenant;

bool isActualState(int state) { return state == 100 || state == 110 || state == 125; }

// The "ls" line of that name, empty when there is none.
std::string listedLine(const std::string& listing, const std::string& name) {
    std::smatch line;
    return std::regex_search(listing, line, std::regex("(^|\n)([^\n]*\t" + name + ")(\n|$)")) ? line[2].str() : "";
}

} // namespace object_fidelity_test

BOOST_AUTO_TEST_SUITE(CliObjectFidelityTest)

using namespace object_fidelity_test;

// A copy stopped with Ctrl-C in the middle of its parts, a second one stopped the same way, and a
// third that finishes: the file never shows as complete before its content is committed, the
// last copy gives it whole, and no version is left that can't be restored. The last copy goes on
// in the object the first one made, or, when the file changed in between, replaces it.
BOOST_AUTO_TEST_CASE(interruptedCopiesNeverShowAnUnfinishedFile) {
    for (const bool changedBeforeLast : {false, true}) {
        BOOST_TEST_CONTEXT("file changed before the last copy: " << changedBeforeLast) {
            Site site;
            const fs::path file = site.work / "big.bin";
            std::string content = qs::test::randomBytes(26 * 1024 * 1024, 7);
            qs::test::writeFile(file, content);
            const std::string folder = "qsfs:///My Computers/h/";

            // Each run is stopped while S3 keeps back its answer to that part; the second one also
            // when it asks the service to create the object (a run that brought the unfinished
            // object back as complete would show it so from then on).
            for (const auto& [heldPart, creationHeld] : {std::pair{"partNumber=3&", false}, {"partNumber=5&", true}}) {
                qs::test::armS3Faults(site.storage, {{"PUT", heldPart, 1, "hold"}});
                if (creationHeld) {
                    site.cloud.injectFault({{"method", "POST"}, {"path", "^/files$"}, {"hold", "create"}});
                }
                const size_t creations = site.cloud.requests("^/files$", "POST").size();
                const auto copy = site.start({"cp", file.string(), folder});
                BOOST_TEST_REQUIRE(qs::test::waitUntil(
                    [&] {
                        return copy->wait(0ms) != -1 || qs::test::s3FaultCounts(site.storage).held > 0 ||
                               (creationHeld && site.cloud.requests("^/files$", "POST").size() > creations);
                    },
                    kLimit));
                BOOST_TEST_REQUIRE(copy->wait(0ms) == -1, "the copy ended before it was stopped: " << copy->errors());
                copy->signal(SIGINT);
                BOOST_TEST(copy->wait(kLimit) == 128 + SIGINT, heldPart);
                qs::test::armS3Faults(site.storage, {});

                const EngineCliResult listed = site.cli({"ls", folder});
                BOOST_TEST_REQUIRE(listed.exitCode == 0, listed.out << listed.err);
                const std::string line = listedLine(listed.out, "big.bin");
                BOOST_TEST((line.find("COMPLETE") == std::string::npos || line.find("INCOMPLETE") != std::string::npos),
                           heldPart << ": " << line);
                BOOST_TEST(listed.out.find("FILES=0") != std::string::npos, heldPart << ": " << listed.out);
                for (const json& object : site.objectsNamed("big.bin")) {
                    BOOST_TEST(!isActualState(object["state"].get<int>()), heldPart << ": " << object.dump());
                }
                // A creation kept back goes on only now that its client is gone.
                site.cloud.openGate("create");
                site.cloud.clearFaults();
            }
            if (changedBeforeLast) {
                content = qs::test::randomBytes(21 * 1024 * 1024, 8);
                qs::test::writeFile(file, content);
                fs::last_write_time(file, fs::last_write_time(file) + 10);
            }

            const EngineCliResult done = site.cli({"cp", file.string(), folder});
            BOOST_TEST_REQUIRE(done.exitCode == 0, done.out << done.err);
            const fs::path into = site.work / "down";
            fs::create_directories(into);
            const EngineCliResult down = site.cli({"cp", folder + "big.bin", into.string() + "/"});
            BOOST_TEST_REQUIRE(down.exitCode == 0, down.out << down.err);
            BOOST_TEST((qs::test::readFile(into / "big.bin") == content));
            const std::vector<json> objects = site.objectsNamed("big.bin");
            BOOST_TEST_REQUIRE(objects.size() == 1u);
            BOOST_TEST(isActualState(objects[0]["state"].get<int>()), objects[0].dump());
            // The file had no content before: any version would be one of the unfinished attempts.
            BOOST_TEST(objects[0]["versions"].empty(), objects[0].dump());
            BOOST_TEST(qs::test::openMultipartUploads(site.storage) == 0);
        }
    }
}

// "rm" of an object, then "mkdir" of the same name, or "cp" of a file into a folder of that name,
// three times: one folder of the name, which "ls" reaches; nothing is made twice. A removed
// file stays archived beside the new folder; a removed folder is brought back.
BOOST_AUTO_TEST_CASE(aRemovedNameBecomesOneFolder) {
    const std::string base = "qsfs:///My Computers/h/";
    for (const auto& [removed, command] :
         {std::pair{"file", "mkdir"}, {"file", "cp"}, {"folder", "mkdir"}, {"folder", "cp"}}) {
        BOOST_TEST_CONTEXT("removed " << removed << ", then " << command) {
            Site site;
            const fs::path small = site.work / "x.txt";
            qs::test::writeFile(small, "x");
            if (std::string(removed) == "file") {
                qs::test::writeFile(site.work / "first" / "a.txt", "first");
                BOOST_TEST_REQUIRE(site.cli({"cp", (site.work / "first" / "a.txt").string(), base}).exitCode == 0);
            } else {
                BOOST_TEST_REQUIRE(site.cli({"mkdir", base + "a.txt"}).exitCode == 0);
            }
            const EngineCliResult gone = site.cli({"rm", base + "a.txt"});
            BOOST_TEST_REQUIRE(gone.exitCode == 0, gone.out << gone.err);

            for (int round = 0; round < 3; ++round) {
                const EngineCliResult made = std::string(command) == "mkdir"
                                                 ? site.cli({"mkdir", base + "a.txt"})
                                                 : site.cli({"cp", small.string(), base + "a.txt/"});
                BOOST_TEST_REQUIRE(made.exitCode == 0, "round " << round << ": " << made.out << made.err);
            }

            std::vector<json> folders;
            std::vector<json> files;
            for (const json& object : site.objectsNamed("a.txt")) {
                (object["type"].get<int>() < 200 ? folders : files).push_back(object);
            }
            BOOST_TEST_REQUIRE(folders.size() == 1u, json(folders).dump());
            BOOST_TEST(isActualState(folders[0]["state"].get<int>()), folders[0].dump());
            BOOST_TEST(files.size() == (std::string(removed) == "file" ? 1u : 0u), json(files).dump());
            for (const json& file : files) {
                BOOST_TEST(file["state"].get<int>() == 175, file.dump());
            }
            const EngineCliResult listed = site.cli({"ls", base + "a.txt"});
            BOOST_TEST(listed.exitCode == 0, listed.out << listed.err);
            if (std::string(command) == "cp") {
                BOOST_TEST(!listedLine(listed.out, "x.txt").empty(), listed.out);
                const std::vector<json> copies = site.objectsNamed("x.txt");
                BOOST_TEST_REQUIRE(copies.size() == 1u, json(copies).dump());
                BOOST_TEST(copies[0]["parentId"] == folders[0]["objectId"]);
            }
        }
    }
}

// A request that makes something in the cloud is carried out by the service, but its answer comes
// only after the engine's request timed out: the engine asks the service whether it was carried
// out before it would send the request again, finds that it was and goes on from there. One
// request, one object, no version: the creation of a file, the commit of its content, a copy in
// the cloud.
BOOST_AUTO_TEST_CASE(aRequestAnsweredTooLateIsNotSentTwice) {
    struct Case {
        const char* name;
        // The request held back, and the engine's look that is kept back until it went through.
        std::string method;
        std::string path;
        std::string lookPath;
        // Whether the copy in the cloud is the command (else the upload).
        bool cloudCopy;
        // Went through: the object exists, or (a commit) is complete.
        bool awaitComplete;
    };
    for (const Case& c : {Case{"creation", "POST", "^/files$", "^/files/[0-9]+\\?", false, false},
                          Case{"commit", "PUT", "^/files/[0-9]+$", "^/files/metadata/[0-9]+$", false, true},
                          Case{"copy in the cloud", "POST", "^/files/copy$", "^/files/[0-9]+\\?", true, false}}) {
        BOOST_TEST_CONTEXT(c.name) {
            Site site;
            const std::string folder = "qsfs:///My Computers/h/";
            BOOST_TEST_REQUIRE(site.cli({"mkdir", folder}).exitCode == 0);
            const std::string content = qs::test::randomBytes(300000, 9);
            const fs::path file = site.work / (c.cloudCopy ? "source.bin" : "late.bin");
            qs::test::writeFile(file, content);
            std::vector<std::string> command{"cp", file.string(), folder};
            if (c.cloudCopy) {
                BOOST_TEST_REQUIRE(site.cli(command).exitCode == 0);
                command = {"cp", folder + "source.bin", folder + "late.bin"};
            }
            const auto sent = [&] { return site.cloud.requests(c.path, c.method).size(); };
            const auto looks = [&] { return site.cloud.requests(c.lookPath, "GET").size(); };
            const size_t sentBefore = sent();

            // The request is kept back until the engine gave up waiting for it; the engine's look
            // is kept back until the request went through.
            site.cloud.injectFault({{"method", c.method}, {"path", c.path}, {"hold", "request"}});
            const auto run = site.start(command, {"SocketTimeout=2"});
            BOOST_TEST_REQUIRE(qs::test::waitUntil([&] { return sent() > sentBefore || run->wait(0ms) != -1; }, kLimit));
            const size_t looksBefore = looks();
            site.cloud.injectFault({{"method", "GET"}, {"path", c.lookPath}, {"hold", "look"}});
            BOOST_TEST_REQUIRE(qs::test::waitUntil(
                [&] { return looks() > looksBefore || sent() > sentBefore + 1 || run->wait(0ms) != -1; }, kLimit));
            site.cloud.openGate("request");
            BOOST_TEST(qs::test::waitUntil(
                [&] {
                    const std::vector<json> made = site.objectsNamed("late.bin");
                    return !made.empty() && (!c.awaitComplete || isActualState(made[0]["state"].get<int>()));
                },
                kLimit));
            site.cloud.openGate("look");
            BOOST_TEST_REQUIRE(run->wait(kLimit) == 0, run->output() << run->errors());
            site.cloud.clearFaults();

            BOOST_TEST(sent() == sentBefore + 1);
            const std::vector<json> objects = site.objectsNamed("late.bin");
            BOOST_TEST_REQUIRE(objects.size() == 1u);
            BOOST_TEST(isActualState(objects[0]["state"].get<int>()), objects[0].dump());
            BOOST_TEST(objects[0]["versions"].empty(), objects[0].dump());
            const fs::path into = site.work / "down";
            fs::create_directories(into);
            const EngineCliResult down = site.cli({"cp", folder + "late.bin", into.string() + "/"});
            BOOST_TEST_REQUIRE(down.exitCode == 0, down.out << down.err);
            BOOST_TEST((qs::test::readFile(into / "late.bin") == content));
        }
    }
}

BOOST_AUTO_TEST_SUITE_END()
