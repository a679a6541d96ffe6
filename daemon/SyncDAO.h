#pragma once
// The sync event queue: table SyncEvents of the state database, the events the cloud service
// reported for this account's sync tree, applied one at a time in id order by the sync restorer.
// A row is waiting (finished 0), held by the restorer (2) or done (1). Done rows are kept only
// while they carry the highest id, which is where the next poll of the service starts; held rows
// become waiting again at start-up, so an event a run could not finish is retried after a restart.
//
// A service reached through qs::svc<qs::sync::DAO>(); creating it creates the table (after the
// object cache), releases held rows, and subscribes both to the database service's
// re-initialisation.
//
// Threads: any thread; each call runs its statements under the connection lock. SQLite failures
// throw the connection's std::runtime_error.

#include "cloud/RestRecords.h"
#include "utils/PImpl.h"

namespace qs::sync {

class DAO {
public:
    DAO();
    virtual ~DAO();
    DAO(const DAO&) = delete;
    DAO& operator=(const DAO&) = delete;

    // True when a row was added; an event already stored (same id and object id) gives false.
    bool insertEvent(const SyncEvent& event);
    // The first waiting event with an id greater than `after`, held in the same step so that no
    // second reader takes it.
    SyncEvent::Opt peekEventAfter(CfsId after);
    void holdEvent(const SyncEvent& event);
    // Marks the event done; the row stays until a newer id is read past it.
    void deleteEvent(const SyncEvent& event);
    // No event is waiting (held and done rows do not count).
    bool empty();
    // The highest id of any row, 0 for an empty table; then drops the done rows below it.
    CfsId getLastEventID();
    void deleteAllEvents();
    // Held rows wait again.
    void unHoldAll();

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace qs::sync
