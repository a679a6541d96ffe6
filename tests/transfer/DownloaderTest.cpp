// Labels: downloader
// Fixtures: fakecloud s3
// Objects written by the real uploader to moto through the stand-in service, fetched back through
// the presigned GET that the service's download info gives: byte-identical trees and files with
// their modification times for every cipher, compression and multipart; tampered and refused
// objects leave the old file alone; frozen objects, a second download of one target, keep-original
// naming, and cloud names that would lead out of the target folder.
#include "transfer/Downloader.h"

#include "cloud/RestFiles.h"
#include "core/MultiThreadExecutor.h"
#include "tests/support/ObjectTenant.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/TransferRun.h"
#include "transfer/Uploader.h"
#include "utils/Base64.h"
#include "utils/Util.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>

namespace fs = boost::filesystem;
namespace bdata = boost::unit_test::data;
using nlohmann::json;
using qs::CFSObject;
using qs::Path;
using qs::Path_cref;
using qs::test::readFile;
using qs::test::writeFile;

namespace {

struct SourceJob : qs::test::JobDouble {
    std::string algorithm = "Auto";
    std::string encryptionAlgorithm() const override { return algorithm; }
    void postUpload(std::function<void()> step, std::optional<std::chrono::microseconds>) override {
        qs::svc<qs::MultiThreadExecutor>()->post(std::move(step));
    }
};

// A restore job that asks to stop (or pauses its service) once the fetch has reported bytes.
struct RestoreJob : qs::test::BackupSetDouble, qs::DeviceSet {
    Path target;
    int32_t overwrite = 0;
    bool stopOnBytes = false;
    bool pauseOnBytes = false;
    std::atomic<bool> paused{false};
    std::mutex mutex;
    std::vector<std::string> stages;
    int removedObjects = 0;

    const Path& targetPath() const override { return target; }
    int32_t overwriteDirective() const override { return overwrite; }
    bool hasVerb5Rule() const override { return false; }
    std::optional<qs::TimePoint> cutoff() const override { return std::nullopt; }
    bool isPaused() const override { return paused.load(); }
    void setActiveObject(const qs::ActiveObject& object) override {
        std::lock_guard lock(mutex);
        stages.push_back(object.status);
        if (object.status == CFSObject::phaseDownloading && object.transferredSize > 0) {
            stopRequested = stopRequested || stopOnBytes;
            paused = paused || pauseOnBytes;
        }
    }
    void removeActiveObject(const qs::ActiveObject&) override {
        std::lock_guard lock(mutex);
        ++removedObjects;
    }
    // No slot counts job references in these tests, so the pointer owns nothing.
    qs::DeviceSet::Ptr restorePtr() { return qs::DeviceSet::Ptr(this); }
};

// One run of a downloader: waits for its `finished`.
struct DownloadRun : qs::test::TransferRun<qs::Downloader> {
    qs::Downloader::Ptr& downloader = transfer;
    explicit DownloadRun(qs::DeviceSet::Ptr job = nullptr) : TransferRun(qs::Downloader::create(std::move(job))) {}
    void run(const CFSObject& object, Path_cref target) {
        CFSObject request = object;
        request.setLocalPath(target);
        downloader->download(request);
        wait();
    }
};

struct DownloadTenant : qs::test::ObjectTenant {
    SourceJob job;
    CFSObject device;
    Path base = folders / "files";
    Path target = folders / "restored";

    DownloadTenant()
        : qs::test::ObjectTenant({"S3Endpoint=" + qs::test::s3ServerUrl(),
                                  "UploadConnectionTestUrl=" + qs::test::s3ServerUrl(), "MultipartPartSize=5",
                                  "QuickSearchDuplicates=no"}) {
        qs::test::attachS3Storage(cloud);
        device = qs::svc<qs::AccountInfo>()->getDeviceRoot();
        cache().store(device);
        fs::create_directories(base);
        fs::create_directories(target);
    }

