// The local server's answers for a file on disk: byte ranges with both ends included, open and
// suffix ranges, a reversed range served whole, 416 for a start at or past the end, 404 for a
// missing file, and a Content-Range that never states the total of a partial answer.
#include "http/HttpMessage.h"
#include "localrest/FileRequestHandler.h"
#include "utils/Util.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace http = qs::http;
namespace util = qs::util;
using qs::http::server3::FileRequestHandler;

namespace {

// 2,889 bytes in 27 lines of the engine's log layout.
const std::string text =
    "2022-06-24 04:43:32.055 | INFO    | Timezone UTC-4\n"
    "2022-06-24 04:43:33.000 | INFO    | Step 0 of the local server's start-up\n"
    "2022-06-24 04:43:34.037 | TRACE   | Step 1 of the local server's start-up\n"
    "2022-06-24 04:43:35.074 | TRACE   | Step 2 of the local server's start-up\n"
    "2022-06-24 04:43:36.111 | INFO    | Step 3 of the local server's start-up\n"
    "2022-06-24 04:43:37.148 | TRACE   | Step 4 of the local server's start-up\n"
    "2022-06-24 04:43:38.185 | TRACE   | Step 5 of the local server's start-up\n"
    "2022-06-24 04:43:39.222 | INFO    | Step 6 of the local server's start-up\n"
    "2022-06-24 04:43:40.259 | TRACE   | Step 7 of the local server's start-up\n"
    "2022-06-24 04:43:41.296 | TRACE   | Step 8 of the local server's start-up\n"
    "2022-06-24 04:43:42.333 | INFO    | Step 9 of the local server's start-up\n"
    "2022-06-24 04:43:43.370 | TRACE   | Step 10 of the local server's start-up\n"
    "2022-06-24 04:43:44.407 | TRACE   | Step 11 of the local server's start-up\n"
    "2022-06-24 04:43:45.444 | INFO    | Step 12 of the local server's start-up\n"
    "2022-06-24 04:43:46.481 | TRACE   | Step 13 of the local server's start-up\n"
    "2022-06-24 04:43:47.518 | TRACE   | Step 14 of the local server's start-up\n"
    "2022-06-24 04:43:48.555 | INFO    | Step 15 of the local server's start-up\n"
    "2022-06-24 04:43:49.592 | TRACE   | Step 16 of the local server's start-up\n"
    "2022-06-24 04:43:50.629 | TRACE   | Step 17 of the local server's start-up\n"
    "2022-06-24 04:43:51.666 | INFO    | Step 18 of the local server's start-up\n"
    "2022-06-24 04:43:52.703 | TRACE   | Step 19 of the local server's start-up\n"
    "2022-06-24 04:43:53.740 | TRACE   | Step 20 of the local server's start-up\n"
    "2022-06-24 04:43:54.777 | INFO    | Step 21 of the local server's start-up\n"
    "2022-06-24 04:43:55.814 | TRACE   | Step 22 of the local server's start-up\n"
    "2022-06-24 04:43:56.851 | TRACE   | Step 23 of the local server's start-up\n"
    "2022-06-24 04:43:57.888 | INFO    | Step 24 of the local server's start-up\n"
    "2022-06-24 04:43:58.925 | TRACE   | Step 25 of the local server's start-up..................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................\n";

// One answer together with its Content-Range values. They are kept as a list so that comparing
// with a one-element list also fails when the header is missing or repeated.
struct Served {
    http::reply rep;
    std::vector<std::string> cr;
};

// Calls the file handler directly, with no server or connection involved. Literal ranges come in
// as range and computed ones as rangeText; range wins if both are given, and with neither the
// request carries no Range header.
Served serve(const qs::Path& file, const char* range = nullptr, const std::string& rangeText = {}) {
    http::request req;
    if (range != nullptr || !rangeText.empty()) {
        req.headers.emplace_back(http::names::range, range != nullptr ? std::string(range) : rangeText);
    }
    Served served;
    FileRequestHandler::getFromFile(file, req, served.rep);
    served.cr = served.rep.headerValues(http::names::contentRange);
    return served;
}

} // namespace

