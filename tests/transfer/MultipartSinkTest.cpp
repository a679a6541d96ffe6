// Labels: s3 transfer
// Fixtures: s3 fakecloud
// The S3 multipart sink against moto (the content location comes from the stand-in cloud
// service, the endpoint from the S3Endpoint setting) and against a scripted S3 for the replies
// moto never gives: a missing upload in the middle of an upload, expired credentials, server
// errors, altered ETags and a connection closed before the reply. Parts up to 1 MiB are kept in
// memory, larger ones in the part cache file: both are uploaded and sent again byte for byte.
#include "transfer/MultipartSink.h"

#include "cloud/RestFiles.h"
#include "cloud/S3Error.h"
#include "core/CFSObject.h"
#include "transfer/S3Client.h"
#include "utils/AssertError.h"
#include "utils/HashInterface.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RestTenant.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestSupport.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include <functional>
#include <random>

using qs::amazons3client::MultipartSink;
using qs::amazons3client::S3Client;
using qs::amazons3client::S3Error;
namespace test = qs::test;
namespace scripted = qs::test::scripted_s3;

namespace {

// 64-bit on purpose: sizes, offsets and part sizes are products of it. 5 * MiB is 5242880, the
// smallest part size that the sink accepts.
constexpr uint64_t MiB = 1024 * 1024;
// The size up to which a part stays in memory (MultipartSink.cpp); one byte more goes to the part
// cache file.
constexpr uint64_t memoryBound = MiB;

// The standard fixes the output of mt19937, so one seed gives the same bytes on every run and a
// failure can be repeated. Tests use different seeds so that the content of one upload can't pass
// for another's.
std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (auto& c : data) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return data;
}

// Hex without quotes, the form that sink->etag() returns for an object sent in one PUT.
std::string md5Hex(const std::string& data) {
    return qs::crypto::HashInterface::hash(qs::crypto::digestMD5, qs::crypto::toVstring(data)).toHexString();
}

// S3's ETag of a multipart object: the MD5 of the parts' MD5s, then "-" and the part count.
std::string multipartEtag(const std::string& data, uint64_t partSize) {
    // The digests are joined as raw 16-byte values, not as hex. For 12 MiB in 5 MiB parts the loop
    // stops at offsets 0, 5 and 10 MiB, substr cuts the last part to 2 MiB, and the result is the
    // MD5 of 48 bytes followed by "-3". Data shorter than one part still gets the "-1" suffix, so
    // it differs from the plain MD5.
    std::string digests;
    size_t parts = 0;
    for (uint64_t offset = 0; offset < data.size(); offset += partSize, ++parts) {
        digests += qs::crypto::toString(
            qs::crypto::HashInterface::hash(qs::crypto::digestMD5, qs::crypto::toVstring(data.substr(offset, partSize))));
    }
    return md5Hex(digests) + "-" + std::to_string(parts);
}

// Copies the data into the sink in the uploader's 16 KiB blocks.
void writeAll(MultipartSink& sink, const std::string& data, size_t from = 0, size_t to = std::string::npos) {
    // The range is half open and the default end is cut to the data's size. Because 16384 divides
    // 5 MiB evenly, blocks written from offset 0 end exactly at each part boundary: a range up to
    // 5 MiB + 1 is 320 full blocks and then one single byte, and that byte is what pushes out the
    // first part.
    to = std::min(to, data.size());
    for (size_t offset = from; offset < to; offset += 16384) {
        const auto n = static_cast<std::streamsize>(std::min<size_t>(16384, to - offset));
        BOOST_REQUIRE(sink.write(data.data() + offset, n) == n);
    }
}

// No credential in any record of the log or the network log.
void checkNoSecrets(const test::LogCapture& log, const std::vector<std::string>& secrets) {
    // Counts are kept by level, so the network log's two directions are searched as well as the
    // ordinary records. The fixed message stands in for the compared expression, which keeps the
    // secret itself out of the test report.
    for (const auto level : {qs::logs::NETLOG_CLIENT, qs::logs::NETLOG_SERVER, qs::logs::TRACE, qs::logs::INFO,
                             qs::logs::WARNING, qs::logs::ERROR}) {
        for (const auto& secret : secrets) {
            BOOST_TEST(log.count(level, secret) == 0, "a log record holds a credential");
        }
    }
}

// A tenant of the stand-in cloud service whose uploads go to moto.
struct MotoTenant : test::SeededTenant {
    test::TempDir folders;
    test::S3Storage storage;

    MotoTenant() {
        storage = test::attachS3Storage(cloud);
        // The storage has to be attached first, because its endpoint goes into the settings.
        // TmpDir lies in this tenant's own folder, so a test can check that no part file is left
        // there, and NetLog=yes supplies the request records that tests search for part numbers
        // and credentials.
        test::restartSettings({"Auth=hmac", "ServiceBaseUrl=" + cloud.baseUrl(), "UserName=" + user, "Password=pw",
                               "TmpDir=" + (folders / "tmp").string(), "S3Endpoint=" + storage.endpoint, "NetLog=yes"});
    }

