#pragma once
// The ZIP of the engine's log files that support asks for, and its upload to the address the
// service hands out. The account service (qs::AccountInfo) owns one and offers it as
// prepareDiagnostics and submitLogs.
//
// prepare may be called from any thread; callers wait while an archive is being built. The
// archive lives in TmpDir and is removed when its last holder lets it go.

#include "utils/PImpl.h"
#include "utils/Types.h"

#include <memory>

namespace qs {

class DiagnosticsArchive {
public:
    DiagnosticsArchive();
    ~DiagnosticsArchive();
    DiagnosticsArchive(const DiagnosticsArchive&) = delete;
    DiagnosticsArchive& operator=(const DiagnosticsArchive&) = delete;

    // While one archive is held, every caller gets that same archive. The log files are packed as
    // copies taken one at a time (they are still being written). A file that can't be added is
    // logged and skipped; with nothing added the archive is an empty ZIP. Errors of walking the
    // log folder (a missing folder) and of writing the archive reach the caller; nothing is left
    // behind then.
    std::shared_ptr<Path> prepare();
    // Asks the service for the storage address and uploads the archive, up to three times. Never
    // throws: failures are logged.
    void submit();

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace qs
