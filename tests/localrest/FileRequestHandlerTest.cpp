// Labels: localrest filemanager
// Static web files: byte ranges of a folder's files, PAK bundles with gzip members, targets that
// try to leave the web root, the engine's log, and the NAS web endpoint behind an empty web root;
// then the same over real sockets on an engine child.
#include "localrest/FileRequestHandler.h"

#include "core/SettingsManager.h"
#include "localrest/ReplyWire.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/LocalRestSupport.h"
#include "tests/support/LocalApi.h"
#include "tests/support/RawHttpConnection.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/SettingsSupport.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <csignal>
#include <optional>
#include <regex>

namespace {

using qs::http::server3::FileRequestHandler;
using qs::test::firstHeader;
using qs::test::parsedRequest;

// Builds a repeating A to Z pattern in which the letter at offset i is 'A' + i % 26. A slice that
// starts one byte too early or too late therefore begins with a different letter: offset 51 is 'Z'
// (51 % 26 = 25), offset 52 is 'A' again, and the last byte of a 300-byte page, offset 299, is
// 'N'.
std::string webSampleBytes(size_t size) {
    std::string bytes;
    for (size_t i = 0; i < size; ++i) {
        bytes += static_cast<char>('A' + i % 26);
    }
    return bytes;
}

// Lays out one temporary folder with the web root in "www" and the log directory beside it. Tests
// may put more files next to "www" to check what stays outside the root.
struct WebRootFixture {
    qs::test::TempDir folder;
    const std::string page = webSampleBytes(300);

    WebRootFixture() {
        // The log directory is set to a sibling of "www", so a log that turns up in a reply came
        // through the log route and not as a file of the served folder.
        qs::test::restartSettings({"LogDir=" + (folder / "log").string()});
        qs::test::writeFile(folder / "www" / "page.txt", page);
        qs::test::writeFile(folder / "www" / "sub" / "index.html", "<p>sub</p>");
    }

    // Calls the handler directly, without a socket or the server's handler chain, and starts from
    // a fresh reply each time so that no header or body carries over between requests.
    qs::http::reply get(const FileRequestHandler& handler, const std::string& target,
                        const qs::test::HeaderPairs& headers = {}) const {
        qs::http::reply rep;
        handler.handleRequest(parsedRequest("GET", target, headers), rep, std::nullopt);
        return rep;
    }
};

// A bundle made of these index lines and contents (the empty line after the index is added).
std::string pakBundle(const std::vector<std::pair<std::string, std::string>>& entries, bool endIndex = true) {
    std::string index;
    std::string contents;
    for (const auto& [name, content] : entries) {
        // An index line holds only a size and a name, with no offset. An entry's position is the
        // sum of the sizes before it, so contents must be appended in index order. With entries of
        // 7, 14 and 3 bytes, the third starts 21 bytes after the empty line.
        index += std::to_string(content.size()) + " " + name + "\n";
        contents += content;
    }
    // Passing false for endIndex leaves out the empty line that separates index from contents,
    // which gives the malformed bundle used further down.
    return index + (endIndex ? "\n" : "") + contents;
}

} // namespace

BOOST_AUTO_TEST_SUITE(FileRequestHandlerTest)

