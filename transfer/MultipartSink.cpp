#include "transfer/MultipartSink.h"

#include "cloud/S3Error.h"
#include "core/CFSObject.h"
#include "core/Scheduler.h"
#include "core/SettingsManager.h"
#include "core/WatchDog.h"
#include "http/BackoffDelayObject.h"
#include "http/HttpError.h"
#include "http/RequestRetries.h"
#include "transfer/AwsSdkAdaptor.h"
#include "transfer/S3Client.h"
#include "utils/AssertError.h"
#include "utils/ErrorInfo.h"
#include "utils/HashInterface.h"
#include "utils/LogEntry.h"
#include "utils/PositionalFile.h"
#include "utils/Util.h"
#include "utils/StringUtil.h"
#include "utils/Vstring.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/enable_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <streambuf>
#include <string_view>

namespace qs::amazons3client {

namespace {

std::atomic<bool> awsSdkDisabled{false};
std::atomic<int64_t> awsSdkFallbackMicroseconds{1800000000};

// Bounds of the loops that S3 itself could otherwise keep going: credentials that are refused
// again right after their renewal, and a part that keeps arriving altered.
constexpr int renewalsPerRequest = 3;
constexpr int etagMismatchesPerPart = 3;
// Passing answers of the storage (500, 503 SlowDown, ...) repeat the one request, with the
// request's backoff, before the call fails: a busy moment must not cost the parts S3 holds. The
// same rule as every other S3 request of an upload (transfer/S3Client.h).
constexpr int transientRetriesPerRequest = passingRepeatsPerRequest;

// A part up to this size stays in memory; a larger one goes to the part cache file. Most backed-up
// files are a few KiB, and for them writing the part to a file, reading it back for the PUT and
// removing it cost more than compressing and enciphering it. The bound keeps memory small for the
// 5 MiB+ parts of big files and for many uploads running at once.
constexpr uint64_t memoryPartBound = 1024 * 1024;
// The body chunk the SDK reads at a time (each one is reported through bytesSent).
constexpr size_t sdkChunkSize = 65536;

const char* const watchdogText = "void qs::amazons3client::MultipartSink::Impl::uploadNextPart()";

[[noreturn]] void failAssertion(const std::string& message) {
    BOOST_THROW_EXCEPTION(AssertError(message));
}

std::string jsonText(const nlohmann::json& result, const char* name) {
    if (!result.is_object()) {
        return {};
    }
    const auto found = result.find(name);
    return found != result.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool jsonFlag(const nlohmann::json& result, const char* name) {
    if (!result.is_object()) {
        return false;
    }
    const auto found = result.find(name);
    return found != result.end() && found->is_boolean() && found->get<bool>();
}

std::string withoutQuotes(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    return util::trim(text);
}

// The part body as the SDK reads it: the current part from its first byte, in chunks taken from
// `read` (which hands out the next bytes of the part, nothing at its end), each reported through
// bytesSent. A slot's exception must not cross the SDK, so it is held until the call returns,
// and the SDK still receives the whole part.
class PartStreamBuffer : public std::streambuf {
public:
    PartStreamBuffer(std::function<std::string_view(size_t)> read, MultipartSink& sink)
        : read_(std::move(read)), sink_(sink), buffer_(sdkChunkSize) {}

    std::exception_ptr stored;

protected:
    int_type underflow() override {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        const std::string_view chunk = read_(buffer_.size());
        if (chunk.empty()) {
            return traits_type::eof();
        }
        // A copy, so the SDK can never write into the part.
        std::copy(chunk.begin(), chunk.end(), buffer_.begin());
        setg(buffer_.data(), buffer_.data(), buffer_.data() + chunk.size());
        if (!stored) {
            try {
                sink_.bytesSent(static_cast<unsigned long long>(chunk.size()));
            } catch (...) {
                stored = std::current_exception();
            }
        }
        return traits_type::to_int_type(*gptr());
    }

private:
    std::function<std::string_view(size_t)> read_;
    MultipartSink& sink_;
    std::vector<char> buffer_;
};

struct PartStream : std::iostream {
    PartStream(std::function<std::string_view(size_t)> read, MultipartSink& sink)
        : std::iostream(nullptr), buffer(std::move(read), sink) {
        rdbuf(&buffer);
    }
    PartStreamBuffer buffer;
};

} // namespace

class MultipartSink::Impl {
public:
    Impl(MultipartSink& owner, const std::string& bucket, const std::string& key, const std::string& accessKeyId,
         const std::string& secretKey, uint64_t totalSize)
        : client(bucket, key, S3Credentials{accessKeyId, secretKey, ""}),
          totalSize(totalSize),
          owner(owner),
          useSdk(awsSdkAvailable() && !awsSdkDisabled) {}

