#pragma once
// The S3 storage of the tests: moto, which the CTest fixture "s3" runs for a whole test run, and
// a scripted S3 for the replies moto never gives (expired credentials, a missing upload in the
// middle of an upload, server errors, altered ETags).
//
// attachS3Storage gives a tenant of the stand-in cloud service that storage: its file creations
// then answer with content locations naming a bucket of moto and temporary credentials, as the
// real service does. The engine learns the endpoint only through its S3Endpoint setting.

#include "tests/support/FakeCloud.h"
#include "tests/support/ScriptedHttpServer.h"

#include <string>
#include <vector>

namespace qs::test {

// The endpoint of the running moto: QS_S3_URL, else the URL the fixture wrote to s3.url in the
// test area. Throws when neither is there.
std::string s3ServerUrl();

struct S3Storage {
    std::string endpoint;
    std::string bucket;
    std::string keyPrefix;
};
// Lets the tenant hand out content locations of moto (tests/fakecloud/storage_s3.py).
S3Storage attachS3Storage(const FakeCloud& cloud);
// The same, but the addresses the tenant gives clients (download addresses) name `clientEndpoint`,
// something standing in front of moto or in its place; the service itself still reaches moto.
// Attaching again keeps the stored objects and gives new credentials.
S3Storage attachS3StorageAt(const FakeCloud& cloud, const std::string& clientEndpoint);

// The fields of a content location text "MULTI_PART|id|bucket|key|key id|secret|Base64 token".
struct ContentLocationFields {
    std::string bucket;
    std::string key;
    std::string accessKeyId;
    std::string secretKey;
    // Decoded.
    std::string sessionToken;
};
ContentLocationFields splitContentLocation(const std::string& text);

// The multipart uploads moto holds open below the storage's key prefix (asked with boto3).
// Throws when moto can't be asked.
int openMultipartUploads(const S3Storage& storage);

// Faults of the test S3 (tests/s3/server.py) for the storage's keys: the nth request of a method
// whose query string matches `query` (an ECMAScript-like regular expression, as Python reads it)
// is answered 503 SlowDown without reaching S3 ("503"), or is handled by S3 and its answer kept
// back until the faults are armed again ("hold"). Arming replaces the storage's faults and lets
// every held answer go; an empty list clears them.
struct S3Fault {
    std::string method;
    std::string query;
    int nth = 1;
    std::string action;
};
void armS3Faults(const S3Storage& storage, const std::vector<S3Fault>& faults);
struct S3FaultCounts {
    int fired = 0;
    int held = 0;
};
S3FaultCounts s3FaultCounts(const S3Storage& storage);

// S3-shaped answers for a ScriptedHttpServer. Requests with a streamed body announce
// "Expect: 100-Continue": their answers come after the interim reply (or instead of it, for a
// refusal).
namespace scripted_s3 {
// Endpoint ("http://127.0.0.1:<port>") of the server.
std::string endpoint(const ScriptedHttpServer& server);
void initiated(ScriptedHttpServer& server, const std::string& uploadId);
// A stored part (or object) with this ETag, as S3 writes it (quoted).
void stored(ScriptedHttpServer& server, const std::string& etag);
// An error reply to a request with a body (refused before the body) or without one.
void refused(ScriptedHttpServer& server, int status, const std::string& code, const std::string& message,
             bool streamedBody, const std::string& extraXml = "");
void completed(ScriptedHttpServer& server, const std::string& etag);
} // namespace scripted_s3

} // namespace qs::test
