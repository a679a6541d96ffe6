// Labels: downloader ownground fidelity2
// Fixtures: fakecloud s3
// Where a download writes: through the target folder it checked, whatever stands at that path
// later (a link swapped in after the check is never followed), under a temporary name that stays
// within the file system's name limit (a 250-byte name restores) where a leftover of that name
// gives way without being followed, keeping the mode of a file it replaces; a folder that
// refuses writes, or a folder at the file's name, ends the file at once with a permanent error.
// The walk from the target to the folders below it never goes through a link.
#include "transfer/Downloader.h"

#include "core/MultiThreadExecutor.h"
#include "http/HttpError.h"
#include "tests/support/ObjectTenant.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/TransferRun.h"
#include "transfer/TargetFolder.h"
#include "transfer/Uploader.h"
#include "utils/FileModes.h"
#include "utils/Util.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <system_error>

namespace fs = boost::filesystem;
using qs::CFSObject;
using qs::Path;
using qs::Path_cref;
using qs::test::readFile;
using qs::test::writeFile;

namespace {

struct TargetTenant : qs::test::ObjectTenant {
    qs::test::PoolUploadJob job;
    CFSObject device;
    Path base = folders / "files";
    Path target = folders / "restored";

    TargetTenant()
        : qs::test::ObjectTenant({"S3Endpoint=" + qs::test::s3ServerUrl(),
                                  "UploadConnectionTestUrl=" + qs::test::s3ServerUrl(), "QuickSearchDuplicates=no"}) {
        qs::test::attachS3Storage(cloud);
        device = qs::svc<qs::AccountInfo>()->getDeviceRoot();
        cache().store(device);
        fs::create_directories(base);
        fs::create_directories(target);
    }
    ~TargetTenant() { qs::TargetFolder::setAfterCheck({}); }

    CFSObject uploaded(Path_cref local, const std::string& content) {
        writeFile(local, content);
        qs::test::TransferRun<qs::Uploader> run(qs::Uploader::create(job.ptr()));
        run.transfer->upload(local, device);
        run.wait();
        BOOST_REQUIRE_EQUAL(run.errorText(), "");
        const auto found = cache().getByLocalPath(local, qs::FileOnly, false);
        BOOST_REQUIRE(found);
        return *found;
    }
};

struct TargetRun : qs::test::TransferRun<qs::Downloader> {
    TargetRun() : TransferRun(qs::Downloader::create(nullptr)) { transfer->setKeepOriginal(false); }
    void run(const CFSObject& object, Path_cref to) {
        CFSObject request = object;
        request.setLocalPath(to);
        transfer->download(request);
        wait();
    }
    // Whether the failure may pass on a later attempt (null: no failure).
    std::optional<bool> transient() const {
        if (!transfer->error()) {
            return std::nullopt;
        }
        try {
            std::rethrow_exception(transfer->error());
        } catch (const qs::http::BreakExecution& e) {
            return e.flag();
        } catch (...) {
            return false;
        }
    }
};

size_t entriesIn(Path_cref folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

} // namespace

BOOST_AUTO_TEST_SUITE(DownloadTargetTest)

// The target folder is swapped for a link to a private folder (the stand-in of a root-only 0700
// one) after the download checked it: the file goes to the folder that was checked or nowhere,
// never through the link.
BOOST_AUTO_TEST_CASE(aLinkSwappedInAfterTheCheckIsNeverFollowed) {
    TargetTenant t;
    const CFSObject object = t.uploaded(t.base / "secret.txt", "planted?\n");
    const Path checked = t.target / "sub";
    const Path moved = t.target / "sub.moved";
    const Path elsewhere = t.folders / "private";
    fs::create_directories(checked);
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all);
    int swaps = 0;
    qs::TargetFolder::setAfterCheck([&](Path_cref folder) {
        if (folder == checked) {
            fs::rename(checked, moved);
            fs::create_directory_symlink(elsewhere, checked);
            ++swaps;
        }
    });
    TargetRun fetch;
    fetch.run(object, checked / "secret.txt");
    BOOST_TEST_REQUIRE(swaps == 1);
    BOOST_TEST(entriesIn(elsewhere) == 0u, "a file landed through the swapped link");
    if (fetch.errorText().empty()) {
        BOOST_TEST(readFile(moved / "secret.txt") == "planted?\n");
    }
    BOOST_TEST(entriesIn(moved) <= 1u, "a part file was left behind");
}

