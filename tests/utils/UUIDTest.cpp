// Labels: foundation
#include "utils/UUID.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/test/unit_test.hpp>
#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <regex>
#include <set>

using qs::UUID;

// Checks how qs::UUID keeps its text and turns it into a 64-bit number and back. Empty text
// becomes the nil UUID; other text is kept unchecked, so a malformed one is accepted at
// construction and makes getLong throw.
BOOST_AUTO_TEST_SUITE(UUIDTest)

BOOST_AUTO_TEST_CASE(emptyInputsGiveNil) {
    const std::string nil = "00000000-0000-0000-0000-000000000000";
    BOOST_TEST(UUID().str() == nil);
    BOOST_TEST(UUID(std::string()).str() == nil);
    BOOST_TEST(UUID("").str() == nil);
    BOOST_TEST(UUID(boost::uuids::nil_uuid()).str() == nil);
    // Starts from other text so that the assignment has something to clear.
    UUID assigned("abc");
    assigned = std::string();
    BOOST_TEST(assigned.str() == nil);
    BOOST_TEST(qs::isNilUuid(""));
    BOOST_TEST(qs::isNilUuid(nil));
    BOOST_TEST(!qs::isNilUuid("00000000-0000-0000-0000-000000000001"));
}

BOOST_AUTO_TEST_CASE(callerTextIsKeptAsGiven) {
    BOOST_TEST(UUID("ABC-not-validated").str() == "ABC-not-validated");
}

BOOST_AUTO_TEST_CASE(integerForms) {
    BOOST_TEST(UUID(uint64_t{0xBB4DF5}).str() == "00000000-0000-0000-0000-000000bb4df5");
    for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{0xBB4DF5}, ~uint64_t{0}, uint64_t{1} << 63}) {
        BOOST_TEST(UUID(n).getLong() == n);
    }
    // getLong reads the last 16 hex digits, here FFFF-FFFFFFEA1757. The way back through the
    // number writes them in lower case, so the two texts are equal only when case is ignored.
    const UUID upper("00000000-0000-0000-FFFF-FFFFFFEA1757");
    BOOST_TEST(upper.str() == "00000000-0000-0000-FFFF-FFFFFFEA1757");
    BOOST_TEST(upper.getLong() == uint64_t{0xFFFFFFFFFFEA1757});
    BOOST_TEST(upper.str() != UUID(upper.getLong()).str());
    BOOST_TEST(boost::algorithm::iequals(upper.str(), UUID(upper.getLong()).str()));
    BOOST_CHECK_THROW(UUID("not a uuid").getLong(), std::runtime_error);
}

BOOST_AUTO_TEST_CASE(generatedAreVersion4AndDistinct) {
    // The 4 is the version digit, and [89ab] is the digit whose top two bits are the variant, 10.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string text = qs::generateUuid().str();
        BOOST_TEST(std::regex_match(text, form), text);
        seen.insert(text);
    }
    BOOST_TEST(seen.size() == 100u);
}

BOOST_AUTO_TEST_SUITE_END()
