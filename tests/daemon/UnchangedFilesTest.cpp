// Labels: jobs
// What one pass of a backup run found unchanged, taken by the other pass: only for the same path
// with the same stamp, size and write time, once, never for a stamp that was not read, and no
// more marks than the capacity. With real files: a file replaced under its name (a new inode)
// with the same size and time is not taken for the one marked.
#include "daemon/UnchangedFiles.h"

#include "tests/support/TestSupport.h"

#include <boost/test/unit_test.hpp>

#include <cstdio>
#include <map>
#include <random>
#include <string>

using qs::Path;
using qs::UnchangedFiles;
using qs::util::FileFacts;

namespace {

FileFacts factsOf(uint64_t inode, int64_t changed, uint64_t size, int writeSecond) {
    FileFacts facts;
    facts.status = boost::filesystem::file_status(boost::filesystem::regular_file);
    facts.size = size;
    facts.lastWrite = std::chrono::system_clock::from_time_t(writeSecond);
    facts.stamp = {2049, inode, changed};
    return facts;
}

} // namespace

BOOST_AUTO_TEST_SUITE(UnchangedFilesTest)

BOOST_AUTO_TEST_CASE(aMarkIsTakenOnlyForTheSameFileUntouched) {
    const Path path("/data/small/file001.txt");
    const FileFacts marked = factsOf(77, 1'000'000'123, 4096, 1700000000);
    struct Case {
        const char* what;
        Path path;
        FileFacts facts;
        bool taken;
    };
    const Case cases[] = {
        {"same file, untouched", path, marked, true},
        {"another path", Path("/data/small/file002.txt"), marked, false},
        {"changed since (change time)", path, factsOf(77, 1'000'000'124, 4096, 1700000000), false},
        {"another file under the name (inode)", path, factsOf(78, 1'000'000'123, 4096, 1700000000), false},
        {"another size", path, factsOf(77, 1'000'000'123, 4097, 1700000000), false},
        {"another write time", path, factsOf(77, 1'000'000'123, 4096, 1700000001), false},
        {"stamp not read", path, factsOf(0, 0, 4096, 1700000000), false},
    };
    for (const Case& each : cases) {
        BOOST_TEST_CONTEXT(each.what) {
            UnchangedFiles unchanged;
            unchanged.mark(path, marked);
            BOOST_TEST(unchanged.take(each.path, each.facts) == each.taken);
            // Used up when taken or refused for its path: the same question again is asked of
            // the database.
            if (each.path == path) {
                BOOST_TEST(!unchanged.take(path, marked));
            }
        }
    }
}

BOOST_AUTO_TEST_CASE(unreadStampsAreNotMarkedAndMarksStopAtTheCapacity) {
    UnchangedFiles unchanged(2);
    unchanged.mark("/a", factsOf(0, 0, 1, 1));
    BOOST_TEST(!unchanged.take("/a", factsOf(0, 0, 1, 1)));

    unchanged.mark("/a", factsOf(1, 1, 1, 1));
    unchanged.mark("/b", factsOf(2, 1, 1, 1));
    unchanged.mark("/c", factsOf(3, 1, 1, 1));
    BOOST_TEST(!unchanged.take("/c", factsOf(3, 1, 1, 1)));
    BOOST_TEST(unchanged.take("/a", factsOf(1, 1, 1, 1)));
    BOOST_TEST(unchanged.take("/b", factsOf(2, 1, 1, 1)));
    // Taking frees room for marks again.
    unchanged.mark("/c", factsOf(3, 1, 1, 1));
    BOOST_TEST(unchanged.take("/c", factsOf(3, 1, 1, 1)));
}

// Marks and takes of many paths in a fixed pseudo-random order, against a plain map of what must
// be there: near the capacity the table is three quarters full, so runs of entries cross the end
// of the table and each take shifts entries back across it; from a small table it grows while
// marks are held. Every take must answer as the map does.
BOOST_AUTO_TEST_CASE(manyMarksAndTakesInterleavedAnswerAsAMapWould) {
    struct Case {
        size_t capacity;
        int paths;
    };
    for (const Case each : {Case{48, 144}, Case{96, 288}, Case{3000, 9000}}) {
        BOOST_TEST_CONTEXT("capacity " << each.capacity) {
            UnchangedFiles unchanged(each.capacity);
            std::map<int, FileFacts> expected;
            std::mt19937 order(12345);
            int takenCount = 0;
            int refusedCount = 0;
            int fullCount = 0;
            for (int step = 0; step < 60000; ++step) {
                const int index = static_cast<int>(order() % static_cast<unsigned>(each.paths));
                const Path path("/data/set/f" + std::to_string(index));
                // Two versions of each file, so that some takes find other facts than were marked.
                const FileFacts facts = factsOf(static_cast<uint64_t>(index) + 1, order() % 2, 10, 1700000000);
                if (order() % 2 == 0) {
                    unchanged.mark(path, facts);
                    if (expected.size() < each.capacity) {
                        expected[index] = facts;
                    } else {
                        ++fullCount;
                    }
                    continue;
                }
                const auto found = expected.find(index);
                const bool taken = found != expected.end() && found->second.stamp == facts.stamp;
                if (found != expected.end()) {
                    expected.erase(found);
                }
                BOOST_TEST_REQUIRE(unchanged.take(path, facts) == taken, "step " << step << ", path " << index);
                (taken ? takenCount : refusedCount) += 1;
            }
            // The sequence reached both answers often, and the capacity.
            BOOST_TEST(takenCount > 1000);
            BOOST_TEST(refusedCount > 1000);
            BOOST_TEST(fullCount > 100);
        }
    }
}

BOOST_AUTO_TEST_CASE(marksHeldWhileTheTableGrowsAreAllKeptUpToTheCapacity) {
    UnchangedFiles unchanged(5000);
    for (int index = 0; index < 5100; ++index) {
        unchanged.mark(Path("/m/" + std::to_string(index)), factsOf(static_cast<uint64_t>(index) + 1, 1, 1, 1));
    }
    for (int index = 5099; index >= 0; --index) {
        const bool taken = unchanged.take(Path("/m/" + std::to_string(index)),
                                          factsOf(static_cast<uint64_t>(index) + 1, 1, 1, 1));
        BOOST_TEST_REQUIRE(taken == (index < 5000), "mark " << index);
    }
    // All used up: the table is empty again and takes marks anew.
    BOOST_TEST(!unchanged.take(Path("/m/0"), factsOf(1, 1, 1, 1)));
    unchanged.mark(Path("/m/0"), factsOf(1, 1, 1, 1));
    BOOST_TEST(unchanged.take(Path("/m/0"), factsOf(1, 1, 1, 1)));
}

BOOST_AUTO_TEST_CASE(aFileReplacedUnderItsNameWithTheSameSizeAndTimeIsNotTaken) {
    const qs::test::TempDir dir;
    const Path file = dir / "report.txt";
    qs::test::writeFile(file, "first version");
    const FileFacts first = qs::util::fileFacts(file);
    BOOST_TEST_REQUIRE(first.stamp.known());

    UnchangedFiles unchanged;
    unchanged.mark(file, first);
    BOOST_TEST(unchanged.take(file, qs::util::fileFacts(file)));

    // As an editor saves: a new file of the same size and write time renamed over the old one.
    unchanged.mark(file, first);
    const Path saved = dir / "report.txt.new";
    qs::test::writeFile(saved, "other version");
    boost::filesystem::last_write_time(saved, boost::filesystem::last_write_time(file));
    BOOST_TEST_REQUIRE(std::rename(saved.c_str(), file.c_str()) == 0);
    const FileFacts replaced = qs::util::fileFacts(file);
    BOOST_TEST_REQUIRE(replaced.size == first.size);
    BOOST_TEST_REQUIRE((replaced.lastWrite == first.lastWrite));
    BOOST_TEST(!unchanged.take(file, replaced));
}

BOOST_AUTO_TEST_SUITE_END()
