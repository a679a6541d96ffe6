#include "daemon/RDirectoryTask.h"

#include "cloud/CFSObjectSource.h"
#include "cloud/RestListing.h"
#include "core/CFSDAO.h"
#include "core/LocalNames.h"
#include "core/RestoreDAO.h"
#include "core/Setting.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "daemon/RestoreTaskImpl.h"
#include "transfer/TargetFolder.h"
#include "utils/FileModes.h"
#include "utils/InjectPtr.h"
#include "utils/LogEntry.h"
#include "utils/SQLiteHelper.h"
#include "utils/Util.h"

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <vector>

namespace qs {

extern Setting FSLogEvents;

namespace {

constexpr const char* indexPassName = "void qs::RDirectoryTask::indexDirectory()";
constexpr const char* scanPassName = "void qs::RDirectoryTask::scanDirectory()";
constexpr const char* indexVisitorName = "qs::RDirectoryTask::indexDirectory()::(lambda)";
// Children listed between two looks at the pause of restores.
constexpr int pauseCheckInterval = 1000;
// Rows of a listing written in one transaction.
constexpr size_t listedRowsGroup = 200;
// Pending rows a scan pass reads in one query.
constexpr size_t pendingRowsGroup = 32;

// Runs the action when the scope ends, also by an exception.
template <typename Action>
struct ScanScopeEnd {
    Action action;
    ~ScanScopeEnd() { action(); }
};
template <typename Action>
ScanScopeEnd(Action) -> ScanScopeEnd<Action>;

} // namespace

std::string createLocalFolder(const TargetFolder& root, const Path& path, TimePoint lastModified) {
    try {
        bool made = false;
        const TargetFolder folder =
            path == root.path() ? root.reach(path, false)
                                : root.reach(path.parent_path(), false).makeChild(path.filename().string(), &made);
        if (made) {
            folder.setOwnTime(lastModified);
        }
        return {};
    } catch (const std::system_error& e) {
        return TargetFolder::failureText(e);
    }
}

RDirectoryTask::RDirectoryTask(CFSObject folderIn, bool isIndexTaskIn, std::shared_ptr<RestoreTask::Impl> implIn,
                               OnFinishFinalizer finalizerIn, OnFinishFinalizer runTokenIn)
    : folder(std::move(folderIn)),
      isIndexTask(isIndexTaskIn),
      impl(std::move(implIn)),
      finalizer(std::move(finalizerIn)),
      job(impl->job),
      runToken(std::move(runTokenIn)) {
    if (isIndexTask) {
        impl->indexQueued(folder.getId());
    }
}

RDirectoryTask::~RDirectoryTask() {
    if (isIndexTask) {
        impl->indexDone(folder.getId());
        RestoreTask::Impl::passReached(RestoreTask::PassPoint::IndexEnded, folder.getId());
        return;
    }
    // Every file this pass handed on is written by now: each file's token held this task.
    if (!folder.getLocalPath().empty()) {
        impl->setFolderTime(folder.getLocalPath(), folder.getLastModified());
    }
}

void RDirectoryTask::indexDirectory() {
    RestoreWatch watch(indexPassName);
    RestoreTask::Impl::passReached(RestoreTask::PassPoint::IndexStarts, folder.getId());
    try {
        job->checkStopRequested();
        if (job->isUnfiltered()) {
            // Made here, so that empty folders come back too.
            if (const std::string error = impl->makeLocalFolder(folder.getLocalPath(), folder.getLastModified());
                !error.empty()) {
                impl->refuseFolder(folder, error);
                if (finalizer) {
                    *finalizer = true;
                }
                return;
            }
        }
        const bool syncListing = job->isSyncJob() && folder.isSync();
        if (syncListing) {
            svc<db::CFSDAO>()->store(folder);
        }
        childCounter = 0;
        if (syncListing) {
            CFSObject parent = folder;
            svc<CFSObjectSource>()->forEachDirectChildren(parent, !job->hasVerb5Rule(), [this](const CFSObject& child) {
                if (impl->isInsideTarget(child.getLocalPath())) {
                    indexChild(child);
                } else {
                    refuseName(child.getTrunkPath().filename().string());
                }
            });
            return;
        }
        const ForEachFilesParams params = impl->listingParams();
        // What was listed is written also when the listing breaks off, as row by row it would be.
        ScanScopeEnd storeRest{[this] {
            try {
                storeListedRows();
            } catch (...) {
                RestoreTask::Impl::logWorkError(indexPassName);
            }
        }};
        for (const nlohmann::json& doc : rest::getFiles<nlohmann::json>(folder, params)) {
            // Local paths are made from cloud names: only a plain name that stays inside the
            // target may become one.
            const std::string name = doc.at("name").get<std::string>();
            if (!names::isPlainCloudName(name)) {
                refuseName(name);
                continue;
            }
            const CFSObject child = rest::parseCFSObject(doc, folder);
            if (!impl->isInsideTarget(child.getLocalPath())) {
                refuseName(name);
                continue;
            }
            indexChild(child);
        }
        storeListedRows();
    } catch (const thread_interrupted&) {
    } catch (...) {
        RestoreTask::Impl::logWorkError(indexPassName);
    }
}

void RDirectoryTask::refuseName(const std::string& name) {
    CFSObject refused;
    refused.setTrunkPath(Path(folder.getTrunkPath().generic_string() + "/" + name));
    impl->reportJobError(refused, "Cloud name refused for restore, it is not a plain file name:", logs::ERROR);
}

void RDirectoryTask::indexChild(const CFSObject& child) {
    if (++childCounter >= pauseCheckInterval) {
        impl->waitWhilePaused(indexVisitorName);
        childCounter = 0;
    }
    svc<WatchDog>()->touch(indexVisitorName);
    job->checkStopRequested();
    const bool syncJob = job->isSyncJob();
    const Path local = child.getLocalPath();
    // The sync folder follows the cloud: a local copy no newer than an object that is no longer
    // actual goes. Never outside the sync folder (the listing refused such paths).
    const auto dropOutdatedLocal = [&] {
        if (syncJob && !child.isActual() && util::lastWriteTime(local) <= child.getLastModified()) {
            impl->removeLocal(local);
        }
    };
    if (child.isFile()) {
        if (!job->isUnfiltered() && !job->accepts(child.getTrunkPath(), true)) {
            job->growSkipped(child, SkipExcluded, false);
            fileEventSignal(job, child, CFSObject::Ignored, "");
            QS_LOG_EXTRA(logs::INFO, impl->logExtra, "File {} excluded from restore", child.getTrunkPath());
            return;
        }
        if (syncJob && !child.isActual()) {
            dropOutdatedLocal();
            svc<db::CFSDAO>()->store(child);
        }
        const bool fetch = impl->needsDownload(child, folder.getLocalPath());
        if (FSLogEvents.toBoolCached()) {
            QS_LOG_EXTRA(logs::TRACE, impl->logExtra, "Index found file {}", child.getTrunkPath());
        }
        if (!fetch) {
            return;
        }
        job->growRemaining(child, false);
        fileEventSignal(job, child, CFSObject::DownloadQueue, "");
        CFSObject row = child;
        row.setDownload(true);
        if (syncJob) {
            svc<db::CFSDAO>()->store(row);
        } else {
            listRow(std::move(row));
        }
        return;
    }
    if (FSLogEvents.toBoolCached()) {
        QS_LOG_EXTRA(logs::TRACE, impl->logExtra, "Index found folder {}", child.getTrunkPath());
    }
    dropOutdatedLocal();
    if (job->isUnfiltered() && (!syncJob || child.isActual())) {
        // Made while this folder's listing is still open: made by the child's own listing later,
        // it could change this folder's time after its scan pass had set it. A failure is
        // reported by the child's listing, which tries again.
        (void)impl->makeLocalFolder(local, child.getLastModified());
    }
    impl->postIndexTask(child, finalizer, runToken);
    if (!syncJob) {
        CFSObject row = child;
        row.setDownload(true);
        listRow(std::move(row));
    }
}

void RDirectoryTask::listRow(CFSObject row) {
    listedRows.push_back(std::move(row));
    if (listedRows.size() >= listedRowsGroup) {
        storeListedRows();
    }
}

void RDirectoryTask::storeListedRows() {
    if (listedRows.empty()) {
        return;
    }
    std::vector<CFSObject> rows;
    rows.swap(listedRows);
    svc<RestoreDAO>()->storeAll(impl->jobId, rows);
    impl->indexProgress();
}

void RDirectoryTask::scanDirectory() {
    job->checkStopRequested();
    const ActiveObject active{folder.getLocalPath(), folder.getTrunkPath(), CFSObject::phaseScan, 0, 0};
    job->setActiveObject(active);
    ScanScopeEnd removeActive{[&] { job->removeActiveObject(active); }};
    const bool syncJob = job->isSyncJob();
    // Pending rows read in groups, one query per group: only this pass hands on rows of its
    // folder, and each one it handed on is in Downloads before the next query.
    std::deque<CFSObject> taken;
    while (true) {
        job->checkStopRequested();
        const uint64_t indexWrites = impl->indexWrites();
        bool indexPending = true;
        if (taken.empty()) {
            // Looked at before the query: a listing that ended between the query and the look
            // would have written rows the query missed, and the pass would end without them. One
            // over before the query has all its rows there to find.
            indexPending = impl->isIndexPending(folder.getId());
            if (syncJob) {
                if (auto next = svc<db::CFSDAO>()->getNextSyncDownload(folder)) {
                    taken.push_back(std::move(*next));
                }
            } else {
                for (CFSObject& next : svc<RestoreDAO>()->getPendingByParent(impl->jobId, folder, pendingRowsGroup)) {
                    taken.push_back(std::move(next));
                }
            }
        }
        svc<WatchDog>()->touch(scanPassName);
        if (taken.empty()) {
            RestoreTask::Impl::passReached(RestoreTask::PassPoint::ScanFoundNothing, folder.getId());
            if (!indexPending) {
                break;
            }
            impl->waitForIndexOf(folder.getId(), indexWrites);
            continue;
        }
        const CFSObject::Opt row = std::move(taken.front());
        taken.pop_front();
        impl->waitWhilePaused(scanPassName);
        if (row->isFile()) {
            handOnFile(*row);
            continue;
        }
        // A pending folder row was never scanned: it is taken whether this pass descends or not
        // (a rescan of the retry sweep that skipped it would meet it again and again).
        CFSObject sub = *row;
        sub.setDownload(false);
        svc<RestoreDAO>()->store(impl->jobId, sub);
        impl->postScanTask(sub, finalizer, true);
    }
    if (syncJob && descend) {
        scanSyncSubfolders();
    }
}

void RDirectoryTask::scanSyncSubfolders() {
    // The sync job keeps no pending rows for folders: once the folder's listing is over, the
    // cache holds every subfolder the cloud has, and each is scanned in turn.
    std::vector<CFSObject> subfolders;
    svc<db::CFSDAO>()->forEachDirectChildren(folder, [&](const CFSObject& child) {
        if (!child.isFile() && child.isActual() && impl->isInsideTarget(child.getLocalPath())) {
            subfolders.push_back(child);
        }
    });
    for (const CFSObject& sub : subfolders) {
        job->checkStopRequested();
        impl->postScanTask(sub, finalizer, true);
    }
}

void RDirectoryTask::handOnFile(const CFSObject& row) {
    svc<db::CFSDAO>()->insertDownload(row);
    impl->downloadPermits.acquire();
    OnFinishFinalizer fileToken = makeOnFinishFinalizer(true, [self = shared_from_this(), row](bool failed) {
        if (failed && self->finalizer) {
            *self->finalizer = true;
        }
        self->impl->downloadPermits.release();
        self->impl->releaseDownload(row);
    });
    impl->downloadHandler(row, fileToken);
}

} // namespace qs
