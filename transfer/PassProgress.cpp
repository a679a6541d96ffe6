/*
 * Counts the bytes of one upload stage and turns them into reports spaced by a time interval. Each
 * call adds to pending first, so counts that arrive between reports are kept. A due report checks
 * for a stop or a change, publishes, then stamps the time. Sink bytes are left pending here, while
 * other bytes are committed.
 */
#include "transfer/PassProgress.h"

#include "core/WatchDog.h"
#include "utils/InjectPtr.h"
#include "transfer/UploadContext.h"
#include "transfer/Uploader.h"

#include <fmt/format.h>

#include <algorithm>

namespace qs {

namespace {

const char* const updateProgressName = "void qs::Uploader::Impl::PassProgress::updateProgress(uintmax_t, bool)";

} // namespace

PassProgress::PassProgress(UploadContext* upload, std::string phase, uintmax_t total)
    : upload(upload), phase(std::move(phase)), total(total) {}

void PassProgress::updateProgress(uintmax_t n, bool fromSink) {
    pending += n;
    const time_t now = std::chrono::system_clock::to_time_t(clock().systemNow());
    // Zero means no report yet, so the first call reports at once. With an interval of 2 and a
    // last report at 100, a call at 101 returns and one at 102 reports.
    if (lastReport != 0 && now - lastReport < UploadContext::reportIntervalSeconds.load()) {
        return;
    }
    try {
        upload->checkInterrupt();
        upload->checkObjectChanges();
        const uint64_t doneBytes = done();
        const uint64_t percent =
            total == 0 ? 0 : static_cast<uint64_t>(static_cast<double>(doneBytes) / static_cast<double>(total) * 100.0);
        const CFSObject& object = *upload->cloudObject;
        if (upload->backupSet) {
            upload->backupSet->setActiveObject({object.getLocalPath(), object.getTrunkPath(), phase,
                                                static_cast<int64_t>(doneBytes), static_cast<int64_t>(object.getSize())});
        }
        if (!fromSink) {
            commit();
        } else {
            upload->owner->progress(total, doneBytes);
            const double elapsed = std::chrono::duration<double>(clock().steadyNow() - upload->startTime).count();
            uint64_t secondsLeft = 0;
            if (doneBytes != 0 && elapsed > 0) {
                // std::min keeps the unsigned subtraction from wrapping when doneBytes exceeds
                // total. With 300 of 1200 bytes after 10 s the rate is 30 B/s, and 900 / 30 gives
                // 30 s.
                secondsLeft = static_cast<uint64_t>(static_cast<double>(total - std::min(total, doneBytes)) /
                                                    (static_cast<double>(doneBytes) / elapsed));
            }
            publishUploadText("{:5}% [{}B/{}B] {}s", percent, doneBytes, total, secondsLeft);
            if (percent != lastPercent) {
                if (UploadContext::notifyListened()) {
                    upload->notify(CFSObject::Uploading,
                                   fmt::format("{}% {}B/{}B {}s", percent, doneBytes, total, secondsLeft), percent);
                }
                // Stored even when nobody listens, so a later listener hears only of the next
                // change.
                lastPercent = percent;
            }
        }
        svc<WatchDog>()->touch(updateProgressName);
        lastReport = now;
    } catch (const http::BreakExecution&) {
        upload->objectChanged = true;
        throw;
    }
}

} // namespace qs
