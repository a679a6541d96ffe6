// Labels: foundation
#include "utils/Util.h"

#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using qs::test::TempDir;
using qs::test::writeFile;

namespace {

// Exercises the file helpers of qs::util on real files in temporary folders: cached and direct
// metadata, folder listings, writing, moving, removing and path comparison. CacheLifetime turns
// the metadata cache on for a scope, and its destructor sets the lifetime to 0, even when a check
// throws. It doesn't bring back an earlier lifetime, so an inner guard would switch the cache off
// for an outer one. The cases that expect a refusal ask geteuid first, because root isn't held
// back by file modes.
struct CacheLifetime {
    explicit CacheLifetime(int seconds) { qs::util::setMetadataCacheLifetime(seconds); }
    ~CacheLifetime() { qs::util::setMetadataCacheLifetime(0); }
};

} // namespace

BOOST_AUTO_TEST_SUITE(UtilTest)

BOOST_AUTO_TEST_CASE(uncachedMetadataFollowsTheDisk) {
    TempDir dir;
    const auto file = dir / "a.txt";
    writeFile(file, "12345");
    BOOST_TEST(qs::util::existsRegularFile(file));
    BOOST_TEST(qs::util::fileSize(file) == 5u);
    fs::remove(file);
    BOOST_TEST(!qs::util::existsPath(file));
    // A missing file has size 0, just like an empty one; existsPath tells them apart.
    BOOST_TEST(qs::util::fileSize(file) == 0u);
    writeFile(file, "1234567");
    BOOST_TEST(qs::util::fileSize(file) == 7u);
    BOOST_TEST(qs::util::existsDirectory(dir.path()));
    BOOST_TEST(!qs::util::existsRegularFile(dir.path()));
}

BOOST_AUTO_TEST_CASE(cachedMetadataHoldsUntilExpiry) {
    CacheLifetime lifetime(60);
    TempDir dir;
    const auto file = dir / "grows.txt";
    const auto late = dir / "late.txt";

    // A missing file is never cached: it is seen as soon as it appears.
    BOOST_TEST(!qs::util::existsRegularFile(late));
    writeFile(late, "x");
    BOOST_TEST(qs::util::existsRegularFile(late));

    writeFile(file, "12345");
    BOOST_TEST(qs::util::fileSize(file) == 5u);
    const auto written = qs::util::lastWriteTime(file);
    writeFile(file, "1234567890");
    // The disk already holds 10 bytes; the answer is the 5 read before, since the 60 seconds
    // haven't passed.
    BOOST_TEST(qs::util::fileSize(file) == 5u);
    // Moves the time on disk back by 1000 seconds, so that a fresh reading couldn't pass for the
    // cached one.
    fs::last_write_time(file, std::chrono::system_clock::to_time_t(written) - 1000);
    BOOST_TEST((qs::util::lastWriteTime(file) == written));

    // Another spelling of the same file is another cache key.
    BOOST_TEST(qs::util::fileSize(dir.path() / "." / "grows.txt") == 10u);

    // With the cache off again the disk is asked directly.
    qs::util::setMetadataCacheLifetime(0);
    BOOST_TEST(qs::util::fileSize(file) == 10u);
}

