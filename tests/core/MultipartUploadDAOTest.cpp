// Labels: objects
#include "utils/Clock.h"
#include "core/MultipartUploadDAO.h"

#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SettingsSupport.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestSupport.h"
#include "utils/AssertError.h"
#include "utils/InjectPtr.h"
#include "utils/SQLiteHelper.h"
#include "utils/TimeUtil.h"

#include <boost/test/unit_test.hpp>

#include <string>
#include <vector>

using qs::CFSObject;
using qs::db::Etags;
using qs::db::MultipartUploadDAO;
using qs::db::MultipartUploadRecord;

namespace {

// The resume records on a fresh in-memory database for every case.
struct Uploads {
    // Declared before dao because members initialise in this order and prepare() puts the paths of
    // this folder into the settings.
    qs::test::TempDir folders;
    MultipartUploadDAO& dao;

    explicit Uploads(const std::vector<std::string>& extra = {}) : dao(prepare(folders, extra)) {}
    // The fake shift belongs to the global clock, not to this fixture, so a case that moved it
    // would otherwise hand its shifted time to the next one.
    ~Uploads() { qs::clock().setFakeShift(0); }

    // Restarts the settings first, so that the services work with this case's arguments, then
    // fetches the DAO and only afterwards initialises DAOService. Keep this order when adding a
    // service. The extra arguments follow the defaults. The returned reference points to the
    // shared service, which the fixture does not own.
    static MultipartUploadDAO& prepare(const qs::test::TempDir& folders, const std::vector<std::string>& extra) {
        std::vector<std::string> arguments{"UserName=tester", "PersistentCache=no",
                                           "VarDir=" + (folders / "var").string(),
                                           "TmpDir=" + (folders / "tmp").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        qs::test::restartSettings(arguments);
        MultipartUploadDAO& uploads = *qs::svc<MultipartUploadDAO>();
        qs::svc<qs::db::DAOService>()->initialize();
        return uploads;
    }

    std::string text(const std::string& sql) {
        auto select = qs::svc<qs::db::DAOService>()->getConnection()->getUncachedStatement("text", sql);
        return select->step() == qs::db::sqliteRow ? select->column<std::string>(0) : "<none>";
    }

    // Builds an unfinished file upload whose trunk path and upload id follow from the arguments:
    // id 7 gives "upload-7". The default upload time is evaluated at each call, so such a record
    // counts as new when it is built.
    static MultipartUploadRecord record(qs::CfsId id, const std::string& local, Etags eTags,
                                        qs::TimePoint uploaded = qs::currentTimePoint()) {
        MultipartUploadRecord r;
        r.object.setId(id);
        r.object.setParentId(1);
        r.object.setType(CFSObject::FILE);
        r.object.setState(CFSObject::INCOMPLETE);
        r.object.setTrunkPath("/pc/home" + local);
        r.object.setLocalPath(local);
        r.object.setUploaded(uploaded);
        r.tokenMethod = qs::rest::TokenX500KCompressed;
        r.cryptoMethod = qs::rest::CryptoQuillBinKey;
        // 6 GiB is 6442450944, more than 32 bits can hold, so a size cut down to 32 bits on the
        // way to the database or back would fail the comparison.
        r.size = uint64_t{6} << 30;
        // The signature in this message is also a marker:
        // theCreationMessageNeverReachesTheStatementTrace searches the logs for it, so both texts
        // must change together.
        r.createMessage = "https://bucket.example/put?X-Amz-Signature=secret-signature";
        r.uploadedSize = uint64_t{5} << 20;
        r.uploadId = "upload-" + std::to_string(id);
        r.eTags = std::move(eTags);
        return r;
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(MultipartUploadDAOTest)

BOOST_FIXTURE_TEST_CASE(insertStoresTheObjectAsAnUploadAndReadsEveryFieldBack, Uploads) {
    dao.insert(record(7, "/home/u/big.iso", {"a1", "b2"}));
    // record() never sets the upload flag, so the 1 in this column comes from insert() itself.
    BOOST_TEST(text("select upload from CFSDATA where id = 7") == "1");
    BOOST_TEST(text("select eTags from MultipartUpload where id = 7") == "a1;b2");
    // The methods are stored by name, not by number, so renaming one in the enum's text conversion
    // would make existing rows unreadable.
    BOOST_TEST(text("select tokenMethod || ' ' || cryptoMethod from MultipartUpload") ==
               "TokenX500KCompressed CryptoQuillBinKey");

    auto read = dao.getUploadByLocalPath("/home/u/big.iso");
    BOOST_REQUIRE(read);
    BOOST_TEST(read->object.getId() == 7);
    BOOST_TEST(read->object.isUpload());
    BOOST_TEST(read->object.getLocalPath().string() == "/home/u/big.iso");
    BOOST_TEST(read->tokenMethod == qs::rest::TokenX500KCompressed);
    BOOST_TEST(read->cryptoMethod == qs::rest::CryptoQuillBinKey);
    BOOST_TEST(read->size == uint64_t{6} << 30);
    BOOST_TEST(read->uploadedSize == uint64_t{5} << 20);
    BOOST_TEST(read->uploadId == "upload-7");
    BOOST_TEST(read->createMessage == "https://bucket.example/put?X-Amz-Signature=secret-signature");
    BOOST_TEST(read->eTags == (Etags{"a1", "b2"}), boost::test_tools::per_element());

    BOOST_TEST(!dao.getUploadByLocalPath("/home/u/other.iso").has_value());
}

BOOST_FIXTURE_TEST_CASE(updateRewritesProgressAndAnEmptyEtagListStaysEmpty, Uploads) {
    dao.insert(record(8, "/home/u/a.bin", {}));
    // An empty list is stored as an empty text and must come back as no etags, not as a list with
    // one empty etag.
    BOOST_TEST(text("select eTags from MultipartUpload where id = 8") == "");
    BOOST_TEST(dao.getUploadByLocalPath("/home/u/a.bin")->eTags.empty());

    auto next = record(8, "/home/u/a.bin", {"e1", "e2", "e3"});
    next.uploadedSize = 15;
    next.uploadId = "renewed";
    dao.update(next);
    auto read = dao.getUploadByLocalPath("/home/u/a.bin");
    BOOST_REQUIRE(read);
    BOOST_TEST(read->uploadedSize == 15u);
    BOOST_TEST(read->uploadId == "renewed");
    BOOST_TEST(read->eTags == (Etags{"e1", "e2", "e3"}), boost::test_tools::per_element());
}

BOOST_FIXTURE_TEST_CASE(aSecondInsertForTheSameIdReplacesTheRecordWithoutADatabaseError, Uploads) {
    qs::test::LogCapture logs;
    dao.insert(record(9, "/home/u/c.bin", {"old"}));
    auto again = record(9, "/home/u/c.bin", {"new1", "new2"});
    again.uploadId = "second";
    dao.insert(again);
    // One row after two inserts shows that the second replaced the first, and the reads below show
    // that it brought its own upload id and etags.
    BOOST_TEST(text("select count(*) from MultipartUpload") == "1");
    auto read = dao.getUploadByLocalPath("/home/u/c.bin");
    BOOST_REQUIRE(read);
    BOOST_TEST(read->uploadId == "second");
    BOOST_TEST(read->eTags == (Etags{"new1", "new2"}), boost::test_tools::per_element());
    // A constraint failure would reach SQLite's error log, which marks the database bad.
    BOOST_TEST(logs.count(qs::logs::FATAL, "") == 0u);
}

BOOST_FIXTURE_TEST_CASE(noRecordWhileTheObjectIsNoLongerAnUpload, Uploads) {
    dao.insert(record(10, "/home/u/d.bin", {"x"}));
    // A plain record of the object stored meanwhile (a folder listing) keeps the upload in flight.
    auto done = record(10, "/home/u/d.bin", {}).object;
    done.setState(CFSObject::SUPER_COMPLETE);
    qs::svc<qs::db::CFSDAO>()->store(done);
    BOOST_TEST(dao.getUploadByLocalPath("/home/u/d.bin").has_value());
    // The uploader finished: it ends the upload, and the object row is a plain stored file again.
    dao.remove(done);
    // remove() on an unfinished upload deletes the CFSDATA row too, so the finished file has to be
    // stored after it. In the reverse order, store() would leave the upload in flight, as checked
    // above, and remove() would then delete the row of the finished file.
    qs::svc<qs::db::CFSDAO>()->store(done);
    BOOST_TEST(text("select count(*) from MultipartUpload") == "0");
    BOOST_TEST(!dao.getUploadByLocalPath("/home/u/d.bin").has_value());
    // remove only deletes unfinished uploads.
    dao.remove(done);
    // The object is now a plain file, so the second remove() must leave its row alone.
    BOOST_TEST(text("select count(*) from CFSDATA where id = 10") == "1");
}

BOOST_FIXTURE_TEST_CASE(removeDeletesTheObjectRowAndItsRecord, Uploads) {
    dao.insert(record(11, "/home/u/e.bin", {"x"}));
    dao.insert(record(12, "/home/u/f.bin", {"y"}));
    // The local path is empty here and matches no row, yet record 11 has to go: the object is
    // found without its path.
    dao.remove(record(11, "", {}).object);
    BOOST_TEST(text("select count(*) from CFSDATA where id = 11") == "0");
    // group_concat lists the ids that are left, so one comparison shows both that 11 is gone and
    // that 12 stayed.
    BOOST_TEST(text("select group_concat(id) from MultipartUpload") == "12");
    BOOST_TEST(dao.getUploadByLocalPath("/home/u/f.bin").has_value());
}

BOOST_FIXTURE_TEST_CASE(recordsExpire29DaysAfterTheUpload, Uploads) {
    // A clock that stands still: the limit is exact to the second, and a slow run must not cross
    // a second between the upload's time and the check.
    qs::test::TestClock clock;
    const auto now = qs::currentTimePoint();
    dao.insert(record(13, "/home/u/g.bin", {"x"}, now));
    // At 30 days this record is already past the limit, so the first removeExpired() takes it and
    // leaves 13, whose age is zero.
    dao.insert(record(14, "/home/u/h.bin", {"y"}, now - std::chrono::hours(24 * 30)));
    dao.removeExpired();
    BOOST_TEST(text("select group_concat(id) from MultipartUpload") == "13");

    // The shift is 2505600 seconds, which makes record 13 exactly 29 days old. That age is still
    // kept; at 2505601 seconds, one more, it expires.
    qs::clock().setFakeShift(29 * 24 * 3600);
    dao.removeExpired();
    BOOST_TEST(dao.getUploadByLocalPath("/home/u/g.bin").has_value());
    qs::clock().setFakeShift(29 * 24 * 3600 + 1);
    dao.removeExpired();
    BOOST_TEST(!dao.getUploadByLocalPath("/home/u/g.bin").has_value());
    BOOST_TEST(text("select count(*) from MultipartUpload") == "0");
    // Expiry deletes the object rows together with the upload records, so no unfinished file stays
    // behind in CFSDATA.
    BOOST_TEST(text("select count(*) from CFSDATA") == "0");
}

BOOST_FIXTURE_TEST_CASE(anUnknownStoredMethodNameIsReported, Uploads) {
    dao.insert(record(15, "/home/u/i.bin", {}));
    // Writes the bad name straight into the row, because the DAO takes an enum value and stores
    // that value's own name.
    qs::svc<qs::db::DAOService>()->getConnection()->exec("MultipartUpload",
                                                         "update {} set tokenMethod = 'TokenX1M'");
    // The message is compared as well as the type, since std::runtime_error is the base of many
    // other errors that could come out of the lookup.
    BOOST_CHECK_EXCEPTION(dao.getUploadByLocalPath("/home/u/i.bin"), std::runtime_error,
                          [](const std::runtime_error& e) { return std::string(e.what()) == "Unknown TokenMethod"; });
}

// Builds Uploads by hand instead of naming it as the fixture, because a fixture is default
// constructed and could not pass the extra LogSqlite argument.
BOOST_AUTO_TEST_CASE(theCreationMessageNeverReachesTheStatementTrace) {
    Uploads uploads({"LogSqlite=All"});
    qs::test::LogCapture logs;
    uploads.dao.insert(Uploads::record(16, "/home/u/j.bin", {}));
    uploads.dao.update(Uploads::record(16, "/home/u/j.bin", {"z"}));
    // Proves that statements were logged at all. Without this check the zero counts below would
    // also hold with tracing switched off.
    BOOST_TEST(logs.count(qs::logs::TRACE, "MultipartUpload") + logs.count(qs::logs::INFO, "MultipartUpload") > 0u);
    for (auto level : {qs::logs::TRACE, qs::logs::INFO, qs::logs::WARNING, qs::logs::ERROR, qs::logs::FATAL}) {
        BOOST_TEST(logs.count(level, "secret-signature") == 0u);
    }
}

BOOST_AUTO_TEST_CASE(etagTextForms) {
    struct Case {
        std::string text;
        Etags list;
    };
    // Empty parts between separators are dropped: "a1;;;b2" gives two etags, and writing them back
    // gives "a1;b2". Text to list to text therefore need not restore the same text.
    const std::vector<Case> cases{{"", {}}, {"a1", {"a1"}}, {"a1;b2", {"a1", "b2"}}, {"a1;;;b2", {"a1", "b2"}}};
    for (const auto& c : cases) {
        BOOST_TEST(qs::db::etagsFromString(c.text) == c.list, boost::test_tools::per_element());
    }
    BOOST_TEST(qs::db::etagsToString({"a1", "b2", "c3"}) == "a1;b2;c3");
    BOOST_TEST(qs::db::etagsToString({}) == "");
}

// The loops cast plain integers, so their upper bounds, 5 and 4, must follow the enums: a method
// added at the end is not covered until its bound is raised.
BOOST_AUTO_TEST_CASE(methodNamesRoundTripAndUnknownNamesThrow) {
    for (int i = 0; i <= 5; ++i) {
        const auto method = static_cast<qs::rest::CryptoMethod>(i);
        BOOST_TEST(qs::rest::stringToCryptoMethod(qs::rest::cryptoMethodToString(method)) == method);
    }
    for (int i = 0; i <= 4; ++i) {
        const auto method = static_cast<qs::rest::TokenMethod>(i);
        BOOST_TEST(qs::rest::stringToTokenMethod(qs::rest::tokenMethodToString(method)) == method);
    }
    // A round trip would pass with any set of distinct names. These two lines pin the actual
    // spelling, which matters because the names are stored in the database.
    BOOST_TEST(qs::rest::cryptoMethodToString(qs::rest::CryptoUserBin3DESKey) == "CryptoUserBin3DESKey");
    BOOST_TEST(qs::rest::tokenMethodToString(qs::rest::TokenNoneCompressed) == "TokenNoneCompressed");
    BOOST_CHECK_THROW(qs::rest::stringToCryptoMethod("cryptonone"), std::runtime_error);
    BOOST_CHECK_THROW(qs::rest::stringToTokenMethod(""), std::runtime_error);
    // 5 lies just past the last value of the loop above. A value outside the enum is an assertion
    // failure, while an unknown name, which can come from stored data, is a std::runtime_error.
    BOOST_CHECK_THROW(qs::rest::tokenMethodToString(static_cast<qs::rest::TokenMethod>(5)), qs::AssertError);
}

BOOST_AUTO_TEST_SUITE_END()
