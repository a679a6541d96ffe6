// Labels: restore ownground fidelity5
// Fixtures: fakecloud s3
// The mode a restored file takes from the file it replaces. In a sticky folder every user may write
// (made here with mkdtemp, as /tmp is), another user may hard-link a file of ours that is open to
// all at a restored name, or leave such a file there: the restored file then takes the restored
// file mode, never group or other write. Only a file of ours with one link, in a folder of ours
// no other user may write, lends its mode; a second link takes that away there too.
#include "tests/daemon/RestoreSite.h"
#include "utils/Base64.h"
#include "utils/FileModes.h"
#include "utils/Util.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace restore_test;

struct Planted {
    const char* name;
    // Below the sticky folder itself, or in "top", a folder of ours inside it.
    bool inTop;
    mode_t mode;
    // A hard link to a file outside, or a file with one link.
    bool linked;
    // Whether the old mode stays; otherwise the restored file mode.
    bool kept;
};

} // namespace

BOOST_AUTO_TEST_SUITE(RestoreReplacedModeTest)

BOOST_AUTO_TEST_CASE(aFileOthersCouldHavePlacedLendsNoMode) {
    RestoreTenant t;
    const std::vector<Planted> planted{{"linked", false, 0666, true, false},
                                       {"single", false, 0666, false, false},
                                       {"mine", true, 0640, false, true},
                                       {"mineLinked", true, 0666, true, false}};
    json objects = json::array({{{"name", "top"}, {"type", CFSObject::DIR}, {"ref", "top"}}});
    std::vector<std::string> includes{t.cloudPathOf("top").string()};
    for (const Planted& p : planted) {
        json object = {{"name", p.name}, {"size", 6}, {"type", CFSObject::FILE},
                       {"content", qs::util::base64Encode("cloud\n")}};
        if (p.inTop) {
            object["parent"] = "top";
        } else {
            includes.push_back(t.cloudPathOf(p.name).string());
        }
        objects.push_back(object);
    }
    t.seedHere(objects);

    qs::test::TempDir ground;
    std::string made = (ground / "sticky-XXXXXX").string();
    BOOST_TEST_REQUIRE(::mkdtemp(made.data()) != nullptr);
    const Path sticky(made);
    BOOST_TEST_REQUIRE(::chmod(sticky.c_str(), 01777) == 0);
    fs::create_directories(sticky / "top");
    BOOST_TEST_REQUIRE(::chmod((sticky / "top").c_str(), 0755) == 0);
    for (const Planted& p : planted) {
        const Path at = p.inTop ? sticky / "top" / p.name : sticky / p.name;
        const Path file = p.linked ? ground / (std::string(p.name) + ".outside") : at;
        qs::test::writeFile(file, "planted\n");
        BOOST_TEST_REQUIRE(::chmod(file.c_str(), p.mode) == 0);
        if (p.linked) {
            fs::create_hard_link(file, at);
        }
    }

    JobErrors errors;
    RestoreJob r(restoreRuleSet("89898989-0000-0000-0000-000000000001", includes, sticky));
    BOOST_TEST(!r.run());
    BOOST_TEST(errors.all().empty());
    const auto normal = static_cast<mode_t>(qs::util::restoredFileMode());
    for (const Planted& p : planted) {
        BOOST_TEST_CONTEXT(p.name) {
            const Path at = p.inTop ? sticky / "top" / p.name : sticky / p.name;
            struct stat status {};
            BOOST_TEST_REQUIRE(::lstat(at.c_str(), &status) == 0);
            BOOST_TEST(S_ISREG(status.st_mode));
            BOOST_TEST(status.st_nlink == 1u);
            BOOST_TEST((status.st_mode & 07777) == (p.kept ? p.mode : normal));
            if (!p.kept) {
                BOOST_TEST((status.st_mode & S_IWOTH) == 0u);
            }
            BOOST_TEST(qs::util::fileToString(at).value_or("") == "cloud\n");
            if (p.linked) {
                // The rename replaced the link, not the file it shared.
                const Path outside = ground / (std::string(p.name) + ".outside");
                BOOST_TEST(qs::util::fileToString(outside).value_or("") == "planted\n");
                BOOST_TEST(qs::test::fileMode(outside) == p.mode);
            }
        }
    }
}

BOOST_AUTO_TEST_SUITE_END()
