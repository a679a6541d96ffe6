#include "transfer/S3Writer.h"

#include "cloud/S3Error.h"
#include "core/Setting.h"
#include "http/BackoffDelayObject.h"
#include "http/Client.h"
#include "transfer/ContentPreparation.h"
#include "transfer/MultipartSink.h"
#include "transfer/PassProgress.h"
#include "transfer/ResumeRecord.h"
#include "transfer/S3Client.h"
#include "transfer/ScopedTimer.h"
#include "transfer/UploadCommit.h"
#include "transfer/UploadContext.h"
#include "transfer/Uploader.h"
#include "utils/InjectPtr.h"
#include "utils/Base64.h"
#include "utils/ErrorInfo.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace qs {

namespace {

constexpr uint64_t s3WriteMebibyte = 1024 * 1024;
// Attempts of one S3 write after failures of the network before the run gives up with a clear
// error.
constexpr int maxS3WriteAttempts = 8;

} // namespace

S3Writer::S3Writer(UploadContext& upload, ContentPreparation& content, ResumeRecord& resume, UploadCommit& commit)
    : upload_(upload), content_(content), resume_(resume), commit_(commit) {}

S3Writer::~S3Writer() = default;

S3Writer::ContentLocation S3Writer::parseContentLocation(const std::string& text) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, text, [](char c) { return c == '|'; });
    if (parts.size() > 6 && parts[0] == "MULTI_PART") {
        return ContentLocation{parts[1], parts[2], parts[3], parts[4], parts[5], parts[6],
                               parts.size() == 8 ? parts[7] : std::string()};
    }
    // The text carries credentials: only its shape is told.
    throw upload_.report(fmt::format("Unrecognized ContentLocation format: '{}'", describeLocation(text)), logs::INFO,
                         QS_SOURCE_LOCATION());
}

std::string S3Writer::describeLocation(const std::string& text) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, text, [](char c) { return c == '|'; });
    std::string shape = parts.front().substr(0, 16);
    for (size_t i = 1; i < parts.size(); ++i) {
        shape += i < 4 ? "|" + parts[i] : "|***";
    }
    return shape;
}

void S3Writer::tokenExpired(amazons3client::MultipartSink& sink) {
    QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "Upload time window expired. Renew multi-part token...");
    const std::string location = rest::getMultipartToken(*upload_.cloudObject);
    const ContentLocation parts = parseContentLocation(location);
    const std::string token = util::base64Decode(parts.sessionToken);
    sink.setAccessKeyId(parts.accessKeyId);
    sink.setSecretKey(parts.secretAccessKey);
    sink.setSessionToken(token);
    resume_.keepLocation(location);
}

void S3Writer::onBytesUploaded(unsigned long long n) {
    if (progress_) {
        progress_->updateProgress(n, true);
    }
    const BackupSet::Ptr& backupSet = upload_.backupSet;
    if (backupSet) {
        backupSet->throttleBytes(n);
        if (backupSet->isPaused()) {
            throw "pauseTime";
        }
    }
}

void S3Writer::onPartUploaded(unsigned long long uploadedSize, const std::list<std::string>& eTags) {
    resume_.recordParts(uploadedSize, eTags);
    if (progress_) {
        progress_->commit();
    }
}

void S3Writer::onUploadBroken() {
    resume_.remove();
    restartRequested = true;
}

