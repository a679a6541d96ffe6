/*
 * Computes AWS Signature Version 4 in two forms: signHeaders puts it into the headers of a
 * request, presignUrl into the query of an address. Both fill a Canonical and pass it down the
 * same chain, where canonicalRequest fixes the text, stringToSign hashes it together with time and
 * scope, and signature keys it with a key derived for the day, region and service. One `when` has
 * to run through the whole chain, because the time appears in the request as well as in the scope
 * and the key. Signing changes nothing in the signer itself.
 */
#include "transfer/S3Signer.h"

#include "utils/StringUtil.h"
#include "utils/HashInterface.h"
#include "utils/TimeUtil.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cctype>
#include <map>

namespace qs::amazons3client {

namespace {

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Header values are trimmed and inner runs of blanks become one blank.
std::string canonicalHeaderValue(const std::string& value) {
    std::string out;
    // A blank is only remembered here and written before the next visible character. Leading
    // blanks are dropped because `out` is still empty, trailing ones because no character follows:
    // "  a \t b " becomes "a b".
    bool blank = false;
    for (const char c : value) {
        if (c == ' ' || c == '\t') {
            blank = !out.empty();
            continue;
        }
        if (blank) {
            out += ' ';
            blank = false;
        }
        out += c;
    }
    return out;
}

// Returns -1 for anything that is no hexadecimal digit, which percentDecode uses to leave a
// malformed escape as it stands.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Percent-escapes only: a "+" in a query we built ourselves is a plus sign, never a blank.
std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie within the text: "a%2Fb" gives "a/b", while "%2" at the end and
        // "%zz" are copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexDigitValue(text[i + 1]);
            const int low = hexDigitValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Splits before decoding, so an escaped "&" or "=" stays inside its value. "uploads&prefix=a%2Fb"
// gives ("uploads", "") and ("prefix", "a/b"); a name without "=" gets an empty value, which the
// canonical form writes as "uploads=". Empty items, as in "a=1&&b=2", are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    while (start <= query.size() && !query.empty()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) {
            end = query.size();
        }
        const std::string item = query.substr(start, end - start);
        if (!item.empty()) {
            const auto equals = item.find('=');
            pairs.emplace_back(percentDecode(item.substr(0, equals)),
                               equals == std::string::npos ? std::string() : percentDecode(item.substr(equals + 1)));
        }
        start = end + 1;
    }
    return pairs;
}

// Expects the name in lower case. Headers not named here, Content-Length for one, are sent
// unsigned, so a change to them after signing does not invalidate the signature.
bool isSignedHeader(const std::string& lowerName) {
    return lowerName == "host" || lowerName == "date" || lowerName == "range" || lowerName == "content-md5" ||
           lowerName == "content-type" || boost::starts_with(lowerName, "x-amz-");
}

// Takes the key first and the message second, while the library call below wants them the other
// way round.
crypto::Vstring hmacSha256(const crypto::Vstring& key, const std::string& message) {
    return crypto::HashInterface::hmac(crypto::digestSHA256, crypto::toVstring(message), key);
}

// "host" of a parsed request, with the port when it is not the scheme's default.
std::string hostHeader(const http::request& r) {
    // The Host value is signed, so it has to be the one the server sees. Port 9000 gives
    // "localhost:9000"; port 443 with TLS is left out, but port 443 without TLS is written.
    const bool defaultPort = (r.tls == 1 && r.port == "443") || (r.tls == 0 && r.port == "80") || r.port.empty();
    return defaultPort ? r.host : r.host + ":" + r.port;
}

} // namespace

S3Signer::S3Signer(std::string region, std::string service) : region_(std::move(region)), service_(std::move(service)) {}

// scope() and signingKey() cut the day out as the first eight characters, so year, month and day
// must stay in front.
std::string S3Signer::amzDate(time_t when) {
    return formatTime(when, "%Y%m%dT%H%M%SZ");
}

