// Labels: objects
#include "cloud/CFSObjectSource.h"

#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "core/Setting.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SettingsSupport.h"
#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"
#include "utils/InjectPtr.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <string>
#include <vector>

namespace fs = boost::filesystem;
using qs::CFSObject;
using qs::CFSObjectSource;
using qs::IgnoreFile;
using qs::Path;

using qs::test::at;

namespace {

// A fresh in-memory object cache and a folder of real files; the settings given are in force,
// with their cached boolean answers taken afresh. The name filter is built once per process, so
// every case runs with the same VetoFiles.
struct Source {
    qs::test::TempDir folders;
    CFSObjectSource& source;

    explicit Source(std::vector<std::string> extra = {}) : source(prepare(folders, std::move(extra))) {}

    static CFSObjectSource& prepare(const qs::test::TempDir& folders, std::vector<std::string> arguments) {
        arguments.push_back("UserName=tester");
        arguments.push_back("PersistentCache=no");
        arguments.push_back("VarDir=" + (folders / "var").string());
        arguments.push_back("TmpDir=" + (folders / "tmp").string());
        arguments.push_back("VetoFiles=/Dusktop.ini/:2x_*/Tamp/");
        qs::test::restartSettings(arguments);
        for (const qs::Setting* setting :
             {&qs::logObjectDifferentiationSetting, &qs::revertLastModifyTimeSetting,
              &qs::quickSearchDuplicatesSetting}) {
            setting->resetCache();
        }
        qs::svc<qs::db::CFSDAO>().operator->();
        qs::svc<qs::db::DAOService>()->initialize();
        return *qs::svc<CFSObjectSource>();
    }

    // A real file with the given content and modification time.
    Path file(const std::string& name, const std::string& content, int64_t modified) {
        const Path path = folders / name;
        qs::test::writeFile(path, content);
        fs::last_write_time(path, modified);
        return path;
    }

    // A cached file at the local path.
    static CFSObject cache(qs::CfsId id, qs::Path_cref local, qs::CfsSize size, int64_t modified, int64_t uploaded,
                           int state = CFSObject::SUPER_COMPLETE) {
        CFSObject o;
        o.setId(id);
        o.setParentId(1);
        o.setType(CFSObject::FILE);
        o.setState(state);
        o.setTrunkPath("/pc" + local.string());
        o.setLocalPath(local);
        o.setSize(size);
        o.setLastModified(at(modified));
        o.setUploaded(at(uploaded));
        qs::svc<qs::db::CFSDAO>()->store(o);
        return o;
    }
};

const int64_t after2018 = 1700000000;
const int64_t before2018 = 1400000000;

} // namespace

BOOST_AUTO_TEST_SUITE(CFSObjectSourceTest)

BOOST_FIXTURE_TEST_CASE(ignoredNames, Source) {
    struct Case {
        std::string path;
        int code;
    };
    const std::vector<Case> cases{
        {"c:\\Dusktop.ini", 1},
        {"c:\\QDusktop.ini", 0},
        {"c:\\Dusktop.initial\\qwer", 0}, // only the last component counts
        {"c:\\:2x_store", 1},
        {"c:\\Tamp", 1},
        {"c:\\TAMP", 1},
        {"c:\\tamp", 1},
        {"C:\\Users\\TEMP", 1},
        {"/home/u/Temp", 1},
        {"/home/u/temporary internet files", 1},
        {"/home/u/Temporary Internet Files", 1},
        {"/home/u/Temp/report.txt", 0},
        {"/home/u/Temperature", 0},
        {"/home/u/tab\there", 2},
        {"/home/u/line\nbreak", 2},
        {"c:\\a\x1f", 2},
        {"/home/u/caf\xc3\xa9", 0},
        {"/home/u/bad\xff", 3}, // the cloud's names are UTF-8
    };
    const fs::file_status regular(fs::regular_file);
    for (const auto& c : cases) {
        const std::error_code code = CFSObjectSource::shouldIgnoreFile(c.path, regular);
        BOOST_TEST(code.value() == c.code, c.path);
        if (c.code != 0) {
            BOOST_TEST((code.category() == qs::ignoreFileCategory()));
        }
    }
}

// A name that is not well-formed UTF-8 has no cloud name, wherever the bad bytes stand.
BOOST_FIXTURE_TEST_CASE(badlyEncodedNamesAreLeftOut, Source) {
    const fs::file_status regular(fs::regular_file);
    for (const char* name : {"/home/u/bad\xff", "/home/u/cut\xc3", "/home/u/caf\xe9", "/home/u/na\xefve",
                             "/home/u/\x80lone", "/home/u/overlong\xc0\xaf", "/home/u/surrogate\xed\xa0\x80"}) {
        BOOST_TEST(CFSObjectSource::shouldIgnoreFile(name, regular).value() == 3, name);
    }
    BOOST_TEST(!CFSObjectSource::shouldIgnoreFile("/home/u/caf\xc3\xa9", regular));
    // Only the last component counts: the walks never go below a refused folder.
    BOOST_TEST(!CFSObjectSource::shouldIgnoreFile("/home/u/caf\xe9/ok.txt", regular));
    // The name filter and control characters are checked first.
    BOOST_TEST(CFSObjectSource::shouldIgnoreFile("/home/u/\x01\xff", regular).value() == 2);
}