BOOST_AUTO_TEST_CASE(concurrentCachedQueries) {
    CacheLifetime lifetime(60);
    TempDir dir;
    for (int i = 0; i < 20; ++i) {
        // Each file's size equals its name, so a thread that got another file's entry would notice
        // the difference.
        writeFile(dir / std::to_string(i), std::string(i, 'x'));
    }
    std::vector<std::thread> threads;
    // Boost.Test's checks aren't meant to be used from several threads at once, so the threads
    // count and the main thread checks.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                for (int i = 0; i < 20; ++i) {
                    if (qs::util::fileSize(dir / std::to_string(i)) != static_cast<uint64_t>(i)) {
                        ++wrong;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    BOOST_TEST(wrong == 0);
}

BOOST_AUTO_TEST_CASE(lastWriteTimeUsesServerClock) {
    TempDir dir;
    const auto file = dir / "t.txt";
    writeFile(file, "x");
    const qs::TimePoint when = std::chrono::system_clock::from_time_t(1500000000);
    BOOST_TEST(qs::util::setLastWriteTime(file, when));
    BOOST_TEST((qs::util::lastWriteTime(file) == when));
    // Boost asks the disk directly, so a shift that setting and reading both applied, and that
    // cancelled out between them, would show here.
    BOOST_TEST(fs::last_write_time(file) == 1500000000);
    BOOST_TEST(qs::util::lastWriteTime(dir / "missing").time_since_epoch().count() == 0);
    BOOST_TEST(!qs::util::setLastWriteTime(dir / "missing", when));
}

// The one-look facts a folder walk reads must say what the three single questions say, for
// every kind of entry the walk meets, asked by the whole path or through the open folder; with
// the caches on, they are the caches' answers.
BOOST_AUTO_TEST_CASE(fileFactsAnswerAsTheSingleQuestions) {
    TempDir dir;
    writeFile(dir / "file.txt", "12345");
    fs::last_write_time(dir / "file.txt", 1500000000);
    fs::create_directory(dir / "folder");
    fs::last_write_time(dir / "folder", 1400000000);
    fs::create_symlink(dir / "file.txt", dir / "link");
    // Its target doesn't exist: since links are followed, it has to look like a missing file.
    fs::create_symlink(dir / "gone", dir / "dangling");
    BOOST_REQUIRE(::mkfifo((dir / "pipe").c_str(), 0600) == 0);
    struct Case {
        const char* name;
        fs::file_type type;
        uint64_t size;
    };
    // Links are followed, so link has the 5 bytes of file.txt. A size is given for regular files
    // and is 0 for the rest, the folder included. file.txt/below goes through a file as if it were
    // a folder and counts as not found.
    const Case cases[] = {
        {"file.txt", fs::regular_file, 5},       {"folder", fs::directory_file, 0},
        {"link", fs::regular_file, 5},           {"dangling", fs::file_not_found, 0},
        {"missing", fs::file_not_found, 0},      {"file.txt/below", fs::file_not_found, 0},
        {"pipe", fs::fifo_file, 0},
    };
    for (const int lifetime : {0, 60}) {
        CacheLifetime cached(lifetime);
        const qs::util::FolderLook folder(dir.path());
        for (const Case& c : cases) {
            const auto path = dir / c.name;
            for (const qs::util::FileFacts& facts : {qs::util::fileFacts(path), folder.facts(path)}) {
                BOOST_TEST(facts.status.type() == c.type, c.name);
                BOOST_TEST(facts.status.type() == qs::util::fileStatus(path).type(), c.name);
                BOOST_TEST(facts.size == c.size, c.name);
                BOOST_TEST(facts.size == qs::util::fileSize(path), c.name);
                BOOST_TEST((facts.lastWrite == qs::util::lastWriteTime(path)), c.name);
            }
        }
        // The checks above compare the helpers with each other; these fixed times catch an error
        // they all share.
        BOOST_TEST(std::chrono::system_clock::to_time_t(folder.facts(dir / "file.txt").lastWrite) == 1500000000);
        BOOST_TEST(std::chrono::system_clock::to_time_t(qs::util::fileFacts(dir / "file.txt").lastWrite) == 1500000000);
        BOOST_TEST(std::chrono::system_clock::to_time_t(qs::util::fileFacts(dir / "folder").lastWrite) == 1400000000);
    }
}

// A folder's listing: every name once, of every kind, "." and ".." left out, added to what the
// list held; a folder that can't be opened says why and lists nothing.
BOOST_AUTO_TEST_CASE(listFolderNamesListsEveryEntryOnce) {
    TempDir dir;
    writeFile(dir / "file.txt", "1");
    writeFile(dir / ".hidden", "1");
    writeFile(dir / "a name with spaces and \xc3\xa9", "1");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "gone", dir / "dangling");
    BOOST_REQUIRE(::mkfifo((dir / "pipe").c_str(), 0600) == 0);
    std::vector<std::string> names{"kept"};
    const qs::util::FolderListing listing = qs::util::listFolderNames(dir.path(), names);
    BOOST_TEST(listing.opened);
    BOOST_TEST(!listing.error);
    // front() and begin() + 1 below are undefined on an empty vector, so the case stops here if it
    // is empty.
    BOOST_REQUIRE(!names.empty());
    BOOST_TEST(names.front() == "kept");
    // A folder is read in no fixed order, so the new names are sorted; the first element stays
    // out, to show that the listing was appended behind it.
    std::sort(names.begin() + 1, names.end());
    const std::vector<std::string> expected{"kept", ".hidden", "a name with spaces and \xc3\xa9", "dangling",
                                            "file.txt", "folder", "pipe"};
    BOOST_TEST(names == expected, boost::test_tools::per_element());

    struct Failure {
        fs::path folder;
        int error;
    };
    std::vector<Failure> failures{{dir / "missing", ENOENT}, {dir / "file.txt", ENOTDIR}};
    fs::create_directory(dir / "closed");
    writeFile(dir / "closed" / "inside", "1");
    fs::permissions(dir / "closed", fs::no_perms);
    // Root may open the folder in spite of its mode, so EACCES is expected for other users.
    if (::geteuid() != 0) {
        failures.push_back({dir / "closed", EACCES});
    }
    for (const Failure& failure : failures) {
        std::vector<std::string> none;
        const qs::util::FolderListing refused = qs::util::listFolderNames(failure.folder, none);
        BOOST_TEST(!refused.opened, failure.folder);
        BOOST_TEST(refused.error.value() == failure.error, failure.folder);
        BOOST_TEST(none.empty(), failure.folder);
    }
    // Without its permissions the folder couldn't be listed or emptied by an ordinary user when
    // the temporary tree is cleared.
    fs::permissions(dir / "closed", fs::owner_all);
}

