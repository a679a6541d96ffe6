/*
 * Keeps one atomic counter per service, starting at zero and only ever incremented, so two
 * snapshots can be subtracted to get the repeats between them.
 */
#include "http/RequestRetries.h"

#include "utils/LogEntry.h"

#include <fmt/format.h>

#include <atomic>

namespace qs::http {

namespace {

std::atomic<uint64_t> s3Retries{0};
std::atomic<uint64_t> restRetries{0};

std::atomic<uint64_t>& retriesOf(RetriedService service) {
    return service == RetriedService::S3 ? s3Retries : restRetries;
}

} // namespace

void countRetry(RetriedService service) {
    ++retriesOf(service);
}

void logRetry(RetriedService service, const std::string& what) {
    // Uses the increment's own result, so threads logging at once get different repeat numbers.
    const uint64_t count = ++retriesOf(service);
    QS_LOG_INFO("{} request failed and is sent again (repeat {} of this process): {}",
                service == RetriedService::S3 ? "S3" : "REST", count, what);
}

RetryCounts retryCounts() {
    // The two loads are separate: a retry counted between them may show in one number only.
    return {s3Retries.load(), restRetries.load()};
}

std::string retrySummary(const RetryCounts& counts) {
    if (counts.total() == 0) {
        return "no request failed";
    }
    return fmt::format("{} {} failed and {} sent again (S3: {}, REST: {})", counts.total(),
                       counts.total() == 1 ? "request" : "requests", counts.total() == 1 ? "was" : "were", counts.s3,
                       counts.rest);
}

} // namespace qs::http
