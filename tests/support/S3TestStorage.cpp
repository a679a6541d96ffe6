/*
 * Connects tests to a running S3 server and to scripted imitations of one. The server's address
 * comes from the environment or a file; attaching hands it to the fake cloud, whose answer names
 * the bucket and key prefix that the upload listing and the fault functions then work on. The
 * functions in scripted_s3 need no S3 server: they load a ScriptedHttpServer with the replies of a
 * multipart upload. Failed set-up or control requests throw, so a test stops there instead of
 * running on a wrong footing.
 */
#include "tests/support/S3TestStorage.h"

#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"
#include "utils/Base64.h"

#include <boost/algorithm/string/split.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace qs::test {

std::string s3ServerUrl() {
    // A variable that is set but empty counts as unset, here and for QS_TEST_TMP below.
    if (const char* configured = std::getenv("QS_S3_URL"); configured && *configured) {
        return configured;
    }
    std::string file;
    if (const char* testArea = std::getenv("QS_TEST_TMP"); testArea && *testArea) {
        file = std::string(testArea) + "/s3.url";
    } else {
        const char* binaryDir = std::getenv("QS_BINARY_DIR");
        file = std::string(binaryDir ? binaryDir : ".") + "/testtmp/s3.url";
    }
    std::ifstream in(file);
    std::string url;
    // Extraction stops at white space, so a line end after the URL does not become part of it. A
    // missing file fails the same test as an empty one.
    if (!(in >> url) || url.empty()) {
        throw std::runtime_error(fmt::format(
            "The test S3 (moto) is not running: no URL in {} (run the test through CTest, which starts the \"s3\" "
            "fixture, or set QS_S3_URL)", file));
    }
    return url;
}

S3Storage attachS3Storage(const FakeCloud& cloud) {
    return attachS3StorageAt(cloud, s3ServerUrl());
}

S3Storage attachS3StorageAt(const FakeCloud& cloud, const std::string& clientEndpoint) {
    // The two addresses may differ: attachS3StorageAt lets a test name another clientEndpoint,
    // while "endpoint" stays the server found by s3ServerUrl. attachS3Storage passes the same
    // address for both.
    const nlohmann::json request = {{"endpoint", s3ServerUrl()}, {"clientEndpoint", clientEndpoint}};
    const auto reply = cloud.send("POST", "/_control/storage/s3", {{"Content-Type", "application/json"}}, request.dump());
    if (reply.status != 200) {
        throw std::runtime_error(fmt::format("Can't attach the test S3: HTTP {} {}", reply.status, reply.body));
    }
    const auto doc = reply.json();
    return {doc.at("endpoint").get<std::string>(), doc.at("bucket").get<std::string>(), doc.at("keyPrefix").get<std::string>()};
}

ContentLocationFields splitContentLocation(const std::string& text) {
    std::vector<std::string> parts;
    // Adjacent separators yield empty parts, so an empty field does not shift those after it.
    // "MULTI_PART|a|b|c|d|e|Zg==" gives b, c, d, e and the decoded "f"; the second part is not
    // returned, and parts after the seventh are ignored.
    boost::split(parts, text, [](char c) { return c == '|'; });
    if (parts.size() < 7 || parts[0] != "MULTI_PART") {
        throw std::runtime_error("Not a content location of S3");
    }
    return {parts[2], parts[3], parts[4], parts[5], util::base64Decode(parts[6])};
}

// Asks the server itself through a short boto3 script, independently of the engine's own S3 code.
// The response has no "Uploads" key when nothing is open, so the script falls back to an empty
// list and prints 0.
int openMultipartUploads(const S3Storage& storage) {
    const std::string script = fmt::format(
        "import boto3\n"
        "s3 = boto3.client('s3', endpoint_url='{}', aws_access_key_id='test', aws_secret_access_key='test', "
        "region_name='us-east-1')\n"
        "print(len(s3.list_multipart_uploads(Bucket='{}', Prefix='{}').get('Uploads', [])))\n",
        storage.endpoint, storage.bucket, storage.keyPrefix);
    int code = -1;
    const std::string out = runCommand("python3 -c " + shellQuote(script), &code);
    if (code != 0) {
        throw std::runtime_error(fmt::format("Can't list the multipart uploads of moto: {}", out));
    }
    return std::stoi(out);
}