BOOST_AUTO_TEST_CASE(folder_files_are_served_with_byte_ranges) {
    WebRootFixture root;
    // The handler picks its mode from the root it is given: a directory here, a bundle file or an
    // empty string in the tests below.
    const FileRequestHandler handler((root.folder / "www").string());
    BOOST_TEST(handler.mode() == FileRequestHandler::LocalFolder);

    const auto whole = root.get(handler, "/page.txt");
    BOOST_TEST(whole.status == 200);
    BOOST_TEST(whole.body == root.page);
    BOOST_TEST(firstHeader(whole, "Accept-Ranges") == "bytes");
    BOOST_TEST(firstHeader(whole, "Cache-Control") == "private, max-age=31536000");
    BOOST_TEST(firstHeader(whole, "Content-Length") == "300");
    BOOST_TEST(firstHeader(whole, "Content-Type") == "text/plain");

    struct Case {
        std::string range;
        int status;
        size_t from;
        size_t length;
        std::string contentRange;
    };
    // Both ends of a range are inclusive, so 51-100 is 100 - 51 + 1 = 50 bytes. A suffix longer
    // than the file is cut to the whole file but still answers 206. A reversed range or an unknown
    // unit is ignored and gives a plain 200. A start at or past the size, 300 here, gives 416, and
    // only then does Content-Range carry the size.
    const std::vector<Case> cases = {
        {"bytes=51-100", 206, 51, 50, "bytes 51-100/*"},
        {"bytes=200-", 206, 200, 100, "bytes 200-299/*"},
        {"bytes=0-0", 206, 0, 1, "bytes 0-0/*"},
        {"bytes=299-", 206, 299, 1, "bytes 299-299/*"},
        {"bytes=-1", 206, 299, 1, "bytes 299-299/*"},
        {"bytes=-500", 206, 0, 300, "bytes 0-299/*"},
        {"bytes=6-1", 200, 0, 300, ""},
        {"items=1-2", 200, 0, 300, ""},
        {"bytes=123456-", 416, 0, 0, "bytes */300"},
        {"bytes=300-", 416, 0, 0, "bytes */300"},
    };
    for (const auto& c : cases) {
        const auto rep = root.get(handler, "/page.txt", {{"Range", c.range}});
        BOOST_TEST(rep.status == c.status, c.range);
        BOOST_TEST(firstHeader(rep, "Content-Range") == c.contentRange, c.range);
        // A 416 row has no slice to compare; its from and length are just fillers.
        if (c.status != 416) {
            BOOST_TEST(rep.body == root.page.substr(c.from, c.length), c.range);
            BOOST_TEST(firstHeader(rep, "Content-Length") == std::to_string(c.length), c.range);
        }
    }

    // A target that ends in a slash is answered with the index.html of that folder.
    const auto index = root.get(handler, "/sub/");
    BOOST_TEST(index.body == "<p>sub</p>");
    BOOST_TEST(firstHeader(index, "Content-Type") == "text/html; charset=utf-8");
    const auto missing = root.get(handler, "/missing.js");
    BOOST_TEST(missing.status == 404);
    BOOST_TEST(firstHeader(missing, "Accept-Ranges").empty());
}

BOOST_AUTO_TEST_CASE(targets_never_leave_the_web_root) {
    WebRootFixture root;
    // The file sits exactly where "/../secret.txt" would lead from "www". It exists, so a handler
    // that followed the path would return its text instead of failing for lack of a file.
    qs::test::writeFile(root.folder / "secret.txt", "secret");
    const FileRequestHandler handler((root.folder / "www").string());
    // Dots count in plain, fully encoded and half encoded form. The check is deliberately blunt:
    // ".." in the query is refused as well, and so is "%zz", which is no valid percent escape.
    for (const std::string target : {"/../secret.txt", "/sub/../../secret.txt", "/page.txt?x=..", "/%2e%2e/secret.txt",
                                     "/.%2E/secret.txt", "/%zz"}) {
        qs::http::request req = parsedRequest("GET", "/placeholder");
        // The target is set after parsing, so it reaches the handler exactly as written and the
        // handler's own check has to refuse it.
        req.url = target;
        qs::http::reply rep;
        handler.handleRequest(req, rep, std::nullopt);
        BOOST_TEST(rep.status == 400, target);
        BOOST_TEST(rep.body.find("secret") == std::string::npos, target);
    }
}

