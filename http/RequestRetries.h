#pragma once
// How many requests to the storage (S3) and to the cloud service (REST) failed and were sent
// again, for the whole process: a run that came through many passing failures must not look like
// a clean one. The retry loops count each repeat here; logRetry also says at INFO what failed, for
// loops that have no line of their own at that level. A run's summary is the difference of the
// counts at its end and at its start.
//
// Any thread; nothing here throws.

#include <cstdint>
#include <string>

namespace qs::http {

enum class RetriedService { S3, Rest };

struct RetryCounts {
    uint64_t s3 = 0;
    uint64_t rest = 0;

    uint64_t total() const { return s3 + rest; }
    RetryCounts operator-(const RetryCounts& earlier) const { return {s3 - earlier.s3, rest - earlier.rest}; }
};

// Counts one repeated request.
void countRetry(RetriedService service);
// Counts one repeated request and logs at INFO "S3 request failed and is sent again (repeat n of
// this process): {what}" (REST alike). `what` names the request and its failure, no secret.
void logRetry(RetriedService service, const std::string& what);

RetryCounts retryCounts();

// "no request failed", or "5 requests failed and were sent again (S3: 4, REST: 1)".
std::string retrySummary(const RetryCounts& counts);

} // namespace qs::http
