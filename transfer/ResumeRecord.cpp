#include "transfer/ResumeRecord.h"

#include "cloud/RestFiles.h"
#include "cloud/S3Error.h"
#include "transfer/ContentPreparation.h"
#include "transfer/S3Client.h"
#include "utils/LogEntry.h"
#include "transfer/UploadContext.h"
#include "utils/InjectPtr.h"
#include "utils/Base64.h"
#include "utils/HashInterface.h"
#include "utils/TimeUtil.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <vector>

namespace qs {

ResumeRecord::ResumeRecord(UploadContext& upload, ContentPreparation& content) : upload_(upload), content_(content) {}

std::vector<std::string> ResumeRecord::streamPartDigests(size_t count) {
    const uint64_t partSize = content_.partSize();
    std::vector<std::string> digests;
    auto in = content_.openContent();
    std::vector<char> buffer(uploadBlockSize);
    while (digests.size() < count && *in) {
        crypto::HashInterface md5("MD5");
        uint64_t left = partSize;
        uint64_t got = 0;
        while (left != 0 && *in) {
            in->read(buffer.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, buffer.size())));
            const auto n = static_cast<uint64_t>(in->gcount());
            md5.update(buffer.data(), n);
            got += n;
            left -= n;
        }
        if (got == 0) {
            break;
        }
        digests.push_back(md5.digest().toHexString());
    }
    return digests;
}

bool ResumeRecord::partsMatch(const db::MultipartUploadRecord& record) {
    const uint64_t partSize = content_.partSize();
    if (record.eTags.empty() || record.size != content_.prepared().streamSize) {
        return false;
    }
    const uint64_t parts = record.eTags.size();
    if (parts * partSize < record.uploadedSize || (parts - 1) * partSize >= std::max<uint64_t>(record.uploadedSize, 1)) {
        return false;
    }
    const std::vector<std::string> digests = streamPartDigests(record.eTags.size());
    if (digests.size() != record.eTags.size()) {
        return false;
    }
    for (size_t i = 0; i < digests.size(); ++i) {
        if (digests[i] != amazons3client::S3Client::etagHex(record.eTags[i])) {
            return false;
        }
    }
    return true;
}

std::optional<std::vector<amazons3client::S3Client::HeldPart>> ResumeRecord::listHeldParts(
    const db::MultipartUploadRecord& record, const std::string& location) {
    std::vector<std::string> fields;
    boost::algorithm::split(fields, location, [](char c) { return c == '|'; });
    const amazons3client::S3Client client(fields[2], fields[3], {fields[4], fields[5], util::base64Decode(fields[6])});
    std::vector<amazons3client::S3Client::HeldPart> held;
    uint32_t marker = 0;
    for (;;) {
        const http::reply reply =
            amazons3client::sendRepeated([&] { return client.listParts(record.uploadId, marker); }, "List parts");
        if (reply.status != 200) {
            QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "{}", amazons3client::S3Error(reply, "List parts").what());
            return std::nullopt;
        }
        const auto page = amazons3client::S3Client::heldParts(reply.body);
        held.insert(held.end(), page.begin(), page.end());
        const auto truncated = amazons3client::lastElement(reply.body, "IsTruncated");
        const auto next = amazons3client::lastElement(reply.body, "NextPartNumberMarker");
        if (!truncated || *truncated != "true" || !next || page.empty()) {
            return held;
        }
        marker = static_cast<uint32_t>(std::stoul(*next));
    }
}

bool ResumeRecord::adoptHeldParts(db::MultipartUploadRecord& record, const std::string& location) {
    if (record.uploadId.empty() || record.size != content_.prepared().streamSize) {
        return false;
    }
    std::optional<std::vector<amazons3client::S3Client::HeldPart>> held;
    try {
        held = listHeldParts(record, location);
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "Can't list the parts of {}: {}", upload_.cloudObject->getLocalPath(),
                     e.what());
    }
    if (!held) {
        // S3 does not answer (or no longer knows the upload): the record alone decides, and a
        // completion that S3 refuses starts the upload again.
        return partsMatch(record);
    }
    std::map<uint32_t, const amazons3client::S3Client::HeldPart*> byNumber;
    for (const auto& part : *held) {
        byNumber[part.number] = &part;
    }
    size_t count = 0;
    while (byNumber.count(static_cast<uint32_t>(count + 1)) != 0) {
        ++count;
    }
    // The recorded parts must be the start of the stream derived now (another cipher or part
    // size makes another stream: the upload can't go on); each part S3 holds counts only when
    // it is exactly that part of this stream.
    const std::vector<std::string> digests = streamPartDigests(std::max(count, record.eTags.size()));
    for (size_t i = 0; i < record.eTags.size(); ++i) {
        if (i >= digests.size() || amazons3client::S3Client::etagHex(record.eTags[i]) != digests[i]) {
            return false;
        }
    }
    std::vector<std::string> eTags;
    uint64_t uploadedSize = 0;
    for (size_t i = 0; i < count && i < digests.size(); ++i) {
        const auto& part = *byNumber[static_cast<uint32_t>(i + 1)];
        if (amazons3client::S3Client::etagHex(part.etag) != digests[i]) {
            break;
        }
        eTags.push_back("\"" + digests[i] + "\"");
        uploadedSize += part.size;
    }
    if (eTags.size() != record.eTags.size()) {
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "S3 holds {} parts of {} (the record named {})", eTags.size(),
                     upload_.cloudObject->getLocalPath(), record.eTags.size());
    }
    record.eTags = std::move(eTags);
    record.uploadedSize = uploadedSize;
    return true;
}

