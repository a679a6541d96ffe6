#!/usr/bin/env python3
"""moto's answers are the same as our launcher serves it (object requests straight to moto's view,
multipart uploads completed with one join of the parts) and as moto comes (through Flask's
dispatch, its own completion).

Starts two servers (tests/s3/server.py), one as the tests use it and one with QS_MOTO_PLAIN=1,
sends both the same requests (objects put, read whole and in ranges, headed, missing, multipart
uploads completed with the default and a per-part checksum and refused for a wrong part, a part
too small and no part, a presigned-style read, a form body, a request with an Origin) and
compares status, headers and body. Only what differs between any two servers is left out: the request ids
(header and XML), the times and the upload id moto draws at random (it is carried over into the
next request, and an answer that carries it has its length compared without it).

    python3 direct_test.py
"""

import http.client
import os
import re
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakecloud"))
from launch import start_server  # noqa: E402
# Differ between any two answers of moto: drawn at random or the time of the request.
VARYING = {"date", "x-amzn-requestid", "last-modified"}
_VARYING_XML = re.compile(rb"<(RequestId|LastModified)>[^<]*</(RequestId|LastModified)>")
SIGNED = {"Authorization": "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260101/us-east-1/s3/aws4_request, "
                           "SignedHeaders=host;x-amz-date, Signature=00",
          "x-amz-date": "20260101T000000Z", "x-amz-content-sha256": "UNSIGNED-PAYLOAD"}
PART = os.urandom(5 * 1024 * 1024)
COMPLETE = ("<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>{etag1}</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>{etag2}</ETag></Part></CompleteMultipartUpload>")


class Server:
    def __init__(self, folder, plain):
        env = dict(os.environ)
        env.pop("QS_MOTO_PLAIN", None)
        if plain:
            env["QS_MOTO_PLAIN"] = "1"
        self.process, port = start_server([sys.executable, os.path.join(HERE, "server.py"), "-p", "0"],
                                          os.path.join(folder, f"log{int(plain)}"), env)
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

    def stop(self):
        self.process.terminate()
        self.process.wait()

    def ask(self, method, path, body=None, headers=None):
        self.connection.request(method, path, body, headers or {})
        answer = self.connection.getresponse()
        data = answer.read()
        return answer.status, [(k.lower(), v) for k, v in answer.getheaders() if k.lower() not in VARYING], data


def upload_id(data):
    text = data.decode()
    return text.split("<UploadId>", 1)[1].split("</UploadId>", 1)[0]


