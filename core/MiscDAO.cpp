/*
 * Turns JSON values into text and back, one table row per key, over a connection it shares.
 * Construction creates the table before either operation can prepare a statement on it. A stored
 * JSON null reads back like a missing key, since both end as null.
 */
#include "core/MiscDAO.h"

#include "utils/SQLiteHelper.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qs::db {

class MiscDAO::Impl {
public:
    explicit Impl(std::shared_ptr<SQLConnection> connection) : connection(std::move(connection)) {
        this->connection->exec(
            table, "create table if not exists {} (strKey VARCHAR(512) NOT NULL, strValue VARCHAR(512) NOT NULL, "
                   "PRIMARY KEY (strKey))");
    }

    std::shared_ptr<SQLConnection> connection;
    // getValue spells this name out in its SQL, so a change here must be made there too.
    const std::string table = "MiscTable";
};

MiscDAO::MiscDAO(std::shared_ptr<SQLConnection> connection) : impl_(std::move(connection)) {}

MiscDAO::~MiscDAO() = default;

void MiscDAO::setValue(const std::string& key, const nlohmann::json& value) {
    const std::string text = value.dump();
    auto statement = impl_->connection->getStatement("setValue", impl_->table,
                                                     "INSERT OR REPLACE INTO {} (strKey, strValue) VALUES (?, ?)");
    statement->bind(1, key);
    // A further key whose value must stay out of traces has to be added to this test.
    if (key == miscKeys::ApiKey) {
        statement->bindSecret(2, text);
    } else {
        statement->bind(2, text);
    }
    statement->step();
}

nlohmann::json MiscDAO::getValue(const std::string& key) {
    std::string text;
    {
        auto statement = impl_->connection->getStatement("getValue", impl_->table,
                                                         "SELECT strValue FROM MiscTable WHERE strkey = ?");
        statement->bind(1, key);
        int result = sqliteRow;
        // The primary key allows one row at most, so a hit steps twice: the row, then the end
        // result checked below.
        while ((result = statement->step()) == sqliteRow) {
            text = statement->column<std::string>(0);
        }
        // A read that failed (another process holds the database) is no missing value: taken for
        // one, it would have the database rebuilt.
        if (result != sqliteDone) {
            throw SQLiteError(result,
                              fmt::format("Can't read {} of the local database: SQLite result {}", key, result));
        }
    }
    // dump never yields empty text (an empty string becomes two quotes), so setValue's rows don't
    // end here.
    if (text.empty()) {
        return nullptr;
    }
    return nlohmann::json::parse(text, nullptr, false);
}

} // namespace qs::db