    void upload(Path_cref local) {
        qs::test::TransferRun<qs::Uploader> run(qs::Uploader::create(job.ptr()));
        run.transfer->upload(local, device);
        run.wait();
        BOOST_REQUIRE_EQUAL(run.errorText(), "");
    }
    CFSObject cachedAt(Path_cref local, qs::ObjectKind kind = qs::FileOnly) {
        const auto found = cache().getByLocalPath(local, kind, false);
        BOOST_REQUIRE(found);
        return *found;
    }
    // A file object whose stored content is the given bytes, with the recipe and key of another.
    CFSObject seedCopy(const CFSObject& of, const std::string& content, const json& extra = json::object()) {
        const auto info = qs::rest::getFileDownloadInfo(of);
        const json doc = object(of.getId());
        json spec = {{"parent", device.getId()},
                     {"name", "copy.txt"},
                     {"type", doc["type"]},
                     {"size", doc["size"]},
                     {"content", qs::util::base64Encode(content)},
                     {"recipe", {{"cryptoMethod", doc["extra"]["recipe"]["cryptoMethod"]},
                                 {"tokenMethod", doc["extra"]["recipe"]["tokenMethod"]}}},
                     {"decryptionKey", json(std::vector<int>(info.decryptionKey.begin(), info.decryptionKey.end()))}};
        spec.update(extra);
        CFSObject byId;
        byId.setId(seed(json::array({spec}))["objectIds"][0].get<qs::CfsId>());
        return byId;
    }
    static std::string storedBytes(const CFSObject& object) {
        const auto info = qs::rest::getFileDownloadInfo(object);
        return qs::test::runCommand("curl -s " + qs::test::shellQuote(info.url), nullptr);
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(DownloaderTest)

// Folders first, then files: the whole tree comes back byte for byte with its times, including a
// multipart object, compressed and plain objects and an empty file.
BOOST_AUTO_TEST_CASE(uploadedTreeComesBackIdentical) {
    DownloadTenant t;
    const Path tree = t.base / "tree";
    const std::map<std::string, std::string> files = {
        {"empty.bin", ""},
        {"a/small.bin", qs::test::randomBytes(139, 1)},
        {"a/note.txt", std::string(140, 'n')},
        {"b/big.bin", qs::test::randomBytes(12 * 1024 * 1024, 2)},
        {"b/c/words.txt", qs::test::looseText(1500000, 3)},
    };
    for (const auto& [name, content] : files) {
        writeFile(tree / name, content);
    }
    fs::create_directories(tree / "d/e");
    t.upload(tree);
    std::vector<json> states;
    std::mutex mutex;
    boost::signals2::scoped_connection c = qs::downloadStateSignal.connect([&](const json& doc) {
        std::lock_guard lock(mutex);
        states.push_back(doc);
    });
    DownloadRun fetch;
    fetch.run(t.cachedAt(tree, qs::DirOnly), t.target / "tree");
    c.disconnect();
    BOOST_REQUIRE_EQUAL(fetch.errorText(), "");
    BOOST_TEST(fetch.finishedCount.load() == 1);
    int exitCode = -1;
    const std::string diff =
        qs::test::runCommand("diff -r " + qs::test::shellQuote(tree) + " " + qs::test::shellQuote(t.target / "tree"), &exitCode);
    BOOST_TEST(exitCode == 0, diff);
    for (const auto& [name, content] : files) {
        BOOST_TEST((qs::util::lastWriteTime(t.target / "tree" / name) == qs::util::lastWriteTime(tree / name)), name);
    }
    BOOST_TEST(fs::is_directory(t.target / "tree/d/e"));
    // Every folder was made before the first file arrived.
    std::lock_guard lock(mutex);
    const std::string rootCloudPath = states.front()["cloudPath"].get<std::string>();
    int lastFolder = -1;
    int firstFile = -1;
    int folders = 0;
    for (int i = 0; i < static_cast<int>(states.size()); ++i) {
        const json& doc = states[static_cast<size_t>(i)];
        if (doc["isFile"].get<bool>()) {
            firstFile = firstFile < 0 ? i : firstFile;
        } else if (doc["cloudPath"] != rootCloudPath && doc["state"] == "downloading") {
            lastFolder = i;
            ++folders;
        }
    }
    BOOST_TEST(folders == 5); // a, b, b/c, d, d/e
    BOOST_TEST(firstFile > lastFolder);
    BOOST_TEST(states.back()["state"] == "downloaded");
    BOOST_TEST(!states.back()["isFile"].get<bool>());
    // No cache or part file is left anywhere.
    int leftOver = 0;
    for (const Path& dir : {t.folders / "tmp", t.target}) {
        for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
            const std::string ext = it->path().extension().string();
            leftOver += ext == ".dcache1" || ext == ".dcache2" ? 1 : 0;
        }
    }
    BOOST_TEST(leftOver == 0);
}

// DES-EDE3 and a user-key object, compressed and not, each back as a single file.
BOOST_DATA_TEST_CASE(everyCipherRoundTrips,
                     bdata::make({std::string("DES-EDE3"), std::string("user key")}) *
                         bdata::make({true, false}),
                     mode, compressible) {
    DownloadTenant t;
    if (mode == "DES-EDE3") {
        t.job.algorithm = "DES-EDE3";
    } else {
        t.job.key = qs::Personal;
    }
    const Path local = t.base / (compressible ? "doc.txt" : "doc.bin");
    const std::string content = compressible ? qs::test::looseText(1300000, 9) : qs::test::randomBytes(700000, 8);
    writeFile(local, content);
    t.upload(local);
    DownloadRun fetch;
    fetch.run(t.cachedAt(local), t.target / "doc");
    BOOST_REQUIRE_EQUAL(fetch.errorText(), "");
    BOOST_TEST((readFile(t.target / "doc") == content));
    BOOST_TEST((qs::util::lastWriteTime(t.target / "doc") == qs::util::lastWriteTime(local)));
}

// A flipped byte fails the digest: the old local file stays and nothing else is left beside it.
BOOST_AUTO_TEST_CASE(tamperedObjectLeavesTheOldFile) {
    DownloadTenant t;
    const Path local = t.base / "doc.bin";
    writeFile(local, qs::test::randomBytes(900000, 5));
    t.upload(local);
    std::string stored = DownloadTenant::storedBytes(t.cachedAt(local));
    BOOST_REQUIRE(stored.size() > 1000);
    stored[stored.size() / 2] = static_cast<char>(stored[stored.size() / 2] ^ 0x01);
    const CFSObject copy = t.seedCopy(t.cachedAt(local), stored);
    writeFile(t.target / "doc.txt", "good old content");
    DownloadRun fetch;
    fetch.downloader->setKeepOriginal(false);
    fetch.run(copy, t.target / "doc.txt");
    const std::string error = fetch.errorText();
    BOOST_TEST(error.find("File decryption break due: CRC does not match") != std::string::npos, error);
    BOOST_TEST(readFile(t.target / "doc.txt") == "good old content");
    BOOST_TEST(qs::test::namesIn(t.target) == std::vector<std::string>{"doc.txt"});
}

// S3's refusal ends the download at once with its code; a frozen object asks to come back later.
BOOST_AUTO_TEST_CASE(refusedAndFrozenObjects) {
    DownloadTenant t;
    const Path local = t.base / "doc.bin";
    writeFile(local, qs::test::randomBytes(5000, 6));
    t.upload(local);
    {
        const CFSObject missing = t.seedCopy(
            t.cachedAt(local), "x", {{"downloadUrl", qs::test::s3ServerUrl() + "/quillstone-test/no-such-object"}});
        DownloadRun fetch;
        fetch.downloader->setKeepOriginal(false);
        fetch.run(missing, t.target / "missing.bin");
        const std::string error = fetch.errorText();
        BOOST_TEST(error.find("The storage holds no content (it answered 404) for ") != std::string::npos, error);
        BOOST_TEST(!fs::exists(t.target / "missing.bin"));
    }
    {
        const CFSObject frozen = t.seedCopy(t.cachedAt(local), "x", {{"frozenDelay", 30}});
        DownloadRun fetch;
        fetch.run(frozen, t.target / "frozen.bin");
        BOOST_TEST(fetch.errorText().find("Glacier frozen file") != std::string::npos);
        BOOST_TEST(fetch.finishedCount.load() == 1);
        BOOST_TEST(qs::test::namesIn(t.target).empty());
    }
}

// A second download of a target being written is refused; keep-original picks "name(1).ext".
BOOST_AUTO_TEST_CASE(secondEntranceAndKeepOriginal) {
    DownloadTenant t;
    const Path local = t.base / "doc.bin";
    const std::string content = qs::test::randomBytes(3 * 1024 * 1024, 7);
    writeFile(local, content);
    t.upload(local);
    const CFSObject object = t.cachedAt(local);

    DownloadRun second;
    second.downloader->setKeepOriginal(false);
    DownloadRun first;
    first.downloader->setKeepOriginal(false);
    std::shared_future<void> secondDone = second.done.get_future().share();
    std::atomic<bool> started{false};
    first.downloader->progress.connect([&](unsigned long long, unsigned long long) {
        if (!started.exchange(true)) {
            CFSObject request = object;
            request.setLocalPath(t.target / "doc.bin");
            second.downloader->download(request);
            secondDone.wait();
        }
    });
    first.run(object, t.target / "doc.bin");
    BOOST_TEST(first.errorText() == "");
    BOOST_TEST(started.load());
    BOOST_TEST(second.errorText().find("Second entrance to download same target file") != std::string::npos);
    BOOST_TEST((readFile(t.target / "doc.bin") == content));

    DownloadRun keeping;
    keeping.run(object, t.target / "doc.bin");
    BOOST_TEST(keeping.errorText() == "");
    BOOST_TEST((readFile(t.target / "doc(1).bin") == content));
    BOOST_TEST(keeping.downloader->getObject().getLocalPath() == t.target / "doc(1).bin");
}

// Cloud names that are not plain names, and a folder that is a link out of the target, are
// refused; nothing is written outside the target.
BOOST_AUTO_TEST_CASE(namesLeadingOutOfTheTargetAreRefused) {
    DownloadTenant t;
    const Path outside = t.folders / "outside";
    fs::create_directories(outside);
    // A file asked for by id, written into a folder under its cloud name.
    for (const std::string name : {"..", "a\\b"}) {
        const json made = t.seed(json::array({{{"parent", t.device.getId()}, {"name", name}, {"size", 3},
                                               {"type", CFSObject::FILE}, {"content", qs::util::base64Encode("abc")}}}));
        CFSObject byId;
        byId.setId(made["objectIds"][0].get<qs::CfsId>());
        byId.setLocalPath(t.target);
        auto downloader = qs::Downloader::create(nullptr);
        BOOST_CHECK_EXCEPTION(downloader->download(byId), std::runtime_error, [&](const std::runtime_error& e) {
            return std::string(e.what()).find("Refused cloud name") != std::string::npos;
        });
    }
    // Folder children of such names: whatever name they come down under stays inside.
    for (const std::string name : {"..", "a\\b", "a/b"}) {
        const std::string boxName = "box" + std::to_string(std::hash<std::string>()(name) % 1000);
        const json made = t.seed(json::array(
            {{{"parent", t.device.getId()}, {"name", boxName}, {"type", CFSObject::DIR}, {"ref", "box"}},
             {{"parent", "box"}, {"name", name}, {"type", CFSObject::DIR}, {"ref", "bad"}},
             {{"parent", "bad"}, {"name", "escaped.txt"}, {"size", 3}, {"type", CFSObject::FILE},
              {"content", qs::util::base64Encode("abc")}}}));
        CFSObject box;
        box.setId(made["refs"]["box"].get<qs::CfsId>());
        DownloadRun fetch;
        fetch.run(box, t.target / boxName);
        const std::string error = fetch.errorText();
        BOOST_TEST((error.empty() || error.find("Refused") != std::string::npos), name << ": " << error);
    }
    // A folder of the target that already exists as a link to a place outside.
    const json made = t.seed(json::array(
        {{{"parent", t.device.getId()}, {"name", "linked"}, {"type", CFSObject::DIR}, {"ref", "top"}},
         {{"parent", "top"}, {"name", "sub"}, {"type", CFSObject::DIR}, {"ref", "sub"}},
         {{"parent", "sub"}, {"name", "escaped.txt"}, {"size", 3}, {"type", CFSObject::FILE},
          {"content", qs::util::base64Encode("abc")}}}));
    fs::create_directories(t.target / "linked");
    fs::create_directory_symlink(outside, t.target / "linked" / "sub");
    CFSObject top;
    top.setId(made["refs"]["top"].get<qs::CfsId>());
    DownloadRun fetch;
    fetch.downloader->setKeepOriginal(false);
    // Into the existing folder, under its own name: the "linked" that is there.
    fetch.run(top, t.target);
    BOOST_TEST(fetch.errorText().find("a link stands in place of the folder " + (t.target / "linked" / "sub").string()) != std::string::npos,
               fetch.errorText());
    // Nothing below the test's folders but the target holds a downloaded file.
    for (fs::recursive_directory_iterator it(t.folders.path()), end; it != end; ++it) {
        if (it->path().filename() == "escaped.txt") {
            BOOST_TEST(it->path().string().rfind(t.target.string() + "/", 0) == 0, it->path());
        }
    }
    BOOST_TEST(qs::test::namesIn(outside).empty());
    // A target written with ".." in it, as a relative target given on the command line becomes, is
    // no way out: the folder comes down whole below it.
    const json plain = t.seed(json::array(
        {{{"parent", t.device.getId()}, {"name", "plain"}, {"type", CFSObject::DIR}, {"ref", "plain"}},
         {{"parent", "plain"}, {"name", "inner"}, {"type", CFSObject::DIR}, {"ref", "inner"}},
         {{"parent", "inner"}, {"name", "kept.txt"}, {"size", 3}, {"type", CFSObject::FILE},
          {"content", qs::util::base64Encode("abc")}}}));
    fs::create_directories(t.target / "here");
    CFSObject plainTop;
    plainTop.setId(plain["refs"]["plain"].get<qs::CfsId>());
    DownloadRun written;
    written.downloader->setKeepOriginal(false);
    written.run(plainTop, t.target / "here" / ".." / "plain");
    BOOST_TEST(written.errorText() == "");
    BOOST_TEST(readFile(t.target / "plain" / "inner" / "kept.txt") == "abc");
}

// A stop request or a paused restore service ends the fetch at its next chunk: the old file stays,
// nothing else is left beside it, and the activity signal's start is matched by one end. A job
// whose overwrite mode keeps originals writes a numbered sibling.
BOOST_DATA_TEST_CASE(jobStopPauseAndKeepOriginal, bdata::make({std::string("stop"), std::string("pause"), std::string("keep")}),
                     mode) {
    DownloadTenant t;
    const Path local = t.base / "doc.bin";
    const std::string content = qs::test::randomBytes(3 * 1024 * 1024, 11);
    writeFile(local, content);
    t.upload(local);
    writeFile(t.target / "doc.bin", "good old content");
    RestoreJob job;
    job.target = t.target;
    job.stopOnBytes = mode == "stop";
    job.pauseOnBytes = mode == "pause";
    job.overwrite = mode == "keep" ? 3 : 0;
    std::atomic<int> active{0};
    boost::signals2::scoped_connection c = qs::downloadActiveSignal.connect([&](bool on, const Path&) { active += on ? 1 : -1; });
    DownloadRun fetch(job.restorePtr());
    fetch.run(t.cachedAt(local), t.target / "doc.bin");
    c.disconnect();
    BOOST_TEST(active.load() == 0);
    BOOST_TEST(job.removedObjects == 1);
    if (mode == "keep") {
        BOOST_TEST(fetch.errorText() == "");
        BOOST_TEST((readFile(t.target / "doc(1).bin") == content));
        BOOST_TEST(readFile(t.target / "doc.bin") == "good old content");
        return;
    }
    BOOST_TEST(fetch.errorText().find("User stopped job") != std::string::npos, fetch.errorText());
    BOOST_TEST(readFile(t.target / "doc.bin") == "good old content");
    BOOST_TEST(qs::test::namesIn(t.target) == std::vector<std::string>{"doc.bin"});
}

BOOST_AUTO_TEST_SUITE_END()
