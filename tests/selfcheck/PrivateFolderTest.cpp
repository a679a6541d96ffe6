// Labels: selfcheck
// The scratch folder of the self-check runner is private: made 0700, and an existing one is
// taken only when it is a folder of the current user that nobody else may write into.
#include "selfcheck/PrivateFolder.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <sys/stat.h>
#include <unistd.h>

BOOST_AUTO_TEST_SUITE(PrivateFolderTest)

BOOST_AUTO_TEST_CASE(newFolderIsMadeForTheUserAlone) {
    qs::test::TempDir temp;
    const qs::Path folder = temp / "UT";
    const mode_t previous = ::umask(0);
    const bool made = qs::selfcheck::makePrivateFolder(folder);
    ::umask(previous);
    BOOST_TEST(made);
    BOOST_TEST(qs::test::fileMode(folder) == 0700u);
}

BOOST_AUTO_TEST_CASE(ownFolderIsNarrowedUnlessOthersMayWrite) {
    qs::test::TempDir temp;
    const qs::Path folder = temp / "UT";
    boost::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    BOOST_TEST(qs::selfcheck::makePrivateFolder(folder));
    BOOST_TEST(qs::test::fileMode(folder) == 0700u);
    for (const mode_t open : {0775, 0757, 0777}) {
        ::chmod(folder.c_str(), open);
        BOOST_TEST(!qs::selfcheck::makePrivateFolder(folder), std::oct << open);
        BOOST_TEST(qs::test::fileMode(folder) == open);
    }
}

BOOST_AUTO_TEST_CASE(whatIsNoOwnFolderIsRefused) {
    qs::test::TempDir temp;
    qs::test::TempDir target;
    const qs::Path link = temp / "link";
    boost::filesystem::create_directory_symlink(target.path(), link);
    BOOST_TEST(!qs::selfcheck::makePrivateFolder(link));
    qs::test::writeFile(temp / "file", "x");
    BOOST_TEST(!qs::selfcheck::makePrivateFolder(temp / "file"));
    BOOST_TEST(!qs::selfcheck::makePrivateFolder(temp / "missing" / "UT"));
    if (::geteuid() == 0) {
        // Someone else's folder, even one only its owner may write into.
        const qs::Path foreign = temp / "foreign";
        boost::filesystem::create_directory(foreign);
        ::chmod(foreign.c_str(), 0700);
        BOOST_REQUIRE(::chown(foreign.c_str(), 65534, 65534) == 0);
        BOOST_TEST(!qs::selfcheck::makePrivateFolder(foreign));
    }
}

BOOST_AUTO_TEST_SUITE_END()