BOOST_FIXTURE_TEST_CASE(specialFileTypesAreIgnored, Source) {
    struct Case {
        fs::file_type type;
        int code;
    };
    const std::vector<Case> cases{{fs::status_error, 0}, {fs::file_not_found, 0}, {fs::regular_file, 0},
                                  {fs::directory_file, 0}, {fs::symlink_file, 5}, {fs::block_file, 5},
                                  {fs::character_file, 5}, {fs::fifo_file, 5},    {fs::socket_file, 5},
                                  {fs::type_unknown, 5}};
    for (const auto& c : cases) {
        BOOST_TEST(CFSObjectSource::shouldIgnoreFile("/home/u/x", fs::file_status(c.type)).value() == c.code,
                   "type " << c.type);
    }
    // A real FIFO, as the caller's status reports it.
    const Path fifo = folders / "pipe";
    BOOST_REQUIRE(qs::test::runCommand("mkfifo '" + fifo.string() + "'").empty());
    BOOST_TEST((CFSObjectSource::shouldIgnoreFile(fifo, fs::symlink_status(fifo)) == IgnoreFile::specialFileType));
}

BOOST_AUTO_TEST_CASE(ignoreCategoryTexts) {
    const auto& category = qs::ignoreFileCategory();
    BOOST_TEST(std::string(category.name()) == "ignore_file");
    const std::vector<std::string> messages{"",
                                            "automatically ignored",
                                            "having unacceptable control symbols",
                                            "having unacceptable utf8 codepoints",
                                            "located in OS special path",
                                            "is special file type",
                                            ""};
    for (size_t code = 0; code < messages.size(); ++code) {
        BOOST_TEST(category.message(static_cast<int>(code)) == messages[code]);
    }
}

BOOST_FIXTURE_TEST_CASE(uploadDecision, Source) {
    struct Case {
        std::string what;
        qs::CfsSize cachedSize;
        int64_t cachedModified;
        int64_t uploaded;
        int state;
        std::string content;
        bool upload;
    };
    const std::vector<Case> cases{
        {"unchanged", 5, 1600000000, after2018, CFSObject::SUPER_COMPLETE, "12345", false},
        {"other size", 4, 1600000000, after2018, CFSObject::SUPER_COMPLETE, "12345", true},
        {"other time", 5, 1600000001, after2018, CFSObject::SUPER_COMPLETE, "12345", true},
        {"old upload, size not trusted", 99, 1600000000, before2018, CFSObject::SUPER_COMPLETE, "12345", false},
        {"old upload, other time", 99, 1600000001, before2018, CFSObject::SUPER_COMPLETE, "12345", true},
        {"both empty, other time", 0, 1500000000, after2018, CFSObject::SUPER_COMPLETE, "", false},
        {"cached copy deleted locally", 5, 1600000000, after2018, CFSObject::LOCAL_DELETED, "12345", true},
    };
    qs::CfsId id = 10;
    for (const auto& c : cases) {
        const Path path = file("f" + std::to_string(id), c.content, 1600000000);
        cache(id++, path, c.cachedSize, c.cachedModified, c.uploaded, c.state);
        BOOST_TEST(source.shouldUploadFile(path) == c.upload, c.what);
    }
    BOOST_TEST(source.shouldUploadFile(file("unknown", "x", 1600000000)), "not cached");
}

BOOST_AUTO_TEST_CASE(revertingTheModificationTime) {
    Source s({"RevertLastModifyTime=yes"});
    qs::test::LogCapture logs;
    const Path same = s.file("same", "12345", 1600000000);
    s.cache(20, same, 5, 1500000000, after2018);
    BOOST_TEST(!s.source.shouldUploadFile(same));
    BOOST_TEST(fs::last_write_time(same) == 1500000000);
    BOOST_TEST(logs.count(qs::logs::INFO, "File last modify time was updated to " +
                                              qs::toIsoString(1500000000) + " same as of the cloud object") == 1u);

    // Another size is uploaded, but the time is put back all the same.
    const Path grown = s.file("grown", "123456", 1600000000);
    s.cache(21, grown, 5, 1500000000, after2018);
    BOOST_TEST(s.source.shouldUploadFile(grown));
    BOOST_TEST(fs::last_write_time(grown) == 1500000000);

    // Matching times: nothing changed, nothing logged.
    const Path kept = s.file("kept", "12345", 1500000000);
    s.cache(22, kept, 5, 1500000000, after2018);
    BOOST_TEST(!s.source.shouldUploadFile(kept));
    BOOST_TEST(logs.count(qs::logs::INFO, "File last modify time was updated") == 2u);
}

