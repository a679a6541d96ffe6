#pragma once
// The exception of failed assertions. The program is built with BOOST_ENABLE_ASSERT_HANDLER, so
// every BOOST_ASSERT and BOOST_ASSERT_MSG, ours and those inside Boost, throws this through
// boost::throw_exception (with the function, file and line attached) instead of aborting.
// Nothing is logged where the assertion fails: the catcher decides.

#include <stdexcept>
#include <string>

namespace qs {

class AssertError : public std::runtime_error {
public:
    explicit AssertError(const std::string& message) : std::runtime_error(message) {}
    ~AssertError() override;
};

} // namespace qs
