#pragma once
// The progress of restore runs: table RestoredObjects2, one row per (restore job, cloud object)
// of the job's current run. The listing of a restore writes what it finds there, the scan and the
// retry sweep read what is still to fetch, the download marks rows done or sets them aside with a
// retry time. Rows outlive a restart of the engine when the database is kept on disk, so a later
// run of the job skips files it already restored; a run that ends without a stop deletes its rows.
//
// Row states (column download): 1 still to fetch (a folder: still to scan), 0 done, 2 a file set
// aside after a failed attempt until its downloadTime. The attempt counter starts at 1 and grows
// with every set-aside; storing the row again restarts it.
//
// A service reached through qs::svc<qs::RestoreDAO>(); creating it creates the table (with the
// object cache, whose temporary table Downloads the row queries consult) and subscribes that to
// the database service's re-initialisation. Every statement is keyed by the job id, so jobs never
// see each other's rows.
//
// Threads: any thread; each call is one statement under the connection lock. SQLite failures
// throw the connection's std::runtime_error.

#include "core/CFSObject.h"
#include "utils/PImpl.h"
#include "utils/Types.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>
#include <utility>

namespace qs {

class RestoreDAO {
public:
    RestoreDAO();
    virtual ~RestoreDAO();
    RestoreDAO(const RestoreDAO&) = delete;
    RestoreDAO& operator=(const RestoreDAO&) = delete;

    // Inserts or replaces the job's row of the object (download from the object's flag); a
    // replaced row gets downloadTime 0 and attempt 1 again.
    void store(const std::string& jobId, const CFSObject& object);
    // store() of each object, all in one transaction.
    void storeAll(const std::string& jobId, const std::vector<CFSObject>& objects);
    // A pending row below the folder whose download is not under way.
    CFSObject::Opt getNextByParent(const std::string& jobId, const CFSObject& folder);
    // Up to `limit` such rows, in one query.
    std::vector<CFSObject> getPendingByParent(const std::string& jobId, const CFSObject& folder, size_t limit);
    // The pending row with the earliest retry time whose download is not under way.
    std::optional<std::pair<CFSObject, TimePoint>> getNext(const std::string& jobId);
    CFSObject::Opt getById(const std::string& jobId, CfsId id);
    // The recorded modification time of the object's done row (the local file's write time after
    // this job restored it).
    std::optional<time_t> findLocalFileLastModified(const std::string& jobId, const CFSObject& object);
    // Sets the row aside: download 2, retry at now + D minutes, attempt + 1, where D (chosen by
    // the attempt count before the increment) is the wait in whole minutes when one is given,
    // else 5 for attempts 1 and 2, and for any wait 10 for attempts 3 to 6 and 30 from 7 on.
    // `now` is the caller's clock in seconds since 1970, the same clock its retry sweep waits on.
    void markTempUnavailabale(const std::string& jobId, const CFSObject& object,
                              std::optional<std::chrono::microseconds> wait, time_t now);
    // The attempt counter of the object's row; 0 when there is none.
    int getAttempts(const std::string& jobId, const CFSObject& object);
    // Rows set aside become pending again, keeping their retry time.
    void clearAllTempUnavailabaleFlag(const std::string& jobId);
    // Deletes every row of the job.
    void restoreComplete(const std::string& jobId);

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace qs
