// Labels: s3 transfer
// What the own S3 client puts on the wire: the object address in both forms, the signed headers
// of streamed and small bodies, byte ranges, and the reading of the open-upload listing.
#include "transfer/S3Client.h"

#include "tests/support/S3TestStorage.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/SettingsSupport.h"

#include <boost/test/unit_test.hpp>

using qs::amazons3client::S3Client;
using qs::amazons3client::S3Signer;
namespace test = qs::test;

namespace {

// Keeps the CRLF that ends the last header, so hasLine can match that header too, and cuts off the
// blank line and the body, so body bytes can't satisfy a header check.
std::string head(const std::string& request) {
    return request.substr(0, request.find("\r\n\r\n") + 2);
}

// Matches a whole header line, case included, because it needs a CRLF on both sides. The request
// line has no CRLF before it, so the tests check that one with find(...) == 0.
bool hasLine(const std::string& request, const std::string& line) {
    return request.find("\r\n" + line + "\r\n") != std::string::npos;
}

} // namespace

BOOST_AUTO_TEST_SUITE(S3ClientTest)

BOOST_AUTO_TEST_CASE(objectAddressFollowsTheEndpointSetting) {
    // With no endpoint set, the bucket becomes part of the host name; with one set, it is the
    // first path segment. In both forms the slash in the key stays, while the space and the plus
    // are escaped. The slash that ends the setting isn't doubled in the address.
    test::restartSettings({});
    BOOST_TEST(S3Client::objectUrl("bkt", "dir/a b+c.txt") == "https://bkt.s3.amazonaws.com/dir/a%20b%2Bc.txt");
    test::restartSettings({"S3Endpoint=http://127.0.0.1:9000/"});
    BOOST_TEST(S3Client::objectUrl("bkt", "dir/a b+c.txt") == "http://127.0.0.1:9000/bkt/dir/a%20b%2Bc.txt");
    test::restartSettings({});
}

// Each reply is queued before the call that uses it, and the recorded requests are examined
// together afterwards, so the indexes below follow the order of the calls.
BOOST_AUTO_TEST_CASE(requestsAreSignedForWhatTheyCarry) {
    test::ScriptedHttpServer server;
    test::restartSettings({"S3Endpoint=" + test::scripted_s3::endpoint(server), "S3Region=eu-west-2"});
    const S3Client client("bkt", "k/o.bin", {"AKIAEX", "secret", "session"});
    const std::string hostLine = "Host: 127.0.0.1:" + std::to_string(server.port());

    test::scripted_s3::stored(server, "d41d8cd98f00b204e9800998ecf8427e");
    const std::string body = "part bytes";
    int rewinds = 0;
    // The reader keeps no position: every call returns bytes from the start of body. That is
    // enough for these 10 bytes taken in one go; a body read in several pieces would need an
    // offset that the first callback resets.
    S3Client::Body source{[&] { ++rewinds; }, [&](size_t n) { return std::string_view(body).substr(0, n); }};
    BOOST_TEST(client.uploadPart(7, "up/id+1", body.size(), source).status == 200);
    server.pushReply(200, "<CompleteMultipartUploadResult/>");
    const std::string document = "<CompleteMultipartUpload></CompleteMultipartUpload>";
    BOOST_TEST(client.completeMultipartUpload("up/id+1", document).status == 200);
    server.pushReply(206, "0123456789");
    BOOST_TEST(client.getObject(10, 10).body == "0123456789");
    server.pushReply(206, "tail");
    client.getObject(10, std::nullopt);
    server.pushReply(200, "all");
    client.getObject(0, std::nullopt);
    // A length of zero has no first-to-last byte form, so it is refused with an exception.
    BOOST_CHECK_THROW(client.getObject(0, 0), std::invalid_argument);

    const auto requests = server.requests();
    // One part, one completion and three reads: the refused read sent nothing. The check is fatal
    // because the lines below index up to requests[4].
    BOOST_REQUIRE(requests.size() == 5u);
    const std::string part = head(requests[0]);
    // In the query the slash of the upload id is escaped, unlike the slash of the key in the path.
    BOOST_TEST(part.find("PUT /bkt/k/o.bin?partNumber=7&uploadId=up%2Fid%2B1 HTTP/1.1\r\n") == 0);
    BOOST_TEST(rewinds == 1);
    BOOST_TEST(hasLine(part, hostLine));
    BOOST_TEST(hasLine(part, "Content-Length: 10"));
    // The streamed part is signed without a hash of its bytes, whereas the completion document
    // below carries its SHA-256.
    BOOST_TEST(hasLine(part, "x-amz-content-sha256: UNSIGNED-PAYLOAD"));
    BOOST_TEST(hasLine(part, "x-amz-security-token: session"));
    BOOST_TEST(part.find("Credential=AKIAEX/") != std::string::npos);
    BOOST_TEST(part.find("/eu-west-2/s3/aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,") !=
               std::string::npos);
    BOOST_TEST(requests[0].substr(requests[0].size() - body.size()) == body);

    const std::string complete = head(requests[1]);
    BOOST_TEST(complete.find("POST /bkt/k/o.bin?uploadId=up%2Fid%2B1 HTTP/1.1\r\n") == 0);
    BOOST_TEST(hasLine(complete, "x-amz-content-sha256: " + S3Signer::sha256Hex(document)));

    // Range ends are inclusive: offset 10 and length 10 give 10 + 10 - 1 = 19. Without a length
    // the end stays open, and a read of the whole object has no Range header.
    BOOST_TEST(hasLine(head(requests[2]), "Range: bytes=10-19"));
    BOOST_TEST(part.find("Range:") == std::string::npos);
    BOOST_TEST(hasLine(head(requests[3]), "Range: bytes=10-"));
    BOOST_TEST(head(requests[4]).find("Range:") == std::string::npos);
    // The session token is sent as a header but the secret key must not be, so the token's test
    // value mustn't contain the word "secret".
    BOOST_TEST(part.find("secret") == std::string::npos);
    test::restartSettings({});
}

