#pragma once
// The job-file error report of transfer, backup, restore and sync: a failed file operation of a
// job is logged, published on qs::jobErrorSignal, and turned into the exception that aborts the
// transfer (the HTTP client's BreakExecution, which every transfer passes on unretried).

#include "core/CFSObject.h"
#include "core/Signals.h"
#include "http/HttpError.h"
#include "utils/LogEntry.h"

#include <string>

namespace qs {

// Logs "{operation} {path}" (the object's one known path) or "{operation} {local} <-> {cloud}"
// at the level given, with the caller's location (paths as the log writes them, escaped); publishes the job error (job, object,
// operation, level); returns the exception to throw, whose flag is set for reports of level INFO.
// The caller throws it, or only reports and drops it. Pass QS_SOURCE_LOCATION() as location; the
// job may be empty. Any thread.
http::BreakExecution emitFileEvent(const JobSetPtr& job, const CFSObject& object, const std::string& operation,
                                   int level, const SourceLocation& location);

} // namespace qs