    ~Impl() { dropCache(); }

    // The part cache file's name; the temporary folder is made sure of only once a part needs
    // the file (most parts never do).
    const Path& cacheFile() {
        if (cachePath.empty()) {
            cachePath = svc<SettingsManager>()->getTmpDir(true) / fmt::format("{}.ucache", static_cast<const void*>(this));
        }
        return cachePath;
    }

    void write(const char* data, std::streamsize n);
    void close();
    std::string init();
    void flush() {
        if (!failed && bytesInPart != 0) {
            uploadNextPart();
        }
    }
    void dropAdaptor() { adaptor.reset(); }

    S3Client client;
    // The current part: in memory up to memoryPartBound bytes, else (spilled) in the part cache
    // file, which exists from the first spill until close or destruction. The file is made new
    // and used through its descriptor only (utils/PositionalFile.h).
    std::string memoryPart;
    bool spilled = false;
    std::unique_ptr<util::PositionalFile> cache;
    // The bytes of the spilled part, and where the next read of the part starts.
    uint64_t cacheBytes = 0;
    uint64_t cacheReadAt = 0;
    // Where the next read of the memory part starts.
    size_t memoryReadAt = 0;
    std::vector<char> readBuffer;
    uint64_t bytesInPart = 0;
    std::string uploadId;
    uint64_t partSize = minimumPartSize;
    Etags etags;
    std::shared_ptr<crypto::HashInterface> partDigest;
    bool closed = false;
    bool failed = false;
    uint64_t totalSize = 0;
    bool multipart = true;
    std::string finalEtag;
    uint64_t bytesToSkip = 0;
    MultipartSink& owner;
    uint64_t uploadedSize = 0;
    uint64_t pendingSent = 0;
    std::shared_ptr<AwsSdkAdaptor> adaptor;
    bool useSdk = false;
    Path cachePath;
    int renewalsLeft = renewalsPerRequest;
    int transientLeft = transientRetriesPerRequest;

private:
    // A new request starts with its full allowance of renewals and passing-error repeats.
    void startRequest() {
        renewalsLeft = renewalsPerRequest;
        transientLeft = transientRetriesPerRequest;
    }
    // Whether a passing storage error may repeat the request once more (TRACE names it).
    bool repeatAfterTransient(const S3Error& error);
    void uploadNextPart();
    bool uploadPartWithSdk(uint32_t partNumber);
    enum class PartResult { stored, repeat };
    PartResult uploadPartWithClient(uint32_t partNumber, int attempts, int& mismatches);
    void finalize();
    // After a PUT whose answer was lost: whether S3 holds exactly the current part (its size and
    // MD5), which is then recorded as stored.
    bool heldDespiteLostAnswer(uint32_t partNumber);
    // Whether S3 holds the object that completing this very upload makes (its ETag is the
    // multipart ETag of these parts): a run that completed the upload ended before the service
    // heard of it, and S3 no longer knows the upload id.
    bool completedBefore(const std::string& expectedEtag);
    bool checkError(const http::reply& reply, const std::string& context);
    bool checkError(const nlohmann::json& result, const std::string& context);
    void disableAwsSdk();
    void waitForNetwork() const;
    AwsSdkAdaptor& sdk();
    std::string localPathText() const { return owner.object_ ? owner.object_->getLocalPath().string() : std::string(); }

