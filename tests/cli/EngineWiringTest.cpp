// Labels: cli
// The engine's start refuses a program whose layers are not all wired, naming what is missing,
// before anything runs; the engine program itself starts wired. The partly wired programs are
// real child processes (helpers/WiringChild.cpp) taking the command line's and the backup
// process's start paths.
#include "tests/support/ChildProcess.h"
#include "tests/support/EngineCli.h"

#include <boost/test/unit_test.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace {

constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n";
constexpr const char* kNotWired = "The engine is not wired: ";
constexpr const char* kNoFolderCreation = "Cloud folders can't be created: no folder creation is wired";
constexpr const char* kNoProbe = "The file history has no local server probe";
constexpr const char* kNoOwner = "The state database has no owner source";

struct WiringCase {
    const char* layer;
    bool ownerMissing;
    bool folderCreationMissing;
    bool probeMissing;
};

const std::vector<WiringCase> wiringCases = {
    {"none", true, true, true},
    {"cloud", false, true, true},
    {"transfer", false, false, true},
    {"daemon", false, false, true},
    {"localrest", false, false, false},
};

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

BOOST_AUTO_TEST_SUITE(EngineWiringTest)

BOOST_AUTO_TEST_CASE(both_start_paths_refuse_a_program_wired_in_part) {
    for (const char* start : {"cli", "engine"}) {
        for (const WiringCase& c : wiringCases) {
            const std::string name = std::string(start) + " after " + c.layer;
            qs::test::ChildProcess child({qs::test::helperProgram("qs_wiring_child").string(), c.layer, start});
            const int exitCode = child.wait(std::chrono::minutes(2));
            const std::string errors = child.errors();
            const bool refused = c.ownerMissing || c.folderCreationMissing || c.probeMissing;
            BOOST_TEST(exitCode == (refused ? 1 : 0), name << ": " << errors);
            BOOST_TEST(holds(errors, kNotWired) == refused, name << ": " << errors);
            BOOST_TEST(holds(errors, kNoOwner) == c.ownerMissing, name);
            BOOST_TEST(holds(errors, kNoFolderCreation) == c.folderCreationMissing, name);
            BOOST_TEST(holds(errors, kNoProbe) == c.probeMissing, name);
            if (refused) {
                // Refused before the command or the backup process did anything.
                BOOST_TEST(child.output() == "", name);
            } else if (std::string(start) == "cli") {
                BOOST_TEST(child.output() == kEmptySha256, name);
            } else {
                BOOST_TEST(child.output() == "CONSTRUCTED\n", name);
            }
        }
    }
}

BOOST_AUTO_TEST_CASE(the_engine_program_starts_wired) {
    const qs::test::EngineCliResult result = qs::test::EngineCli().run({"hash", "sha256"});
    BOOST_TEST(result.exitCode == 0, result.err);
    BOOST_TEST(!holds(result.err, kNotWired), result.err);
    BOOST_TEST(result.out == kEmptySha256);
}

BOOST_AUTO_TEST_SUITE_END()