    // Creates the file in the cloud; the service answers where its content goes.
    test::ContentLocationFields create(qs::CFSObject& file, const std::string& name, uint64_t size) {
        // The bytes go up as they are, without encryption, so the encrypted size equals the plain
        // one. The id exists only after the service has answered, which is why it is set last,
        // before the caller hands the file to a sink.
        file.setParentId(root());
        file.setType(qs::CFSObject::FILE);
        file.setTrunkPath("/" + name);
        file.setLocalPath((folders / name).string());
        file.setSize(size);
        qs::rest::CreateInfo info{file};
        info.encryptedSize = size;
        const auto created = qs::rest::postFile(info);
        BOOST_REQUIRE(created.contentLocation.has_value());
        file.setId(created.id);
        return test::splitContentLocation(*created.contentLocation);
    }

    // Only the size of the data is used here; the bytes follow through write. The mode is left to
    // the caller, who picks it with setMultipart or starts a multipart upload with init or reInit.
    static std::unique_ptr<MultipartSink> sink(const test::ContentLocationFields& where, const std::string& data,
                                               const qs::CFSObject& file, uint64_t partSize = 5 * MiB) {
        auto sink = std::make_unique<MultipartSink>(where.bucket, where.key, where.accessKeyId, where.secretKey, data.size(),
                                                    &file);
        sink->chunkSize(partSize);
        sink->setSessionToken(where.sessionToken);
        return sink;
    }

    // Reads the object back with a separate client, so the check does not lean on the sink's own
    // view of the upload. Returning n tells the client that the whole chunk was taken. A full read
    // must answer 200 and a range 206: offset MiB - 10 with no length is already a range, of the
    // last ten bytes.
    static std::string download(const test::ContentLocationFields& where, uint64_t offset = 0,
                                std::optional<uint64_t> length = std::nullopt) {
        S3Client client(where.bucket, where.key, {where.accessKeyId, where.secretKey, where.sessionToken});
        std::string body;
        const auto reply = client.getObject(offset, length, [&](const char* data, size_t n) {
            body.append(data, n);
            return n;
        });
        BOOST_TEST(reply.status == (offset == 0 && !length ? 200 : 206));
        return body;
    }
};

// The engine's settings pointed at a scripted S3.
struct ScriptedStorage {
    test::InstantPauses pauses;
    test::TempDir folders;
    test::ScriptedHttpServer server;
    qs::CFSObject file;

    // The server member is built before this body runs, so its endpoint is known when the settings
    // are restarted. Tests push their replies afterwards, in the order in which the sink will make
    // its requests.
    ScriptedStorage() {
        test::restartSettings({"TmpDir=" + (folders / "tmp").string(), "S3Endpoint=" + scripted::endpoint(server),
                               "NetLog=yes"});
        file.setLocalPath((folders / "f.bin").string());
    }