rest::CommitCreateResponse S3Writer::createS3Object(const std::string& location) {
    CFSObject::Opt& cloudObject = upload_.cloudObject;
    const BackupSet::Ptr& backupSet = upload_.backupSet;
    const uint64_t commitSize = commit_.commitSize;
    rest::CommitCreateResponse result;
    upload_.checkInterrupt();
    upload_.notify(CFSObject::Uploading, "", 0);
    if (backupSet) {
        backupSet->setActiveObject({cloudObject->getLocalPath(), cloudObject->getTrunkPath(),
                                    CFSObject::phaseUploading, 0, static_cast<int64_t>(cloudObject->getSize())});
    }
    const ContentLocation parts = parseContentLocation(location);
    passingFailure = false;
    http::BackoffDelayObject backoff;
    bool firstAttempt = true;
    for (int attempt = 1;; ++attempt) {
        if (restartRequested) {
            return result;
        }
        if (attempt > maxS3WriteAttempts) {
            passingFailure = true;
            throw upload_.report(fmt::format("S3 upload failed: no success after {} attempts ({})", maxS3WriteAttempts,
                                             lastFailure_),
                                 logs::INFO, QS_SOURCE_LOCATION());
        }
        backoff.wait();
        const std::string token = util::base64Decode(parts.sessionToken);
        // The temporary credentials stay inside the process: they are never published, not
        // even to a command-line listener.
        publishUploadText("Multi-part uploading to s3://{}/{}", parts.bucket, parts.key);
        bool retry = false;
        try {
            amazons3client::MultipartSink sink(parts.bucket, parts.key, parts.accessKeyId, parts.secretAccessKey,
                                               commitSize, &*cloudObject);
            sink.chunkSize(content_.partSize());
            sink.setSessionToken(token);
            sink.tokenExpired.connect([this](amazons3client::MultipartSink& s) { tokenExpired(s); });
            sink.retrying.connect([this](amazons3client::MultipartSink&) {
                if (progress_) {
                    progress_->pending = 0;
                }
            });
            sink.bytesSent.connect([this](unsigned long long n) { onBytesUploaded(n); });
            sink.setMultipart(commitSize > static_cast<uint64_t>(multipartSinceSizeSetting.toInt()) * s3WriteMebibyte);
            if (firstAttempt) {
                QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "{} S3 uploading {} ...",
                             sink.isMultipart() ? "Multi-part" : "Single-part", cloudObject->getLocalPath());
                firstAttempt = false;
            }
            if (sink.isMultipart()) {
                resume_.begin(location, commitSize);
                sink.partUploaded.connect([this](unsigned long long uploaded, const std::list<std::string>& eTags) {
                    onPartUploaded(uploaded, eTags);
                });
                sink.uploadBroken.connect([this](amazons3client::MultipartSink&) { onUploadBroken(); });
            }
            try {
                // The making of a multipart upload meets a storage that breaks connections as
                // its parts and a single PUT do: a wait for the storage, then the next attempt.
                if (sink.isMultipart()) {
                    startMultipart(sink, parts);
                }
                // A single PUT whose body an earlier attempt or run may have stored: S3 holding
                // exactly this stream (size and MD5) needs only the commit.
                const bool held = !sink.isMultipart() && (commit_.contentMayBeStored || attempt > 1) &&
                                  streamHeldAt(parts);
                if (!held) {
                    writeS3(sink);
                }
                result = commit_.commitContent(held ? content_.prepared().eTag : sink.etag());
                // The record goes only once the service has answered the commit: a commit lost
                // on the way is repeated from it. The row stays an upload in flight until the
                // upload is recorded as done, so a run ending in between finds the commit.
                if (resume_.active()) {
                    resume_.remove();
                }
                if (result.rejected) {
                    QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "Upload {} broken or not found on server",
                                 cloudObject->getLocalPath());
                    restartRequested = true;
                } else {
                    networkTroubleFlag = false;
                }
            } catch (...) {
                retry = retryAfterWriteFailure();
                if (!retry) {
                    return rest::CommitCreateResponse{};
                }
            }
        } catch (const http::BreakExecution&) {
            throw;
        } catch (const std::exception& e) {
            // A busy storage (the list of open uploads after a lost initiation, for one) keeps the
            // record for the next attempt.
            const auto* s3Error = dynamic_cast<const amazons3client::S3Error*>(&e);
            passingFailure = passingFailure || (s3Error && s3Error->isTransient());
            throw upload_.report(fmt::format("S3 upload failed: {}", amazons3client::storageFailureText(e)), logs::INFO,
                                 QS_SOURCE_LOCATION());
        }
        if (!retry) {
            return result;
        }
    }
}

