/*
 * Serves web files from a remote endpoint, a single bundle file or a folder; the constructor picks
 * the source once from the root it is given. The request handler checks and decodes the target,
 * treats the log and the diagnostics archive apart behind an access check, and hands other paths
 * to the reader for the chosen source. The file and bundle readers fill status and body, after
 * which the handler adds length and type. The proxy reader completes its reply itself, and an
 * exception from any of the readers becomes a 404.
 */
#include "localrest/FileRequestHandler.h"

#include "cloud/AccountInfo.h"
#include "core/EndpointsManager.h"
#include "core/SettingsManager.h"
#include "http/Client.h"
#include "localrest/BaseHandler.h"
#include "localrest/ReplyWire.h"
#include "localrest/WebAuth.h"
#include "utils/LogEntry.h"
#include "utils/UrlEncode.h"
#include "utils/Util.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/replace.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <fstream>
#include <map>
#include <memory>

namespace qs::http::server3 {

namespace {

constexpr std::streamsize kReadBlock = 512;
// 31536000 seconds are 365 days of 86400 seconds.
constexpr const char* kLongCache = "private, max-age=31536000";
constexpr const char* kLogPath = "/log";
constexpr const char* kDiagnosticsPath = "/diagnostics.zip";

// The page of a NAS web endpoint that could not be reached; "{app}" stands for the application.
constexpr const char* kConnectionErrorPage =
    "\n\t\t\t\t\t\t\t<html>\n\t\t\t\t\t\t\t\t<head>\n\t\t\t\t\t\t\t\t\t<title>{app}</title>\n\t\t\t\t\t\t\t\t</head>\n"
    "\t\t\t\t\t\t\t\t<body>\n\t\t\t\t\t\t\t\t\t<h1 style=\"text-align:center\">\xE2\x9A\xA0\xEF\xB8\x8F<span "
    "style=\"color:#ff0000\">CONNECTION ERROR</span></h1>\n\t\t\t\t\t\t\t\t\t<h1 style=\"text-align:center\">{app} "
    "unreachable</h1>\n\t\t\t\t\t\t\t\t\t<h3 style=\"text-align:center\">Please try later</h3>\n\t\t\t\t\t\t\t\t</body>\n"
    "\t\t\t\t\t\t\t</html>\t\t\t\t\t\t\t\n\t\t\t\t\t\t";

// The whole text must be a number in range: "", "12x" and "3000000000" give no value. The
// comparison with the end of the text is what refuses trailing characters.
std::optional<int32_t> wholeInt32(const std::string& text) {
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// As above for unsigned values: "-1" gives no value, because from_chars accepts no sign here.
std::optional<uint64_t> wholeUint64(const std::string& text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Pieces of a text split at every "=" and "-", empty pieces kept.
std::vector<std::string> rangePieces(const std::string& value) {
    // Starts with one empty piece, so there is always a last one to append to. "bytes=0-499" gives
    // "bytes", "0", "499"; "bytes=-500" gives "bytes", "", "500"; "bytes=100-" gives "bytes",
    // "100", "".
    std::vector<std::string> pieces(1);
    for (const char c : value) {
        if (c == '=' || c == '-') {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    return pieces;
}

std::string fileExtension(const std::string& path) {
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    // A dot in a folder name does not count: "/v1.2/readme" has no extension, while
    // "/v1.2/app.min.js" has "js".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return {};
    }
    return path.substr(dot + 1);
}

// The base address of the NAS web endpoint of the configured backend. A stand-in service
// (ServiceBaseUrl) serves the web files too, as it does the web site.
std::string nasWebEndpoint() {
    const std::string override = qs::settings::serviceBaseUrl.value();
    if (!override.empty()) {
        return override;
    }
    const std::string backend = boost::algorithm::to_lower_copy(qs::settings::serviceBackend.value());
    if (backend == "qa" || backend == "dev" || backend == "stg") {
        return "https://nas." + backend + ".quillstone.example";
    }
    return "https://nas.quillstone.example";
}

// Computed once per process, so a later change of the tag is not seen. The part from the last dash
// on is cut: "web-7-123" becomes "web-7".
const std::string& environmentTag() {
    static const std::string tag = [] {
        const std::string full = currentEnvTag();
        const auto dash = full.rfind('-');
        return dash == std::string::npos ? full : full.substr(0, dash);
    }();
    return tag;
}

bool acceptsGzip(const request& req) {
    for (const auto& [name, value] : req.headers) {
        if (name == names::acceptEncoding && value.find("gzip") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Whether the caller may read the log and the diagnostics; answers 401 when not.
bool mayReadDiagnostics(const request& req, reply& rep, const std::optional<Path>& hook) {
    // With a hook both checks must pass. webAuthCheck() reports a refusal by setting a status, and
    // that reply is left as it is.
    if (hook) {
        webAuthCheck(*hook, req, rep);
        if (rep.status != 0) {
            return false;
        }
    }
    if (isAuthorized(req)) {
        return true;
    }
    // Replaces the whole reply, so the header has to be added afterwards.
    rep = stockReply(401);
    rep.headers.emplace_back(names::wwwAuthenticate, "session GUID");
    return false;
}

} // namespace

// A root that names neither nothing nor a regular file counts as a folder, even if it does not
// exist; requests then end in 404. In proxy mode root_ holds a base URL instead of a path.
FileRequestHandler::FileRequestHandler(const std::string& root) : root_(root) {
    if (root.empty()) {
        mode_ = Proxy;
        root_ = nasWebEndpoint();
        QS_LOG_INFO("Local REST proxy mode");
    } else if (qs::util::existsRegularFile(Path(root))) {
        mode_ = PakBundle;
        QS_LOG_INFO("Local REST PAK file mode");
    } else {
        mode_ = LocalFolder;
        QS_LOG_INFO("Local REST local folder mode");
    }
}

std::string FileRequestHandler::mimeType(const std::string& extension) {
    static const std::map<std::string, std::string> types = {
        {"gif", "image/gif"},
        {"htm", "text/html; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"jpg", "image/jpeg"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"log", "text/plain; charset=utf-8"},
        {"zip", "application/zip"},
    };
    // The lookup is case-sensitive, so "PNG" gets the fallback type just as an unknown extension
    // does.
    const auto found = types.find(extension);
    return found == types.end() ? "text/plain" : found->second;
}

void FileRequestHandler::handleRequest(const request& req, reply& rep, const std::optional<Path>& hook) const {
    const std::string& target = req.url;
    // Two dots in a row are refused anywhere in the target, even inside a name such as "a..b" or
    // in the query.
    if (target.empty() || target.front() != '/' || target.find("..") != std::string::npos) {
        rep = stockReply(400);
        return;
    }
    // The query is cut off before decoding, so an escaped "?" or "#" stays part of the file name.
    // The search for ".." is repeated afterwards because "%2e%2e" turns into dots only by
    // decoding.
    const auto decoded = urlDecode(target.substr(0, target.find_first_of("?#")));
    if (!decoded || decoded->find("..") != std::string::npos) {
        rep = stockReply(400);
        return;
    }
    std::string path = *decoded;
    // The path cannot be empty here: the target starts with "/", which lies before any "?" or "#".
    // "/app/?v=1" becomes "/app/index.html".
    if (path.back() == '/') {
        path += "index.html";
    }
    std::string extension = fileExtension(path);
    std::shared_ptr<Path> diagnostics;
    if (path == kLogPath) {
        // The path has no extension of its own, so the one that selects the content type is set by
        // hand.
        extension = "log";
        if (!mayReadDiagnostics(req, rep, hook)) {
            return;
        }
    } else if (path == kDiagnosticsPath) {
        // Checked before the archive is made: packing the logs is no work to do for a refused caller.
        if (!mayReadDiagnostics(req, rep, hook)) {
            return;
        }
        try {
            diagnostics = svc<AccountInfo>()->prepareDiagnostics();
        } catch (const std::exception& e) {
            // Without an archive the path is served like any other.
            QS_LOG_WARNING("Can't prepare the diagnostics archive: {}", e.what());
        }
        extension = "zip";
    }
    try {
        // The log and the archive come before the test of the mode, so they are read from this
        // machine in proxy mode too. They also get no long-lived cache header, as their content
        // changes.
        if (path == kLogPath) {
            const auto& settings = svc<SettingsManager>();
            getFromFile(settings->getLogDir(false) / (settings->getApplicationName() + ".log"), req, rep);
        } else if (diagnostics) {
            getFromFile(*diagnostics, req, rep);
        } else if (mode_ == LocalFolder) {
            // May be set before reading: on failure getFromFile() replaces the whole reply, and
            // this header goes with it.
            rep.headers.emplace_back("Cache-Control", kLongCache);
            getFromFile(Path(root_ + path), req, rep);
        } else if (mode_ == Proxy) {
            proxyRequest(path, req, rep);
            return;
        } else {
            // Names in the bundle have no leading slash, hence the cut of the first character.
            getFromPak(Path(root_), path.substr(1), req, rep);
            rep.headers.emplace_back("Cache-Control", kLongCache);
        }
    } catch (...) {
        // Catches everything because getFromPak() throws a plain int. The new reply also discards
        // whatever a reader had already filled in.
        rep = stockReply(404);
        return;
    }
    if (rep.status == 200 || rep.status == 206) {
        // For a 206 this is the length of the part that was read, not of the file.
        rep.headers.emplace_back(names::contentLength, std::to_string(rep.body.size()));
        rep.headers.emplace_back(names::contentType, mimeType(extension));
    }
}

void FileRequestHandler::getFromFile(Path_cref file, const request& req, reply& rep) {
    rep.status = 200;
    std::ifstream in(file.string(), std::ios::binary);
    if (!in) {
        rep = stockReply(404);
        return;
    }
    rep.headers.emplace_back("Accept-Ranges", "bytes");
    const auto ranges = req.headerValues(names::range);
    int64_t start = 0;
    // The last byte wanted, inclusive. For an open range such as "bytes=100-" it keeps this value
    // and the end of the file stops the reading.
    int64_t end = INT32_MAX;
    int64_t size = 0;
    if (!ranges.empty()) {
        size = static_cast<int64_t>(qs::util::fileSize(file));
        const auto pieces = rangePieces(ranges.front());
        if (pieces.size() >= 2 && pieces[0] == "bytes") {
            if (pieces.size() >= 3) {
                if (const auto last = wholeInt32(pieces[2])) {
                    end = *last;
                }
            }
            if (const auto first = wholeInt32(pieces[1])) {
                start = *first;
            } else {
                // A suffix longer than the file asks for all of it.
                start = std::max<int64_t>(size - end, 0);
                end = size - 1;
            }
            // A reversed range such as "bytes=500-100" is ignored: the file is sent from its
            // beginning with status 200.
            if (start > end) {
                start = 0;
                end = size - 1;
            } else {
                in.seekg(start);
                rep.status = 206;
            }
        }
    }
    if (ranges.empty() || start < size) {
        char block[kReadBlock];
        while (in) {
            const int64_t position = static_cast<int64_t>(in.tellg());
            if (position < 0 || position > end) {
                break;
            }
            // Both ends are inclusive, hence the 1. For "bytes=0-599" the first round reads 512
            // bytes and the second 599 - 512 + 1 = 88; the next position, 600, ends the loop.
            const std::streamsize wanted = std::min<int64_t>(kReadBlock, end - position + 1);
            in.read(block, wanted);
            if (in.gcount() <= 0) {
                break;
            }
            rep.body.append(block, static_cast<size_t>(in.gcount()));
        }
    }
    // An empty file is an error only when a range was asked for; without one it stays a 200 with
    // an empty body.
    if (rep.body.empty() && !ranges.empty()) {
        rep = stockReply(416);
        rep.headers.emplace_back(names::contentRange, "bytes */" + std::to_string(size));
        return;
    }
    if (rep.status == 206) {
        rep.headers.emplace_back(names::contentRange,
                                 "bytes " + std::to_string(start) + "-" +
                                     std::to_string(start + static_cast<int64_t>(rep.body.size()) - 1) + "/*");
    }
}

// The bundle starts with an index of lines "size name", ended by an empty line; the contents
// follow back to back in the same order. After "10 index.html" and "20 app.js.gz", the entry for
// "app.js" has offset 10 and size 20. Failures are thrown as an int, and the caller turns them
// into a 404.
void FileRequestHandler::getFromPak(Path_cref bundle, const std::string& name, const request& req, reply& rep) {
    std::ifstream index(bundle.string(), std::ios::binary);
    if (!index) {
        throw 404;
    }
    std::optional<uint64_t> entryOffset;
    uint64_t entrySize = 0;
    bool compressed = false;
    uint64_t offset = 0;
    std::string line;
    bool indexEnded = false;
    while (std::getline(index, line)) {
        if (line.empty()) {
            indexEnded = true;
            break;
        }
        // The entry is known, but the loop must run on to the empty line, because the contents
        // start right after it.
        if (entryOffset) {
            continue;
        }
        const auto space = line.find(' ');
        const auto size = wholeUint64(line.substr(0, space));
        // A line without a space must stop here: npos + 1 wraps to 0, and the whole line would
        // pass for a name.
        if (!size || space == std::string::npos) {
            throw 404;
        }
        const std::string entry = line.substr(space + 1);
        // The first match in index order wins, whether it is the plain name or the one with ".gz".
        if (entry == name || entry == name + ".gz") {
            entryOffset = offset;
            entrySize = *size;
            compressed = entry != name;
        }
        offset += *size;
    }
    // Without the empty line the contents' start is unknown: serving would read wrong bytes.
    if (!indexEnded || !entryOffset) {
        throw 404;
    }
    // Valid only while the last line read is the empty one: the position is then the first byte of
    // the contents.
    const auto contentStart = static_cast<uint64_t>(index.tellg());
    std::ifstream content(bundle.string(), std::ios::binary);
    if (!content) {
        throw 404;
    }
    content.seekg(static_cast<std::streamoff>(contentStart + *entryOffset));
    rep.status = 200;
    if (compressed) {
        // The stored bytes are sent as they are, with no unpacking, so a client that does not name
        // gzip cannot be served this entry.
        if (!acceptsGzip(req)) {
            throw 404;
        }
        rep.headers.emplace_back(names::contentEncoding, "gzip");
    }
    char block[kReadBlock];
    for (uint64_t left = entrySize; left > 0;) {
        const auto wanted = static_cast<std::streamsize>(std::min<uint64_t>(left, kReadBlock));
        content.read(block, wanted);
        // A short read means that the bundle ends before the size its index gives; the part
        // already in the body is dropped with the reply.
        if (content.gcount() != wanted) {
            throw 404;
        }
        rep.body.append(block, static_cast<size_t>(wanted));
        left -= static_cast<uint64_t>(wanted);
    }
}

namespace {

// "/a b/c" as "/a%20b/c": each segment escaped, so nothing of the path can end the request line
// or add to the target what the client did not ask for.
std::string encodedPathSegments(const std::string& path) {
    std::string encoded;
    size_t start = 0;
    // The "<=" gives a path that ends in "/" one last empty segment, so "/a/" comes out as "/a/"
    // with its slashes unchanged.
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        encoded += urlEncode(path.substr(start, end - start));
        if (slash == std::string::npos) {
            break;
        }
        encoded += '/';
        start = slash + 1;
    }
    return encoded;
}

} // namespace

void FileRequestHandler::proxyRequest(const std::string& path, const request& req, reply& rep) const {
    std::string forwarded = path;
    // Requires a segment after "envtag". With the tag "web-7", "/envtag/app.js" is fetched as
    // "/web-7/app.js"; the 6 is the length of the word replaced.
    if (req.pathSegments.size() > 1 && req.pathSegments.front() == "envtag") {
        const auto found = forwarded.find("envtag");
        if (found != std::string::npos) {
            forwarded.replace(found, 6, environmentTag());
        }
    }
    const std::string url = root_ + encodedPathSegments(forwarded);
    Client client;
    // Method, URL and body are passed on. The caller's headers are not, so the session value it
    // may carry for the local server is not copied into this request.
    client.request.method = req.method;
    client.request.url = url;
    client.request.body = req.body;
    try {
        client.execute();
    } catch (...) {
        // A status means that the endpoint did answer, so the failure is passed up and becomes a
        // 404. Without one it counts as unreachable and the error page is sent.
        if (client.response.status != 0) {
            throw;
        }
        std::string page = kConnectionErrorPage;
        boost::algorithm::replace_all(page, "{app}", svc<SettingsManager>()->getApplicationName());
        rep.status = 502;
        rep.headers.clear();
        rep.headers.emplace_back(names::contentType, "text/html; charset=utf-8");
        rep.headers.emplace_back("Qs-Backend-Content-Location", url);
        rep.body = std::move(page);
        // Needed here because handleRequest() returns straight after the proxy branch and adds no
        // length or type.
        rep.headers.emplace_back(names::contentLength, std::to_string(rep.body.size()));
        return;
    }
    rep.status = client.response.status;
    rep.headers = client.response.headers;
    rep.body = client.response.body;
    rep.headers.emplace_back("Qs-Backend-Content-Location", url);
    rep.removeHeader("X-Frame-Options");
    // The body arrives here whole and de-chunked: the copied framing headers would no longer fit it.
    rep.removeHeader("Transfer-Encoding");
    setHeader(rep.headers, names::contentLength, std::to_string(rep.body.size()));
}

} // namespace qs::http::server3