BOOST_AUTO_TEST_CASE(pak_bundles_serve_entries_and_gzip_members_only_to_gzip_clients) {
    WebRootFixture root;
    // The explicit length of 4 keeps the final NUL byte; built from the bare literal, the string
    // would end after three bytes. What follows is not real gzip data, which is enough because the
    // handler passes the stored bytes on without unpacking them.
    const std::string gzipBytes = std::string("\x1f\x8b\x08\x00", 4) + "compressed";
    const qs::Path pak = root.folder / "ui.pak";
    qs::test::writeFile(pak, pakBundle({{"index.html", "<html/>"}, {"app.js.gz", gzipBytes}, {"css/app.css", "p{}"}}));
    const FileRequestHandler handler(pak.string());
    BOOST_TEST(handler.mode() == FileRequestHandler::PakBundle);

    const auto page = root.get(handler, "/");
    BOOST_TEST(page.status == 200);
    BOOST_TEST(page.body == "<html/>");
    BOOST_TEST(firstHeader(page, "Content-Type") == "text/html; charset=utf-8");
    BOOST_TEST(firstHeader(page, "Cache-Control") == "private, max-age=31536000");
    const auto css = root.get(handler, "/css/app.css");
    BOOST_TEST(css.body == "p{}");
    BOOST_TEST(firstHeader(css, "Content-Type") == "text/css; charset=utf-8");

    // The client asks for "/app.js" while the bundle only holds "app.js.gz". The content type
    // follows the requested name, and the compression shows only in Content-Encoding.
    const auto gzipped = root.get(handler, "/app.js", {{"Accept-Encoding", "deflate, gzip"}});
    BOOST_TEST(gzipped.status == 200);
    BOOST_TEST(gzipped.body == gzipBytes);
    BOOST_TEST(firstHeader(gzipped, "Content-Encoding") == "gzip");
    BOOST_TEST(firstHeader(gzipped, "Content-Type") == "text/javascript; charset=utf-8");
    for (const qs::test::HeaderPairs& headers :
         {qs::test::HeaderPairs{}, qs::test::HeaderPairs{{"Accept-Encoding", "br"}}, qs::test::HeaderPairs{{"accept-encoding", "gzip"}}}) {
        // The bundle has no uncompressed app.js to fall back on, so a client that offers no gzip
        // gets the stock 404 page rather than bytes it did not say it can decode.
        const auto refused = root.get(handler, "/app.js", headers);
        BOOST_TEST(refused.status == 404);
        BOOST_TEST(refused.body == qs::http::stockReply(404).body);
        BOOST_TEST(firstHeader(refused, "Content-Encoding").empty());
    }
    BOOST_TEST(root.get(handler, "/nothing.css").status == 404);

    // Malformed bundles fail the lookup rather than serve bytes from a wrong place.
    const std::vector<std::string> broken = {
        pakBundle({{"index.html", "<html/>"}}, false),
        "x index.html\n\n<html/>",
        pakBundle({{"index.html", "<html/>"}}).substr(0, 14),
    };
    // In turn: no empty line after the index, a size that is not a number, and contents cut off.
    // For the last, "7 index.html" with its newline is 13 characters and the empty line makes 14,
    // so the index is intact but none of the 7 promised bytes follow.
    for (const auto& text : broken) {
        // The handler made above stays in use while the file beneath it changes. One that kept the
        // first index in memory would still find index.html and answer 200.
        qs::test::writeFile(pak, text);
        BOOST_TEST(root.get(handler, "/index.html").status == 404, text);
    }
}

BOOST_AUTO_TEST_CASE(log_is_served_as_text_in_every_mode) {
    WebRootFixture root;
    const auto& settings = qs::svc<qs::SettingsManager>();
    // The path is put together from the settings, because the log's file name follows the
    // application name. No file called "log" exists under "www", so the reply can only come from
    // the route.
    qs::test::writeFile(settings->getLogDir(false) / (settings->getApplicationName() + ".log"), "a log line\n");
    const FileRequestHandler handler((root.folder / "www").string());
    const auto log = root.get(handler, "/log");
    BOOST_TEST(log.status == 200);
    BOOST_TEST(log.body == "a log line\n");
    BOOST_TEST(firstHeader(log, "Content-Type") == "text/plain; charset=utf-8");
    // Web files may be cached for 31536000 seconds, which is 365 days. The log keeps growing, so
    // its reply must not carry that header.
    BOOST_TEST(firstHeader(log, "Cache-Control").empty());
    BOOST_TEST(FileRequestHandler::mimeType("png") == "image/png");
    // The extension is compared case-sensitively, and one that is not recognised falls back to
    // text/plain.
    BOOST_TEST(FileRequestHandler::mimeType("PNG") == "text/plain");
}

