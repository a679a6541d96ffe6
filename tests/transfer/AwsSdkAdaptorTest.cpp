// Labels: s3 transfer
// Fixtures: s3 fakecloud
// The SDK seam: its settings, and the sink's SDK path driven by a test adaptor that forwards to
// moto through the own S3 client (this build has no AWS SDK): three failed attempts switch the
// sink to its own client with the 30-minute fallback, and a bytesSent slot that throws inside
// the SDK's reads lets the part finish first.
#include "transfer/AwsSdkAdaptor.h"

#include "cloud/RestFiles.h"
#include "core/CFSObject.h"
#include "transfer/MultipartSink.h"
#include "transfer/S3Client.h"
#include "utils/HashInterface.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RestTenant.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include <istream>

using qs::amazons3client::MultipartSink;
using qs::amazons3client::S3Client;
using nlohmann::json;
namespace test = qs::test;

namespace {

// Forwards to S3 through the own client; the first `failingParts` part uploads fail as a
// retryable SDK error would.
struct ForwardingAdaptor : qs::AwsSdkAdaptor {
    explicit ForwardingAdaptor(test::ContentLocationFields where) : where(std::move(where)) {}

    // Built afresh for each call from the bucket, key and credentials in `where`, so no client
    // state carries over from one SDK call to the next.
    S3Client client() const { return S3Client(where.bucket, where.key, {where.accessKeyId, where.secretKey, where.sessionToken}); }

    json CreateMultipartUpload(const std::string&, const std::string&) override {
        ++creates;
        const auto reply = client().createMultipartUpload();
        // The 10 is the length of "<UploadId>", so `begin` stands on the first character of the ID
        // and the text runs up to the closing tag.
        const auto begin = reply.body.find("<UploadId>") + 10;
        return {{"uploadId", reply.body.substr(begin, reply.body.find("</UploadId>") - begin)}};
    }

    json UploadPart(std::shared_ptr<std::iostream> body, long long length, const std::string&, const std::string&,
                    int partNumber, const std::string& uploadId, const std::vector<unsigned char>& md5) override {
        // Counted before the failure check, so `parts` is the number of attempts, failed ones
        // included.
        ++parts;
        // The SDK reads the whole body whatever happens.
        std::string bytes((std::istreambuf_iterator<char>(*body)), std::istreambuf_iterator<char>());
        // The announced length, the bytes really read and the MD5's size are kept side by side for
        // each attempt, so a test can tell a short body from a wrong length.
        lengths.push_back(length);
        read.push_back(bytes.size());
        md5s.push_back(md5.size());
        // With `failingParts` at 3, attempts 1, 2 and 3 fail here and a fourth would go on to
        // storage. A failure is told through the returned JSON, not thrown.
        if (parts <= failingParts) {
            return {{"ExceptionName", "InternalError"}, {"ExceptionMessage", "We encountered an internal error."}, {"ShouldRetry", true}};
        }
        // The second callable hands out views into `bytes`, which stays alive until uploadPart
        // returns. Five bytes read three at a time give 3, 2 and then an empty piece: `offset`
        // stops at the size, where substr is still allowed.
        S3Client::Body source{[] {}, [&, offset = size_t(0)](size_t n) mutable {
                                  const auto piece = std::string_view(bytes).substr(offset, n);
                                  offset += piece.size();
                                  return piece;
                              }};
        const auto reply = client().uploadPart(static_cast<uint32_t>(partNumber), uploadId, bytes.size(), source);
        const auto etag = reply.headerValues("ETag");
        return {{"ETag", etag.empty() ? "" : etag.front()}};
    }

