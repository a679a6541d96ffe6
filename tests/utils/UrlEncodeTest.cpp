// Labels: foundation
#include "utils/UrlEncode.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <optional>
#include <ostream>
#include <string>

namespace {

struct DecodeCase {
    std::string text;
    std::optional<std::string> decoded; // nullopt: the text can't be decoded
};

std::ostream& operator<<(std::ostream& out, const DecodeCase& c) {
    return out << "'" << c.text << "'";
}

// An escape's two characters are read as a hexadecimal number by formatted stream input: blanks
// first are skipped, reading stops at the first non-digit, and both characters are consumed.
const DecodeCase decodeCases[] = {
    {"", std::string()},
    {"plain/text", std::string("plain/text")},
    {"a+b", std::string("a b")},
    {"a%20b", std::string("a b")},
    {"%2B%2b", std::string("++")},
    {"%C3%A9", std::string("\xC3\xA9")},
    {"%00", std::string(1, '\0')},
    {"%4g", std::string("\x04")},
    {"%4gx", std::string("\x04x")},
    {"% 1", std::string("\x01")},
    {"%\t7z", std::string("\x07z")},
    {"%f/", std::string("\x0F")},
    {"%+1", std::string("\x01")},
    {"%-1", std::string("\xFF")},
    {"%", std::nullopt},
    {"%4", std::nullopt},
    {"ab%", std::nullopt},
    {"%g1", std::nullopt},
    {"%zz", std::nullopt},
    {"%  ", std::nullopt},
    {"% g", std::nullopt},
    {"%- ", std::nullopt},
    {"ok%41%xy", std::nullopt},
};

} // namespace

BOOST_AUTO_TEST_SUITE(UrlEncodeTest)

BOOST_DATA_TEST_CASE(escapesAreReadAsHexadecimalStreamInput, boost::unit_test::data::make(decodeCases), c) {
    const std::optional<std::string> decoded = qs::urlDecode(c.text);
    BOOST_TEST(decoded.has_value() == c.decoded.has_value());
    if (decoded && c.decoded) {
        BOOST_TEST(*decoded == *c.decoded);
    }
}

BOOST_AUTO_TEST_CASE(encodedTextDecodesToItself) {
    std::string every;
    for (int byte = 0; byte < 256; ++byte) {
        every += static_cast<char>(byte);
    }
    const std::string encoded = qs::urlEncode(every);
    BOOST_TEST(qs::urlEncode("a/b c") == "a%2Fb%20c");
    BOOST_TEST(qs::urlDecode(encoded).value_or("") == every);
}

BOOST_AUTO_TEST_SUITE_END()
