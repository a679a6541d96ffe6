// Runs every program of a folder "fmt" under the working folder and expects each to succeed
// (without the folder there is nothing to check); the presentations of a TimePoint.
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/filesystem.hpp>
#include <boost/process/child.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include <string>

BOOST_AUTO_TEST_CASE(fmtTest) {
    namespace bp = boost::process;
    if (!qs::util::existsDirectory("fmt")) {
        return;
    }
    for (const auto& entry : boost::filesystem::directory_iterator("fmt")) {
        bp::ipstream output;
        // The child inherits a copy of this process's environment.
        bp::child c(entry.path(), bp::std_out > output, bp::std_err > bp::null);
        std::string buffer;
        std::string line;
        while (c.running() && std::getline(output, line) && !line.empty()) {
            buffer += line + "\n";
        }
        // What follows the first empty line is not kept, but read: a program that writes more
        // than the pipe holds would otherwise wait for ever, and this case with it.
        while (std::getline(output, line)) {
        }
        c.wait();
        BOOST_CHECK(0 == c.exit_code());
        if (c.exit_code() != 0) {
            BOOST_TEST_MESSAGE(buffer);
        }
    }
}

// The default presentation is UTC; local time differs from it exactly where the zone is not UTC.
BOOST_AUTO_TEST_CASE(fmtTimePointTest) {
    using fmt::format;
    const qs::TimePoint tp = qs::currentTimePoint();
    BOOST_CHECK(format("{}", tp) == format("{:g}", tp));
    if (qs::timezoneOffset() != 0) {
        BOOST_CHECK(format("{}", tp) != format("{:l}", tp));
    } else {
        BOOST_CHECK(format("{}", tp) == format("{:l}", tp));
    }
}