// Only uploads of a key of the object count: its key stem, or the stem followed by a dot (the
// listing is by prefix); an entry without an id is passed over.
BOOST_AUTO_TEST_CASE(openUploadsAreThoseOfTheObjectsKeys) {
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListMultipartUploadsResult><Bucket>bkt</Bucket>"
        "<KeyMarker></KeyMarker><UploadIdMarker></UploadIdMarker><NextKeyMarker>dir/a.bin2</NextKeyMarker>"
        "<Upload><Key>dir/a.bin</Key><UploadId>first</UploadId><Initiator><ID>x</ID></Initiator></Upload>"
        "<Upload><Key>dir/a.bin2</Key><UploadId>longer-key</UploadId></Upload>"
        "<Upload><Key>dir/a.bin</Key><UploadId></UploadId></Upload>"
        "<Upload><Key>dir/a.bin</Key><UploadId>second</UploadId></Upload>"
        "<IsTruncated>false</IsTruncated></ListMultipartUploadsResult>";
    BOOST_TEST(S3Client::openUploadIds(body, "dir/a.bin") == (std::vector<std::string>{"first", "second"}),
               boost::test_tools::per_element());
    BOOST_TEST(S3Client::openUploadIds(body, "dir/a.bin2") == (std::vector<std::string>{"longer-key"}),
               boost::test_tools::per_element());
    // Both dir/a.bin and dir/a.bin2 continue the stem dir/a with a dot, so their ids come back
    // together, in listing order.
    BOOST_TEST(S3Client::openUploadIds(body, "dir/a") == (std::vector<std::string>{"first", "longer-key", "second"}),
               boost::test_tools::per_element());
    // Here the prefix matches but the next character is "a", and for dir/a.bi it is "n", so
    // neither counts.
    BOOST_TEST(S3Client::openUploadIds(body, "dir/").empty());
    BOOST_TEST(S3Client::openUploadIds(body, "dir/a.bi").empty());
    BOOST_TEST(S3Client::openUploadIds("<ListMultipartUploadsResult/>", "dir/a.bin").empty());
}

// The stem every key of one object shares: a creation's key is the object's key, or that key
// with a suffix after a dot.
BOOST_AUTO_TEST_CASE(keyStemDropsTheCreationsSuffix) {
    // Only the last path segment is searched, so the dot in t.x stays. The cut is at its first
    // dot, which drops all of .a.b, but a dot that opens the segment, as in .hidden, starts no
    // suffix.
    const std::pair<std::string, std::string> rows[] = {
        {"objects/t/123", "objects/t/123"},       {"objects/t/123.9f2c41", "objects/t/123"},
        {"objects/t.x/123", "objects/t.x/123"},   {"objects/t/123.a.b", "objects/t/123"},
        {"objects/t/.hidden", "objects/t/.hidden"}, {"123.4", "123"},
    };
    for (const auto& [key, stem] : rows) {
        BOOST_TEST(S3Client::keyStem(key) == stem, key);
    }
}

BOOST_AUTO_TEST_SUITE_END()
