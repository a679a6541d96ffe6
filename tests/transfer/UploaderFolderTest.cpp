// Labels: uploader
// Fixtures: fakecloud s3
// The folder upload of `cli cp` and POST /rest/backup walks a tree by the backup scan's entry
// rules: the ignore list, names with control characters, entries of other types, names that
// would share one cloud object; it goes on past a folder it can't read.
#include "tests/transfer/UploaderFixture.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace uploader_test;

BOOST_AUTO_TEST_SUITE(UploaderFolderTest)

BOOST_AUTO_TEST_CASE(folderWalkKeepsTheScanRules) {
    Uploads t;
    const Path tree = t.base / "ruled";
    writeFile(tree / "keep.txt", "kept");
    writeFile(tree / "line\nbreak.txt", "left out for its name");
    writeFile(tree / "Temp" / "inside.txt", "in an ignored folder");
    writeFile(tree / "locked" / "secret.txt", "in a folder that can't be read");
    writeFile(tree / "z" / "after.txt", "listed after the locked folder");
    writeFile(tree / "C:", "a colon, no drive");
    writeFile(tree / "C-drive", "a drive's spelling");
    BOOST_REQUIRE_EQUAL(::mkfifo((tree / "pipe").c_str(), 0600), 0);
    // The superuser reads any folder: there the locked folder is an ordinary one.
    const bool canLock = ::geteuid() != 0;
    if (canLock) {
        fs::permissions(tree / "locked", fs::no_perms);
    }
    std::mutex mutex;
    std::map<std::string, std::string> errors;
    boost::signals2::scoped_connection connection = qs::jobErrorSignal.connect(
        [&](qs::JobSetPtr, CFSObject object, std::string text, qs::logs::LogLevel) {
            std::lock_guard lock(mutex);
            errors[object.getLocalPath().string()] = text;
        });
    Run run(t.job.ptr());
    run.uploader->upload(tree, t.device);
    run.wait();
    fs::permissions(tree / "locked", fs::owner_all);

    BOOST_TEST((t.decode(t.cachedAt(tree / "keep.txt")) == "kept"));
    BOOST_TEST((t.decode(t.cachedAt(tree / "z" / "after.txt")) == "listed after the locked folder"));
    for (const Path& left : {tree / "line\nbreak.txt", tree / "Temp" / "inside.txt", tree / "pipe"}) {
        BOOST_TEST(!t.cache().getByLocalPath(left, qs::FileOnly, false).has_value(), left);
    }
    BOOST_TEST(errors[(tree / "line\nbreak.txt").string()] == "Not backed up: the name holds a control character");
    BOOST_TEST(errors[(tree / "pipe").string()] == "Not backed up: it is a named pipe (FIFO); only files and folders are backed up");
    BOOST_TEST(errors.count((tree / "Temp").string()) == 0u, "the ignore list leaves out quietly");
    BOOST_TEST((t.decode(t.cachedAt(tree / "C:")) == "a colon, no drive"));
    BOOST_TEST((t.decode(t.cachedAt(tree / "C-drive")) == "a drive's spelling"));
    if (canLock) {
        BOOST_TEST(errors[(tree / "locked").string()] == "Can't read folder: Permission denied");
        BOOST_TEST(run.errorText() != "");
    } else {
        BOOST_TEST((t.decode(t.cachedAt(tree / "locked" / "secret.txt")) == "in a folder that can't be read"));
        BOOST_TEST(run.errorText() == "");
    }
}

BOOST_AUTO_TEST_SUITE_END()
