#pragma once
// The request and reply records of HTTP/1.x exchanges, shared by the outgoing client and the local
// server: the client fills a request, sends it and fills the reply; the server parses a request
// and sends a reply. Plain values without any network code, so both sides (and their tests) can
// include this header cheaply. Also the header, content-type and method names both sides use.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qs::http {

using Header = std::pair<std::string, std::string>;
// Headers in the order written or received; the same name may occur more than once.
using Headers = std::vector<Header>;

// Values of every header named `name` (compared ignoring case), in order.
std::vector<std::string> headerValues(const Headers& headers, const std::string& name);
// Replaces the value of the first header named `name` (ignoring case), or appends the pair.
void setHeader(Headers& headers, const std::string& name, const std::string& value);
// Removes every header named `name` (ignoring case); the others keep their order.
void removeHeader(Headers& headers, const std::string& name);

using QueryMap = std::unordered_map<std::string, std::string>;
// The parameters after the first "?" of a text (none without one). Pieces split at every "&",
// empty ones included; a piece without "=" maps to itself; a later key overwrites an earlier
// one; a key or value that can't be percent-decoded is kept as written.
QueryMap parseQuery(const std::string& text);
// "key=value" pairs joined by "&" in the map's order, without "?": keys as they are, values
// percent-encoded.
std::string encodeQuery(const QueryMap& query);

struct request {
    std::string method;
    // Client: the absolute "http" or "https" address. Server: the request target of the request line.
    std::string url;
    int32_t versionMajor = 1;
    int32_t versionMinor = 1;
    Headers headers;
    // Filled by the server's parser only: the URL-decoded path segments and query parameters, and
    // the text after "#".
    std::vector<std::string> pathSegments;
    QueryMap queryParameters;
    std::string fragment;
    // The body when no streaming body source is used.
    std::string body;
    // Filled by parseUrl: 1 for "https", 0 for "http".
    int32_t tls = 0;
    // "user:password" of an address; only proxy addresses carry one.
    std::string userInfo;
    std::string host;
    std::string port;
    // Path and query starting with "/"; empty means "/".
    std::string path;
    // Filled by the server's connection only.
    std::string remoteAddress;
    uint16_t remotePort = 0;
    std::string localAddress;
    uint16_t localPort = 0;

    void setHeader(const std::string& name, const std::string& value) { http::setHeader(headers, name, value); }
    std::vector<std::string> headerValues(const std::string& name) const { return http::headerValues(headers, name); }
    void removeHeader(const std::string& name) { http::removeHeader(headers, name); }
};

// Also thrown by the client to end an exchange early with a final answer (a proxy refusing the
// tunnel, a server refusing "100-Continue"); execute() turns it into its normal result.
struct reply {
    int32_t status = 0;
    // Client: the rest of the status line after the code, as read: the leading blank and the
    // trailing carriage return are kept.
    std::string reason;
    Headers headers;
    std::string body;

    std::vector<std::string> headerValues(const std::string& name) const { return http::headerValues(headers, name); }
    void removeHeader(const std::string& name) { http::removeHeader(headers, name); }
};

// Splits `r.url` into tls, userInfo, host, port and path (nothing is decoded). Throws
// std::runtime_error "Bad URL: <url>" or "Unsupported scheme URL: <url>".
void parseUrl(request& r);

// Names shared by the client, the REST layer and the local server.
namespace names {
inline constexpr const char* contentLength = "Content-Length";
inline constexpr const char* acceptEncoding = "Accept-Encoding";
inline constexpr const char* contentEncoding = "Content-Encoding";
inline constexpr const char* contentType = "Content-Type";
inline constexpr const char* authorization = "Authorization";
inline constexpr const char* wwwAuthenticate = "WWW-Authenticate";
inline constexpr const char* date = "Date";
inline constexpr const char* dateIso = "date-iso";
inline constexpr const char* accessControlRequestMethod = "Access-Control-Request-Method";
inline constexpr const char* accessControlRequestHeaders = "Access-Control-Request-Headers";
inline constexpr const char* accessControlAllowMethods = "Access-Control-Allow-Methods";
inline constexpr const char* accessControlAllowHeaders = "Access-Control-Allow-Headers";
inline constexpr const char* accessControlAllowOrigin = "Access-Control-Allow-Origin";
inline constexpr const char* origin = "Origin";
inline constexpr const char* connection = "Connection";
inline constexpr const char* xShareToken = "X-Share-Token";
inline constexpr const char* xParentShareToken = "X-Parent-Share-Token";
inline constexpr const char* range = "Range";
inline constexpr const char* contentRange = "Content-Range";
inline constexpr const char* xLastModifiedIso = "X-Last-Modified-ISO";

inline constexpr const char* applicationJson = "application/json";
inline constexpr const char* applicationJsonUtf8 = "application/json; charset=utf-8";

inline constexpr const char* GET = "GET";
inline constexpr const char* PUT = "PUT";
inline constexpr const char* POST = "POST";
inline constexpr const char* DELETE = "DELETE";
inline constexpr const char* HEAD = "HEAD";
inline constexpr const char* CONNECT = "CONNECT";
inline constexpr const char* OPTIONS = "OPTIONS";
inline constexpr const char* PATCH = "PATCH";
} // namespace names

} // namespace qs::http
