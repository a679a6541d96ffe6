#include "transfer/UploadCommit.h"

#include "cloud/AccountInfo.h"
#include "cloud/CFSObjectSource.h"
#include "cloud/RestListing.h"
#include "core/CFSDAO.h"
#include "core/Setting.h"
#include "core/DAOService.h"
#include "core/MultipartUploadDAO.h"
#include "transfer/ContentPreparation.h"
#include "transfer/ScopedTimer.h"
#include "transfer/UploadContext.h"
#include "transfer/Uploader.h"
#include "utils/InjectPtr.h"
#include "utils/SQLiteHelper.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/algorithm/string/split.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <list>
#include <set>
#include <utility>
#include <vector>

namespace qs {

namespace {

std::string versionTimeText(TimePoint time) {
    return formatTime(std::chrono::system_clock::to_time_t(time), "%Y-%m-%d %H:%M:%S");
}

TimePoint wholeSeconds(TimePoint time) {
    return std::chrono::time_point_cast<std::chrono::seconds>(time);
}

} // namespace

UploadCommit::UploadCommit(UploadContext& upload, ContentPreparation& content) : upload_(upload), content_(content) {}

rest::CreateResponse UploadCommit::createObject() {
    CFSObject::Opt& cloudObject = upload_.cloudObject;
    // A folder made from a cloud path carries a placeholder local path: only files are read.
    content_.prepareIfNeeded();
    const ContentPreparation::Prepared& prepared = content_.prepared();
    rest::CreateInfo info(*cloudObject);
    info.parentShareToken = upload_.parent.getShareToken();
    content_.fillRecipe(info.tokenMethod, info.cryptoMethod);
    if (cloudObject->isFile()) {
        info.encryptedSize = prepared.streamSize;
        info.encryptedHashKey = prepared.encryptedHashKey;
        info.sha1Signature = prepared.sha1;
        info.eTag = prepared.eTag;
    }
    commitSize = cloudObject->isFile() ? prepared.streamSize : 0;
    commitETag = prepared.eTag;
    // The content key's source (bHashKey) is key material and is never logged.
    if (logHashesSetting.toBool()) {
        const Path& local = cloudObject->getLocalPath();
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "eTag {} : {}", local, prepared.eTag);
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "bSignature {} : {}", local, prepared.sha1.toHexString());
    }
    if (svc<AccountInfo>()->getFreeSpace() < cloudObject->getSize()) {
        rest::CreateResponse full;
        full.storageLimitExceeded = true;
        return full;
    }
    if (cloudObject->isFile()) {
        markPending();
    }
    // Only this creation replaces the given-up attempt: what a later creation of the run
    // replaces is decided anew.
    purgeReplaced_ = std::exchange(replacesUncommitted_, false);
    versionsKept_ = purgeReplaced_ ? std::exchange(versionsBefore_, {}) : std::set<CfsId>();
    replacedKey_ = purgeReplaced_ ? std::exchange(attemptKey_, {}) : crypto::Vstring();
    contentMayBeStored = false;
    ScopedTimer timer([this](std::chrono::duration<double> elapsed) {
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "Upload {} created on service in {:.3f}s",
                     upload_.cloudObject->getLocalPath(), elapsed.count());
    });
    try {
        return rest::postFile(info);
    } catch (const std::exception& e) {
        throw upload_.report(fmt::format("Upload failed due server error {}", e.what()), logs::INFO,
                             QS_SOURCE_LOCATION());
    }
}

rest::CommitCreateResponse UploadCommit::commitContent(const std::string& eTag) {
    commitETag = eTag;
    ScopedTimer timer([this](std::chrono::duration<double> elapsed) {
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "Upload {} finalized on service on s3 in {:.3f}s",
                     upload_.cloudObject->getLocalPath(), elapsed.count());
    });
    return rest::putFile(
        rest::CommitInfo(*upload_.cloudObject, commitSize, commitETag, "", content_.prepared().encryptedHashKey));
}

CfsId UploadCommit::pendingId() const {
    // FNV-1a: the same path gives the same id in every run, so a new placeholder replaces the
    // old one.
    uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char c : upload_.cloudObject->getLocalPath().string()) {
        hash = (hash ^ c) * 1099511628211ULL;
    }
    return -static_cast<CfsId>(hash >> 2) - 1;
}

