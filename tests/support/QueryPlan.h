#pragma once
// How SQLite would run a query on a connection: the detail lines of EXPLAIN QUERY PLAN, one per
// line, so that a test can tell which index a query searches.
#include "utils/SQLiteHelper.h"

#include <string>

namespace qs::test {

inline std::string queryPlan(db::SQLConnection& connection, const std::string& sql) {
    auto explain = connection.getUncachedStatement("queryPlan", "EXPLAIN QUERY PLAN " + sql);
    std::string plan;
    while (explain->step() == db::sqliteRow) {
        plan += explain->column<std::string>(3) + "\n";
    }
    return plan;
}

} // namespace qs::test
