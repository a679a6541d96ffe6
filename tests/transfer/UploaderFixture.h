#pragma once
// The shared rig of the uploader tests: a tenant of the stand-in service with moto as its storage,
// a job double that counts what is sent and can stop the upload, and one run of an uploader.
#include "transfer/Uploader.h"

#include "cloud/AccountInfo.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestFiles.h"
#include "core/MultiThreadExecutor.h"
#include "core/MultipartUploadDAO.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "http/HttpError.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ObjectTenant.h"
#include "tests/support/OpensslTool.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/StoredObjects.h"
#include "tests/support/TransferRun.h"
#include "transfer/S3Client.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/LogEntry.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
namespace bdata = boost::unit_test::data;
using nlohmann::json;
using qs::CFSObject;
using qs::Path;
using qs::Path_cref;
using qs::test::readFile;
using qs::test::runCommand;
using qs::test::shellQuote;
using qs::test::writeFile;

namespace uploader_test {

constexpr uint64_t uploadMiB = 1024 * 1024;

// A job that counts what the upload tells it and can be stopped after so many bytes sent.
struct UploadJob : qs::test::JobDouble {
    std::string algorithm = "Auto";
    std::atomic<uint64_t> sent{0};
    uint64_t stopAfter = 0;
    std::string encryptionAlgorithm() const override { return algorithm; }
    // The throttle runs what it is handed on the worker pool.
    void postUpload(std::function<void()> step, std::optional<std::chrono::microseconds>) override {
        qs::svc<qs::MultiThreadExecutor>()->post(std::move(step));
    }
    void throttleBytes(qs::CfsSize bytes) override {
        sent += bytes;
        if (stopAfter != 0 && sent.load() >= stopAfter) {
            stopRequested = true;
        }
    }
};

// One run of an uploader: waits for its `finished` and counts the emissions.
struct Run : qs::test::TransferRun<qs::Uploader> {
    qs::Uploader::Ptr& uploader = transfer;
    explicit Run(qs::BackupSet::Ptr job) : TransferRun(qs::Uploader::create(std::move(job))) {}
};

struct Uploads : qs::test::ObjectTenant {
    qs::test::S3Storage storage;
    UploadJob job;
    CFSObject device;
    Path base = folders / "files";

    explicit Uploads(std::vector<std::string> settings = {})
        : qs::test::ObjectTenant(withDefaults(std::move(settings))) {
        storage = qs::test::attachS3Storage(cloud);
        qs::Uploader::setReportInterval(std::chrono::seconds(0));
        device = qs::svc<qs::AccountInfo>()->getDeviceRoot();
        cache().store(device);
        fs::create_directories(base);
    }
    ~Uploads() { qs::Uploader::setReportInterval(std::chrono::seconds(2)); }

    // The test's own settings come last and win.
    static std::vector<std::string> withDefaults(const std::vector<std::string>& own) {
        std::vector<std::string> settings = {"S3Endpoint=" + qs::test::s3ServerUrl(),
                                             "UploadConnectionTestUrl=" + qs::test::s3ServerUrl(),
                                             "MultipartPartSize=5", "QuickSearchDuplicates=no"};
        settings.insert(settings.end(), own.begin(), own.end());
        return settings;
    }

    // The service's document of the object cached for that local path.
    json objectFor(Path_cref local) {
        return object(cachedAt(local).getId());
    }
    // The stored object, and its content decoded with the tools (tests/support/StoredObjects.h).
    qs::http::reply getStored(const CFSObject& object) const { return qs::test::getStoredObject(object); }
    std::string decode(const CFSObject& object) const { return qs::test::decodeStoredObject(object); }

    CFSObject cachedAt(Path_cref local) {
        const auto found = cache().getByLocalPath(local, qs::FileOnly, false);
        BOOST_REQUIRE(found);
        return *found;
    }

};

// The stored object of a committed file: its size is "encryptedSize", its ETag the committed one.
inline void checkStored(Uploads& t, Path_cref local) {
    const json doc = t.objectFor(local);
    BOOST_REQUIRE_MESSAGE(!doc.is_null(), "no cloud object for " << local);
    BOOST_TEST(doc["state"].get<int>() == CFSObject::COMPLETE);
    const auto stored = t.getStored(t.cachedAt(local));
    BOOST_REQUIRE_EQUAL(stored.status, 200);
    BOOST_TEST(stored.body.size() == doc["extra"]["encryptedSize"].get<uint64_t>());
    const auto eTags = stored.headerValues("ETag");
    BOOST_REQUIRE(!eTags.empty());
    std::string eTag = eTags.front();
    eTag.erase(std::remove(eTag.begin(), eTag.end(), '"'), eTag.end());
    BOOST_TEST(eTag == doc["extra"]["eTag"].get<std::string>());
}

} // namespace uploader_test