void UploadCommit::markPending() {
    const CFSObject::Opt& cloudObject = upload_.cloudObject;
    CFSObject marker = *cloudObject;
    marker.setId(pendingId());
    marker.setUpload(true);
    pendingSince_ = currentTimePoint();
    marker.setUploaded(*pendingSince_);
    const auto connection = svc<db::DAOService>()->getConnection();
    db::SQLTransaction transaction(*connection);
    // A row an earlier run or attempt left for this file was not taken up (its object is gone or
    // already made a version): from now on only the new object counts. When the look at the
    // start found none and this run wrote none, there is none.
    auto& cache = *svc<db::CFSDAO>();
    for (int rows = 0; (rowInFlightFound || rowsWritten_) && rows < 8; ++rows) {
        const CFSObject::Opt stale = cache.getUploadByLocalPath(cloudObject->getLocalPath());
        if (!stale) {
            break;
        }
        svc<db::MultipartUploadDAO>()->remove(*stale);
    }
    cache.store(marker);
    rowsWritten_ = true;
    placeholderMayExist_ = true;
}

void UploadCommit::forgetPending() {
    if (!placeholderMayExist_) {
        return;
    }
    CFSObject marker;
    marker.setId(pendingId());
    svc<db::MultipartUploadDAO>()->remove(marker);
    placeholderMayExist_ = false;
}

void UploadCommit::markInFlight() {
    CFSObject marker = *upload_.cloudObject;
    marker.setUpload(true);
    marker.setUploaded(pendingSince_.value_or(currentTimePoint()));
    pendingSince_.reset();
    const auto connection = svc<db::DAOService>()->getConnection();
    db::SQLTransaction transaction(*connection);
    rowsWritten_ = true;
    if (placeholderMayExist_ && svc<db::CFSDAO>()->takeOverUpload(pendingId(), marker)) {
        placeholderMayExist_ = false;
        return;
    }
    svc<db::CFSDAO>()->store(marker);
    forgetPending();
}

CFSObject::Opt UploadCommit::lastRunObject(const CFSObject& marker) {
    if (marker.getId() > 0) {
        return rest::getFileMetadata(marker.getId(), upload_.parent.getShareToken(), upload_.parent);
    }
    if (marker.getId() == 0) {
        return std::nullopt;
    }
    const Path& trunkPath = upload_.cloudObject->getTrunkPath();
    const std::list<CFSObject> chain = rest::getFileMetadata(trunkPath);
    if (chain.empty() || !util::pathEquals(chain.back().getTrunkPath(), trunkPath)) {
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "The last run created no object for {}",
                     upload_.cloudObject->getLocalPath());
        return std::nullopt;
    }
    return chain.back();
}

bool UploadCommit::takeCommittedUpload() {
    CFSObject::Opt& cloudObject = upload_.cloudObject;
    rowInFlightFound = true;
    if (!cloudObject->isFile()) {
        return false;
    }
    const CFSObject::Opt marker = svc<db::CFSDAO>()->getUploadByLocalPath(cloudObject->getLocalPath());
    rowInFlightFound = marker.has_value();
    placeholderMayExist_ = rowInFlightFound || rowsWritten_;
    if (!marker || marker->getId() == 0) {
        return false;
    }
    QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "Upload of {} in flight: object {}", cloudObject->getLocalPath(),
                 marker->getId());
    CFSObject::Opt cloud;
    try {
        cloud = lastRunObject(*marker);
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "No service record of the upload in flight of {}: {}",
                     cloudObject->getLocalPath(), e.what());
        return false;
    }
    // The service takes the file's time with the object's creation and makes the object actual
    // again only with a committed content; the size it keeps is that of the stored stream.
    if (!cloud || !cloud->isFile() || !cloud->isActual() ||
        wholeSeconds(cloud->getLastModified()) != wholeSeconds(cloudObject->getLastModified())) {
        return false;
    }
    cloudObject->setId(cloud->getId());
    cloudObject->setParentId(cloud->getParentId());
    cloudObject->setUploaded(cloud->getUploaded());
    cloudObject->setLastChanged(cloud->getLastChanged());
    cloudObject->setUpload(false);
    const auto connection = svc<db::DAOService>()->getConnection();
    db::SQLTransaction transaction(*connection);
    svc<db::MultipartUploadDAO>()->remove(*marker);
    forgetPending();
    svc<db::CFSDAO>()->store(*cloudObject);
    return true;
}

bool UploadCommit::reuseCreatedObject(std::string& location) {
    const CFSObject::Opt& cloudObject = upload_.cloudObject;
    if (!cloudObject->isFile() || cloudObject->getSize() == 0) {
        return false;
    }
    const CFSObject::Opt marker = svc<db::CFSDAO>()->getUploadByLocalPath(cloudObject->getLocalPath());
    if (!marker || marker->getId() == 0) {
        return false;
    }
    return goOnInto(*marker, location);
}