    // The OLD credentials are recognisable in a recorded request, so a test can tell whether a PUT
    // was signed before or after a renewal. With multipart off, the caller writes without calling
    // init.
    std::unique_ptr<MultipartSink> sink(uint64_t size, bool multipart) {
        auto made = std::make_unique<MultipartSink>("bkt", "dir/f.bin", "AKIAOLD", "OLDSECRET", size, &file);
        made->chunkSize(5 * MiB);
        made->setSessionToken("OLDTOKEN");
        made->setMultipart(multipart);
        return made;
    }
    // Keeps the request line and headers of each PUT and cuts off the body at the blank line. The
    // POST requests that start and complete a multipart upload are left out, so the size of the
    // result is the number of part transmissions, repeats included.
    std::vector<std::string> puts() const {
        std::vector<std::string> found;
        for (const auto& request : server.requests()) {
            if (request.rfind("PUT ", 0) == 0) {
                found.push_back(request.substr(0, request.find("\r\n\r\n")));
            }
        }
        return found;
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(MultipartSinkTest)

BOOST_AUTO_TEST_CASE(multipartUploadReportsPartsAndEndsWithTheS3Etag) {
    // Capturing starts before the tenant exists, so the records written while the service hands
    // out the storage credentials are searched for secrets too.
    test::LogCapture log;
    MotoTenant tenant;
    qs::CFSObject file;
    const auto where = tenant.create(file, "twelve.bin", 12 * MiB);
    BOOST_TEST(where.key.find(tenant.storage.keyPrefix) == 0);
    const std::string data = randomBytes(12 * MiB, 1);

    auto sink = MotoTenant::sink(where, data, file);
    std::vector<unsigned long long> reported;
    std::vector<size_t> etagCounts;
    unsigned long long sent = 0;
    // The first argument is a running total, not the size of the latest part, and the ETag list
    // grows along with it. Together they form the record that a later run needs to resume.
    sink->partUploaded.connect([&](unsigned long long uploaded, const MultipartSink::Etags& etags) {
        reported.push_back(uploaded);
        etagCounts.push_back(etags.size());
    });
    sink->bytesSent.connect([&](unsigned long long n) { sent += n; });
    sink->setMultipart(true);
    BOOST_TEST(!sink->usesAwsSdk());
    BOOST_TEST(!sink->init().empty());
    writeAll(*sink, data);
    // A full part goes out only when the next byte arrives: two parts so far, the third waits.
    BOOST_TEST(reported.size() == 2u);
    // The waiting third part holds 2 MiB, more than the memory bound, so it must be in the cache
    // file at this point. Once close has sent it, the file must be gone.
    BOOST_TEST(boost::filesystem::exists(sink->partCachePath()));
    sink->close();

    // Parts of 5, 5 and 2 MiB give the totals 5242880, 10485760 and 12582912; the last one is
    // reported from within close.
    BOOST_TEST((reported == std::vector<unsigned long long>{5242880, 10485760, 12582912}));
    BOOST_TEST((etagCounts == std::vector<size_t>{1, 2, 3}));
    BOOST_TEST(sent == data.size());
    BOOST_TEST(sink->etag() == multipartEtag(data, 5 * MiB));
    BOOST_TEST(!boost::filesystem::exists(sink->partCachePath()));
    BOOST_TEST(MotoTenant::download(where) == data);

    // Closed is final.
    sink->close();
    BOOST_CHECK_EXCEPTION(sink->write("x", 1), std::ios_base::failure, [](const std::ios_base::failure& e) {
        return std::string(e.what()).find("stream closed") != std::string::npos;
    });
    // The trailing "&" ends the number, so a part such as 30 would not match.
    BOOST_TEST(log.count(qs::logs::NETLOG_CLIENT, "partNumber=3&") >= 1);
    checkNoSecrets(log, {where.secretKey, where.sessionToken});
}

// One MiB exactly, sent in one PUT without init. The ETag is then the plain MD5 of the content,
// with no part count behind it.
BOOST_AUTO_TEST_CASE(singlePutHasTheMd5AsEtagAndRangesReadBack) {
    test::LogCapture log;
    MotoTenant tenant;
    qs::CFSObject file;
    const auto where = tenant.create(file, "one.bin", MiB);
    const std::string data = randomBytes(MiB, 2);

    auto sink = MotoTenant::sink(where, data, file);
    sink->setMultipart(false);
    writeAll(*sink, data);
    sink->close();
    BOOST_TEST(sink->etag() == md5Hex(data));
    BOOST_TEST(MotoTenant::download(where) == data);
    // A bounded range from the middle, then an open range to the end: the two forms that a caller
    // can ask for besides the whole object.
    BOOST_TEST(MotoTenant::download(where, 1000, 5000) == data.substr(1000, 5000));
    BOOST_TEST(MotoTenant::download(where, MiB - 10) == data.substr(MiB - 10));
    checkNoSecrets(log, {where.secretKey, where.sessionToken});
}

BOOST_AUTO_TEST_CASE(resumedUploadSkipsTheStoredPartsAndCompletesTheObject) {
    test::LogCapture log;
    MotoTenant tenant;
    qs::CFSObject file;
    const auto where = tenant.create(file, "resumed.bin", 12 * MiB);
    const std::string data = randomBytes(12 * MiB, 3);

    // A first run stores two parts and stops.
    std::string uploadId;
    // Each report overwrites the saved size and ETags, so after the first run they describe the
    // last part that was stored, as a resume record would.
    unsigned long long savedSize = 0;
    MultipartSink::Etags savedEtags;
    {
        auto first = MotoTenant::sink(where, data, file);
        first->partUploaded.connect([&](unsigned long long uploaded, const MultipartSink::Etags& etags) {
            savedSize = uploaded;
            savedEtags = etags;
        });
        uploadId = first->init();
        // The one byte past 10 MiB sends the second part. It then waits as the start of a third
        // part that is never sent, because the sink is destroyed without close; the upload stays
        // open in the storage under its id, ready for the next run.
        writeAll(*first, data, 0, 10 * MiB + 1);
    }
    BOOST_REQUIRE(savedEtags.size() == 2u);
    BOOST_TEST(savedSize == 10 * MiB);

    // The next run resumes from the saved record and is handed the whole stream again.
    test::LogCapture resumedLog;
    auto second = MotoTenant::sink(where, data, file);
    std::vector<unsigned long long> reported;
    second->partUploaded.connect([&](unsigned long long uploaded, const MultipartSink::Etags&) { reported.push_back(uploaded); });
    // reInit takes the place of init: it carries on under the old upload id. Calling init
    // afterwards would start a second upload, so the sink refuses it with an AssertError, and the
    // writes below still work.
    second->reInit(uploadId, savedSize, savedEtags);
    BOOST_CHECK_THROW(second->init(), qs::AssertError);
    // The sink skips the bytes that are already stored, so the caller must hand over the stream
    // from its start. The second call begins 100 bytes before the 10 MiB mark: of its first
    // 16384-byte block, 100 bytes are dropped and 16284 become the start of part 3.
    writeAll(*second, data, 0, 10 * MiB - 100);
    writeAll(*second, data, 10 * MiB - 100);  // one write straddles the end of the stored bytes
    second->close();

    // One report only, and its total counts the 10 MiB from the earlier run: 10 MiB saved plus 2
    // MiB sent now.
    BOOST_TEST((reported == std::vector<unsigned long long>{12 * MiB}));
    BOOST_TEST(resumedLog.count(qs::logs::NETLOG_CLIENT, "partNumber=3&") >= 1);
    BOOST_TEST(resumedLog.count(qs::logs::NETLOG_CLIENT, "partNumber=1&") == 0);
    BOOST_TEST(resumedLog.count(qs::logs::NETLOG_CLIENT, "partNumber=2&") == 0);
    // The object's ETag covers all three parts although this run sent just one, so the saved ETags
    // must have gone into the completion in part order.
    BOOST_TEST(second->etag() == multipartEtag(data, 5 * MiB));
    BOOST_TEST(MotoTenant::download(where) == data);
    checkNoSecrets(log, {where.secretKey, where.sessionToken});
}

BOOST_AUTO_TEST_CASE(resumeRecordThatS3RefusesBreaksTheUploadWhichCanBeAborted) {
    MotoTenant tenant;
    qs::CFSObject file;
    const auto where = tenant.create(file, "refused.bin", 6 * MiB);
    const std::string data = randomBytes(6 * MiB, 4);
    std::string uploadId;
    {
        auto first = MotoTenant::sink(where, data, file);
        uploadId = first->init();
        writeAll(*first, data, 0, 5 * MiB + 1);
    }

    // A record whose ETag is not the stored part's: S3 refuses to complete with it.
    auto second = MotoTenant::sink(where, data, file);
    // The check on close reads this flag inside its predicate, which runs after the exception was
    // caught. A true value there shows that uploadBroken was signalled before the error reached
    // the caller.
    bool broken = false;
    second->uploadBroken.connect([&](MultipartSink&) { broken = true; });
    // The ETag has the form of a real one, quotes included, but is not that of the stored part.
    // reInit accepts it as it stands; the mismatch shows only when S3 compares it at completion
    // and answers InvalidPart.
    second->reInit(uploadId, 5 * MiB, {"\"00112233445566778899aabbccddeeff\""});
    // Everything handed over is already stored: close goes straight to the completion.
    writeAll(*second, data, 0, 5 * MiB);
    BOOST_CHECK_EXCEPTION(second->close(), S3Error, [&](const S3Error& e) {
        return broken && e.response().status == 400 && e.code() == "InvalidPart";
    });

    S3Client client(where.bucket, where.key, {where.accessKeyId, where.secretKey, where.sessionToken});
    // The refused completion leaves the upload and its part in the storage. Aborting by the same
    // id removes them, and 204 is the reply to a successful abort.
    BOOST_TEST(client.abortMultipartUpload(uploadId).status == 204);
}

BOOST_AUTO_TEST_CASE(partSizeAndCallingOrderAreChecked) {
    ScriptedStorage s3;
    auto sink = s3.sink(100, true);
    // One byte below the minimum is refused and the minimum itself is accepted: 5242879 against
    // 5242880. S3 does not take smaller parts, except for the last one of an upload.
    BOOST_CHECK_EXCEPTION(sink->chunkSize(5242879), qs::AssertError, [](const qs::AssertError& e) {
        return std::string(e.what()) == "Chunk size 5242879 is less than minimum 5242880";
    });
    BOOST_CHECK_NO_THROW(sink->chunkSize(5242880));
    // In multipart mode a write needs an upload id, so without init it fails as a stream error,
    // and no request is made.
    BOOST_CHECK_EXCEPTION(sink->write("x", 1), std::ios_base::failure, [](const std::ios_base::failure& e) {
        return std::string(e.what()).find("Is not initiated") != std::string::npos;
    });

    // Nothing written in single-part mode: nothing is sent.
    auto empty = s3.sink(0, false);
    empty->close();
    BOOST_TEST(empty->etag().empty());
    BOOST_TEST(s3.server.requests().empty());
}

BOOST_AUTO_TEST_CASE(missingUploadInTheMiddleBreaksTheUpload) {
    test::LogCapture log;
    ScriptedStorage s3;
    // Ten bytes more than two full parts. Part 2 goes out when the first byte of part 3 arrives,
    // so the scripted 404 surfaces inside write and not in close.
    const std::string data = randomBytes(10 * MiB + 10, 5);
    scripted::initiated(s3.server, "u-1");
    scripted::stored(s3.server, md5Hex(data.substr(0, 5 * MiB)));
    scripted::refused(s3.server, 404, "NoSuchUpload", "The specified upload does not exist.", true);

    auto sink = s3.sink(data.size(), true);
    std::vector<std::string> events;
    sink->uploadBroken.connect([&](MultipartSink&) { events.push_back("broken"); });
    sink->partUploaded.connect([&](unsigned long long, const MultipartSink::Etags&) { events.push_back("part"); });
    BOOST_TEST(sink->init() == "u-1");
    try {
        writeAll(*sink, data);
        // BOOST_FAIL throws a type of its own, which the handler below does not catch, so a write
        // that succeeds ends the test here.
        BOOST_FAIL("the write went through");
    } catch (const std::ios_base::failure& failure) {
        events.push_back("failure");
        // The S3 error travels inside the stream failure, for the uploader to rethrow.
        const auto* nested = boost::get_error_info<qs::amazons3client::nested_exception_ptr>(failure);
        BOOST_REQUIRE(nested != nullptr);
        BOOST_CHECK_EXCEPTION(boost::rethrow_exception(*nested), S3Error, [](const S3Error& e) {
            return std::string(e.what()) == "Put part. HTTP status 404. (NoSuchUpload) The specified upload does not exist.";
        });
    }
    // The order matters to the owner of the saved record: part 1 is reported first, then the
    // upload is declared broken, and only then does the stream failure reach the writer.
    BOOST_TEST((events == std::vector<std::string>{"part", "broken", "failure"}));
    // A failed sink neither sends the rest nor completes; its part cache is gone.
    sink->close();
    // The three requests are the start of the upload, part 1 and the refused part 2. close adds
    // none, neither for the ten waiting bytes nor for a completion.
    BOOST_TEST(s3.server.requests().size() == 3u);
    BOOST_TEST(!boost::filesystem::exists(sink->partCachePath()));
    checkNoSecrets(log, {"OLDSECRET", "OLDTOKEN"});
}

BOOST_AUTO_TEST_CASE(expiredCredentialsAreRenewedAndTheRequestRepeated) {
    test::LogCapture log;
    ScriptedStorage s3;
    const std::string data = randomBytes(1000, 6);
    scripted::initiated(s3.server, "u-2");
    // S3 quotes the refused token in its reply.
    scripted::refused(s3.server, 400, "ExpiredToken", "The provided token has expired.", true, "<Token-0>OLDTOKEN</Token-0>");
    // Answers the repeated PUT. The replies are consumed in order, so a repeat that did not come
    // would leave this one to the completion and the test would fail.
    scripted::stored(s3.server, md5Hex(data));
    scripted::completed(s3.server, multipartEtag(data, 5 * MiB));

    auto sink = s3.sink(data.size(), true);
    int renewals = 0;
    bool broken = false;
    // The slot has to put the new credentials on the sink before it returns, because the repeated
    // request is signed straight afterwards. The setters return the sink, so the three calls can
    // be chained.
    sink->tokenExpired.connect([&](MultipartSink& expired) {
        ++renewals;
        expired.setAccessKeyId("AKIANEW").setSecretKey("NEWSECRET").setSessionToken("NEWTOKEN");
    });
    sink->uploadBroken.connect([&](MultipartSink&) { broken = true; });
    sink->init();
    writeAll(*sink, data);
    sink->close();

    BOOST_TEST(renewals == 1);
    BOOST_TEST(!broken);
    BOOST_TEST(sink->etag() == multipartEtag(data, 5 * MiB));
    const auto puts = s3.puts();
    BOOST_REQUIRE(puts.size() == 2u);
    BOOST_TEST(puts[0].find("Credential=AKIAOLD/") != std::string::npos);
    BOOST_TEST(puts[0].find("x-amz-security-token: OLDTOKEN") != std::string::npos);
    BOOST_TEST(puts[1].find("Credential=AKIANEW/") != std::string::npos);
    BOOST_TEST(puts[1].find("x-amz-security-token: NEWTOKEN") != std::string::npos);
    // The repeat names the same part and the same upload id, so only the credentials change and
    // the upload goes on where it was.
    BOOST_TEST(puts[1].find("PUT /bkt/dir/f.bin?partNumber=1&uploadId=u-2 HTTP/1.1") == 0);
    checkNoSecrets(log, {"OLDSECRET", "OLDTOKEN", "NEWSECRET", "NEWTOKEN"});
}

BOOST_AUTO_TEST_CASE(credentialsRefusedAgainAfterRenewalsEndTheUpload) {
    ScriptedStorage s3;
    // Four refusals are one first transmission and three repeats. Each of the first three is
    // followed by a renewal; the fourth ends the upload without asking again, which gives 3
    // renewals and 4 PUTs.
    for (int i = 0; i < 4; ++i) {
        scripted::refused(s3.server, 400, "ExpiredToken", "The provided token has expired.", true);
    }
    auto sink = s3.sink(10, false);
    int renewals = 0;
    sink->tokenExpired.connect([&](MultipartSink&) { ++renewals; });
    writeAll(*sink, "0123456789");
    BOOST_CHECK_EXCEPTION(sink->close(), S3Error, [](const S3Error& e) { return e.code() == "ExpiredToken"; });
    BOOST_TEST(renewals == 3);
    BOOST_TEST(s3.puts().size() == 4u);
}

BOOST_AUTO_TEST_CASE(failedRenewalBreaksTheUpload) {
    ScriptedStorage s3;
    scripted::refused(s3.server, 403, "InvalidToken", "The provided token is malformed.", true);
    auto sink = s3.sink(10, false);
    std::vector<std::string> events;
    // The exception thrown by the slot does not come out of close. The caller gets S3's own
    // refusal, InvalidToken, and the upload is signalled as broken first.
    sink->tokenExpired.connect([&](MultipartSink&) -> void { throw std::runtime_error("Multi-part upload expired"); });
    sink->uploadBroken.connect([&](MultipartSink&) { events.push_back("broken"); });
    writeAll(*sink, "0123456789");
    BOOST_CHECK_EXCEPTION(sink->close(), S3Error, [](const S3Error& e) { return e.code() == "InvalidToken"; });
    BOOST_TEST((events == std::vector<std::string>{"broken"}));
}

// A passing server error repeats the one request (paced by the engine's clock); one that lasts
// ends the call after a bounded number of repeats, and never breaks the saved upload.
BOOST_AUTO_TEST_CASE(serverErrorIsRepeatedAndNeverBreaksTheUpload) {
    qs::test::TestClock clock;
    {
        ScriptedStorage s3;
        scripted::refused(s3.server, 503, "SlowDown", "Please reduce your request rate.", true);
        scripted::stored(s3.server, md5Hex("0123456789"));
        auto sink = s3.sink(10, false);
        int retries = 0;
        sink->retrying.connect([&](MultipartSink&) { ++retries; });
        writeAll(*sink, "0123456789");
        sink->close();
        BOOST_TEST(retries == 1);
        BOOST_TEST(sink->etag() == md5Hex("0123456789"));
    }
    ScriptedStorage s3;
    // Five replies cover the first transmission and four repeats. The slot for retrying runs once
    // per repeat, so it counts 4, and the fifth error reaches the caller with S3's code and
    // message in its text.
    for (int i = 0; i < 5; ++i) {
        scripted::refused(s3.server, 500, "InternalError", "We encountered an internal error. Please try again.", true);
    }
    auto sink = s3.sink(10, false);
    bool broken = false;
    int retries = 0;
    sink->uploadBroken.connect([&](MultipartSink&) { broken = true; });
    sink->retrying.connect([&](MultipartSink&) { ++retries; });
    writeAll(*sink, "0123456789");
    BOOST_CHECK_EXCEPTION(sink->close(), S3Error, [](const S3Error& e) {
        return std::string(e.what()) == "Put part. HTTP status 500. (InternalError) We encountered an internal error. Please try again.";
    });
    // A server error says nothing against the parts already stored, so the saved record stays
    // usable for a later resume. A missing upload or a failed renewal, by contrast, signals
    // uploadBroken.
    BOOST_TEST(!broken);
    BOOST_TEST(retries == 4);
}

BOOST_AUTO_TEST_CASE(partWithAnotherEtagIsSentAgainABoundedNumberOfTimes) {
    const std::string data = "0123456789";
    {
        // Altered once: the second transmission is accepted.
        ScriptedStorage s3;
        // The sink compares the ETag in the reply with the MD5 of the bytes it sent. A status of
        // 200 is therefore not enough: this reply counts as a damaged transmission and the part
        // goes out again.
        scripted::stored(s3.server, "00112233445566778899aabbccddeeff");
        scripted::stored(s3.server, md5Hex(data));
        auto sink = s3.sink(data.size(), false);
        int retries = 0;
        sink->retrying.connect([&](MultipartSink&) { ++retries; });
        writeAll(*sink, data);
        sink->close();
        BOOST_TEST(retries == 1);
        BOOST_TEST(sink->etag() == md5Hex(data));
        BOOST_TEST(s3.puts().size() == 2u);
    }
    {
        // Altered every time: a clear failure after three transmissions.
        ScriptedStorage s3;
        for (int i = 0; i < 3; ++i) {
            scripted::stored(s3.server, "00112233445566778899aabbccddeeff");
        }
        auto sink = s3.sink(data.size(), false);
        writeAll(*sink, data);
        BOOST_CHECK_EXCEPTION(sink->close(), S3Error, [&](const S3Error& e) {
            return std::string(e.what()) == "Put part 1. ETag \"00112233445566778899aabbccddeeff\" differs from the part's MD5 " +
                                                md5Hex(data) + " 3 times";
        });
        // Three transmissions in total, so two repeats, and no ETag is kept from a part that was
        // not accepted.
        BOOST_TEST(s3.puts().size() == 3u);
        BOOST_TEST(sink->etag().empty());
    }
}

BOOST_AUTO_TEST_CASE(completionRepliesAreChecked) {
    const std::string data = "0123456789";
    // Both bodies come with status 200. S3 can report a failed completion inside such a reply, so
    // the sink has to read the body: the first case holds an error, the second an ETag that does
    // not fit the one part stored.
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>",
         "Finalize multi-part upload. (AccessDenied) Access Denied"},
        {"<CompleteMultipartUploadResult><ETag>\"0123-1\"</ETag></CompleteMultipartUploadResult>", "ETag mismatch"},
    };
    for (const auto& c : cases) {
        ScriptedStorage s3;
        scripted::initiated(s3.server, "u-3");
        scripted::stored(s3.server, md5Hex(data));
        s3.server.pushReply(200, c.body);
        auto sink = s3.sink(data.size(), true);
        sink->init();
        writeAll(*sink, data);
        // The predicate compares the whole text. In the first case no HTTP status appears in it,
        // unlike in the messages for refused parts, since the reply itself was a 200.
        BOOST_CHECK_EXCEPTION(sink->close(), std::runtime_error,
                              [&](const std::runtime_error& e) { return std::string(e.what()) == c.expected; });
    }
    // Nothing stored: the upload is broken before anything is sent.
    ScriptedStorage s3;
    scripted::initiated(s3.server, "u-4");
    auto sink = s3.sink(0, true);
    bool broken = false;
    sink->uploadBroken.connect([&](MultipartSink&) { broken = true; });
    sink->init();
    // An empty upload in multipart mode is an error, because a completion needs at least one part.
    // In single-part mode, closing a sink without data simply sends nothing. The one recorded
    // request is the start of the upload.
    BOOST_CHECK_EXCEPTION(sink->close(), std::runtime_error, [](const std::runtime_error& e) {
        return std::string(e.what()) == "No parts data for finalize upload";
    });
    BOOST_TEST(broken);
    BOOST_TEST(s3.server.requests().size() == 1u);
}

