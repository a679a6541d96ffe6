#pragma once
// The bytes passing one stage of a file's upload (a preparation pass, or the S3 write), and the
// reports made from them at most once per report interval (UploadContext::reportIntervalSeconds):
// the job's active object, and for the S3 write also the uploader's progress signal, the console
// line "{:5}% [{}B/{}B] {}s" and an upload state document whenever the whole percent changes.
// Each report is also where a stop request or a changed file is noticed: it throws
// qs::http::BreakExecution and marks the upload's object as changed.
//
// A read stage commits its bytes at every report; the S3 write counts `pending` bytes of the
// part in flight, drops them when the part is sent again (retrying) and commits them when the
// part is stored. One thread at a time: the upload's worker (or, on the AWS SDK path, the SDK's
// reads of a part body while the worker waits for it).

#include <cstdint>
#include <ctime>
#include <string>

namespace qs {

struct UploadContext;

struct PassProgress {
    PassProgress(UploadContext* upload, std::string phase, uintmax_t total);
    // Counts n bytes; fromSink: bytes the S3 sink handed to the network (the S3 write's reports).
    void updateProgress(uintmax_t n, bool fromSink);
    uint64_t done() const { return committed + pending; }
    void commit() {
        committed += pending;
        pending = 0;
    }

    UploadContext* upload;
    std::string phase;
    uint64_t committed = 0;
    uint64_t pending = 0;
    uint64_t total = 0;
    time_t lastReport = 0;
    uint64_t lastPercent = 0;
};

} // namespace qs