// Encodes byte by byte, so a UTF-8 "ü" becomes "%C3%BC". The signature standard wants upper-case
// digits and exactly this set of unescaped characters. `encodeSlash` is false for object paths,
// whose slashes separate segments, and true for query names and values.
std::string S3Signer::uriEncode(const std::string& text, bool encodeSlash) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The second test keeps a locale from passing bytes above 0x7F as letters.
        if (std::isalnum(byte) && byte < 0x80) {
            out += c;
        } else if (c == '-' || c == '_' || c == '.' || c == '~' || (c == '/' && !encodeSlash)) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        }
    }
    return out;
}

std::string S3Signer::sha256Hex(const std::string& data) {
    return crypto::HashInterface::hash(crypto::digestSHA256, crypto::toVstring(data)).toHexString();
}

// The server rebuilds this text from the request it receives, so every byte counts. `uri` is taken
// as already encoded, while the query pairs are expected decoded and are encoded here; handing
// them over encoded would escape their percent signs again.
std::string S3Signer::canonicalRequest(const Canonical& request) const {
    std::vector<std::pair<std::string, std::string>> query;
    query.reserve(request.query.size());
    for (const auto& [name, value] : request.query) {
        query.emplace_back(uriEncode(name, true), uriEncode(value, true));
    }
    // Sorted after encoding, since the order can differ: "{" comes after "a" as a character, but
    // as "%7B" before it.
    std::sort(query.begin(), query.end());
    std::string queryText;
    for (const auto& [name, value] : query) {
        queryText += (queryText.empty() ? "" : "&") + name + "=" + value;
    }

    // Repeated headers join their values with commas, in the order given.
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : request.headers) {
        // The map gives the order by lower-case name that the signature needs and brings together
        // headers that differ only in case.
        auto& joined = headers[lowerCase(name)];
        joined += (joined.empty() ? "" : ",") + canonicalHeaderValue(value);
    }
    std::string headerText;
    std::string signedHeaders;
    for (const auto& [name, value] : headers) {
        headerText += name + ":" + value + "\n";
        signedHeaders += (signedHeaders.empty() ? "" : ";") + name;
    }
    // Each header line ends in a newline of its own, so the "\n" after headerText makes the empty
    // line that must stand before the list of signed names.
    return request.method + "\n" + (request.uri.empty() ? "/" : request.uri) + "\n" + queryText + "\n" + headerText + "\n" +
           signedHeaders + "\n" + request.payloadHash;
}

// For region "us-east-1" and service "s3" this is the day followed by
// "/us-east-1/s3/aws4_request". The same parts in the same order go into signingKey().
std::string S3Signer::scope(time_t when) const {
    return amzDate(when).substr(0, 8) + "/" + region_ + "/" + service_ + "/aws4_request";
}

std::string S3Signer::stringToSign(const Canonical& request, time_t when) const {
    return "AWS4-HMAC-SHA256\n" + amzDate(when) + "\n" + scope(when) + "\n" + sha256Hex(canonicalRequest(request));
}

// Each HMAC result is the key of the next one, so the order of the steps is fixed by the standard.
// The result is raw bytes held in a string, not text, and may contain zero bytes.
std::string S3Signer::signingKey(time_t when, const S3Credentials& credentials) const {
    crypto::Vstring key = crypto::toVstring("AWS4" + credentials.secretKey);
    key = hmacSha256(key, amzDate(when).substr(0, 8));
    key = hmacSha256(key, region_);
    key = hmacSha256(key, service_);
    key = hmacSha256(key, "aws4_request");
    return crypto::toString(key);
}

std::string S3Signer::signature(const Canonical& request, time_t when, const S3Credentials& credentials) const {
    return hmacSha256(crypto::toVstring(signingKey(when, credentials)), stringToSign(request, when)).toHexString();
}

std::string S3Signer::authorization(const Canonical& request, time_t when, const S3Credentials& credentials) const {
    std::vector<std::string> names;
    for (const auto& header : request.headers) {
        names.push_back(lowerCase(header.first));
    }
    // Lower-casing, sorting and dropping duplicates must yield the same list as the map in
    // canonicalRequest, or the header would name other headers than those signed.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string signedHeaders;
    for (const auto& name : names) {
        signedHeaders += (signedHeaders.empty() ? "" : ";") + name;
    }
    return "AWS4-HMAC-SHA256 Credential=" + credentials.accessKeyId + "/" + scope(when) + ",SignedHeaders=" + signedHeaders +
           ",Signature=" + signature(request, when, credentials);
}

