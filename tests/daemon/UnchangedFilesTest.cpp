// Labels: jobs
// What one pass of a backup run found unchanged, taken by the other pass: only for the same path
// with the same stamp, size and write time, once, never for a stamp that was not read, and no
// more marks than the capacity. With real files: a file replaced under its name (a new inode)
// with the same size and time is not taken for the one marked.
#include "daemon/UnchangedFiles.h"

#include "tests/support/TestSupport.h"

#include <boost/test/unit_test.hpp>

#include <cstdio>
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
