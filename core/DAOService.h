#pragma once
// Owner of the engine's local state database. It decides where the database lives (a file named
// after the account user in the variable folder, or memory only), opens and configures the one
// qs::db::SQLConnection, checks it after an interrupted run, compacts it (VACUUM) at the first
// open when at least a quarter of its pages are unused, and throws it away and builds it
// again when it was built for another device, deployment, API key or schema version, or when a
// ".baddatabase" marker next to it asks for that. It clears the database on logout and switches
// away from it at shutdown. Every data-access service takes the connection from here and
// subscribes to the re-initialisation signal, on which it creates its tables again.
//
// A service reached through qs::svc<qs::db::DAOService>(); creating it (after log-in: the user
// name must be known) opens the database. Creation throws std::runtime_error "Request database
// before login" without a user name, and "Request database before define deviceId" when the
// database is persistent and the device id is still 0; the next access tries again.
//
// The owner of the database (user name, API key, device id) comes from an owner source that the
// account layer installs; without one, the user name and API key of the endpoint table and device
// id 0 stand.
//
// Any SQLite error reported through SQLite's error log is logged FATAL; only what SQLite finds
// malformed marks a file database bad, so the next start rebuilds it. A database that another
// process holds (busy, locked) is waited for, up to DatabaseBusyWait seconds with a WARNING that
// names it; if it stays busy while it opens, creation throws DatabaseBusyError and the file is
// left as it is. Statement traces (setting LogSqlite) show bound secrets
// masked.
//
// Threads: initialize, logout and close hold the connection lock for their whole run; the
// re-initialisation slots run on that thread under the lock.

#include "utils/PImpl.h"

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace qs {

class Setting;

namespace db {

class MiscDAO;
class SQLConnection;

// The database stayed held by another process while it opened; nothing of it was changed.
class DatabaseBusyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The schema version recorded in MiscTable.
inline constexpr const char* databaseVersion = "8.2";

// Whom the database belongs to; a database built for another device or API key is rebuilt.
struct DatabaseOwner {
    std::string userName;
    std::string apiKey;
    uint64_t deviceId = 0;
};
using DatabaseOwnerSource = std::function<DatabaseOwner()>;

// Installs the source asked for the owner each time the database opens and returns the one it
// replaces; an empty function unwires the seam. Safe from any thread. The cloud layer installs
// the account's (cloud/Wiring.h). There is no default owner: opening the database with no source
// installed throws std::logic_error (kDatabaseOwnerUnwired).
DatabaseOwnerSource setDatabaseOwnerSource(DatabaseOwnerSource source);
bool databaseOwnerWired();
inline constexpr const char* kDatabaseOwnerUnwired =
    "The state database has no owner source (the program must call wireCloudLayer() at start)";

class DAOService {
public:
    DAOService();
    virtual ~DAOService();
    DAOService(const DAOService&) = delete;
    DAOService& operator=(const DAOService&) = delete;

    // Moves the connection to the current location (":memory:" once an exit is in progress),
    // wiping and rebuilding the database there, then lets every subscriber create its tables.
    void initialize();
    // Clears the database of a logged-out account: the file and its marker are deleted and the
    // connection moves to memory. The caller sets qs::platform::exitInProgress first. Nothing
    // happens for an in-memory database.
    void logout();
    // At shutdown: re-initialises (which, with an exit in progress, closes the file and keeps
    // it) unless the database is marked bad.
    void close();
    // Writes the ".baddatabase" marker of a file database; the next start rebuilds it.
    void markBadDatabase();
    // Runs the slot after every public re-initialisation, after the slots subscribed before.
    boost::signals2::connection subscribe(const std::function<void()>& slot);

    // The shared connection (kept for the process; re-pointed, never replaced).
    std::shared_ptr<SQLConnection> getConnection() const;
    // A second connection to the current database file, for reads only: it never waits for the
    // shared connection's lock, and what it reads is the last commit (a transaction still open on
    // the shared connection is not seen yet). Null for an in-memory database, which no second
    // connection can open, and without a write-ahead log, where a reader's lock would hold up the
    // shared connection's commits.
    std::shared_ptr<SQLConnection> openReader() const;
    // The key/value service of the current database.
    std::shared_ptr<MiscDAO> getMiscDAO() const;

    class Impl;

private:
    PImpl<Impl> impl_;
};

// While one lives, the reads of its thread that may see the last commit instead of the shared
// connection's latest state go through a reader of the thread's own (DAOService::openReader): for
// work whose reads decide nothing that is stored or sent, such as a backup's counting pass, which
// would otherwise take turns with the upload pass for the shared connection's lock on every file.
// Made OnRequest, the reader is kept for the thread but only the reads inside a Request's life go
// through it: for a pass whose first look at each file is checked again on the shared connection
// before anything is sent, while its other reads must see the latest state.
// Where DAOService::openReader gives no reader it changes nothing.
class ThreadReader {
public:
    enum class Use { Always, OnRequest };

    explicit ThreadReader(Use use = Use::Always);
    ~ThreadReader();
    ThreadReader(const ThreadReader&) = delete;
    ThreadReader& operator=(const ThreadReader&) = delete;

    // The reader the calling thread's reads go through now; null when they use the shared
    // connection.
    static SQLConnection* current();

    // The thread's reads go through its OnRequest reader while this lives; a thread whose reader
    // is used always, or that has none, stays as it is.
    class Request {
    public:
        Request();
        ~Request();
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;

    private:
        SQLConnection* outer_;
    };

private:
    std::shared_ptr<SQLConnection> reader_;
    SQLConnection* outer_;
    SQLConnection* outerOnRequest_;
};

// One read transaction on the calling thread's reader (its own, or its OnRequest one) while it
// lives: the reads through that reader all see the commit of the first of them, and they take no
// lock of the database file each, as a run of single look-ups otherwise does one by one. For a
// short run of reads (such as the look-ups of one folder of a scan): while held, it keeps the
// write-ahead log from starting over. Nothing without a reader. Threads: the thread that made it.
class ReadSnapshot {
public:
    ReadSnapshot();
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

    // Ends the read transaction: the next read begins another, which sees the last commit. Before
    // the thread waits for anything, so that the log is not held meanwhile.
    void renew();

private:
    class Hold;
    std::unique_ptr<Hold> hold_;
};

// The key/value service of qs::svc<DAOService>().
std::shared_ptr<MiscDAO> getMiscDAO();

// Settings of the database service.
extern Setting persistentCacheSetting;
extern Setting logSqliteSetting;
extern Setting sqliteJournalModeSetting;
extern Setting databaseBusyWaitSetting;

} // namespace db

} // namespace qs