BOOST_AUTO_TEST_CASE(differencesAreTracedWhenAsked) {
    Source s({"LogObjectDifferentiation=yes"});
    qs::test::LogCapture logs;
    const Path changed = s.file("changed", "123", 1600000000);
    s.cache(30, changed, 5, 1600000000, after2018);
    const Path unknown = s.file("unknown", "1", 1600000000);
    const Path same = s.file("same", "12345", 1600000000);
    s.cache(31, same, 5, 1600000000, after2018);
    BOOST_TEST(s.source.shouldUploadFile(changed));
    BOOST_TEST(s.source.shouldUploadFile(unknown));
    BOOST_TEST(!s.source.shouldUploadFile(same));
    BOOST_TEST(logs.count(qs::logs::TRACE, "Differentiation file \"" + changed.string() + "\"") == 1u);
    BOOST_TEST(logs.count(qs::logs::TRACE, "size 3. CFSObject modify time: ") == 1u);
    BOOST_TEST(logs.count(qs::logs::TRACE, "size 1. CFSObject not found") == 1u);
    BOOST_TEST(logs.count(qs::logs::TRACE, same.string()) == 0u);
}

BOOST_AUTO_TEST_CASE(duplicatesOnlyWhenAsked) {
    for (const bool quick : {false, true}) {
        Source s({std::string("QuickSearchDuplicates=") + (quick ? "yes" : "no")});
        CFSObject parent;
        parent.setId(1);
        parent.setParentId(1);
        parent.setType(CFSObject::DIR);
        parent.setState(CFSObject::SUPER_COMPLETE);
        parent.setTrunkPath("/pc/docs");
        qs::svc<qs::db::CFSDAO>()->store(parent);
        CFSObject stored = Source::cache(40, "/docs/a.txt", 7, 1600000000, after2018);
        stored.setTrunkPath("/pc/docs/a.txt");
        qs::svc<qs::db::CFSDAO>()->store(stored);

        CFSObject candidate = stored;
        candidate.setId(0);
        BOOST_TEST(s.source.findDuplicate(candidate).has_value() == quick);
        candidate.setSize(0);
        BOOST_TEST(!s.source.findDuplicate(candidate).has_value());
    }
}

BOOST_AUTO_TEST_CASE(versionFileNames) {
    struct Case {
        std::string path;
        bool isFile;
        std::string name;
    };
    const std::vector<Case> cases{
        {"/home/u/report.txt", true, "/home/u/report(3).txt"},
        {"/home/u/archive.tar.gz", true, "/home/u/archive(3).tar.gz"},
        {"/home/u/archive.TAR.xz", true, "/home/u/archive(3).TAR.xz"},
        {"/home/u/backup.old.gz", true, "/home/u/backup.old(3).gz"},
        {"/home/u/Makefile", true, "/home/u/Makefile(3)"},
        // The file-system library reads a leading-dot name as all extension.
        {"/home/u/.profile", true, "/home/u/(3).profile"},
        {"/home/u/photos.2020", false, "/home/u/photos.2020(3)"},
        {"/home/u/docs", false, "/home/u/docs(3)"},
    };
    for (const auto& c : cases) {
        BOOST_TEST(CFSObjectSource::versionFileName(3, c.isFile, c.path).string() == c.name, c.path);
    }
}

BOOST_AUTO_TEST_CASE(freeAndLastVersionNames) {
    qs::test::TempDir dir;
    const Path original = dir / "a.txt";
    CFSObject object;
    object.setType(CFSObject::FILE);
    object.setLocalPath(original);
    BOOST_TEST(CFSObjectSource::createLocalVersionFileName(object) == original);
    BOOST_TEST(CFSObjectSource::lastLocalVersionFileName(original) == original);

    qs::test::writeFile(original, "0");
    BOOST_TEST(CFSObjectSource::lastLocalVersionFileName(original) == original);
    BOOST_TEST(CFSObjectSource::createLocalVersionFileName(object) == dir / "a(1).txt");
    qs::test::writeFile(dir / "a(1).txt", "1");
    qs::test::writeFile(dir / "a(2).txt", "2");
    // A gap ends the sequence.
    qs::test::writeFile(dir / "a(4).txt", "4");
    BOOST_TEST(CFSObjectSource::createLocalVersionFileName(object) == dir / "a(3).txt");
    BOOST_TEST(CFSObjectSource::lastLocalVersionFileName(original) == dir / "a(2).txt");

    CFSObject folder;
    folder.setType(CFSObject::DIR);
    folder.setLocalPath(dir / "docs.v1");
    fs::create_directories(dir / "docs.v1");
    BOOST_TEST(CFSObjectSource::createLocalVersionFileName(folder) == dir / "docs.v1(1)");
}

BOOST_AUTO_TEST_SUITE_END()