bool ResumeRecord::takeUp(std::string& location) {
    CFSObject::Opt& cloudObject = upload_.cloudObject;
    auto& dao = *svc<db::MultipartUploadDAO>();
    saved_ = dao.getUploadByLocalPath(cloudObject->getLocalPath());
    if (!saved_) {
        return false;
    }
    QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "Saved multi-part upload found for {}", cloudObject->getLocalPath());
    const CFSObject& saved = saved_->object;
    bool reusable = saved.getSize() == cloudObject->getSize() &&
                    std::chrono::time_point_cast<std::chrono::seconds>(saved.getLastModified()) ==
                        std::chrono::time_point_cast<std::chrono::seconds>(cloudObject->getLastModified());
    if (reusable) {
        // A run that did not prepare this content itself (a new uploader after a stop or a
        // restart) derives it again; it continues only when what S3 already holds is the start of
        // exactly that stream, so a resumed object never mixes keys, ciphers or part sizes.
        content_.prepareIfNeeded();
        rest::TokenMethod tokenMethod{};
        rest::CryptoMethod cryptoMethod{};
        content_.fillRecipe(tokenMethod, cryptoMethod);
        reusable = tokenMethod == saved_->tokenMethod && cryptoMethod == saved_->cryptoMethod;
    }
    std::string renewed;
    if (reusable) {
        renewed = renewedLocation(*saved_);
        reusable = !renewed.empty();
    }
    if (reusable) {
        // What S3 holds decides, not the record: a part whose answer a run never received is
        // still stored, and a part the record names may be gone.
        reusable = adoptHeldParts(*saved_, renewed);
        if (reusable) {
            svc<db::MultipartUploadDAO>()->update(*saved_);
        }
    }
    if (!reusable) {
        if (!abortSavedUpload(*saved_)) {
            // S3 may still hold an upload of this object open: the record that leads to it stays,
            // and no other upload begins before S3 can be cleared of it.
            saved_.reset();
            throw upload_.report(fmt::format("S3 upload failed: {}", sweepFailure_), logs::INFO, QS_SOURCE_LOCATION());
        }
        // The row stays an upload in flight: the object it names may still take the content.
        dao.removeRecord(saved);
        saved_.reset();
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "Removed saved multi-part upload for {}",
                     cloudObject->getLocalPath());
        return false;
    }
    const Path localPath = cloudObject->getLocalPath();
    cloudObject = saved;
    cloudObject->setLocalPath(localPath);
    location = renewed;
    // A record written before credentials were kept out of it loses them now.
    keepLocation(renewed);
    return true;
}

void ResumeRecord::begin(const std::string& location, uint64_t streamSize) {
    if (saved_) {
        return;
    }
    db::MultipartUploadRecord record;
    record.object = *upload_.cloudObject;
    record.size = streamSize;
    record.createMessage = withoutCredentials(location);
    // The record's age is that of the upload: the start-up clean-up drops only records that are
    // weeks old, never one of the last run.
    record.object.setUploaded(currentTimePoint());
    content_.fillRecipe(record.tokenMethod, record.cryptoMethod);
    saved_ = record;
}

void ResumeRecord::insert() {
    svc<db::MultipartUploadDAO>()->insert(*saved_);
}

void ResumeRecord::setUploadId(const std::string& uploadId) {
    saved_->uploadId = uploadId;
    svc<db::MultipartUploadDAO>()->update(*saved_);
}

void ResumeRecord::recordParts(unsigned long long uploadedSize, const std::list<std::string>& eTags) {
    if (saved_) {
        saved_->uploadedSize = uploadedSize;
        saved_->eTags.assign(eTags.begin(), eTags.end());
        svc<db::MultipartUploadDAO>()->update(*saved_);
    }
}

void ResumeRecord::keepLocation(const std::string& location) {
    if (saved_ && saved_->createMessage != withoutCredentials(location)) {
        saved_->createMessage = withoutCredentials(location);
        svc<db::MultipartUploadDAO>()->update(*saved_);
    }
}

void ResumeRecord::remove() {
    svc<db::MultipartUploadDAO>()->removeRecord(*upload_.cloudObject);
    saved_.reset();
}

void ResumeRecord::drop() {
    // A record whose upload S3 could not be cleared of stays for the next run (which takes it up
    // or clears it then); a sweep that failed a moment ago is not asked again at once.
    if (!sweepFailure_.empty() || (saved_ && !abortSavedUpload(*saved_))) {
        clear();
        return;
    }
    // The row of the upload in flight stays: the next run takes up the object the service made
    // (a new creation would turn it into a version).
    remove();
}