bool UploadCommit::reuseUnfinishedObject(std::string& location) {
    location.clear();
    if (!upload_.unfinished) {
        return false;
    }
    // Looked at once: an attempt after this one makes the object anew.
    const CFSObject unfinished = *std::exchange(upload_.unfinished, std::nullopt);
    if (!upload_.cloudObject->isFile() || replacesUncommitted_) {
        return false;
    }
    // An object this upload did not create is never filled by it: another process may still be
    // writing its content. The upload makes its own object, which takes that one's place; that
    // process, when it still runs, finds its commit refused and creates its object again. What
    // S3 holds open for the found object is aborted: it can't be committed any more once this
    // upload created its object. A version is deleted only for a job's own earlier attempt (a
    // state database rebuilt from the cloud knows it only by its path; nobody else fills the
    // job's objects): a copy deletes none, since between its look and its creation the other
    // process may have committed, and the version is then that one's content.
    giveUp(unfinished, upload_.backupSet != nullptr);
    return false;
}

void UploadCommit::giveUpOwnAttempt(const std::string& location) {
    const CFSObject& attempt = *upload_.cloudObject;
    if (!attempt.isFile() || attempt.getId() <= 0 || location.empty()) {
        return;
    }
    try {
        const CFSObject::Opt cloud =
            rest::getFileMetadata(attempt.getId(), upload_.parent.getShareToken(), upload_.parent);
        // Another process's creation in the meantime gave the object another content location:
        // the object is then that process's, and this attempt already the version of it.
        const auto keyOf = [](const std::string& text) {
            std::vector<std::string> parts;
            boost::algorithm::split(parts, text, [](char c) { return c == '|'; });
            return parts.size() > 3 ? parts[2] + "|" + parts[3] : std::string();
        };
        if (cloud && cloud->getState() == CFSObject::INCOMPLETE &&
            keyOf(rest::getMultipartToken(*cloud)) == keyOf(location)) {
            giveUp(*cloud);
        }
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "The attempt at {} can't be looked at: {}",
                     attempt.getLocalPath(), e.what());
    }
}

void UploadCommit::giveUp(const CFSObject& attempt, bool dead) {
    try {
        abandonedLocation = rest::getMultipartToken(attempt);
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "No content location of the unfinished object of {}: {}",
                     upload_.cloudObject->getLocalPath(), e.what());
    }
    if (!dead) {
        return;
    }
    // The versions the object has before the new creation, and the content key of the attempt:
    // the version the commit names is the given-up attempt only when the creation made it and it
    // holds the attempt's key. A version already there is content that was committed before
    // (what the attempt would have replaced); one with another key is content another upload to
    // the name committed in the meantime. Both stay versions. Without the list and the key,
    // nothing is deleted.
    replacesUncommitted_ = false;
    versionsBefore_.clear();
    attemptKey_.clear();
    try {
        std::set<CfsId> versions;
        rest::forEachVersions(attempt, [&versions](const CFSObject& version) { versions.insert(version.getId()); });
        attemptKey_ = rest::getFileDownloadInfo(attempt).decryptionKey;
        versionsBefore_ = std::move(versions);
        replacesUncommitted_ = !attemptKey_.empty();
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "The versions of the unfinished object of {} can't be listed: {}",
                     upload_.cloudObject->getLocalPath(), e.what());
    }
}

bool UploadCommit::goOnInto(const CFSObject& marker, std::string& location) {
    CFSObject::Opt& cloudObject = upload_.cloudObject;
    CFSObject::Opt cloud;
    try {
        cloud = lastRunObject(marker);
        if (!cloud || !cloud->isFile() || cloud->getState() != CFSObject::INCOMPLETE) {
            QS_LOG_EXTRA(logs::TRACE, upload_.logContext,
                         "The object created for {} before is not waiting for content ({})",
                         cloudObject->getLocalPath(), cloud ? std::to_string(cloud->getState()) : std::string("none"));
            return false;
        }
        // From here on the object is this file's own attempt of an earlier run, which nobody
        // fills any more: it takes this content, or it is given up (its open upload in S3
        // aborted, the version the service makes of it deleted).
        if (marker.getSize() != cloudObject->getSize() ||
            wholeSeconds(marker.getLastModified()) != wholeSeconds(cloudObject->getLastModified()) ||
            wholeSeconds(cloud->getLastModified()) != wholeSeconds(cloudObject->getLastModified())) {
            QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "The file {} changed since the last run created its object",
                         cloudObject->getLocalPath());
            giveUp(*cloud);
            return false;
        }
        // The object keeps the recipe of its creation: it takes this content only when the
        // content is made the same way now (settings may have changed in between).
        content_.prepareIfNeeded();
        rest::TokenMethod tokenMethod{};
        rest::CryptoMethod cryptoMethod{};
        content_.fillRecipe(tokenMethod, cryptoMethod);
        const rest::FileDownloadInfo stored = rest::getFileDownloadInfo(*cloud);
        if (stored.tokenMethod != tokenMethod || stored.cryptoMethod != cryptoMethod) {
            QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "The object created for {} before has another recipe",
                         cloudObject->getLocalPath());
            giveUp(*cloud);
            return false;
        }
        // The content key is made from the content: another key means another upload to the name
        // (another process) created the object anew since, and what waits there is its content.
        // Filling it would put this content under that one's key.
        if (stored.decryptionKey != content_.prepared().encryptedHashKey) {
            QS_LOG_EXTRA(logs::TRACE, upload_.logContext,
                         "The object created for {} before now waits for another upload's content",
                         cloudObject->getLocalPath());
            giveUp(*cloud, false);
            return false;
        }
        location = rest::getMultipartToken(*cloud);
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "The object created for {} before can't take its content: {}",
                     cloudObject->getLocalPath(), e.what());
        if (cloud && cloud->getState() == CFSObject::INCOMPLETE) {
            giveUp(*cloud);
        }
        location.clear();
        return false;
    }
    cloudObject->setId(cloud->getId());
    cloudObject->setParentId(cloud->getParentId());
    commitSize = content_.prepared().streamSize;
    commitETag = content_.prepared().eTag;
    contentMayBeStored = true;
    QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "Upload of {} goes on into the object the last run created",
                 cloudObject->getLocalPath());
    return true;
}

