// Labels: crypto
#include "utils/Base64.h"

#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

namespace bdata = boost::unit_test::data;
using qs::crypto::toString;
using qs::crypto::toVstring;
using qs::util::base64Decode;
using qs::util::base64Encode;

namespace {

struct Pair {
    std::string bytes;
    std::string text;
};

std::ostream& operator<<(std::ostream& out, const Pair& pair) {
    return out << pair.text;
}

// RFC 4648's vectors, and values that end in zero bytes (keys and tokens can): those zeros belong
// to the value and must come back.
const Pair pairs[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\0", 1), "AA=="},
    {std::string("a\0", 2), "YQA="},
    {std::string("ab\0", 3), "YWIA"},
    {std::string("\0\0\0\0", 4), "AAAAAA=="},
    {std::string("key\0\0", 5), "a2V5AAA="},
    {"\xFB\xFF\xBF", "+/+/"},
};

} // namespace

BOOST_AUTO_TEST_SUITE(Base64Test)

BOOST_DATA_TEST_CASE(knownPairsBothWaysInBothForms, bdata::make(pairs), pair) {
    BOOST_TEST(base64Encode(pair.bytes) == pair.text);
    BOOST_TEST((base64Decode(pair.text) == pair.bytes));
    BOOST_TEST(toString(base64Encode(toVstring(pair.bytes))) == pair.text);
    BOOST_TEST((toString(base64Decode(toVstring(pair.text))) == pair.bytes));
    // Unpadded text reads like padded text.
    const std::string unpadded = pair.text.substr(0, pair.text.find('='));
    BOOST_TEST((base64Decode(unpadded) == pair.bytes));
}

// Random values of every length remainder against coreutils' base64.
BOOST_DATA_TEST_CASE(agreesWithCoreutils, bdata::make({1, 2, 3, 4, 5, 57, 58, 1000}), size) {
    qs::test::TempDir dir;
    const std::string bytes =
        qs::test::randomBytes(static_cast<size_t>(size), static_cast<unsigned>(size));
    qs::test::writeFile(dir / "value", bytes);
    std::string tool = qs::test::runCommand("base64 -w0 " + qs::test::shellQuote(dir / "value"));
    BOOST_TEST(base64Encode(bytes) == tool);
    BOOST_TEST((base64Decode(tool) == bytes));
}

BOOST_AUTO_TEST_CASE(foreignTextIsRefused) {
    using boost::archive::iterators::dataflow_exception;
    for (const std::string text : {"Zm9v\nYmFy", "Zm9v YmFy", "Zm9v-mFy", "Zm9vYmF*", "\r\n"})
        BOOST_CHECK_THROW(base64Decode(text), dataflow_exception);
    // One character after the last whole group cannot hold a byte.
    for (const std::string text : {"Z", "Zm9vY", "Zm9vY==="})
        BOOST_CHECK_THROW(base64Decode(text), std::invalid_argument);
}

BOOST_AUTO_TEST_SUITE_END()