BOOST_AUTO_TEST_CASE(partsUpToTheBoundStayInMemoryLargerOnesGoToTheCacheFileAndS3GetsTheExactBytes) {
    MotoTenant tenant;
    // Only the size differs; each one goes up in one PUT and as a multipart upload. The last size
    // has a first part in the file and a last part in memory.
    const std::vector<uint64_t> sizes = {1, 3000, memoryBound, memoryBound + 1, 5 * MiB + 100};
    unsigned seed = 100;
    for (const uint64_t size : sizes) {
        for (const bool multipart : {false, true}) {
            BOOST_TEST_CONTEXT("size " << size << (multipart ? ", multipart" : ", one PUT")) {
                const bool spills = size > memoryBound;
                qs::CFSObject file;
                // The size and the mode are both in the name, for example "bound-3000-true.bin",
                // so none of the ten uploads meets the object of another.
                const auto where = tenant.create(file, fmt::format("bound-{}-{}.bin", size, multipart), size);
                const std::string data = randomBytes(size, ++seed);
                auto sink = MotoTenant::sink(where, data, file);
                const auto cacheFile = [&] { return boost::filesystem::exists(sink->partCachePath()); };
                unsigned long long sent = 0;
                bool fileWhileSending = false;
                // Looks for the cache file while the bytes are going out, which shows where the
                // part is read from. It is remembered once seen, because the file of a finished
                // part may be gone again by the next call.
                sink->bytesSent.connect([&](unsigned long long n) {
                    sent += n;
                    fileWhileSending = fileWhileSending || cacheFile();
                });
                sink->setMultipart(multipart);
                if (multipart) {
                    sink->init();
                }
                bool fileWhileWriting = false;
                for (size_t offset = 0; offset < data.size(); offset += 16384) {
                    const auto n = static_cast<std::streamsize>(std::min<size_t>(16384, data.size() - offset));
                    BOOST_REQUIRE(sink->write(data.data() + offset, n) == n);
                    // Checked after each block, since the file may come and go within one upload.
                    // For one byte over the bound, 64 blocks fill the memory exactly and the
                    // single byte of the 65th creates the file; at the bound itself it must not
                    // appear at all.
                    fileWhileWriting = fileWhileWriting || cacheFile();
                }
                sink->close();

                BOOST_TEST(fileWhileWriting == spills);
                BOOST_TEST(fileWhileSending == spills);
                BOOST_TEST(!cacheFile());
                BOOST_TEST(sent == size);
                BOOST_TEST(sink->etag() == (multipart ? multipartEtag(data, 5 * MiB) : md5Hex(data)));
                BOOST_TEST(MotoTenant::download(where) == data);
            }
        }
    }
    // Checked after all the uploads: neither mode may leave a part file behind, under whatever
    // name.
    BOOST_TEST(boost::filesystem::is_empty(tenant.folders / "tmp"));
}

