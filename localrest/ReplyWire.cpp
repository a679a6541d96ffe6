/*
 * Maps status codes to fixed status lines and HTML pages, and lays a reply out as a list of text
 * ranges. One table serves both statusLine and stockReply, each with its own fallback for a code
 * the table lacks. toBuffers takes the first line from statusLine and the rest from the reply,
 * copying no text.
 */
#include "localrest/ReplyWire.h"

#include <fmt/format.h>

#include <map>

namespace qs::http {

namespace {

// The line includes its closing CRLF, so it can go out as it stands; the page may be empty.
struct StatusText {
    std::string_view line;
    std::string_view page;
};

constexpr std::string_view kServerErrorPage =
    "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1></body></html>";

// Built on the first call, which C++ makes safe among threads, and constant afterwards. The views
// point at string literals, so they outlive any reply.
const std::map<int32_t, StatusText>& statusTexts() {
    // The empty page for 200 makes stockReply(200) announce a Content-Length of 0.
    static const std::map<int32_t, StatusText> texts = {
        {200, {"HTTP/1.1 200 OK\r\n", ""}},
        {201, {"HTTP/1.1 201 Created\r\n", "<html><head><title>Created</title></head><body><h1>201 Created</h1></body></html>"}},
        {202, {"HTTP/1.1 202 Accepted\r\n", "<html><head><title>Accepted</title></head><body><h1>202 Accepted</h1></body></html>"}},
        {204, {"HTTP/1.1 204 No Content\r\n", "<html><head><title>No Content</title></head><body><h1>204 Content</h1></body></html>"}},
        {206, {"HTTP/1.1 206 Partial Content\r\n", kServerErrorPage}},
        {300, {"HTTP/1.1 300 Multiple Choices\r\n", "<html><head><title>Multiple Choices</title></head><body><h1>300 Multiple Choices</h1></body></html>"}},
        {301, {"HTTP/1.1 301 Moved Permanently\r\n", "<html><head><title>Moved Permanently</title></head><body><h1>301 Moved Permanently</h1></body></html>"}},
        {302, {"HTTP/1.1 302 Moved Temporarily\r\n", "<html><head><title>Moved Temporarily</title></head><body><h1>302 Moved Temporarily</h1></body></html>"}},
        {304, {"HTTP/1.1 304 Not Modified\r\n", "<html><head><title>Not Modified</title></head><body><h1>304 Not Modified</h1></body></html>"}},
        {400, {"HTTP/1.1 400 Bad Request\r\n", "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>"}},
        {401, {"HTTP/1.1 401 Unauthorized\r\n", "<html><head><title>Unauthorized</title></head><body><h1>401 Unauthorized</h1></body></html>"}},
        {403, {"HTTP/1.1 403 Forbidden\r\n", "<html><head><title>Forbidden</title></head><body><h1>403 Forbidden</h1></body></html>"}},
        {404, {"HTTP/1.1 404 Not Found\r\n", "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>"}},
        {416, {"HTTP/1.1 416 Range Not Satisfiable\r\n", kServerErrorPage}},
        {500, {"HTTP/1.1 500 Internal Server Error\r\n", kServerErrorPage}},
        {501, {"HTTP/1.1 501 Not Implemented\r\n", "<html><head><title>Not Implemented</title></head><body><h1>501 Not Implemented</h1></body></html>"}},
        {502, {"HTTP/1.1 502 Bad Gateway\r\n", "<html><head><title>Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>"}},
        {503, {"HTTP/1.1 503 Service Unavailable\r\n", "<html><head><title>Service Unavailable</title></head><body><h1>503 Service Unavailable</h1></body></html>"}},
    };
    return texts;
}

// Fallback that gives each reply a well-formed first line, whatever status a handler has set.
constexpr std::string_view kNotImplementedLine = "HTTP/1.1 501 Not Implemented\r\n";
constexpr std::string_view kHeaderSeparator = ": ";
constexpr std::string_view kLineEnd = "\r\n";

} // namespace

std::string_view statusLine(int32_t status) {
    const auto found = statusTexts().find(status);
    return found == statusTexts().end() ? kNotImplementedLine : found->second.line;
}

reply stockReply(int32_t status) {
    reply rep;
    rep.status = status;
    const auto found = statusTexts().find(status);
    rep.body = std::string(found == statusTexts().end() ? kServerErrorPage : found->second.page);
    // Counted from the body, so it has to follow the body's assignment; changing the body later
    // would make the length wrong.
    rep.headers.emplace_back(names::contentLength, fmt::format("{}", rep.body.size()));
    rep.headers.emplace_back(names::contentType, "text/html");
    return rep;
}

std::vector<std::string_view> toBuffers(const reply& rep) {
    std::vector<std::string_view> buffers;
    // Four ranges per header, plus status line, blank line and body: two headers make 2 * 4 + 3 =
    // 11.
    buffers.reserve(rep.headers.size() * 4 + 3);
    buffers.push_back(statusLine(rep.status));
    for (const auto& [name, value] : rep.headers) {
        // The loop binds by reference; a copy of the pair would leave these views dangling.
        buffers.push_back(name);
        buffers.push_back(kHeaderSeparator);
        buffers.push_back(value);
        buffers.push_back(kLineEnd);
    }
    // The blank line ends the head and is needed even when there are no headers.
    buffers.push_back(kLineEnd);
    buffers.push_back(rep.body);
    return buffers;
}

} // namespace qs::http
