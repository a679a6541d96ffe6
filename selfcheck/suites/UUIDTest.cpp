// The 64-bit integer view of a UUID, both ways.
#include "utils/UUID.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/test/unit_test.hpp>

#include <cstdint>

// getLong() must return the last 16 hex digits of a UUID, and the integer constructor must leave
// the first 16 zero: 0xBB4DF5 is 12275189, while id1 has its top bit set and is negative.
BOOST_AUTO_TEST_CASE(UUIDgetLong) {
    const int64_t id1 = static_cast<int64_t>(0xFFFFFFFFFFEA1757ull);
    const qs::UUID guid1("00000000-0000-0000-FFFF-FFFFFFEA1757");
    BOOST_CHECK_EQUAL(id1, static_cast<int64_t>(guid1.getLong()));
    BOOST_CHECK(boost::iequals(qs::UUID(static_cast<uint64_t>(id1)).str(), guid1.str()));
    const int64_t id2 = 12275189;
    const qs::UUID guid2("00000000-0000-0000-0000-000000BB4DF5");
    BOOST_CHECK_EQUAL(id2, static_cast<int64_t>(guid2.getLong()));
    BOOST_CHECK(boost::iequals(qs::UUID(static_cast<uint64_t>(id2)).str(), guid2.str()));
}
