// Which local files never reach the cloud (the veto list of file names), and the free local name
// under which a restored version is written.
#include "cloud/CFSObjectSource.h"
#include "core/CFSObject.h"
#include "core/SettingsManager.h"
#include "selfcheck/suites/SuiteSupport.h"
#include "utils/Util.h"

#include <boost/filesystem/file_status.hpp>
#include <boost/test/unit_test.hpp>

using namespace qs;

namespace {

// One path and whether the veto list set in the test must stop it.
struct VetoRow {
    const char* path;
    bool ignored;
};

// The passing rows are near misses: "Dusktop.initial" only begins like a vetoed name,
// "QDusktop.ini" only ends like one, and ":2xstore" lacks the underscore of ":2x_*". The three
// spellings of "Tamp" show that case is ignored.
constexpr VetoRow vetoRows[] = {
    {"c:\\Dusktop.ini", true},  {"c:\\Dusktop.initial\\qwer", false}, {"c:\\QDusktop.ini", false},
    {"c:\\:2x_store", true},    {"c:\\:2xstore\\qwer", false},         {"c:\\Tamp", true},
    {"c:\\TAMP", true},         {"c:\\tamp", true},
};

} // namespace

BOOST_AUTO_TEST_CASE(shouldIgnoreFileTest) {
    selfcheck::defaultSettings();
    // Slashes separate the entries and also enclose the list; '*' stands for the rest of a name,
    // so ":2x_*" catches ":2x_store".
    svc<SettingsManager>()->set("VetoFiles", "/Dusktop.ini/:2x_*/Tamp/");
    const boost::filesystem::file_status regularFile(boost::filesystem::regular_file);
    for (const VetoRow& row : vetoRows) {
        const bool ignored = static_cast<bool>(CFSObjectSource::shouldIgnoreFile(row.path, regularFile));
        BOOST_CHECK_MESSAGE(ignored == row.ignored, "shouldIgnoreFile(\"" << row.path << "\") gives "
                                                                          << (ignored ? "ignored" : "passes"));
    }
}

// The names are relative, so the files land in the working folder, which runModule sets to the
// scratch folder. A free name comes back unchanged; a taken one gets "(1)", and "(2)" once "(1)"
// is taken too.
BOOST_AUTO_TEST_CASE(createLocalVersionFileNameTest) {
    CFSObject object;
    object.setType(CFSObject::FILE);
    object.setLocalPath("Quillstone.1.0.0.release.1.0.0.2020-01-01.msi");
    BOOST_CHECK_EQUAL(CFSObjectSource::createLocalVersionFileName(object), object.getLocalPath());
    // An empty file is enough to occupy the name.
    util::stringTofile("", object.getLocalPath());
    BOOST_CHECK_EQUAL(CFSObjectSource::createLocalVersionFileName(object),
                      Path("Quillstone.1.0.0.release.1.0.0.2020-01-01(1).msi"));
    util::stringTofile("", "Quillstone.1.0.0.release.1.0.0.2020-01-01(1).msi");
    BOOST_CHECK_EQUAL(CFSObjectSource::createLocalVersionFileName(object),
                      Path("Quillstone.1.0.0.release.1.0.0.2020-01-01(2).msi"));
    util::removeFile("Quillstone.1.0.0.release.1.0.0.2020-01-01.msi");
    util::removeFile("Quillstone.1.0.0.release.1.0.0.2020-01-01(1).msi");
    // The number goes before ".tar.gz" as a unit. Splitting at the last dot would give
    // ".tar(1).gz", and splitting at the first would put the number right after "Quillstone".
    object.setLocalPath("Quillstone.1.0.0.release.1.0.0.2020-01-01.tar.gz");
    BOOST_CHECK_EQUAL(CFSObjectSource::createLocalVersionFileName(object), object.getLocalPath());
    util::stringTofile("", object.getLocalPath());
    BOOST_CHECK_EQUAL(CFSObjectSource::createLocalVersionFileName(object),
                      Path("Quillstone.1.0.0.release.1.0.0.2020-01-01(1).tar.gz"));
    util::removeFile(object.getLocalPath());
}
