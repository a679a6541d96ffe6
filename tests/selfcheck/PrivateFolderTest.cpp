// Labels: selfcheck
// The scratch folder of the self-check runner is a new private folder of its own, never one that
// stood there before.
#include "selfcheck/PrivateFolder.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <sys/stat.h>

BOOST_AUTO_TEST_SUITE(PrivateFolderTest)

BOOST_AUTO_TEST_CASE(eachFolderIsNewAndForTheUserAlone) {
    qs::test::TempDir temp;
    boost::filesystem::create_directory(temp / "UT");
    // With no bits masked, the 0700 checked below must come from makeScratchFolder itself. A mask
    // of 077 would turn a folder asked for as 0777 into 0700 as well.
    const mode_t previous = ::umask(0);
    const std::optional<qs::Path> first = qs::selfcheck::makeScratchFolder(temp.path());
    const std::optional<qs::Path> second = qs::selfcheck::makeScratchFolder(temp.path());
    ::umask(previous);
    // The mask holds for the whole process, so it is put back before a failed REQUIRE can leave
    // the test.
    BOOST_TEST_REQUIRE(first.has_value());
    BOOST_TEST_REQUIRE(second.has_value());
    BOOST_TEST(*first != *second);
    for (const qs::Path& made : {*first, *second}) {
        BOOST_TEST(made.parent_path() == temp.path());
        BOOST_TEST(made.filename().string().starts_with("UT_"));
        BOOST_TEST(qs::test::fileMode(made) == 0700u);
        BOOST_TEST(boost::filesystem::is_empty(made));
    }
}

BOOST_AUTO_TEST_CASE(aBaseThatTakesNoFolderGivesNone) {
    qs::test::TempDir temp;
    qs::test::writeFile(temp / "file", "x");
    // A base that is a regular file, or that does not exist, gives an empty optional, not an
    // exception.
    BOOST_TEST(!qs::selfcheck::makeScratchFolder(temp / "file"));
    BOOST_TEST(!qs::selfcheck::makeScratchFolder(temp / "missing"));
}

BOOST_AUTO_TEST_SUITE_END()
