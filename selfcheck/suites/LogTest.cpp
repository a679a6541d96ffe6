// A record written through the ordinary log path reaches the file of the default logger.
#include "core/Log.h"
#include "utils/LogEntry.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Gives the case a log path of its own. The destructor runs after the case body, even when that
// throws, and the error_code overload keeps it from throwing itself.
struct LoggerTestFixture {
    boost::filesystem::path logPath =
        boost::filesystem::current_path() / boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%");
    ~LoggerTestFixture() {
        boost::system::error_code error;
        boost::filesystem::remove(logPath, error);
    }
};

std::string readWholeFile(const boost::filesystem::path& path) {
    std::ifstream file(path.string(), std::ios::binary);
    if (!file) {
        throw errno;
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

} // namespace

BOOST_AUTO_TEST_SUITE(LoggerTest)

BOOST_FIXTURE_TEST_CASE(LoggerTest, LoggerTestFixture) {
    qs::logs::initDefaultLogger(qs::logs::LoggerConfig(logPath.string()));
    qs::logs::writeLogHeader();
    QS_LOG_INFO("message");
    // Comes before the reading, so that the logger has let go of the file and no record is still
    // held back in a buffer.
    qs::logs::resetDefaultLogger();
    const std::string logOut = readWholeFile(logPath);
    // A substring search, because the file also holds the header and the layout around the
    // message.
    BOOST_CHECK(logOut.find("message") != std::string::npos);
}

BOOST_AUTO_TEST_SUITE_END()