BOOST_AUTO_TEST_CASE(FileRequestHandlerGetFromFileTest) {
    const qs::Path file = boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%");
    util::stringTofile(text, file);
    const std::vector<std::string> lastByte{fmt::format("bytes {}-{}/*", text.size() - 1, text.size() - 1)};
    const std::vector<std::string> unsatisfiable{fmt::format("bytes */{}", text.size())};
    {
        // Without a Range header the whole file comes back with status 200.
        const http::reply rep = serve(file).rep;
        BOOST_CHECK(rep.status == 200);
        BOOST_CHECK(rep.body.size() == text.size());
        BOOST_CHECK(rep.headerValues(http::names::range).size() == 0);
    }
    {
        // Both ends count, so 51 to 100 is 100 - 51 + 1 = 50 bytes, the same as substr(51, 50)
        // below. An exclusive end would give 49.
        const Served s = serve(file, "bytes=51-100");
        const http::reply& rep = s.rep;
        BOOST_CHECK(rep.status == 206);
        BOOST_CHECK(rep.body.size() == 100-50);
        BOOST_CHECK(s.cr == std::vector<std::string>{"bytes 51-100/*"});
        BOOST_CHECK(text.substr(51, 50) == rep.body);
    }
    {
        // No end means up to the last byte: of 2889 bytes, the 2689 from index 200 on.
        const http::reply rep = serve(file, "bytes=200-").rep;
        BOOST_CHECK(rep.status == 206);
        BOOST_CHECK(text.substr(200) == rep.body);
    }
    {
        // The smallest range: equal ends still mean one byte, and a start of 0 must not be
        // mistaken for a missing value.
        const Served s = serve(file, "bytes=0-0");
        const http::reply& rep = s.rep;
        BOOST_CHECK(rep.status == 206);
        BOOST_CHECK(rep.body.size() == 1);
        BOOST_CHECK(text[0] == rep.body[0]);
        BOOST_CHECK(s.cr == std::vector<std::string>{"bytes 0-0/*"});
    }
    // Two ways to ask for the last byte alone: an open range that starts at index size - 1, and a
    // suffix range, where the 1 is a number of bytes counted from the end and not a position.
    for (const Served& s : {serve(file, nullptr, fmt::format("bytes={}-", text.size() - 1)), serve(file, "bytes=-1")}) {
        const http::reply& rep = s.rep;
        BOOST_CHECK(rep.status == 206);
        BOOST_CHECK(text.substr(text.size()-1) == rep.body);
        BOOST_CHECK(s.cr == lastByte);
    }
    // One start lies far past the end, the other at index size, just one past the last byte.
    // Together with the size - 1 case above this pins the exact border between 206 and 416.
    for (const Served& s : {serve(file, "bytes=123456-"), serve(file, nullptr, fmt::format("bytes={}-", text.size()))}) {
        BOOST_CHECK(s.rep.status == 416);
        BOOST_CHECK(s.cr == unsatisfiable);
    }
    {
        // A range whose start exceeds its end is invalid rather than unsatisfiable, so it is
        // ignored like a missing header: status 200, the full text and no Content-Range.
        const http::reply rep = serve(file, "bytes=6-1").rep;
        BOOST_CHECK(rep.status == 200);
        BOOST_CHECK(rep.headerValues(http::names::contentRange).empty());
        BOOST_CHECK(text == rep.body);
    }
    {
        // A relative name that is not expected to exist in the current folder; the request has no
        // range, so the 404 comes from the missing file alone.
        const http::reply rep = serve("file not found").rep;
        BOOST_CHECK(rep.status == 404);
    }
    util::removeFile(file);
}