CFSObject::Opt UploadCommit::turnReplacedIntoVersion(int64_t versionId) {
    const CFSObject::Opt& cloudObject = upload_.cloudObject;
    const BackupSet::Ptr& backupSet = upload_.backupSet;
    CFSObject::Opt replaced;
    if (!cloudObject->isFile() || versionId == 0) {
        return replaced;
    }
    if (std::exchange(purgeReplaced_, false)) {
        if (versionsKept_.count(versionId) == 0 && holdsReplacedAttempt(versionId)) {
            purgeUncommittedVersion(versionId);
            return replaced;
        }
    }
    replaced = svc<db::CFSDAO>()->getCFSDataByObjID(versionId);
    if (!replaced) {
        replaced = rest::getFileMetadata(versionId, upload_.parent.getShareToken(), upload_.parent);
    }
    if (replaced) {
        replaced->setState(CFSObject::VERSION);
        replaced->setLastChanged(cloudObject->getUploaded());
        if (backupSet && backupSet->maxVersionsNumber() == 0) {
            svc<CFSObjectSource>()->changeObjectState(backupSet, *replaced, CFSObject::LOCAL_DELETED_PURGED);
            QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "The version of {} (last changed {}, uploaded {}) was purged",
                         replaced->getLocalPath(), versionTimeText(replaced->getLastChanged()),
                         versionTimeText(replaced->getUploaded()));
        } else {
            QS_LOG_EXTRA(logs::TRACE, upload_.logContext,
                         "The object  was turned to version {} (last changed {}, uploaded {})",
                         replaced->getLocalPath(), versionTimeText(replaced->getLastChanged()),
                         versionTimeText(replaced->getUploaded()));
            svc<db::CFSDAO>()->store(*replaced);
        }
    }
    return replaced;
}

bool UploadCommit::holdsReplacedAttempt(int64_t versionId) {
    CFSObject version;
    version.setId(versionId);
    version.setShareToken(upload_.cloudObject->getShareToken());
    try {
        return rest::getFileDownloadInfo(version).decryptionKey == replacedKey_;
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "The version {} of {} can't be looked at, it is kept: {}",
                     versionId, upload_.cloudObject->getLocalPath(), e.what());
        return false;
    }
}

void UploadCommit::purgeUncommittedVersion(int64_t versionId) {
    CFSObject attempt;
    attempt.setId(versionId);
    attempt.setShareToken(upload_.cloudObject->getShareToken());
    attempt.setState(CFSObject::LOCAL_DELETED_PURGED);
    try {
        rest::putFileMetadataState(attempt);
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "The unfinished upload this one replaced ({}) was deleted",
                     versionId);
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::WARNING, upload_.logContext,
                     "The unfinished upload replaced by {} is left as a version that can't be restored: {}",
                     upload_.cloudObject->getLocalPath(), e.what());
    }
}

void UploadCommit::recordDone(bool resumeRecordHeld) {
    CFSObject::Opt& cloudObject = upload_.cloudObject;
    cloudObject->setUpload(false);
    // The in-flight row becomes the object's row, and any resume record with it goes. The S3
    // write removes the record of its own multipart upload once the commit went through: one is
    // left only when the upload still holds it or an earlier run left a row in flight.
    const auto connection = svc<db::DAOService>()->getConnection();
    db::SQLTransaction transaction(*connection);
    if (!cloudObject->isFile()) {
        svc<db::CFSDAO>()->store(*cloudObject);
        return;
    }
    if (resumeRecordHeld || rowInFlightFound) {
        svc<db::MultipartUploadDAO>()->removeRecord(*cloudObject);
    }
    forgetPending();
    svc<db::CFSDAO>()->finishUpload(*cloudObject);
}

} // namespace qs
