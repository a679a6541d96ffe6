#pragma once
// A short history of what happened to single files (queued, uploading, uploaded, failed,
// deleted ...), kept for the desktop program and the file-manager integrations: which files were
// processed lately, what state given paths are in (with an overlay icon), and which context-menu
// items fit a selection. Table FileAccessHistory (one row per local and cloud path pair, the
// newest event wins) and the per-connection temporary table Paths, beside CFSDATA and MiscTable
// in the state database.
//
// A service reached through qs::svc<qs::db::FileAccessHistoryDAO>(). The history exists only
// while the local REST server does: the server's layer installs a probe at start
// (setLocalServerProbe, from wireLocalRestLayer); while it answers false construction creates no
// tables and the writing operations do nothing. Without a probe there is no answer to fall back
// on: construction and the writing operations throw std::logic_error (kLocalServerProbeUnwired).
// Rows arrive through onFileEvent (slot of qs::fileEventSignal) and
// removeDirectory (slot of qs::fileFlagSignal); the engine trims the table with clearOld and drops
// unfinished rows at start with cleanUnfinished.
//
// Threads: any. Every statement holds the connection lock while it lives; the multi-path queries
// hold a transaction (and so the lock) from filling Paths until their last row is read.
// Errors: bad requests throw std::runtime_error ("Top level node should be object", "Should be not
// empty array of strings", "Should be array of strings", "Not a string in array") or the JSON
// library's parse and type errors; SQLite failures throw the connection's errors.

#include "core/CFSObject.h"
#include "core/Signals.h"
#include "utils/PImpl.h"

#include <functional>
#include <string>

namespace qs::db {

class FileAccessHistoryDAO {
public:
    FileAccessHistoryDAO();
    virtual ~FileAccessHistoryDAO();
    FileAccessHistoryDAO(const FileAccessHistoryDAO&) = delete;
    FileAccessHistoryDAO& operator=(const FileAccessHistoryDAO&) = delete;

    // Whether the local REST server exists; installed by the server's layer. Any thread.
    static void setLocalServerProbe(std::function<bool()> probe);
    static bool localServerProbeWired();
    // Throws std::logic_error (kLocalServerProbeUnwired) when no probe is installed.
    static bool localServerExists();
    static constexpr const char* kLocalServerProbeUnwired =
        "The file history has no local server probe (the program must call wireLocalRestLayer() at "
        "start)";

    // Stores the event with the job's name and type ("<none>" for both without a job).
    void onFileEvent(const JobSetPtr& job, const CFSObject& object, CFSObject::Event event, const std::string& details);
    // Marks the rows strictly below the folder "deleted" (or "deletedPurged") with the details
    // "Deleted along with <folder>".
    void removeDirectory(const JobSetPtr& job, const CFSObject& folder, bool purged);
    // One row; a row of the same local and cloud path (letter case ignored) is replaced.
    void store(const std::string& job, const std::string& jobType, const CFSObject& object, CFSObject::Event event,
               const std::string& details);

    // {"files": [...]}: every row.
    void getAll(std::string& reply);
    // The state of the paths of the request's "localPath" array: their history rows, else their
    // cached objects below state 300 that wait for no upload, each with an "icon"; {} when none.
    void getInfo(std::string& reply, const std::string& request);
    // The context-menu item names that fit the request's array of local paths, in byte order.
    void getMenuItemsFor(std::string& reply, const std::string& request);

    // Keeps the 100 newest rows.
    void clearOld();
    // Deletes rows whose last event was a queue, transfer or preparation step.
    void cleanUnfinished();

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace qs::db