    json CompleteMultipartUpload(const std::list<std::string>& etags, const std::string&, const std::string&,
                                 const std::string& uploadId) override {
        ++completes;
        std::string document = "<CompleteMultipartUpload>";
        int number = 0;
        // Part numbers come from the position in the list, starting at 1, so the ETags must arrive
        // in part order.
        for (const auto& etag : etags) {
            document += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", ++number, etag);
        }
        document += "</CompleteMultipartUpload>";
        const auto reply = client().completeMultipartUpload(uploadId, document);
        // Here the 6 is the length of "<ETag>", skipped as for the upload ID above.
        const auto begin = reply.body.find("<ETag>") + 6;
        return {{"ETag", reply.body.substr(begin, reply.body.find("</ETag>") - begin)}};
    }

    test::ContentLocationFields where;
    int failingParts = 0;
    int creates = 0;
    int parts = 0;
    int completes = 0;
    std::vector<long long> lengths;
    std::vector<size_t> read;
    std::vector<size_t> md5s;
};

// A tenant with S3 storage whose file has been posted, so `where` holds a real content location to
// upload to. It installs a process-wide adaptor factory that captures `this`; the tenant therefore
// has to stay in place and outlive the sinks made from it.
struct SdkTenant : test::SeededTenant {
    test::TempDir folders;
    qs::CFSObject file;
    test::ContentLocationFields where;
    std::shared_ptr<ForwardingAdaptor> adaptor;
    std::vector<std::string> credentialsAsked;

    SdkTenant() {
        const auto storage = test::attachS3Storage(cloud);
        // The endpoint is known only once the storage is attached, and postFile below needs the
        // service's address, so the settings go in between the two.
        test::restartSettings({"Auth=hmac", "ServiceBaseUrl=" + cloud.baseUrl(), "UserName=" + user, "Password=pw",
                               "TmpDir=" + (folders / "tmp").string(), "S3Endpoint=" + storage.endpoint});
        file.setParentId(root());
        file.setType(qs::CFSObject::FILE);
        file.setTrunkPath("/sdk.bin");
        file.setLocalPath((folders / "sdk.bin").string());
        qs::rest::CreateInfo info{file};
        // A nominal size: the tests write 47 bytes or more than a whole part to the same location.
        info.encryptedSize = 100;
        where = test::splitContentLocation(*qs::rest::postFile(info).contentLocation);
        adaptor = std::make_shared<ForwardingAdaptor>(where);
        // Every sink gets the same adaptor, so its counters add up over all sinks of a test. The
        // key ID and token are recorded to show which credentials a sink asked with.
        qs::awsSdkAdaptorFactory = [this](std::string keyId, std::string, std::string token) {
            credentialsAsked.push_back(keyId + "|" + token);
            return adaptor;
        };
    }
    // The factory is global and would keep pointing at a destroyed tenant; clearing it also lets a
    // later case run without an SDK.
    ~SdkTenant() { qs::awsSdkAdaptorFactory = nullptr; }

    std::unique_ptr<MultipartSink> sink(uint64_t size) const {
        // The constructor takes only the key pair, so the session token has to be set before the
        // sink is used.
        auto made = std::make_unique<MultipartSink>(where.bucket, where.key, where.accessKeyId, where.secretKey, size, &file);
        made->setSessionToken(where.sessionToken);
        return made;
    }

    // Reads back through the own client, so the check doesn't depend on the adaptor and leaves its
    // counters alone.
    std::string download() const {
        const auto reply = S3Client(where.bucket, where.key, {where.accessKeyId, where.secretKey, where.sessionToken}).getObject(0, {});
        return reply.body;
    }
};

// S3's ETag of a multipart object of one part.
std::string onePartEtag(const std::string& data) {
    // S3 hashes the binary part digests, not the content, and appends the part count. For one part
    // that is the MD5 of a 16-byte digest, which is why the raw digest and not its hex text is
    // hashed again.
    const auto digest = qs::crypto::HashInterface::hash(qs::crypto::digestMD5, qs::crypto::toVstring(data));
    return qs::crypto::HashInterface::hash(qs::crypto::digestMD5, digest).toHexString() + "-1";
}

} // namespace