def cases():
    """(method, path, body, headers); a path or body may name {upload} for the multipart upload's id."""
    small = b"backup restore cloud " * 100
    xml = "application/xml"
    return [
        ("PUT", "/direct-bucket", None, SIGNED),
        ("PUT", "/direct-bucket/objects/t/1001", small, SIGNED),
        ("PUT", "/direct-bucket/objects/t/1002", b"", SIGNED),
        ("PUT", "/direct-bucket/objects/t/odd%20name%2Bplus", small, dict(SIGNED, **{"Content-Type": "text/plain"})),
        ("PUT", "/direct-bucket/objects/t/meta", small, dict(SIGNED, **{"x-amz-meta-owner": "quill"})),
        ("GET", "/direct-bucket/objects/t/1001", None, SIGNED),
        ("GET", "/direct-bucket/objects/t/1002", None, SIGNED),
        ("GET", "/direct-bucket/objects/t/odd%20name%2Bplus", None, SIGNED),
        ("GET", "/direct-bucket/objects/t/meta", None, SIGNED),
        ("GET", "/direct-bucket/objects/t/1001", None, dict(SIGNED, Range="bytes=10-99")),
        ("GET", "/direct-bucket/objects/t/1001", None, dict(SIGNED, Range="bytes=5000-6000")),
        ("GET", "/direct-bucket/objects/t/1001", None, {}),
        ("GET", "/direct-bucket/objects/t/1001?AWSAccessKeyId=AKIDEXAMPLE&Signature=x&Expires=4102444800", None, {}),
        ("GET", "/direct-bucket/objects/t/missing", None, SIGNED),
        ("PUT", "/direct-bucket/objects//t//double", small, SIGNED),
        ("GET", "/direct-bucket/objects//t//double", None, SIGNED),
        ("GET", "/no-such-bucket/objects/t/1001", None, SIGNED),
        ("HEAD", "/direct-bucket/objects/t/1001", None, SIGNED),
        ("HEAD", "/direct-bucket/objects/t/missing", None, SIGNED),
        ("HEAD", "/direct-bucket/objects/t/1001", None, dict(SIGNED, **{"If-None-Match": '"x"'})),
        ("GET", "/direct-bucket/objects/t/1001", None, dict(SIGNED, Origin="http://example.com")),
        ("PUT", "/direct-bucket/objects/t/form", b"a=1&b=2",
         dict(SIGNED, **{"Content-Type": "application/x-www-form-urlencoded"})),
        ("GET", "/direct-bucket/objects/t/form", None, SIGNED),
        ("POST", "/direct-bucket/objects/t/big?uploads", None, SIGNED),
        ("PUT", "/direct-bucket/objects/t/big?partNumber=1&uploadId={upload}", PART, SIGNED),
        ("PUT", "/direct-bucket/objects/t/big?partNumber=2&uploadId={upload}", b"tail", SIGNED),
        ("PUT", "/direct-bucket/objects/t/big?partNumber=1&uploadId=nosuchupload", b"x", SIGNED),
        ("GET", "/direct-bucket/objects/t/big?uploadId={upload}", None, SIGNED),
        ("POST", "/direct-bucket/objects/t/big?uploadId={upload}", COMPLETE, dict(SIGNED, **{"Content-Type": xml})),
        ("HEAD", "/direct-bucket/objects/t/big", None, SIGNED),
        ("HEAD", "/direct-bucket/objects/t/big", None, dict(SIGNED, **{"x-amz-checksum-mode": "ENABLED"})),
        ("GET", "/direct-bucket/objects/t/big", None, dict(SIGNED, Range="bytes=5242870-5242889")),
        ("GET", "/direct-bucket/objects/t/big", None, SIGNED),
        # A per-part checksum: the object's is made of the parts' ones.
        ("POST", "/direct-bucket/objects/t/summed?uploads", None, dict(SIGNED, **{"x-amz-checksum-algorithm": "CRC32"})),
        ("PUT", "/direct-bucket/objects/t/summed?partNumber=1&uploadId={upload}", PART, SIGNED),
        ("PUT", "/direct-bucket/objects/t/summed?partNumber=2&uploadId={upload}", b"end", SIGNED),
        ("POST", "/direct-bucket/objects/t/summed?uploadId={upload}", COMPLETE, dict(SIGNED, **{"Content-Type": xml})),
        ("HEAD", "/direct-bucket/objects/t/summed", None, dict(SIGNED, **{"x-amz-checksum-mode": "ENABLED"})),
        # Refused completions: a wrong part, a part too small before the last, no part.
        ("POST", "/direct-bucket/objects/t/small?uploads", None, SIGNED),
        ("PUT", "/direct-bucket/objects/t/small?partNumber=1&uploadId={upload}", b"abc", SIGNED),
        ("PUT", "/direct-bucket/objects/t/small?partNumber=2&uploadId={upload}", b"def", SIGNED),
        ("POST", "/direct-bucket/objects/t/small?uploadId={upload}",
         COMPLETE.replace("{etag2}", '"0123456789abcdef0123456789abcdef"'), dict(SIGNED, **{"Content-Type": xml})),
        ("POST", "/direct-bucket/objects/t/small?uploadId={upload}", COMPLETE, dict(SIGNED, **{"Content-Type": xml})),
        ("POST", "/direct-bucket/objects/t/small?uploadId={upload}", "<CompleteMultipartUpload></CompleteMultipartUpload>",
         dict(SIGNED, **{"Content-Type": xml})),
        ("GET", "/direct-bucket/objects/t/small", None, SIGNED),
        ("PUT", "/direct-bucket/objects/t/1001", b"replaced", SIGNED),
        ("GET", "/direct-bucket/objects/t/1001", None, SIGNED),
        ("DELETE", "/direct-bucket/objects/t/1001", None, SIGNED),
        ("GET", "/direct-bucket/objects/t/1001", None, SIGNED),
    ]


def main():
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        servers = [Server(folder, plain=False), Server(folder, plain=True)]
        try:
            known = [{}, {}]  # per server: the upload id and the parts' ETags
            for method, path, body, headers in cases():
                answers = []
                for server, names in zip(servers, known):
                    sent_path, sent_body = path.format(**names) if names else path, body
                    if isinstance(body, str):
                        sent_body = body.format(**names).encode()
                    status, fields, data = server.ask(method, sent_path, sent_body, headers)
                    if method == "POST" and path.endswith("?uploads"):
                        names["upload"] = upload_id(data)
                    data = _VARYING_XML.sub(rb"<\1/>", data)
                    if names.get("upload") and names["upload"].encode() in data:
                        data = data.replace(names["upload"].encode(), b"{upload}")
                        fields = [(k, "(length without the upload id)" if k == "content-length" else v)
                                  for k, v in fields]
                    if "partNumber=" in path and status == 200:
                        names["etag" + path.split("partNumber=")[1].split("&")[0]] = dict(fields)["etag"]
                    answers.append((status, fields, data))
                if answers[0] != answers[1]:
                    failures.append(f"{method} {path}:\n  ours   {answers[0][:2]} {answers[0][2][:2000]!r}\n"
                                    f"  plain  {answers[1][:2]} {answers[1][2][:2000]!r}")
            # The table must reach moto's object handling: a server that answered everything the
            # same way (say, with an error) would compare equal without proving anything.
            assert known[0].get("upload") and "etag2" in known[0], f"multipart upload did not go through: {known[0]}"
        finally:
            for server in servers:
                server.stop()
    if failures:
        print("moto answered differently as our launcher serves it:\n" + "\n".join(failures))
        sys.exit(1)
    print(f"{len(cases())} requests answered alike")


if __name__ == "__main__":
    main()