std::string ResumeRecord::withoutCredentials(const std::string& location) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, location, [](char c) { return c == '|'; });
    for (size_t i = 4; i < parts.size() && i <= 6; ++i) {
        parts[i].clear();
    }
    return boost::algorithm::join(parts, "|");
}

std::string ResumeRecord::renewedLocation(const db::MultipartUploadRecord& record) {
    std::vector<std::string> stored;
    boost::algorithm::split(stored, record.createMessage, [](char c) { return c == '|'; });
    try {
        const std::string location = rest::getMultipartToken(record.object);
        std::vector<std::string> fresh;
        boost::algorithm::split(fresh, location, [](char c) { return c == '|'; });
        if (stored.size() > 6 && fresh.size() > 6 && fresh[0] == "MULTI_PART" && stored[2] == fresh[2] &&
            stored[3] == fresh[3]) {
            return location;
        }
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext,
                     "Saved multi-part upload of {} names another place than the service",
                     upload_.cloudObject->getLocalPath());
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "No credentials to resume the upload of {}: {}",
                     upload_.cloudObject->getLocalPath(), e.what());
    }
    return {};
}

bool ResumeRecord::abortSavedUpload(const db::MultipartUploadRecord& record) {
    amazons3client::S3Credentials credentials;
    std::string bucket;
    std::string key;
    try {
        std::vector<std::string> parts;
        boost::algorithm::split(parts, rest::getMultipartToken(record.object), [](char c) { return c == '|'; });
        if (parts.size() < 7 || parts[0] != "MULTI_PART") {
            throw std::runtime_error("the service gave no multi-part credentials");
        }
        // The upload lies under the key the record names, whatever the object's key is now.
        std::vector<std::string> stored;
        boost::algorithm::split(stored, record.createMessage, [](char c) { return c == '|'; });
        const bool storedPlace = stored.size() > 3 && stored[0] == "MULTI_PART" && !stored[2].empty() && !stored[3].empty();
        bucket = storedPlace ? stored[2] : parts[2];
        key = storedPlace ? stored[3] : parts[3];
        credentials = {parts[4], parts[5], util::base64Decode(parts[6])};
    } catch (const std::exception& e) {
        // Without credentials S3 can't be asked at all, now or later.
        QS_LOG_EXTRA(logs::WARNING, upload_.logContext, "Can't abort the saved multi-part upload of {}: {}",
                     upload_.cloudObject->getLocalPath(), e.what());
        return true;
    }
    if (!record.uploadId.empty()) {
        try {
            const amazons3client::S3Client client(bucket, key, credentials);
            const int status = client.abortUpload(record.uploadId);
            QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "Saved multi-part upload of {} aborted in S3 ({})",
                         upload_.cloudObject->getLocalPath(), status);
        } catch (const std::exception& e) {
            sweepFailure_ = amazons3client::storageFailureText(e);
            QS_LOG_EXTRA(logs::WARNING, upload_.logContext,
                         "Can't abort the saved multi-part upload of {}: {}; the next run tries again",
                         upload_.cloudObject->getLocalPath(), e.what());
            return false;
        }
    }
    // A record without an upload id: the run ended before it learnt the id S3 gave.
    return abortOpenUploads(bucket, key, credentials);
}

void ResumeRecord::rethrowBrokenSweep() const {
    if (sweepError_ && !sweepAnswered_) {
        std::rethrow_exception(sweepError_);
    }
}

void ResumeRecord::abortOpenUploadsAt(const std::string& location) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, location, [](char c) { return c == '|'; });
    if (parts.size() < 7 || parts[0] != "MULTI_PART") {
        return;
    }
    abortOpenUploads(parts[2], parts[3], {parts[4], parts[5], util::base64Decode(parts[6])});
}

bool ResumeRecord::abortOpenUploads(const std::string& bucket, const std::string& key,
                                    const amazons3client::S3Credentials& credentials) {
    try {
        const amazons3client::S3Client client(bucket, key, credentials);
        const size_t aborted = client.abortOpenUploads();
        if (aborted != 0) {
            QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "{} open multi-part upload(s) of {} left by an earlier run aborted",
                         aborted, upload_.cloudObject->getLocalPath());
        }
        sweepFailure_.clear();
        sweepError_ = nullptr;
        return true;
    } catch (const std::exception& e) {
        // What stays open costs storage until S3's own clean-up: the record that names the key
        // stays, and the next run lists the key again.
        sweepFailure_ = amazons3client::storageFailureText(e);
        sweepAnswered_ = dynamic_cast<const amazons3client::S3Error*>(&e) != nullptr;
        sweepError_ = std::current_exception();
        QS_LOG_EXTRA(logs::WARNING, upload_.logContext,
                     "Can't clear the open multi-part uploads of {}: {}; the next run tries again",
                     upload_.cloudObject->getLocalPath(), e.what());
        return false;
    }
}

} // namespace qs
