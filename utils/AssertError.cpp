/*
 * Supplies the two handlers that Boost's assertion macros call and turns each failure into a
 * thrown AssertError; its text is the failed expression or, where a message was given, that
 * message alone.
 */
#include "utils/AssertError.h"

#include <boost/assert.hpp>
#include <boost/throw_exception.hpp>

namespace qs {
AssertError::~AssertError() = default;
} // namespace qs

namespace boost {

void assertion_failed(const char* expr, const char* function, const char* file, long line) {
    boost::throw_exception(qs::AssertError(expr), boost::source_location(file, static_cast<boost::uint_least32_t>(line), function));
}

void assertion_failed_msg(const char*, const char* msg, const char* function, const char* file, long line) {
    boost::throw_exception(qs::AssertError(msg), boost::source_location(file, static_cast<boost::uint_least32_t>(line), function));
}

} // namespace boost
