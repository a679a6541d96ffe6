// Labels: transfer
// The job-file error report: what it logs, publishes and returns.
#include "transfer/FileEvent.h"

#include "tests/support/LogCapture.h"

#include <boost/test/unit_test.hpp>

#include <string>
#include <tuple>
#include <vector>

namespace logs = qs::logs;

BOOST_AUTO_TEST_SUITE(FileEventTest)

BOOST_AUTO_TEST_CASE(file_events_name_the_paths_and_the_caller) {
    // local path, trunk path, level, logged text, break flag
    const std::tuple<std::string, std::string, logs::LogLevel, std::string, bool> rows[] = {
        {"/home/a.txt", "/dev/a.txt", logs::ERROR, "Upload failed \"/home/a.txt\" (in the cloud \"/dev/a.txt\")", false},
        {"", "/dev/a.txt", logs::INFO, "Upload failed \"/dev/a.txt\"", true},
        {"/home/a.txt", "", logs::WARNING, "Upload failed \"/home/a.txt\"", false},
    };
    // In each row the expected text quotes the local path first and adds the cloud path in
    // brackets when both are set. With no local path, as in the INFO row, the trunk path takes its
    // place.
    for (const auto& [local, trunk, level, text, flag] : rows) {
        qs::CFSObject object;
        object.setLocalPath(local);
        object.setTrunkPath(trunk);
        std::vector<std::tuple<std::string, std::string, logs::LogLevel>> reported;
        boost::signals2::scoped_connection c = qs::jobErrorSignal.connect(
            [&reported](qs::JobSetPtr, qs::CFSObject o, std::string message, logs::LogLevel l) {
                reported.emplace_back(o.getLocalPath().string(), message, l);
            });
        qs::test::LogCapture log;
        std::vector<uint32_t> lines;
        // The single recorded line must equal the one in `where`, taken here in the test. A log
        // entry that carried a line from inside emitFileEvent, or a second entry, would fail the
        // per-element comparison.
        boost::signals2::scoped_connection l = logs::logSignal.connect([&lines](const qs::LogEntry& e) { lines.push_back(e.line); });
        const auto where = QS_SOURCE_LOCATION();
        const qs::http::BreakExecution stop = qs::emitFileEvent({}, object, "Upload failed", level, where);
        BOOST_TEST(stop.what() == text);
        BOOST_TEST(stop.flag() == flag);
        BOOST_TEST(lines == std::vector<uint32_t>{where.line}, boost::test_tools::per_element());
        BOOST_REQUIRE(log.count(level, text) == 1u);
        BOOST_REQUIRE(reported.size() == 1u);
        BOOST_TEST(std::get<0>(reported[0]) == local);
        // The signal gets the bare message without the paths, since the object travels with it and
        // holds them. The log and the returned exception carry the full text instead.
        BOOST_TEST(std::get<1>(reported[0]) == "Upload failed");
        BOOST_TEST(std::get<2>(reported[0]) == level);
    }
}

BOOST_AUTO_TEST_SUITE_END()
