/*
 * Edits header lists and takes query strings and addresses apart. Header lookups are linear scans
 * that ignore ASCII case and keep the list's order. Query parsing and encoding share a map, so the
 * original parameter order is lost. Address parsing eats the text from the left, writing each part
 * into the request as it is found.
 */
#include "http/HttpMessage.h"

#include "utils/StringUtil.h"
#include "utils/UrlEncode.h"

#include <algorithm>

#include <stdexcept>

namespace qs::http {

std::vector<std::string> headerValues(const Headers& headers, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (util::equalsIgnoringAsciiCase(key, name)) {
            values.push_back(value);
        }
    }
    return values;
}

void setHeader(Headers& headers, const std::string& name, const std::string& value) {
    for (auto& header : headers) {
        if (util::equalsIgnoringAsciiCase(header.first, name)) {
            header.second = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

void removeHeader(Headers& headers, const std::string& name) {
    std::erase_if(headers, [&](const Header& header) { return util::equalsIgnoringAsciiCase(header.first, name); });
}

QueryMap parseQuery(const std::string& text) {
    QueryMap query;
    const auto mark = text.find('?');
    if (mark == std::string::npos) {
        return query;
    }
    // Decoding is tried for key and value separately, so a malformed value does not keep its key
    // from being decoded.
    const auto decodedOrAsWritten = [](const std::string& part) { return urlDecode(part).value_or(part); };
    size_t start = mark + 1;
    while (true) {
        // Without a further "&" find() gives npos, which min() turns into the text's size; that
        // marks the last piece. For "?a=1&b" the pieces are "a=1" and "b", giving a=1 and b=b.
        const auto end = std::min(text.find('&', start), text.size());
        const std::string piece = text.substr(start, end - start);
        const auto equals = piece.find('=');
        const std::string key = equals == std::string::npos ? piece : piece.substr(0, equals);
        const std::string value = equals == std::string::npos ? piece : piece.substr(equals + 1);
        query[decodedOrAsWritten(key)] = decodedOrAsWritten(value);
        if (end == text.size()) {
            return query;
        }
        start = end + 1;
    }
}

std::string encodeQuery(const QueryMap& query) {
    std::string text;
    for (const auto& [key, value] : query) {
        // Each pair adds at least "=", so the text is empty only before the first one.
        if (!text.empty()) {
            text += '&';
        }
        text += key + '=' + urlEncode(value);
    }
    return text;
}

// A part the address lacks leaves its field untouched, except the port, which gets the scheme's
// default first.
void parseUrl(request& r) {
    const std::string& url = r.url;
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0) {
        throw std::runtime_error("Bad URL: " + url);
    }
    const std::string scheme = url.substr(0, schemeEnd);
    if (util::equalsIgnoringAsciiCase(scheme, "http")) {
        r.tls = 0;
        r.port = "80";
    } else if (util::equalsIgnoringAsciiCase(scheme, "https")) {
        r.tls = 1;
        r.port = "443";
    } else {
        throw std::runtime_error("Unsupported scheme URL: " + url);
    }

    std::string rest = url.substr(schemeEnd + 3);
    const auto at = rest.find('@');
    // An "@" after the first "/" belongs to the path. Without a "/" find() gives npos, which is
    // larger than any position, so the test still holds.
    if (at != std::string::npos && at < rest.find('/')) {
        r.userInfo = rest.substr(0, at);
        rest.erase(0, at + 1);
    }

    // The port separator is looked for in the authority only: a ":" in the path or query (an ISO
    // time in a signed address) must not split the host.
    const auto slash = rest.find('/');
    const auto colon = rest.rfind(':', slash == std::string::npos ? std::string::npos : slash);
    const bool hasPort = colon != std::string::npos && (slash == std::string::npos || colon < slash);
    if (hasPort) {
        if (colon == 0) {
            throw std::runtime_error("Bad URL: " + url);
        }
        r.host = rest.substr(0, colon);
        rest.erase(0, colon + 1);
    }

    // Once the host is cut off, the remaining text starts with the port. "example:8080/a" leaves
    // "8080/a", giving port 8080 and path "/a"; "example/a" has no port, so the same split yields
    // the host.
    std::string& hostOrPort = hasPort ? r.port : r.host;
    const auto pathStart = rest.find('/');
    if (pathStart == std::string::npos) {
        hostOrPort = rest;
    } else if (pathStart == 0) {
        // With "example:/a" nothing stands before the slash, so the default port stays.
        r.path = rest;
    } else {
        hostOrPort = rest.substr(0, pathStart);
        r.path = rest.substr(pathStart);
    }
}

} // namespace qs::http