BOOST_AUTO_TEST_SUITE(AwsSdkAdaptorTest)

BOOST_AUTO_TEST_CASE(settingsReadAsTheirNamesSay) {
    struct Case {
        std::vector<std::string> settings;
        long connectMs;
        long requestMs;
        int level;
    };
    // Without settings both timeouts are 5000 and the level is 0. A timeout of zero or one that
    // isn't a number gives the default too, and an unknown level name counts as 0, just like OFF.
    const std::vector<Case> cases = {
        {{}, 5000, 5000, 0},
        {{"AwsSdkConnectionTimeout=30", "AwsSdkRequestTimeout=250", "AwsSdkLogLevel=debug"}, 30, 250, 5},
        {{"AwsSdkConnectionTimeout=0", "AwsSdkRequestTimeout=soon", "AwsSdkLogLevel=OFF"}, 5000, 5000, 0},
        {{"AwsSdkLogLevel=Warning"}, 5000, 5000, 3},
        {{"AwsSdkLogLevel=chatty"}, 5000, 5000, 0},
    };
    for (const auto& c : cases) {
        test::restartSettings(c.settings);
        const auto timeouts = qs::awsSdkTimeouts();
        BOOST_TEST(timeouts.connectMs == c.connectMs);
        BOOST_TEST(timeouts.requestMs == c.requestMs);
        BOOST_TEST(qs::awsSdkLogLevel() == c.level);
    }
}

// Relies on no factory being installed, so no SdkTenant may be alive here.
BOOST_AUTO_TEST_CASE(withoutAnAdaptorTheSinkUsesItsOwnClient) {
    test::TempDir folders;
    test::restartSettings({"TmpDir=" + folders.path().string()});
    BOOST_TEST(!qs::awsSdkAvailable());
    qs::CFSObject file;
    MultipartSink sink("b", "k", "AK", "SK", 10, &file);
    BOOST_TEST(!sink.usesAwsSdk());
    sink.setMultipart(false);
    BOOST_TEST(!sink.isMultipart());
}

BOOST_AUTO_TEST_CASE(threeSdkFailuresFallBackToTheOwnClientForThirtyMinutes) {
    test::LogCapture log;
    SdkTenant tenant;
    tenant.adaptor->failingParts = 3;
    const std::string data = "content that the SDK fails to store three times";

    auto sink = tenant.sink(data.size());
    BOOST_REQUIRE(sink->usesAwsSdk());
    sink->setMultipart(false);  // the SDK path is always multipart
    BOOST_TEST(sink->isMultipart());
    bool checkedDuringFallback = false;
    int retriesWithCacheFile = 0;
    // Connected before any data is written, so that the first failed attempt is seen as well.
    sink->retrying.connect([&](MultipartSink& retried) {
        // A small part is handed to the SDK again from memory.
        retriesWithCacheFile += boost::filesystem::exists(retried.partCachePath()) ? 1 : 0;
        if (MultipartSink::awsSdkFallbackActive() && !checkedDuringFallback) {
            // Sinks made while the fallback lasts use the own client.
            checkedDuringFallback = true;
            BOOST_TEST(!tenant.sink(1)->usesAwsSdk());
        }
    });
    sink->init();
    BOOST_TEST(tenant.adaptor->creates == 1);
    sink->write(data.data(), static_cast<std::streamsize>(data.size()));
    sink->close();

    // The adaptor sees just the three failing attempts; the part that succeeds and the completion
    // go through the own client, hence no completes either.
    BOOST_TEST(tenant.adaptor->parts == 3);
    BOOST_TEST(tenant.adaptor->completes == 0);
    BOOST_TEST(checkedDuringFallback);
    BOOST_TEST(retriesWithCacheFile == 0);
    // The sink that met the failures switches too, not only those made later.
    BOOST_TEST(!sink->usesAwsSdk());
    BOOST_TEST(log.count(qs::logs::WARNING, "AWS SDK failure. Fallback to internal implementation for 30min") == 1);
    // Each repeated part is counted and said at INFO.
    BOOST_TEST(log.count(qs::logs::INFO, "S3 request failed and is sent again") == 3);
    BOOST_TEST(log.count(qs::logs::INFO, "AWS SDK Put part") == 3);
    // Every SDK attempt was handed the whole part with its MD5.
    BOOST_TEST((tenant.adaptor->lengths == std::vector<long long>(3, static_cast<long long>(data.size()))));
    BOOST_TEST((tenant.adaptor->read == std::vector<size_t>(3, data.size())));
    BOOST_TEST((tenant.adaptor->md5s == std::vector<size_t>(3, 16)));
    BOOST_TEST(sink->etag() == onePartEtag(data));
    BOOST_TEST(tenant.download() == data);

    // The scheduled end of the fallback lets new sinks use the SDK again.
    BOOST_TEST(MultipartSink::awsSdkFallbackActive());
    // Called directly instead of waiting half an hour. The fallback is static state shared by all
    // sinks, so leaving it on would also keep the next test case off the SDK.
    MultipartSink::endAwsSdkFallback();
    BOOST_TEST(log.count(qs::logs::INFO, "Enable back AWS SDK") == 1);
    BOOST_TEST(tenant.sink(1)->usesAwsSdk());
}

