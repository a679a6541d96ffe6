#pragma once
// The engine's log writer. initDefaultLogger creates the one process logger, subscribes it to
// qs::logs::logSignal and to the application-shutdown signal, and writes three header lines.
// From then on every record published by any thread becomes one text line on the publishing
// thread, which is handed to a single writer thread that owns all file work (a line after a
// quiet spell is written at once; while lines keep coming, the writer takes them in batches at
// most 10 ms apart):
//
//   - the log file (config.path): lines "time | LEVEL   | function[file:line] | message" at the
//     TRACE threshold, "time | LEVEL   | message" below it, each ended by CR LF. The file is
//     opened and closed for every line, and its folder made again when it has gone. With
//     `rotate` it is compressed into numbered .xz archives (STEM.001.EXT.xz ...) once past
//     10 MiB; without, it is emptied once past maxLogSize megabytes;
//   - a 2 MiB ring of the records the threshold held back, written into the log after a crash
//     (flushMemoryLog);
//   - the network log STEM.netlog: every NETLOG_CLIENT / NETLOG_SERVER record as a "Client" or
//     "Server" block, whatever the threshold, with credentials masked (qs::logs::maskSecrets).
//
// File trouble never reaches a publishing thread: it is reported on standard error (once, until a
// line gets through again; a network log's as a "Netlog error" record) and the line is lost. Each
// later line tries the file again, and the first that gets in is preceded by a WARNING line that
// says how many lines were lost, from when, and why: a gap in the log is always marked in it. Destroying the logger (resetDefaultLogger, or the
// shutdown signal) drops records that arrive from then on and returns once every record accepted
// before is on disk.

#include "utils/LogEntry.h"
#include "utils/PImpl.h"
#include "utils/Types.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <string>

namespace qs::logs {

struct LoggerConfig {
    LoggerConfig() = default;
    // The defaults of a log of its own: TRACE, not verbose, 1 MB, no time shift, no rotation.
    explicit LoggerConfig(std::string path) : path(std::move(path)) {}

    std::string path; // UTF-8
    LogLevel level = TRACE;
    // Also print every line to standard error (never standard output, a command's own).
    bool verbose = false;
    // Megabytes; the log is emptied past this size when it does not rotate.
    uint64_t maxLogSize = 1;
    // Seconds added to the local time of each line.
    int32_t timeShift = 0;
    bool rotate = false;
};

class Logger {
public:
    // Starts the writer thread and deletes the network logs of earlier runs (kept while a
    // temporary network log lasts).
    explicit Logger(LoggerConfig config);
    // Waits until the writer thread has written everything queued.
    virtual ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Formats one record and queues it; any thread, concurrently.
    void write(const LogEntry& entry);
    // Replaces the configuration; takes effect in queue order on the writer thread.
    void setConfig(LoggerConfig config);
    // Deletes the log archives STEM.001.EXT.xz, STEM.002.EXT.xz ... up to the first missing one;
    // the live log and the network log stay. Runs on the caller's thread.
    void removeOldLogs();
    // Returns once the writer thread has handled every line queued before the call (at once on
    // the writer thread itself).
    void waitUntilWritten();
    // Queues the dump of the held-back records into the log file.
    void flushMemoryLog();

    class Impl;

private:
    PImpl<Impl> impl_;
};

// The process's logger; empty until initDefaultLogger. Changed only by initDefaultLogger,
// resetDefaultLogger and the shutdown slot.
extern boost::shared_ptr<Logger> defaultLogger;
// While set every record passes the threshold and new HTTP clients log the network conversation
// (an object upload that is about to retry a failed attempt).
extern std::atomic<bool> retryLogging;
// A temporary network log requested by the service: every record passes the threshold, new HTTP
// clients log the network conversation, and the network log is neither capped nor deleted at
// start.
extern std::atomic<bool> temporaryNetlog;
// The names under which the uploader and the HTTP client know the same two switches.
inline std::atomic<bool>& uploadRetryNetlog = retryLogging;
inline std::atomic<bool>& serviceTemporaryNetlog = temporaryNetlog;
inline std::atomic<bool>& serviceNetlogEnabled = temporaryNetlog;

// Throws std::runtime_error "Trying initialize default Logger second time" while a default
// logger exists. May be called again after resetDefaultLogger.
void initDefaultLogger(LoggerConfig config);
// Releases the default logger; returns once its queued lines are written.
void resetDefaultLogger();
// Publishes the three INFO header records (application and revision, executable, its SHA1).
void writeLogHeader();

// Archive n of a log: the extension of path replaced by "{:03}.{extension}.xz".
Path logFileName(Path_cref path, string_cref extension, int n);
// The source file's name without folders and without its last extension: "a/b/c.d.e" -> "c.d".
std::string fileStem(const char* file);

} // namespace qs::logs
