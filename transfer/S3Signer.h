#pragma once
// Signs S3 requests with AWS Signature Version 4 (HMAC-SHA256 over a canonical form of the
// request), in the Authorization header or as a pre-signed URL. Temporary credentials add their
// session token as "x-amz-security-token" (a signed header) or "X-Amz-Security-Token" (a signed
// query parameter).
//
// The signer holds the region and the service name of the credential scope; credentials and the
// time come with each call, because a multipart upload renews them while it runs and every
// transmission is signed afresh. Stateless after construction: any thread may use it.
//
// Nothing here logs; the secret key never leaves signingKey(). Callers keep the results out of
// logs too (the network log masks Authorization, X-Amz-Signature and the security token).

#include "http/HttpMessage.h"

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace qs::amazons3client {

struct S3Credentials {
    std::string accessKeyId;
    std::string secretKey;
    // Empty for long-term credentials.
    std::string sessionToken;
};

class S3Signer {
public:
    // What the canonical request is built from.
    struct Canonical {
        std::string method;
        // The path exactly as sent (already percent-encoded), "/" at least.
        std::string uri;
        // Decoded query parameters; "?uploads" is ("uploads", "").
        std::vector<std::pair<std::string, std::string>> query;
        // The headers to sign, names in any case.
        http::Headers headers;
        // Lower-case hexadecimal SHA-256 of the body, or "UNSIGNED-PAYLOAD".
        std::string payloadHash;
    };

    static constexpr const char* unsignedPayload = "UNSIGNED-PAYLOAD";

    explicit S3Signer(std::string region, std::string service = "s3");

    const std::string& region() const { return region_; }

    std::string canonicalRequest(const Canonical& request) const;
    std::string stringToSign(const Canonical& request, time_t when) const;
    // Lower-case hexadecimal signature.
    std::string signature(const Canonical& request, time_t when, const S3Credentials& credentials) const;
    // "AWS4-HMAC-SHA256 Credential=...,SignedHeaders=...,Signature=...".
    std::string authorization(const Canonical& request, time_t when, const S3Credentials& credentials) const;

    // Signs a request of the HTTP client in place: sets "Host" (with the port when it is not the
    // scheme's), "x-amz-date", "x-amz-content-sha256" (payloadHash), "x-amz-security-token" when the
    // credentials have one, and "Authorization". Signed are Host, Date, Range, Content-MD5,
    // Content-Type and every x-amz-* header. Throws the URL parser's error for a bad url.
    void signHeaders(http::request& request, const std::string& payloadHash, time_t when,
                     const S3Credentials& credentials) const;

    // A pre-signed URL for the method that is valid for `expires` seconds from `when`: the url's
    // own query plus the X-Amz-* parameters and the signature; only the host is signed and the
    // payload is unsigned.
    std::string presignUrl(const std::string& method, const std::string& url, int64_t expires, time_t when,
                           const S3Credentials& credentials) const;

    // "20130524T000000Z".
    static std::string amzDate(time_t when);
    // Percent-encoding of SigV4: A-Z a-z 0-9 - _ . ~ stay, every other byte becomes %XX (upper
    // case); "/" stays too when encodeSlash is false (object keys in paths).
    static std::string uriEncode(const std::string& text, bool encodeSlash);
    static std::string sha256Hex(const std::string& data);

private:
    std::string scope(time_t when) const;
    std::string signingKey(time_t when, const S3Credentials& credentials) const;

    std::string region_;
    std::string service_;
};

} // namespace qs::amazons3client
