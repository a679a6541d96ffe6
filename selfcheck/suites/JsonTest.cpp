// JSON text of a string that is no valid UTF-8: the strict dump fails with a fixed message, the
// engine's own dump writes a replacement character instead.
#include "utils/JsonUtil.h"

#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include <exception>
#include <string>

namespace {

bool correctMessage(const std::exception& error) {
    BOOST_CHECK_EQUAL(std::string(error.what()), "[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0x4E");
    return true;
}

} // namespace

BOOST_AUTO_TEST_CASE(jsonDumpNonUtf8Test) {
    const nlohmann::json j = std::string("A\xC2N");
    BOOST_CHECK_EXCEPTION(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict), std::exception,
                          correctMessage);
    const std::string jsonStr = qs::jsonDump(j);
    BOOST_CHECK_EQUAL(jsonStr, std::string("\"A\xEF\xBF\xBDN\""));
}