    void appendToPart(const char* data, uint64_t count);
    void spillPart();
    void startPart();
    void rewindPart();
    std::string_view readPart(size_t wanted);
    void writeCache(const char* data, uint64_t count);
    // Closes the part cache file and removes it when one was made (and its name still leads to
    // it: what stands there in its place is not the engine's to remove).
    void dropCache() {
        if (cache && cache->isStillAt(cachePath.string())) {
            util::removeFile(cachePath);
        }
        cache.reset();
    }
};

void MultipartSink::Impl::appendToPart(const char* data, uint64_t count) {
    if (!spilled && memoryPart.size() + count > memoryPartBound) {
        spillPart();
    }
    if (spilled) {
        writeCache(data, count);
        return;
    }
    const uint64_t announcedPart = multipart ? std::min(partSize, totalSize) : totalSize;
    if (memoryPart.capacity() < announcedPart && announcedPart <= memoryPartBound) {
        // A small stream's part then takes one allocation instead of a chain of growths.
        memoryPart.reserve(announcedPart);
    }
    memoryPart.append(data, count);
}

// From now on the current part lives in the part cache file: what memory held goes there first.
void MultipartSink::Impl::spillPart() {
    if (!cache) {
        try {
            cache = std::make_unique<util::PositionalFile>(cacheFile().string(), util::PositionalFile::Access::createNew);
        } catch (const std::exception& error) {
            throw std::ios_base::failure("Can't open part cache file " + cacheFile().string() + ": " + error.what(),
                                         std::io_errc::stream);
        }
    }
    cacheBytes = 0;
    spilled = true;
    writeCache(memoryPart.data(), memoryPart.size());
    std::string().swap(memoryPart);
}

void MultipartSink::Impl::writeCache(const char* data, uint64_t count) {
    try {
        cache->writeAt(data, count, cacheBytes);
    } catch (const std::exception& error) {
        throw std::ios_base::failure("Can't write part cache file " + cacheFile().string() + ": " + error.what(),
                                     std::io_errc::stream);
    }
    cacheBytes += count;
}

// The next part starts empty, in memory. A file left from a spilled part is written over by the
// next spill or removed by close.
void MultipartSink::Impl::startPart() {
    spilled = false;
    memoryPart.clear();
}

void MultipartSink::Impl::rewindPart() {
    memoryReadAt = 0;
    cacheReadAt = 0;
    if (!spilled) {
        return;
    }
    // Another file at the name, or this one cut short, would send a part other than the one
    // digested: the upload ends with this error instead.
    if (!cache->isStillAt(cacheFile().string()) || cache->size() < cacheBytes) {
        throw std::ios_base::failure("Part cache file " + cacheFile().string() + " was changed or removed",
                                     std::io_errc::stream);
    }
}

std::string_view MultipartSink::Impl::readPart(size_t wanted) {
    if (!spilled) {
        const size_t count = std::min(wanted, memoryPart.size() - memoryReadAt);
        const std::string_view chunk(memoryPart.data() + memoryReadAt, count);
        memoryReadAt += count;
        return chunk;
    }
    readBuffer.resize(wanted);
    const uint64_t count = cache->readAt(readBuffer.data(), std::min<uint64_t>(wanted, cacheBytes - cacheReadAt), cacheReadAt);
    cacheReadAt += count;
    return std::string_view(readBuffer.data(), static_cast<size_t>(count));
}

void MultipartSink::Impl::write(const char* data, std::streamsize n) {
    if (multipart && uploadId.empty()) {
        failAssertion("Is not initiated");
    }
    if (closed) {
        failAssertion("stream closed");
    }
    if (!multipart && totalSize == 0 && n > 0) {
        // Its parts would have no room at all: refuse rather than loop.
        throw std::runtime_error("Single-part upload announced 0 bytes but received data");
    }
    uint64_t remaining = static_cast<uint64_t>(n);
    if (bytesToSkip != 0) {
        const uint64_t skipped = std::min(remaining, bytesToSkip);
        bytesToSkip -= skipped;
        data += skipped;
        remaining -= skipped;
    }
    const uint64_t limit = multipart ? partSize : totalSize;
    while (remaining > 0) {
        uint64_t count = std::min(remaining, limit > bytesInPart ? limit - bytesInPart : 0);
        if (count == 0) {
            flush();
            startPart();
            count = std::min(remaining, limit);
        }
        if (!partDigest) {
            partDigest = std::make_shared<crypto::HashInterface>(crypto::digestMD5);
        }
        appendToPart(data, count);
        partDigest->update(data, count);
        bytesInPart += count;
        data += count;
        remaining -= count;
    }
}

void MultipartSink::Impl::close() {
    if (closed) {
        return;
    }
    flush();
    dropCache();
    std::string().swap(memoryPart);
    if (!failed) {
        finalize();
    }
    closed = true;
}

AwsSdkAdaptor& MultipartSink::Impl::sdk() {
    if (!adaptor) {
        const auto& credentials = client.credentials();
        adaptor = awsSdkAdaptorFactory(credentials.accessKeyId, credentials.secretKey, credentials.sessionToken);
        if (!adaptor) {
            throw std::runtime_error("AWS SDK adaptor factory gave no adaptor");
        }
    }
    return *adaptor;
}

void MultipartSink::Impl::waitForNetwork() const {
    // The storage's own address: once it accepts connections again, the request can be repeated.
    http::Client::testConnection(client.url());
}

void MultipartSink::Impl::disableAwsSdk() {
    useSdk = false;
    bool expected = false;
    if (awsSdkDisabled.compare_exchange_strong(expected, true)) {
        svc<Scheduler>()->schedule(ShTask(&MultipartSink::endAwsSdkFallback)
                                       .delay(std::chrono::microseconds(awsSdkFallbackMicroseconds.load())));
    }
    QS_LOG_WARNING("AWS SDK failure. Fallback to internal implementation for 30min");
}

std::string MultipartSink::Impl::init() {
    if (!uploadId.empty()) {
        failAssertion("Already initiated");
    }
    http::BackoffDelayObject backoff;
    startRequest();
    int attempts = 3;
    for (;;) {
        int next = attempts - 1;
        backoff.wait();
        if (useSdk) {
            const nlohmann::json result = sdk().CreateMultipartUpload(client.bucket(), client.key());
            if (!checkError(result, "AWS SDK Init multi-part upload")) {
                uploadId = jsonText(result, "uploadId");
                S3Client::noteMadeHere(uploadId);
                break;
            }
            if (attempts == 1) {
                disableAwsSdk();
                next = 3;
            }
            attempts = next;
            continue;
        }
        http::reply reply;
        try {
            reply = client.createMultipartUpload();
        } catch (const std::exception& error) {
            QS_LOG_TRACE("S3 upload {} failed due {}", localPathText(), currentExceptionInfo());
            waitForNetwork();
            QS_LOG_TRACE("Test network connection successful");
            // S3 may have made the upload and only its answer was lost: nothing else is open for
            // the key (the caller cleared it before asking), so whatever is open now is that
            // upload, which no one would ever complete or abort. It goes before another is made;
            // when S3 can't say, the S3Error leaves init and the caller keeps its record.
            const size_t aborted = client.abortOpenUploads();
            if (aborted != 0) {
                QS_LOG_TRACE("S3 upload {}: {} multi-part upload(s) whose creation was not answered aborted",
                             localPathText(), aborted);
            }
            if (attempts == 1) {
                throw std::runtime_error(fmt::format("Init multi-part upload: {}", error.what()));
            }
            http::logRetry(http::RetriedService::S3, fmt::format("Init multi-part upload of {}: {}", localPathText(), error.what()));
            attempts = next;
            continue;
        }
        if (checkError(reply, "Init multi-part upload")) {
            continue;
        }
        const auto id = lastElement(reply.body, "UploadId");
        if (!id) {
            BOOST_THROW_EXCEPTION(S3Error(reply, "Init multi-part upload"));
        }
        uploadId = *id;
        S3Client::noteMadeHere(uploadId);
        break;
    }
    bytesInPart = 0;
    bytesToSkip = 0;
    uploadedSize = 0;
    return uploadId;
}

void MultipartSink::Impl::uploadNextPart() {
    http::BackoffDelayObject backoff;
    startRequest();
    int attempts = 3;
    int mismatches = 0;
    bool first = true;
    for (;;) {
        backoff.wait();
        if (!first) {
            owner.retrying(owner);
        }
        first = false;
        const size_t partNumber = etags.size() + 1;
        if (partNumber > maximumParts) {
            failAssertion("Part number out of bounds");
        }
        svc<WatchDog>()->touch(watchdogText);
        --attempts;
        if (useSdk) {
            if (uploadPartWithSdk(static_cast<uint32_t>(partNumber))) {
                break;
            }
            if (attempts == 0) {
                attempts = 3;
                disableAwsSdk();
            }
            continue;
        }
        if (uploadPartWithClient(static_cast<uint32_t>(partNumber), attempts, mismatches) == PartResult::stored) {
            break;
        }
    }
    partDigest.reset();
    uploadedSize += bytesInPart;
    owner.partUploaded(uploadedSize, etags);
    bytesInPart = 0;
}

bool MultipartSink::Impl::uploadPartWithSdk(uint32_t partNumber) {
    rewindPart();
    auto stream = std::make_shared<PartStream>([this](size_t wanted) { return readPart(wanted); }, owner);
    const crypto::Vstring& digest = partDigest->digest();
    const nlohmann::json result =
        sdk().UploadPart(stream, static_cast<long long>(bytesInPart), client.bucket(), client.key(),
                         static_cast<int>(partNumber), uploadId, std::vector<unsigned char>(digest.begin(), digest.end()));
    if (checkError(result, "AWS SDK Put part")) {
        return false;
    }
    if (stream->buffer.stored) {
        std::rethrow_exception(stream->buffer.stored);
    }
    const std::string etag = jsonText(result, "ETag");
    if (etag != "\"" + digest.toHexString() + "\"") {
        failAssertion(fmt::format("AWS SDK Put part: ETag {} of part {} is not the part's MD5 {}", etag, partNumber,
                                  digest.toHexString()));
    }
    etags.push_back(etag);
    return true;
}

MultipartSink::Impl::PartResult MultipartSink::Impl::uploadPartWithClient(uint32_t partNumber, int attempts, int& mismatches) {
    S3Client::Body body;
    body.rewind = [this] {
        rewindPart();
        pendingSent = 0;
    };
    body.source = [this](size_t wanted) {
        const std::string_view chunk = readPart(wanted);
        if (pendingSent != 0) {
            owner.bytesSent(pendingSent);
        }
        pendingSent = chunk.size();
        return chunk;
    };

    http::reply reply;
    try {
        reply = multipart ? client.uploadPart(partNumber, uploadId, bytesInPart, body) : client.putObject(bytesInPart, body);
    } catch (const boost::exception& error) {
        if (!boost::get_error_info<http::socket_disconnected_info>(error)) {
            throw;
        }
        const std::string description = currentExceptionInfo();
        waitForNetwork();
        // The answer may be all that was lost: S3 holding exactly this part (or object) takes it
        // as stored instead of sending the bytes again.
        if (heldDespiteLostAnswer(partNumber)) {
            if (pendingSent != 0) {
                owner.bytesSent(pendingSent);
                pendingSent = 0;
            }
            return PartResult::stored;
        }
        if (attempts == 0) {
            throw std::runtime_error(fmt::format("Put part: {}", description));
        }
        http::logRetry(http::RetriedService::S3, fmt::format("Put part {} of {}: {}", partNumber, localPathText(), description));
        return PartResult::repeat;
    }
    if (pendingSent != 0) {
        owner.bytesSent(pendingSent);
        pendingSent = 0;
    }
    if (checkError(reply, "Put part")) {
        return PartResult::repeat;
    }
    const auto values = reply.headerValues("ETag");
    const std::string etag = values.empty() ? std::string() : values.front();
    if (etag.empty()) {
        BOOST_THROW_EXCEPTION(S3Error(reply, "Put part. ETag not found"));
    }
    const crypto::Vstring received = crypto::Vstring().fromHexString(withoutQuotes(etag));
    if (received != partDigest->digest()) {
        // The bytes were altered on their way: send the part again, but not for ever.
        if (++mismatches >= etagMismatchesPerPart) {
            BOOST_THROW_EXCEPTION(S3Error(reply, fmt::format("Put part {}. ETag {} differs from the part's MD5 {} {} times",
                                                             partNumber, etag, partDigest->digest().toHexString(),
                                                             mismatches)));
        }
        http::logRetry(http::RetriedService::S3, fmt::format("Put part {} of {}: its ETag {} differs from the part's MD5 {}",
                                                              partNumber, localPathText(), etag,
                                                              partDigest->digest().toHexString()));
        return PartResult::repeat;
    }
    if (multipart) {
        etags.push_back(etag);
    } else {
        finalEtag = withoutQuotes(etag);
    }
    return PartResult::stored;
}

void MultipartSink::Impl::finalize() {
    if (!multipart) {
        return;
    }
    if (etags.empty()) {
        owner.uploadBroken(owner);
        throw std::runtime_error("No parts data for finalize upload");
    }
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUpload>";
    crypto::Vstring partDigests;
    size_t number = 0;
    for (const auto& etag : etags) {
        document += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", ++number, etag);
        std::string hex = etag;
        hex.erase(std::remove_if(hex.begin(), hex.end(), [](char c) { return c == '"' || c == ' '; }), hex.end());
        const crypto::Vstring bytes = crypto::Vstring().fromHexString(util::trim(hex));
        partDigests.insert(partDigests.end(), bytes.begin(), bytes.end());
    }
    document += "</CompleteMultipartUpload>";
    const std::string expected =
        crypto::HashInterface::hash(crypto::digestMD5, partDigests).toHexString() + fmt::format("-{}", etags.size());
    http::BackoffDelayObject backoff;
    startRequest();
    int attempts = 3;
    for (;;) {
        --attempts;
        backoff.wait();
        if (useSdk) {
            const nlohmann::json result = sdk().CompleteMultipartUpload(etags, client.bucket(), client.key(), uploadId);
            if (result.is_object() && jsonText(result, "ExceptionName") == "NoSuchUpload" && completedBefore(expected)) {
                finalEtag = expected;
                return;
            }
            if (!checkError(result, "AWS SDK Finalize multi-part upload")) {
                finalEtag = jsonText(result, "ETag");
                finalEtag.erase(std::remove(finalEtag.begin(), finalEtag.end(), '"'), finalEtag.end());
                return;
            }
            if (attempts == 0) {
                attempts = 3;
                disableAwsSdk();
            }
            continue;
        }
        http::reply reply;
        try {
            reply = client.completeMultipartUpload(uploadId, document);
        } catch (const boost::exception& error) {
            if (!boost::get_error_info<http::socket_disconnected_info>(error)) {
                throw;
            }
            if (attempts == 0) {
                throw std::runtime_error(fmt::format("Finalize multi-part upload: {}", currentExceptionInfo()));
            }
            http::logRetry(http::RetriedService::S3,
                           fmt::format("Finalize multi-part upload of {}: {}", localPathText(), currentExceptionInfo()));
            continue;
        }
        if (reply.status == 404 && completedBefore(expected)) {
            finalEtag = expected;
            return;
        }
        if (checkError(reply, "Finalize multi-part upload")) {
            continue;
        }
        if (reply.body.find("<Error>") != std::string::npos) {
            // S3 may answer 200 and report a failure of the completion in the body.
            S3Error error(reply, "Finalize multi-part upload");
            if (repeatAfterTransient(error)) {
                continue;
            }
            BOOST_THROW_EXCEPTION(error);
        }
        finalEtag = expected;
        if (reply.body.find(expected) == std::string::npos) {
            throw std::runtime_error("ETag mismatch");
        }
        return;
    }
}

bool MultipartSink::Impl::heldDespiteLostAnswer(uint32_t partNumber) {
    const std::string digest = partDigest->digest().toHexString();
    try {
        if (!multipart) {
            const auto stored = client.storedObject();
            if (!stored || stored->size != bytesInPart || stored->eTag != digest) {
                return false;
            }
            finalEtag = digest;
        } else {
            const http::reply listing = sendRepeated([&] { return client.listParts(uploadId, partNumber - 1); },
                                                     "List parts");
            if (listing.status != 200) {
                return false;
            }
            const auto parts = S3Client::heldParts(listing.body);
            const auto part = std::find_if(parts.begin(), parts.end(), [&](const S3Client::HeldPart& held) {
                return held.number == partNumber;
            });
            if (part == parts.end() || part->size != bytesInPart || S3Client::etagHex(withoutQuotes(part->etag)) != digest) {
                return false;
            }
            etags.push_back("\"" + digest + "\"");
        }
    } catch (const std::exception& error) {
        QS_LOG_TRACE("S3 upload {}: can't ask S3 for part {}: {}", localPathText(), partNumber, error.what());
        return false;
    }
    QS_LOG_INFO("S3 upload {}: part {} was stored though its answer was lost; it is not sent again", localPathText(),
                partNumber);
    return true;
}

bool MultipartSink::Impl::completedBefore(const std::string& expectedEtag) {
    try {
        const http::reply stored = sendRepeated([this] { return client.getObject(0, 1); }, "Read the stored object");
        const auto values = stored.headerValues("ETag");
        const bool completed = (stored.status == 200 || stored.status == 206) && !values.empty() &&
                               withoutQuotes(values.front()) == expectedEtag;
        if (completed) {
            QS_LOG_TRACE("S3 upload {}: completed by an earlier run", localPathText());
        }
        return completed;
    } catch (const std::exception& error) {
        QS_LOG_TRACE("S3 upload {}: can't read the stored object: {}", localPathText(), error.what());
        return false;
    }
}

bool MultipartSink::Impl::checkError(const http::reply& reply, const std::string& context) {
    if (reply.status == 200) {
        return false;
    }
    S3Error error(reply, context);
    if (error.code() == "ExpiredToken" || error.code() == "InvalidToken") {
        if (renewalsLeft > 0) {
            --renewalsLeft;
            try {
                owner.tokenExpired(owner);
                http::logRetry(http::RetriedService::S3, fmt::format("{} of {}: {}; the credentials were renewed", context,
                                                                      localPathText(), error.what()));
                return true;
            } catch (...) {
                QS_LOG_TRACE("S3 upload {}: renewal of the credentials failed: {}", localPathText(), currentExceptionInfo());
                owner.uploadBroken(owner);
            }
        }
    }
    if (repeatAfterTransient(error)) {
        return true;
    }
    if (reply.status == 404 || error.code() == "InvalidPart" || error.code() == "InvalidAccessKeyId") {
        owner.uploadBroken(owner);
    }
    BOOST_THROW_EXCEPTION(error);
}

bool MultipartSink::Impl::repeatAfterTransient(const S3Error& error) {
    if (!error.isTransient() || transientLeft <= 0) {
        return false;
    }
    --transientLeft;
    http::logRetry(http::RetriedService::S3, fmt::format("upload of {}: {}", localPathText(), error.what()));
    return true;
}

bool MultipartSink::Impl::checkError(const nlohmann::json& result, const std::string& context) {
    if (!result.is_object() || !result.contains("ExceptionName")) {
        return false;
    }
    const std::string name = jsonText(result, "ExceptionName");
    if (jsonFlag(result, "ShouldRetry") && name != "RequestTimeTooSkewed") {
        http::logRetry(http::RetriedService::S3,
                       fmt::format("{} {}: ({}) {}", context, localPathText(), name, jsonText(result, "ExceptionMessage")));
        return true;
    }
    if ((name == "ExpiredToken" || name == "InvalidToken") && renewalsLeft > 0) {
        --renewalsLeft;
        owner.tokenExpired(owner);
        http::logRetry(http::RetriedService::S3, fmt::format("{} of {}: ({}); the credentials were renewed", context, localPathText(), name));
        return true;
    }
    owner.uploadBroken(owner);
    BOOST_THROW_EXCEPTION(S3Error(result, context));
}

MultipartSink::MultipartSink(const std::string& bucket, const std::string& key, const std::string& accessKeyId,
                             const std::string& secretKey, uint64_t totalSize, const CFSObject* object)
    : impl_(*this, bucket, key, accessKeyId, secretKey, totalSize), object_(object) {}

MultipartSink::~MultipartSink() = default;

MultipartSink& MultipartSink::setAccessKeyId(const std::string& value) {
    impl_->client.credentials().accessKeyId = value;
    impl_->dropAdaptor();
    return *this;
}

MultipartSink& MultipartSink::setSecretKey(const std::string& value) {
    impl_->client.credentials().secretKey = value;
    impl_->dropAdaptor();
    return *this;
}

MultipartSink& MultipartSink::setSessionToken(const std::string& value) {
    impl_->client.credentials().sessionToken = value;
    impl_->dropAdaptor();
    return *this;
}

void MultipartSink::setMultipart(bool multipart) {
    if (!impl_->useSdk) {
        impl_->multipart = multipart;
    }
}

bool MultipartSink::isMultipart() const {
    return impl_->multipart;
}

MultipartSink& MultipartSink::chunkSize(size_t size) {
    if (size < minimumPartSize) {
        failAssertion(fmt::format("Chunk size {} is less than minimum {}", size, minimumPartSize));
    }
    impl_->partSize = size;
    return *this;
}

std::string MultipartSink::init() {
    return impl_->init();
}

MultipartSink& MultipartSink::reInit(const std::string& uploadId, unsigned long long uploadedSize, const Etags& etags) {
    if (!impl_->uploadId.empty()) {
        failAssertion("Already initiated");
    }
    impl_->uploadId = uploadId;
    impl_->etags = etags;
    impl_->bytesToSkip = etags.size() * impl_->partSize;
    impl_->uploadedSize = uploadedSize;
    impl_->bytesInPart = 0;
    return *this;
}

std::streamsize MultipartSink::write(const char_type* data, std::streamsize n) {
    try {
        impl_->write(data, n);
    } catch (const std::ios_base::failure&) {
        impl_->failed = true;
        throw;
    } catch (const boost::exception&) {
        impl_->failed = true;
        const std::string description = currentExceptionInfo();
        BOOST_THROW_EXCEPTION(boost::enable_error_info(std::ios_base::failure(description, std::io_errc::stream))
                              << nested_exception_ptr(boost::current_exception()));
    } catch (const std::exception& error) {
        impl_->failed = true;
        BOOST_THROW_EXCEPTION(std::ios_base::failure(error.what(), std::io_errc::stream));
    } catch (...) {
        impl_->failed = true;
        throw;
    }
    return n;
}

void MultipartSink::close() {
    impl_->close();
}

std::string MultipartSink::etag() const {
    return impl_->finalEtag;
}

bool MultipartSink::usesAwsSdk() const {
    return impl_->useSdk;
}

Path MultipartSink::partCachePath() const {
    return impl_->cacheFile();
}

bool MultipartSink::awsSdkFallbackActive() {
    return awsSdkDisabled;
}

void MultipartSink::endAwsSdkFallback() {
    awsSdkDisabled = false;
    QS_LOG_INFO("Enable back AWS SDK");
}

void MultipartSink::setAwsSdkFallbackPeriod(std::chrono::microseconds period) {
    awsSdkFallbackMicroseconds = period.count();
}

} // namespace qs::amazons3client