BOOST_AUTO_TEST_CASE(sdkPathStoresPartsAndHoldsASlotsExceptionUntilThePartIsStored) {
    SdkTenant tenant;
    // One full part and a second one of 100 bytes, so the exception from the first part comes
    // while data is still left to write.
    const std::string data(MultipartSink::minimumPartSize + 100, 'q');
    auto sink = tenant.sink(data.size());
    BOOST_REQUIRE(sink->usesAwsSdk());
    unsigned long long sent = 0;
    bool thrown = false;
    // Adds before it throws, so `sent` includes the report that failed; the flag limits the throw
    // to the first call.
    sink->bytesSent.connect([&](unsigned long long n) {
        sent += n;
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("pause requested");
        }
    });
    std::vector<unsigned long long> stored;
    sink->partUploaded.connect([&](unsigned long long n, const MultipartSink::Etags&) { stored.push_back(n); });
    sink->init();
    // The exception surfaces only after the SDK stored the first part.
    BOOST_CHECK_EXCEPTION(sink->write(data.data(), static_cast<std::streamsize>(data.size())), std::ios_base::failure,
                          [](const std::ios_base::failure& e) { return std::string(e.what()).find("pause requested") == 0; });
    // The second part was never started.
    BOOST_TEST(tenant.adaptor->parts == 1);
    // The throwing slot did not cut the SDK's read short: the body was handed over in full.
    BOOST_TEST((tenant.adaptor->read == std::vector<size_t>{MultipartSink::minimumPartSize}));
    // The part is in storage, yet partUploaded stays silent because the held exception surfaces
    // instead.
    BOOST_TEST(stored.empty());
    BOOST_TEST(sent == 65536u);  // later reads stop reporting once a slot has thrown

    // A new sink with new credentials asks the factory for its own adaptor.
    auto renewed = tenant.sink(data.size());
    // The new ID reaches only the factory: the adaptor signs with the keys in `where`, so storage
    // still accepts the upload.
    renewed->setAccessKeyId("AKIARENEWED");
    renewed->init();
    BOOST_TEST(tenant.credentialsAsked.back() == "AKIARENEWED|" + tenant.where.sessionToken);
    renewed->write(data.data(), static_cast<std::streamsize>(data.size()));
    renewed->close();
    // One completion over both sinks, as the first never got as far as closing.
    BOOST_TEST(tenant.adaptor->completes == 1);
    BOOST_TEST(tenant.download() == data);
}

BOOST_AUTO_TEST_SUITE_END()