void S3Signer::signHeaders(http::request& request, const std::string& payloadHash, time_t when,
                           const S3Credentials& credentials) const {
    // Has to come first: it fills the host, port and path read below. The headers set next must in
    // turn be in place before the signed ones are gathered.
    http::parseUrl(request);
    request.setHeader("Host", hostHeader(request));
    request.setHeader("x-amz-date", amzDate(when));
    request.setHeader("x-amz-content-sha256", payloadHash);
    if (!credentials.sessionToken.empty()) {
        request.setHeader("x-amz-security-token", credentials.sessionToken);
    } else {
        // A request signed before with temporary credentials may still carry their token; left in,
        // it would be signed and sent with keys it does not belong to.
        request.headers.erase(std::remove_if(request.headers.begin(), request.headers.end(),
                                             [](const auto& h) { return util::equalsIgnoringAsciiCase(h.first, "x-amz-security-token"); }),
                              request.headers.end());
    }

    Canonical canonical;
    canonical.method = request.method;
    const std::string target = request.path.empty() ? "/" : request.path;
    const auto question = target.find('?');
    canonical.uri = target.substr(0, question);
    canonical.query = question == std::string::npos ? decltype(canonical.query)() : parseQuery(target.substr(question + 1));
    // An Authorization header from an earlier signing is not among the signed names, so the same
    // request can be signed again before each transmission.
    for (const auto& header : request.headers) {
        if (isSignedHeader(lowerCase(header.first))) {
            canonical.headers.push_back(header);
        }
    }
    canonical.payloadHash = payloadHash;
    request.setHeader(http::names::authorization, authorization(canonical, when, credentials));
}

// Signs only the host header and leaves the payload unsigned, so the user of the address needs no
// further signed headers. `expires` is the lifetime in seconds, counted from `when`. Query
// parameters already in `url` are kept and signed too.
std::string S3Signer::presignUrl(const std::string& method, const std::string& url, int64_t expires, time_t when,
                                 const S3Credentials& credentials) const {
    http::request parsed;
    parsed.url = url;
    http::parseUrl(parsed);
    const std::string target = parsed.path.empty() ? "/" : parsed.path;
    const auto question = target.find('?');

    Canonical canonical;
    canonical.method = method;
    canonical.uri = target.substr(0, question);
    canonical.query = question == std::string::npos ? decltype(canonical.query)() : parseQuery(target.substr(question + 1));
    // All X-Amz parameters must be in the query before the signature is computed, since it covers
    // them; only X-Amz-Signature itself is appended afterwards.
    canonical.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
    canonical.query.emplace_back("X-Amz-Credential", credentials.accessKeyId + "/" + scope(when));
    canonical.query.emplace_back("X-Amz-Date", amzDate(when));
    canonical.query.emplace_back("X-Amz-Expires", std::to_string(expires));
    if (!credentials.sessionToken.empty()) {
        canonical.query.emplace_back("X-Amz-Security-Token", credentials.sessionToken);
    }
    canonical.query.emplace_back("X-Amz-SignedHeaders", "host");
    canonical.headers = {{"host", hostHeader(parsed)}};
    canonical.payloadHash = unsignedPayload;

    // Written anew from the decoded pairs, so the address carries the same encoding that was
    // signed. The order here is free, as canonicalRequest sorts its own copy.
    std::string query;
    for (const auto& [name, value] : canonical.query) {
        query += (query.empty() ? "" : "&") + uriEncode(name, true) + "=" + uriEncode(value, true);
    }
    query += "&X-Amz-Signature=" + signature(canonical, when, credentials);
    const auto base = url.find('?');
    return url.substr(0, base) + "?" + query;
}

} // namespace qs::amazons3client
