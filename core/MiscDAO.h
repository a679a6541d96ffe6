#pragma once
// Small named values kept in the state database (table MiscTable): one row per key, the value
// stored as compact JSON text. The database service records there what the database was built
// for; other subsystems keep a few values of their own. Values go when the database is rebuilt.
//
// Not a service of its own: the database service makes a new one on its connection at every
// initialisation and hands out the current one through qs::db::getMiscDAO. Both operations hold
// the connection lock while they run and may be called from any thread.

#include "utils/PImpl.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

namespace qs::db {

class SQLConnection;

// Keys of the values the database service keeps.
namespace miscKeys {
inline constexpr const char* DatabaseVersion = "DatabaseVersion";
inline constexpr const char* hostId = "hostId";
inline constexpr const char* ServiceBackend = "ServiceBackend";
inline constexpr const char* ApiKey = "ApiKey";
inline constexpr const char* DatabaseInitTime = "DatabaseInitTime";
inline constexpr const char* ClientVersion = "ClientVersion";
// True once the device's folders in the cloud were read into this database (a new one has none).
inline constexpr const char* DeviceTreeRead = "DeviceTreeRead";
// Not a row of this table: the name of a file in the variable folder.
inline constexpr const char* ServiceTemporaryNetlogUntil = "ServiceTemporaryNetlogUntil";
} // namespace miscKeys

class MiscDAO {
public:
    // Creates MiscTable when missing (an existing table keeps its rows). Throws the
    // connection's exec error.
    explicit MiscDAO(std::shared_ptr<SQLConnection> connection);
    virtual ~MiscDAO();
    MiscDAO(const MiscDAO&) = delete;
    MiscDAO& operator=(const MiscDAO&) = delete;

    // Stores the value as compact JSON (UTF-8 unescaped); invalid UTF-8 in a text makes the
    // JSON serialiser throw. The API key never appears in statement traces.
    void setValue(const std::string& key, const nlohmann::json& value);
    // Null for a missing key or an empty stored text; a stored text that is no JSON gives the
    // "discarded" value, which equals nothing. A read that SQLite fails throws qs::db::SQLiteError.
    nlohmann::json getValue(const std::string& key);

private:
    class Impl;
    PImpl<Impl> impl_;
};

} // namespace qs::db