BOOST_AUTO_TEST_CASE(aPartSentAgainAfterAFaultCarriesTheSameBytesFromMemoryOrFromTheCacheFile) {
    struct Fault {
        std::string name;
        std::function<void(qs::test::ScriptedHttpServer&)> inject;
        // Whether the first transmission was reported as sent to the end.
        bool firstReported;
    };
    const std::vector<Fault> faults = {
        {"ETag altered", [](auto& server) { scripted::stored(server, "00112233445566778899aabbccddeeff"); }, true},
        {"connection closed after the body",
         [](auto& server) {
             // The server lets the client send its body by answering 100 Continue, then closes the
             // connection instead of giving the final reply. The sink cannot know whether the part
             // was stored, so it asks for the list of parts before it sends again.
             auto answer = test::ScriptedHttpServer::Answer::afterInterim("HTTP/1.1 100 Continue\r\n\r\n");
             answer.close = true;
             server.push(std::move(answer));
             // Asked whether the part arrived all the same, S3 lists none.
             server.pushReply(200, "<ListPartsResult><UploadId>u-5</UploadId><IsTruncated>false</IsTruncated>"
                                   "</ListPartsResult>");
         },
         false},
    };
    // Only the size differs: in memory up to the bound, in the part cache file beyond it.
    const std::vector<uint64_t> sizes = {10000, memoryBound, memoryBound + 1};
    unsigned seed = 200;
    for (const auto& fault : faults) {
        for (const uint64_t size : sizes) {
            BOOST_TEST_CONTEXT(fault.name << ", size " << size) {
                const bool spills = size > memoryBound;
                ScriptedStorage s3;
                const std::string data = randomBytes(size, ++seed);
                scripted::initiated(s3.server, "u-5");
                // The fault's replies must lie between the start of the upload and the accepted
                // part, because the server hands replies out in the order they were pushed.
                fault.inject(s3.server);
                scripted::stored(s3.server, md5Hex(data));
                scripted::completed(s3.server, multipartEtag(data, 5 * MiB));

                auto sink = s3.sink(data.size(), true);
                const auto cacheFile = [&] { return boost::filesystem::exists(sink->partCachePath()); };
                std::vector<bool> fileAtRetry;
                unsigned long long sent = 0;
                // Records one entry per retry, so the comparison below checks two things at once:
                // exactly one retry took place, and the file was still there at that moment if the
                // part is over the bound. Without it, the part could not be read a second time.
                sink->retrying.connect([&](MultipartSink&) { fileAtRetry.push_back(cacheFile()); });
                sink->bytesSent.connect([&](unsigned long long n) { sent += n; });
                sink->init();
                // Each of these sizes is less than one 5 MiB part, so writing only fills the part.
                // Both transmissions happen in close.
                writeAll(*sink, data);
                sink->close();

                BOOST_TEST((fileAtRetry == std::vector<bool>{spills}));
                BOOST_TEST(!cacheFile());
                BOOST_TEST(sink->etag() == multipartEtag(data, 5 * MiB));
                if (fault.firstReported) {
                    // bytesSent counts transmitted bytes, not stored ones: a part of 10000 bytes
                    // that is sent twice in full is reported as 20000.
                    BOOST_TEST(sent == 2 * size);
                } else {
                    // The broken transmission's last chunk is not reported; the repeated one is in full.
                    BOOST_TEST(sent >= size);
                    BOOST_TEST(sent < 2 * size);
                }
                // Both transmissions: the same part, every byte of it.
                std::vector<std::string> bodies;
                for (const auto& request : s3.server.requests()) {
                    // The space at the end of the prefix closes the request target, so nothing may
                    // follow the upload id. Adding 4 skips the blank line's "\r\n\r\n" and leaves
                    // the bare body.
                    if (request.rfind("PUT /bkt/dir/f.bin?partNumber=1&uploadId=u-5 ", 0) == 0) {
                        bodies.push_back(request.substr(request.find("\r\n\r\n") + 4));
                    }
                }
                BOOST_REQUIRE(bodies.size() == 2u);
                BOOST_TEST((bodies[0] == data));
                BOOST_TEST((bodies[1] == data));
            }
        }
    }
}