namespace {
// Arming and counting must name the same scope, so both build it here. Bucket "b" with prefix "k/"
// gives "/b/k/", which keeps the rules of one storage apart from those of another on the same
// server.
std::string faultScope(const S3Storage& storage) {
    return "/" + storage.bucket + "/" + storage.keyPrefix;
}

std::string percentEncoded(const std::string& text) {
    std::string out;
    // The unsigned type matters: isalnum is undefined for negative values, and bytes above 127
    // must format as two hex digits. "/b/k" becomes "%2Fb%2Fk".
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}
} // namespace

void armS3Faults(const S3Storage& storage, const std::vector<S3Fault>& faults) {
    // Starting from an explicit array makes an empty fault list go out as [] rather than null.
    nlohmann::json rules = nlohmann::json::array();
    for (const auto& fault : faults) {
        rules.push_back({{"method", fault.method}, {"query", fault.query}, {"nth", fault.nth}, {"action", fault.action}});
    }
    const nlohmann::json order{{"scope", faultScope(storage)}, {"rules", rules}};
    const HttpResult result = httpRequest("POST", storage.endpoint + "/__qs_faults", {{"Content-Type", "application/json"}}, order.dump());
    if (result.status != 200) {
        throw std::runtime_error(fmt::format("Can't arm the faults of the test S3: HTTP {}", result.status));
    }
}

S3FaultCounts s3FaultCounts(const S3Storage& storage) {
    const HttpResult result = httpRequest("GET", storage.endpoint + "/__qs_faults?scope=" + percentEncoded(faultScope(storage)));
    if (result.status != 200) {
        throw std::runtime_error(fmt::format("Can't read the faults of the test S3: HTTP {}", result.status));
    }
    const nlohmann::json counts = result.json();
    // A missing or non-numeric count throws here instead of passing as zero.
    return {counts.at("fired").get<int>(), counts.at("held").get<int>()};
}

namespace scripted_s3 {

namespace {
const std::string continueReply = "HTTP/1.1 100 Continue\r\n\r\n";
}

std::string endpoint(const ScriptedHttpServer& server) {
    return fmt::format("http://127.0.0.1:{}", server.port());
}

void initiated(ScriptedHttpServer& server, const std::string& uploadId) {
    server.pushReply(200, fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult>"
                                      "<Bucket>b</Bucket><Key>k</Key><UploadId>{}</UploadId></InitiateMultipartUploadResult>",
                                      uploadId));
}

// Answers the upload of a part: the interim 100 Continue first, then an empty 200 whose ETag
// header holds the value in quotes. Pass the etag without quotes; abc is sent as "abc".
void stored(ScriptedHttpServer& server, const std::string& etag) {
    server.push(ScriptedHttpServer::Answer::afterInterim(
        continueReply, {ScriptedHttpServer::reply(200, "", fmt::format("ETag: \"{}\"\r\n", etag))}));
}

// The texts go into the XML unescaped, so they must already be valid there; extraXml is placed
// inside the Error element, between Message and RequestId.
void refused(ScriptedHttpServer& server, int status, const std::string& code, const std::string& message,
             bool streamedBody, const std::string& extraXml) {
    const std::string body = fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message>"
                                         "{}<RequestId>R1</RequestId></Error>",
                                         code, message, extraXml);
    const std::string reply = ScriptedHttpServer::reply(status, body, "Content-Type: application/xml\r\n");
    // For a streamed body the refusal takes the place where stored() puts 100 Continue, with no
    // further reply behind it. Otherwise it is sent as an ordinary answer.
    if (streamedBody) {
        server.push(ScriptedHttpServer::Answer::afterInterim(reply));
    } else {
        server.push(ScriptedHttpServer::Answer::send({reply}));
    }
}

// Here the ETag travels in the XML body, not in a header as in stored(), but again the quotes are
// added for the caller.
void completed(ScriptedHttpServer& server, const std::string& etag) {
    server.pushReply(200, fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult>"
                                      "<Location>l</Location><Bucket>b</Bucket><Key>k</Key><ETag>\"{}\"</ETag>"
                                      "</CompleteMultipartUploadResult>",
                                      etag));
}

} // namespace scripted_s3

} // namespace qs::test
