// Labels: cli
// The command line's shared pieces in process: path forms, the batch printer, the completion flag.
#include "cli/Cli.h"
#include "cli/CompletionFlag.h"
#include "tests/support/TestSupport.h"
#include "utils/BatchOutput.h"

#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Calls the command line's shared helpers directly, without starting the engine program: the
// reading of path forms, the printing of batch messages and the handover between a finishing and a
// waiting thread. The cases share no state of their own, and each compares exact results, so a
// change to the printed form shows up here first.
BOOST_AUTO_TEST_SUITE(CliTest)

BOOST_AUTO_TEST_CASE(pathForms) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"qsfs:///", "/"},
        {"qsfs:///a/", "/a"},
        {"qsfs:///a//", "/a/"},
        {"QSFS:///a", "QSFS:///a"},
        {"File:///a", "File:///a"},
        {"file:///home/x", "/home/x"},
        {"file:///C:/x", "/C:/x"},
        {"C:\\", "C:"},
        {"/My Computers/h", "/My Computers/h"},
        {"/", "/"},
    };
    for (const auto& [given, expected] : cases) {
        std::string path = given;
        // The path is rewritten in place, hence the copy of the constant input.
        qs::normalizeCliPath(path);
        BOOST_TEST(path == expected, given);
    }
    for (const char* relative : {"qsfs://", "qsfs://My Computers"}) {
        std::string path = relative;
        BOOST_CHECK_EXCEPTION(qs::normalizeCliPath(path), std::runtime_error, [relative](const std::runtime_error& error) {
            return std::string(error.what()) ==
                   "'" + std::string(relative) + "' is not a cloud path: a cloud path starts at the account's root, as in qsfs:///Everywhere";
        });
    }
    BOOST_TEST(qs::isCloudPath("qsfs:///a"));
    BOOST_TEST(!qs::isCloudPath("Qsfs:///a"));
    BOOST_TEST(qs::isFileUrl("file:///a"));
    BOOST_TEST(!qs::isFileUrl("/a"));
}

BOOST_AUTO_TEST_CASE(batchPrinterFormats) {
    const std::string out = qs::test::captureStdout([] {
        qs::enableBatchPrint();
        qs::enableBatchPrint(); // a second call must not print everything twice
        qs::batchOutputSignal(nlohmann::json("Pending..."));
        // JSON objects keep their members sorted by name. The name and its colon are padded to 25
        // characters; a longer name is not cut, and its value follows at once.
        qs::batchOutputSignal(nlohmann::json{{"size", 12}, {"name", "x"}, {"aVeryLongMemberNameOverTwentyFive", true}});
        qs::batchOutputSignal(nlohmann::json::array({"Id", 7}));
        qs::batchOutputSignal(nlohmann::json::array({1, 2, 3}));
        qs::batchOutputSignal(nlohmann::json(nullptr));
    });
    BOOST_TEST(out == "Pending...\n"
                      "aVeryLongMemberNameOverTwentyFive:true\n"
                      "name:                    x\n"
                      "size:                    12\n"
                      "Id:                      7\n"
                      "[1,2,3]\n"
                      "null\n");
}

BOOST_AUTO_TEST_CASE(completionFlagWakesEarlyAndLateWaiters) {
    qs::CompletionFlag before;
    before.done();
    before.wait(); // returns at once: done came first

    // What the finishing thread wrote before done() is seen by the waiter once wait() returns.
    qs::CompletionFlag after;
    // A plain int, and it is checked before join(), so only the flag orders the write before the
    // read.
    int result = 0;
    std::thread finisher([&after, &result] {
        result = 42;
        after.done();
    });
    after.wait();
    BOOST_TEST(result == 42);
    finisher.join();
}

BOOST_AUTO_TEST_SUITE_END()
