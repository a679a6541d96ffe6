/*
 * Dumps JSON values to text and gives nlohmann::json its conversions for time points, which go out
 * as UTC text in whole seconds and come back through qs::fromIsoString.
 */
#include "utils/JsonUtil.h"

#include "utils/TimeUtil.h"

#include <boost/throw_exception.hpp>
#include <fmt/chrono.h>

namespace qs {

bool jsonPrettyPrint = false;

std::string jsonDump(const nlohmann::json& value) {
    return value.dump(jsonPrettyPrint ? 4 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace qs

namespace nlohmann {

void adl_serializer<qs::TimePoint>::to_json(json& j, const qs::TimePoint& value) {
    const time_t seconds = std::chrono::system_clock::to_time_t(value);
    std::tm utc{};
    if (!gmtime_r(&seconds, &utc)) {
        boost::throw_exception(fmt::format_error("time_t value out of range"), BOOST_CURRENT_LOCATION);
    }
    j = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc);
}

void adl_serializer<qs::TimePoint>::from_json(const json& j, qs::TimePoint& value) {
    // get_ref throws a type_error when j holds anything but a string, and value then keeps what it
    // had.
    value = std::chrono::system_clock::from_time_t(qs::fromIsoString(j.get_ref<const std::string&>()));
}

} // namespace nlohmann