BOOST_AUTO_TEST_CASE(prepareDirCases) {
    TempDir dir;
    const auto blocked = dir / "blocked";
    writeFile(blocked, "a file in the way");
    // A file where the folder should be is replaced by a folder; its text is lost.
    qs::util::prepareDir(blocked);
    BOOST_TEST(fs::is_directory(blocked));

    writeFile(blocked / "keep.txt", "x");
    qs::util::prepareDir(blocked);
    BOOST_TEST(fs::exists(blocked / "keep.txt"));

    qs::util::prepareDir(dir / "a" / "b" / "c");
    BOOST_TEST(fs::is_directory(dir / "a" / "b" / "c"));
}

BOOST_AUTO_TEST_CASE(stringToFileAndBack) {
    TempDir dir;
    const auto file = dir / "missing" / "folder" / "f.bin";
    // The length is given because the text holds a NUL, at which a plain literal would end: a,
    // NUL, b, CR and LF make 5 bytes.
    const std::string binary("a\0b\r\n", 5);
    BOOST_TEST(qs::util::stringTofile(binary, file));
    BOOST_TEST(*qs::util::fileToString(file) == binary);
    BOOST_TEST(qs::util::stringTofile("short", file));
    BOOST_TEST(*qs::util::fileToString(file) == "short");
    BOOST_TEST(!qs::util::fileToString(dir / "nothing").has_value());
    BOOST_TEST(*qs::util::fileToString(dir / "missing" / "folder" / "f.bin") == "short");
    // Nothing is left beside the target.
    BOOST_TEST(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()) == 1);
}

BOOST_AUTO_TEST_CASE(failedWriteKeepsOldContent) {
    if (::geteuid() == 0) {
        // root writes into read-only folders anyway; use a target that can't be a file instead.
        TempDir dir;
        const auto target = dir / "is-a-dir";
        // A folder with something in it can't be replaced by a file through a rename, so the write
        // fails for root too.
        fs::create_directories(target / "child");
        BOOST_TEST(!qs::util::stringTofile("x", target));
        BOOST_TEST(fs::is_directory(target / "child"));
        return;
    }
    TempDir dir;
    const auto file = dir / "locked" / "f.txt";
    writeFile(file, "old");
    // Takes write permission from the folder, not from the file, so that no new entry can be made
    // beside f.txt and none renamed over it.
    fs::permissions(dir / "locked", fs::owner_read | fs::owner_exe);
    BOOST_TEST(!qs::util::stringTofile("new", file));
    fs::permissions(dir / "locked", fs::owner_all);
    BOOST_TEST(qs::test::readFile(file) == "old");
}

BOOST_AUTO_TEST_CASE(concurrentWritersNeverTear) {
    TempDir dir;
    const auto file = dir / "shared.txt";
    // The two texts differ in letter and length, so a mixture or a cut-off one equals neither.
    const std::string a(100000, 'a');
    const std::string b(50000, 'b');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                qs::util::stringTofile(t % 2 ? a : b, file);
            }
        });
    }
    std::atomic<int> torn{0};
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) {
            const auto content = qs::util::fileToString(file);
            // No content is fine, since the reader may come before the first write is done.
            if (content && *content != a && *content != b) {
                ++torn;
            }
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    reader.join();
    BOOST_TEST(torn == 0);
}