BOOST_AUTO_TEST_CASE(aLongNameRestoresAndAReplacedFileKeepsItsMode) {
    TargetTenant t;
    const std::string name = std::string(246, 'n') + ".txt";
    BOOST_REQUIRE_EQUAL(name.size(), 250u);
    const CFSObject object = t.uploaded(t.base / name, "long name\n");
    writeFile(t.target / name, "older content");
    ::chmod((t.target / name).c_str(), 0640);
    TargetRun fetch;
    fetch.run(object, t.target / name);
    BOOST_TEST_REQUIRE(fetch.errorText() == "");
    BOOST_TEST(readFile(t.target / name) == "long name\n");
    struct stat st {};
    BOOST_REQUIRE(::stat((t.target / name).c_str(), &st) == 0);
    BOOST_TEST((st.st_mode & 07777) == 0640u);
    BOOST_TEST(entriesIn(t.target) == 1u, "a part file was left behind");
}

// A part is made under a name of its own: whatever already stands in the folder under a part's
// name (a part of another download, an earlier run's leftover, a link planted there) is left as it
// is and never followed, and every part gets a name no other has.
BOOST_AUTO_TEST_CASE(aPartFileTakesANameOfItsOwnAndLeavesOthersAlone) {
    TargetTenant t;
    const Path outside = t.folders / "outside.txt";
    writeFile(outside, "keep\n");
    const qs::TargetFolder folder(t.target, true);
    std::set<std::string> names;
    std::vector<qs::PartFile> parts;
    for (int i = 0; i < 20; ++i) {
        qs::PartFile part = folder.createPart("doc.bin");
        part.write("new\n", 4);
        BOOST_TEST(names.insert(part.name()).second, part.name());
        // The next part's name may be any: a link stands at every name made so far's neighbour.
        fs::create_symlink(outside, t.target / (part.name() + ".link"));
        parts.push_back(std::move(part));
    }
    for (const std::string& name : names) {
        BOOST_TEST(readFile(t.target / name) == "new\n", name);
    }
    BOOST_TEST(readFile(outside) == "keep\n");
}