BOOST_AUTO_TEST_CASE(empty_root_forwards_to_the_nas_web_endpoint) {
    qs::test::TempDir folder;
    qs::test::ScriptedHttpServer nas;
    // The base URL has a path of its own, "/nas", so the test also shows that the target is
    // appended to that path and does not replace it.
    qs::test::restartSettings({"ServiceBaseUrl=" + nas.url("/nas"), "LogDir=" + (folder / "log").string()});
    const FileRequestHandler handler("");
    BOOST_TEST(handler.mode() == FileRequestHandler::Proxy);
    // The reply is queued before the request is made. Its two headers are treated differently:
    // X-Frame-Options is dropped on the way back and Content-Type is kept.
    nas.pushReply(201, "<p>nas</p>", "X-Frame-Options: DENY\r\nContent-Type: text/html\r\n");
    qs::http::reply rep;
    handler.handleRequest(parsedRequest("POST", "/app/page.html?q=1", {{"Cookie", "c=1"}}, "posted"), rep, std::nullopt);
    BOOST_TEST(rep.status == 201);
    BOOST_TEST(rep.body == "<p>nas</p>");
    BOOST_TEST(firstHeader(rep, "X-Frame-Options").empty());
    BOOST_TEST(firstHeader(rep, "Content-Type") == "text/html");
    // The location header names the address that was asked on the NAS, without the query string.
    BOOST_TEST(firstHeader(rep, "Qs-Backend-Content-Location") == nas.url("/nas/app/page.html"));
    const auto sent = nas.requests();
    BOOST_TEST_REQUIRE(sent.size() == 1u);
    // The search with rfind at position 0 is a prefix test. Method and body are forwarded, whereas
    // the query and the caller's cookie are not.
    BOOST_TEST(sent[0].rfind("POST /nas/app/page.html HTTP/1.1", 0) == 0, sent[0]);
    BOOST_TEST(sent[0].find("Cookie") == std::string::npos);
    BOOST_TEST(sent[0].find("posted") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(unreachable_nas_endpoint_gives_the_connection_error_page) {
    qs::test::TempDir folder;
    uint16_t closedPort = 0;
    {
        qs::test::ScriptedHttpServer gone;
        // The port is taken from a server that is gone at the end of this block, which yields a
        // number that was free a moment ago and on which no one should be listening.
        closedPort = gone.port();
    }
    qs::test::restartSettings({"ServiceBaseUrl=http://127.0.0.1:" + std::to_string(closedPort), "LogDir=" + (folder / "log").string()});
    const FileRequestHandler handler("");
    qs::http::reply rep;
    handler.handleRequest(parsedRequest("GET", "/index.html"), rep, std::nullopt);
    BOOST_TEST(rep.status == 502);
    BOOST_TEST(firstHeader(rep, "Content-Type") == "text/html; charset=utf-8");
    const std::string app = qs::svc<qs::SettingsManager>()->getApplicationName();
    BOOST_TEST(rep.body.find("<title>" + app + "</title>") != std::string::npos);
    BOOST_TEST(rep.body.find(app + " unreachable") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(engine_serves_web_files_and_its_log_over_sockets) {
    qs::test::TempDir folder;
    const std::string page = webSampleBytes(300);
    qs::test::writeFile(folder / "www" / "page.txt", page);
    qs::test::writeFile(folder / "ui.pak", pakBundle({{"app.js.gz", "gz"}}));
    qs::test::writeFile(folder / "log" / "qs_localrest_child.log", "engine log\n");
    struct Mode {
        std::string root;
        bool authorization;
    };
    // The first round serves a folder without authorisation, the second a bundle with it. Both
    // children use the same config, var and log folders, so the first must have ended before the
    // second starts.
    for (const Mode& mode : {Mode{(folder / "www").string(), false}, Mode{(folder / "ui.pak").string(), true}}) {
        qs::test::ChildProcess child({qs::test::helperProgram("qs_localrest_child").string(),
                                      "ConfigDir=" + folder.path().string(), "VarDir=" + (folder / "var").string(),
                                      "LogDir=" + (folder / "log").string(), "TmpDir=" + (folder / "tmp").string(),
                                      "WebUIPort=0", "WebUIWWWRoot=" + mode.root,
                                      std::string("WebUIUseAuthorization=") + (mode.authorization ? "yes" : "no")});
        BOOST_TEST_REQUIRE(child.waitForOutput("PORT=", std::chrono::seconds(60)));
        std::smatch match;
        const std::string output = child.output();
        // The port was requested as 0, so the real number is known only from the child's output.
        // The newline in the pattern keeps a number that has been read only in part from being
        // taken for the port.
        BOOST_TEST_REQUIRE(std::regex_search(output, match, std::regex("PORT=(\\d+)\n")));
        const auto port = static_cast<uint16_t>(std::stoi(match[1]));
        const std::string base = "http://127.0.0.1:" + std::to_string(port);

        const std::string session = mode.authorization ? qs::test::readSession(folder / "var") : std::string();
        const std::string authorization = mode.authorization ? "Authorization: " + session + "\r\n" : "";
        // The request is written by hand because an HTTP client may shorten "/../x" to "/x" before
        // sending it. The session goes along when authorisation is on; otherwise the answer could
        // be 401 and would say nothing about the path.
        const auto escape = qs::test::rawExchange(port, "GET /../x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                                            "\r\n" + authorization + "\r\n");
        BOOST_TEST_REQUIRE(escape.has_value());
        BOOST_TEST(escape->status == 400);

        if (mode.authorization) {
            const auto gz =
                qs::test::httpRequest("GET", base + "/app.js", {{"Accept-Encoding", "gzip"}, {"Authorization", session}});
            BOOST_TEST(gz.status == 200);
            BOOST_TEST(gz.header("Content-Encoding") == "gzip");
            // This request and the next each leave out one of the two headers: without gzip the
            // member is not found, without the session the caller is refused before that matters.
            BOOST_TEST(qs::test::httpRequest("GET", base + "/app.js", {{"Authorization", session}}).status == 404);
            BOOST_TEST(qs::test::httpRequest("GET", base + "/app.js", {{"Accept-Encoding", "gzip"}}).status == 401);
            // The log is the engine's: it needs the session.
            BOOST_TEST(qs::test::httpRequest("GET", base + "/log").status == 401);
            const auto log = qs::test::httpRequest("GET", base + "/log", {{"Authorization", session}});
            BOOST_TEST(log.status == 200);
            BOOST_TEST(log.header("Content-Type") == "text/plain; charset=utf-8");
            BOOST_TEST(qs::test::httpRequest("GET", base + "/diagnostics.zip").status == 401);
        } else {
            const auto range = qs::test::httpRequest("GET", base + "/page.txt", {{"Range", "bytes=51-100"}});
            BOOST_TEST(range.status == 206);
            BOOST_TEST(range.header("Content-Range") == "bytes 51-100/*");
            BOOST_TEST(range.body == page.substr(51, 50));
            const auto log = qs::test::httpRequest("GET", base + "/log");
            BOOST_TEST(log.status == 200);
            BOOST_TEST(log.header("Content-Type") == "text/plain; charset=utf-8");
            const auto zip = qs::test::httpRequest("GET", base + "/diagnostics.zip");
            BOOST_TEST(zip.status == 200);
            BOOST_TEST(zip.header("Content-Type") == "application/zip");
            // A zip archive starts with the letters "PK", so this tells a real archive from an
            // error page sent with the same type.
            BOOST_TEST(zip.body.rfind("PK", 0) == 0);
        }
        child.signal(SIGTERM);
        // The engine must treat SIGTERM as a normal end and exit with 0. Waiting here also keeps
        // the two rounds from overlapping.
        BOOST_TEST(child.wait(std::chrono::seconds(60)) == 0);
    }
}

BOOST_AUTO_TEST_SUITE_END()