BOOST_AUTO_TEST_CASE(removeAndMove) {
    TempDir dir;
    writeFile(dir / "tree" / "a" / "b.txt", "x");
    writeFile(dir / "tree" / "c.txt", "y");
    // Without write permission on the folder its b.txt can't be unlinked by an ordinary user, so
    // removeAll has to get past the mode itself.
    fs::permissions(dir / "tree" / "a", fs::owner_read | fs::owner_exe);
    qs::util::removeAll(dir / "tree");
    BOOST_TEST(!fs::exists(dir / "tree"));

    // A name that a shell would act on is just a name.
    const auto odd = dir / "x; touch pwned";
    writeFile(odd / "f", "z");
    qs::util::removeAll(odd);
    BOOST_TEST(!fs::exists(odd));
    // A shell's touch would have made the file in the current folder, which is where a relative
    // name looks.
    BOOST_TEST(!fs::exists("pwned"));

    BOOST_TEST(!qs::util::removeFile(dir / "missing"));
    writeFile(dir / "one", "1");
    BOOST_TEST(qs::util::removeFile(dir / "one"));

    writeFile(dir / "from", "new");
    writeFile(dir / "to", "old");
    qs::util::moveFile(dir / "from", dir / "to");
    BOOST_TEST(!fs::exists(dir / "from"));
    BOOST_TEST(qs::test::readFile(dir / "to") == "new");
    BOOST_CHECK_THROW(qs::util::moveFile(dir / "missing", dir / "to"), fs::filesystem_error);
    // The failed move has to leave the target as it was.
    BOOST_TEST(qs::test::readFile(dir / "to") == "new");
}

BOOST_AUTO_TEST_CASE(pathRelations) {
    using qs::util::hasParentOrEquals;
    BOOST_TEST(hasParentOrEquals("/data/testdata", "/data/testdata"));
    BOOST_TEST(hasParentOrEquals("/data/testdata/", "/data/testdata"));
    BOOST_TEST(hasParentOrEquals("/Data/TestData/file.txt", "/data/testdata"));
    // Paths are compared by whole components: testdata1 begins with testdata but is a sibling, not
    // a child.
    BOOST_TEST(!hasParentOrEquals("/data/testdata1", "/data/testdata"));
    BOOST_TEST(!hasParentOrEquals("/data", "/data/testdata"));
    BOOST_TEST(qs::util::pathEquals("/a/B/", "/A/b"));
    BOOST_TEST(!qs::util::pathEquals("/a/b", "/a/bc"));
}

BOOST_AUTO_TEST_CASE(otherHelpers) {
    TempDir dir;
    writeFile(dir / "sub" / "f", "x");
    {
        // Restores the working folder at the end of the block, also when a check throws, before
        // the temporary folder goes out of scope.
        struct Cwd {
            fs::path old = fs::current_path();
            ~Cwd() { fs::current_path(old); }
        } restore;
        fs::current_path(dir.path());
        // The expected side is made canonical because the temporary folder itself may lie behind a
        // link.
        BOOST_TEST(qs::util::absolutePath("sub/../sub/f") == fs::canonical(dir / "sub" / "f"));
        BOOST_CHECK_THROW(qs::util::absolutePath("nope"), fs::filesystem_error);
    }
    BOOST_TEST(qs::util::getEnv("QS_SURELY_NOT_SET_ANYWHERE") == "");
    {
        qs::test::ScopedEnv env("QS_UTIL_TEST_VALUE", "wert");
        BOOST_TEST(qs::util::getEnv("QS_UTIL_TEST_VALUE") == "wert");
    }
    // A path that doesn't exist counts as empty, so true doesn't mean that there is a folder.
    BOOST_TEST(qs::util::isEmptyPath(dir / "does-not-exist"));
    fs::create_directories(dir / "empty");
    BOOST_TEST(qs::util::isEmptyPath(dir / "empty"));
    BOOST_TEST(!qs::util::isEmptyPath(dir / "sub"));
    BOOST_TEST(qs::util::hasWritePermission(dir.path()));
    // Asking for the permission must leave no probe file behind.
    BOOST_TEST(!fs::exists(dir / "_test_write_permission"));
    BOOST_TEST(!qs::util::hasWritePermission(dir / "does-not-exist"));
    BOOST_TEST(qs::util::freeSpace(dir.path()).capacity > 0u);
    BOOST_TEST(qs::util::freeSpace(dir / "does-not-exist").capacity == 0u);
    BOOST_TEST(qs::util::fileTypeName(qs::util::fileStatus(dir / "sub")) == "directory_file");
    BOOST_TEST(qs::util::fileTypeName(qs::util::fileStatus(dir / "nothing")) == "file_not_found");
    // A type the name function has no text for gives this fixed phrase instead of failing.
    BOOST_TEST(qs::util::fileTypeName(fs::file_status(fs::reparse_file)) == "not a valid enumeration constant");
    BOOST_TEST(qs::util::displayCasePath("/Some/Path") == qs::Path("/Some/Path"));
    BOOST_TEST(qs::util::createDirectories(dir / "x" / "y"));
    boost::system::error_code error;
    // Makes one level, unlike createDirectories: p is missing, so q can't be made, and the reason
    // comes back in error instead of as an exception.
    BOOST_TEST(!qs::util::createDirectory(dir / "p" / "q", error));
    BOOST_TEST(error.failed());
}

BOOST_AUTO_TEST_SUITE_END()