// The walk from an opened root to a folder below it: a link or a file on the way, or a path that
// leaves the root, is refused and nothing is made behind it; missing folders are made with the
// restored folder mode; a tree is removed without following a link in it.
BOOST_AUTO_TEST_CASE(theWalkBelowTheRootNeverGoesThroughALink) {
    TargetTenant t;
    const Path outside = t.folders / "outside";
    fs::create_directories(outside);
    writeFile(outside / "keep.txt", "keep\n");
    // A folder behind the link that exists: reaching it must be refused as well.
    fs::create_directories(outside / "there" / "deep");
    fs::create_directories(t.target / "a");
    fs::create_directory_symlink(outside, t.target / "linked");
    writeFile(t.target / "file", "f");
    const qs::TargetFolder root(t.target, false);
    // A link or a file in the way (ELOOP or ENOTDIR, as the kernel tells O_NOFOLLOW | O_DIRECTORY
    // on a link), or a path that leaves the root (EXDEV).
    const std::set<int> inTheWay{ELOOP, ENOTDIR};
    const std::set<int> leaves{EXDEV};
    struct Refused {
        Path local;
        const std::set<int>& errors;
    };
    for (const Refused& c : {Refused{t.target / "linked", inTheWay}, Refused{t.target / "linked" / "x" / "y", inTheWay},
                             Refused{t.target / "linked" / "there" / "deep", inTheWay},
                             Refused{t.target / "file" / "x", inTheWay}, Refused{t.target / ".." / "x", leaves},
                             Refused{t.folders / "outside", leaves}}) {
        int error = 0;
        try {
            (void)root.reach(c.local, true);
        } catch (const std::system_error& e) {
            error = e.code().value();
        }
        BOOST_TEST(c.errors.count(error) == 1u, c.local << ": " << error);
    }
    BOOST_TEST(entriesIn(outside) == 2u);
    BOOST_TEST(entriesIn(outside / "there" / "deep") == 0u);

    const qs::TargetFolder made = root.reach(t.target / "a" / "new" / "deeper", true);
    BOOST_TEST(made.path() == t.target / "a" / "new" / "deeper");
    BOOST_TEST(fs::is_directory(fs::symlink_status(made.path())));
    BOOST_TEST(qs::test::fileMode(made.path()) == qs::util::restoredFolderMode());

    fs::create_directory_symlink(outside, t.target / "a" / "new" / "out");
    root.reach(t.target / "a", false).removeTree("new");
    root.removeTree("linked");
    BOOST_TEST(!fs::exists(fs::symlink_status(t.target / "a" / "new")));
    BOOST_TEST(!fs::exists(fs::symlink_status(t.target / "linked")));
    BOOST_TEST(readFile(outside / "keep.txt") == "keep\n");
}

// A folder that refuses writes (immutable for root, read-only otherwise) ends the file with a
// permanent error naming the reason: nothing waits for attempts that can't succeed.
BOOST_AUTO_TEST_CASE(aFolderThatRefusesWritesEndsTheFileAtOnce) {
    TargetTenant t;
    const CFSObject object = t.uploaded(t.base / "report.txt", "numbers\n");
    const Path locked = t.target / "locked";
    fs::create_directories(locked);
    const bool root = ::geteuid() == 0;
    if (root) {
        int code = -1;
        qs::test::runCommand("chattr +i " + qs::test::shellQuote(locked) + " 2>&1", &code);
        if (code != 0) {
            BOOST_TEST_MESSAGE("skipped: the file system can't make a folder immutable for root");
            return;
        }
    } else {
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exe);
    }
    TargetRun fetch;
    fetch.run(object, locked / "report.txt");
    if (root) {
        qs::test::runCommand("chattr -i " + qs::test::shellQuote(locked), nullptr);
    } else {
        fs::permissions(locked, fs::perms::owner_all);
    }
    BOOST_TEST(fetch.errorText().find("Can't write") != std::string::npos, fetch.errorText());
    BOOST_TEST((fetch.transient() == std::optional<bool>(false)));
    BOOST_TEST(entriesIn(locked) == 0u);
}

// A folder at the file's name (a folder the user keeps there, or one renamed in): the file ends at
// once with a permanent error naming it, and the folder keeps what is in it.
BOOST_AUTO_TEST_CASE(aFolderAtTheFilesNameEndsTheFileAtOnce) {
    TargetTenant t;
    const CFSObject object = t.uploaded(t.base / "notes.txt", "notes\n");
    const Path inTheWay = t.target / "notes.txt";
    writeFile(inTheWay / "kept.txt", "kept\n");
    TargetRun fetch;
    fetch.run(object, inTheWay);
    BOOST_TEST(fetch.errorText().find(inTheWay.string()) != std::string::npos, fetch.errorText());
    BOOST_TEST((fetch.transient() == std::optional<bool>(false)));
    BOOST_TEST(readFile(inTheWay / "kept.txt") == "kept\n");
    BOOST_TEST(entriesIn(t.target) == 1u, "a part file was left behind");
    BOOST_TEST(entriesIn(inTheWay) == 1u);
}

BOOST_AUTO_TEST_SUITE_END()