void S3Writer::startMultipart(amazons3client::MultipartSink& sink, const ContentLocation& parts) {
    const db::MultipartUploadRecord& record = resume_.record();
    if (!record.uploadId.empty()) {
        sink.reInit(record.uploadId, record.uploadedSize, std::list<std::string>(record.eTags.begin(), record.eTags.end()));
        return;
    }
    // The record exists before S3 makes the upload: a run that ends before the record learns
    // the upload id leaves the next one the key to find it under.
    resume_.insert();
    if (!resume_.abortOpenUploads(parts.bucket, parts.key,
                                  {parts.accessKeyId, parts.secretAccessKey, util::base64Decode(parts.sessionToken)})) {
        resume_.rethrowBrokenSweep();
        // S3 answered, but gave no listing: what it may hold open for the key stays named by the
        // record (without an upload id) for the next run; no further upload is made beside it.
        passingFailure = true;
        throw upload_.report(fmt::format("S3 upload failed: {}", resume_.sweepFailure()), logs::INFO,
                             QS_SOURCE_LOCATION());
    }
    resume_.setUploadId(sink.init());
}

bool S3Writer::retryAfterWriteFailure() {
    if (restartRequested) {
        return false;
    }
    if (upload_.backupSet && upload_.backupSet->isPaused()) {
        return false;
    }
    if (upload_.objectChanged) {
        BOOST_THROW_EXCEPTION(http::BreakExecution(currentExceptionInfo(), "", false));
    }
    networkTroubleFlag = true;
    try {
        // A failed write arrives as a stream failure carrying the sink's own exception.
        try {
            throw;
        } catch (const std::ios_base::failure& failure) {
            if (const auto* nested = boost::get_error_info<amazons3client::nested_exception_ptr>(failure)) {
                boost::rethrow_exception(*nested);
            }
            throw;
        }
    } catch (const amazons3client::S3Error& error) {
        passingFailure = error.isTransient();
        throw;
    } catch (const http::BreakExecution&) {
        throw;
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "S3 upload {} failed due {}",
                     upload_.cloudObject->getLocalPath(), e.what());
        lastFailure_ = amazons3client::storageFailureText(e);
        http::Client::testConnection(uploadConnectionTestUrlSetting.value());
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "Test network connection successful");
        return true;
    }
}

bool S3Writer::streamHeldAt(const ContentLocation& parts) {
    const ContentPreparation::Prepared& prepared = content_.prepared();
    try {
        const amazons3client::S3Client client(parts.bucket, parts.key,
                                              {parts.accessKeyId, parts.secretAccessKey,
                                               util::base64Decode(parts.sessionToken)});
        const auto stored = client.storedObject();
        if (!stored || stored->size != commit_.commitSize || prepared.eTag.empty() ||
            stored->eTag != prepared.eTag) {
            return false;
        }
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "Can't read what S3 holds for {}: {}",
                     upload_.cloudObject->getLocalPath(), e.what());
        return false;
    }
    QS_LOG_EXTRA(logs::INFO, upload_.logContext, "S3 already holds the content of {}: it is not sent again",
                 upload_.cloudObject->getLocalPath());
    return true;
}

void S3Writer::writeS3(amazons3client::MultipartSink& sink) {
    ScopedTimer timer([this](std::chrono::duration<double> elapsed) {
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "Upload {} put on s3 in {:.3f}s",
                     upload_.cloudObject->getLocalPath(), elapsed.count());
    });
    progress_ = std::make_shared<PassProgress>(&upload_, CFSObject::phaseUploading, commit_.commitSize);
    struct Release {
        S3Writer* writer;
        ~Release() { writer->progress_.reset(); }
    } release{this};
    std::unique_ptr<std::istream> in;
    try {
        in = content_.openContent();
    } catch (...) {
        if (content_.keepsContent()) {
            // The prepared stream is ours, not the user's file: losing it is a failure of this
            // upload, never a file that changed under it.
            throw upload_.report(fmt::format("Upload failed: the prepared content can't be read back: {}",
                                             currentExceptionInfo()),
                                 logs::ERROR, QS_SOURCE_LOCATION());
        }
        upload_.objectChanged = true;
        throw;
    }
    uint64_t sent = 0;
    drainUploadStream(*in, [&](const char* data, std::streamsize n) {
        sink.write(data, n);
        sent += static_cast<uint64_t>(n);
    });
    if (!content_.keepsContent()) {
        // Read from the user's file: what S3 is about to hold must be what the digests were made of.
        upload_.checkReadToEnd(sent);
    }
    sink.close();
}

} // namespace qs
