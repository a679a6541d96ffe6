#pragma once
// The one way JSON values become text, and the JSON form of time points.

#include "utils/Types.h"

#include <nlohmann/json.hpp>

#include <string>

namespace qs {

// Set once at start-up (when the NetLog setting is on) before worker threads exist.
extern bool jsonPrettyPrint;

// Indent 4 when jsonPrettyPrint is on, else compact. Non-ASCII text stays UTF-8; invalid UTF-8 is
// replaced with U+FFFD instead of throwing.
std::string jsonDump(const nlohmann::json& value);

} // namespace qs

namespace nlohmann {

// Time points travel as "%Y-%m-%dT%H:%M:%SZ" text; reading accepts what qs::fromIsoString reads.
template <>
struct adl_serializer<qs::TimePoint> {
    static void to_json(json& j, const qs::TimePoint& value);
    static void from_json(const json& j, qs::TimePoint& value);
};

} // namespace nlohmann
