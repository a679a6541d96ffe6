// Labels: foundation lockdown
// The engine's own files narrowed to their owner, and folders made for the user with the user's
// mask, whatever mask the process itself runs with.
#include "utils/FileModes.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <sys/stat.h>

// Gives real files and folders known modes, runs the helpers and reads the modes back. Narrowing
// removes the group and other bits and leaves the rest alone, while new user folders get 0777 less
// the mask. The mask belongs to the whole process, so the case that changes it puts the old one
// back at its end.
BOOST_AUTO_TEST_SUITE(FileModesTest)

BOOST_AUTO_TEST_CASE(wider_files_and_folders_are_narrowed_to_their_owner) {
    qs::test::TempDir temp;
    const qs::Path file = temp / "config";
    const qs::Path folder = temp / "cache";
    qs::test::writeFile(file, "x");
    boost::filesystem::create_directory(folder);
    // Narrowing only takes bits away: 04755 becomes 04700 with the set-user-ID bit kept, and 0400
    // gains no write bit.
    for (const auto& [mode, narrowed] : std::vector<std::pair<unsigned, unsigned>>{
             {0644, 0600}, {0666, 0600}, {0640, 0600}, {0604, 0600}, {0755, 0700}, {04755, 04700}, {0600, 0600}, {0400, 0400}}) {
        ::chmod(file.c_str(), mode);
        BOOST_TEST(qs::util::narrowToOwner(file));
        BOOST_TEST(qs::test::fileMode(file) == narrowed, std::oct << mode);
    }
    ::chmod(folder.c_str(), 0755);
    BOOST_TEST(qs::util::narrowToOwner(folder));
    BOOST_TEST(qs::test::fileMode(folder) == 0700u);
    // A link is not followed: what it points to is not the engine's to change.
    const qs::Path target = temp / "target";
    qs::test::writeFile(target, "t");
    ::chmod(target.c_str(), 0644);
    boost::filesystem::create_symlink(target, temp / "link");
    BOOST_TEST(qs::util::narrowToOwner(temp / "link"));
    BOOST_TEST(qs::test::fileMode(target) == 0644u);
    // A path that does not exist counts as success.
    BOOST_TEST(qs::util::narrowToOwner(temp / "missing"));
}

BOOST_AUTO_TEST_CASE(folders_for_the_user_follow_the_user_mask) {
    qs::test::TempDir temp;
    // With mask 027 a file gets 0666 less 027, which is 0640, and a folder gets 0777 less 027,
    // which is 0750.
    const mode_t previous = ::umask(027);
    BOOST_TEST(qs::util::userUmask() == 027u);
    BOOST_TEST(qs::util::restoredFileMode() == 0640u);
    BOOST_TEST(qs::util::restoredFolderMode() == 0750u);
    const qs::Path existing = temp / "existing";
    boost::filesystem::create_directory(existing);
    ::chmod(existing.c_str(), 0700);
    BOOST_TEST(qs::util::createUserDirectories(existing / "a" / "b"));
    // Only folders created by the call get the mask's mode; the one already there keeps 0700.
    BOOST_TEST(qs::test::fileMode(existing) == 0700u);
    BOOST_TEST(qs::test::fileMode(existing / "a") == 0750u);
    BOOST_TEST(qs::test::fileMode(existing / "a" / "b") == 0750u);
    qs::test::writeFile(temp / "file", "x");
    // A regular file in the middle of the path makes the call return false.
    BOOST_TEST(!qs::util::createUserDirectories(temp / "file" / "c"));
    ::umask(previous);
}

BOOST_AUTO_TEST_SUITE_END()