// Between two transmissions of a part, the part cache file at its name is replaced (same size,
// other bytes): the part is not sent from the other file, and the upload ends with an error.
BOOST_AUTO_TEST_CASE(aPartCacheFileReplacedBeforeItIsSentAgainEndsTheUpload) {
    ScriptedStorage s3;
    // One byte over the memory bound is the smallest part that is kept in the cache file, and a
    // part held in memory could not be replaced from outside.
    const std::string data = randomBytes(memoryBound + 1, 300);
    scripted::initiated(s3.server, "u-6");
    scripted::stored(s3.server, "00112233445566778899aabbccddeeff");
    // This reply and the next are meant to stay unused. If the part were sent from the other file,
    // they would let the upload succeed, and the missing exception would fail the test.
    scripted::stored(s3.server, md5Hex(data));
    scripted::completed(s3.server, multipartEtag(data, 5 * MiB));
    auto sink = s3.sink(data.size(), true);
    int retries = 0;
    sink->retrying.connect([&](MultipartSink& retried) {
        ++retries;
        const qs::Path file = retried.partCachePath();
        // The other file is written beside the cache file and then renamed over it. The name and
        // the size stay the same, so a check of those two alone would not notice the change.
        test::writeFile(file.string() + ".other", std::string(data.size(), 'x'));
        boost::filesystem::rename(file.string() + ".other", file);
    });
    sink->init();
    writeAll(*sink, data);
    const std::string expected = "Part cache file " + sink->partCachePath().string() + " was changed or removed";
    BOOST_CHECK_EXCEPTION(sink->close(), std::exception,
                          [&](const std::exception& error) { return std::string(error.what()).find(expected) != std::string::npos; });
    BOOST_TEST(retries == 1);
    // The first transmission only: nothing was sent from the other file.
    size_t partPuts = 0;
    // Counts by part number and upload id. A single PUT means the sink found the change before it
    // sent any request for the repeat.
    for (const auto& put : s3.puts()) {
        partPuts += put.rfind("PUT /bkt/dir/f.bin?partNumber=1&uploadId=u-6 ", 0) == 0 ? 1 : 0;
    }
    BOOST_TEST(partPuts == 1u);
}

BOOST_AUTO_TEST_SUITE_END()
