#!/usr/bin/env python3
"""The stand-in cloud service goes on serving while a commit waits for S3.

A commit of content stored in S3 makes the service look at the stored object (a HEAD request to
the storage). Every request of a tenant runs under the tenant's lock, so a service that kept the
lock while the storage answered made every other request wait for that round trip: behind a
network delay the commits of a backup went one at a time.

Starts its own stand-in, attaches the run's moto as storage with an internal address that is a
storage of this test's own, which holds the HEAD until the test lets it go. While the HEAD is
held, another request of the same tenant must be answered; then the commit goes through.

    python3 concurrency_test.py S3_URL_FILE
"""

import http.client
import http.server
import json
import os
import sys
import tempfile
import threading

from launch import start_server

HERE = os.path.dirname(os.path.abspath(__file__))
SIZE, ETAG = 1234, "0123456789abcdef0123456789abcdef"


class HeldStorage(http.server.ThreadingHTTPServer):
    """Answers a HEAD with an object of SIZE bytes and ETAG, once `release` is set."""

    daemon_threads = True

    def __init__(self):
        self.arrived = threading.Event()
        self.release = threading.Event()
        self.heads = 0
        storage = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_HEAD(self):
                storage.heads += 1
                storage.arrived.set()
                storage.release.wait()
                self.send_response(200)
                self.send_header("Content-Length", str(SIZE))
                self.send_header("ETag", f'"{ETAG}"')
                self.end_headers()

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)


def call(port, method, path, doc=None, session=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    headers = {"Content-Type": "application/json"}
    if session:
        headers["Authorization"] = session
    connection.request(method, path, json.dumps(doc) if doc is not None else None, headers)
    reply = connection.getresponse()
    body = reply.read()
    connection.close()
    return reply, json.loads(body) if body else None


def main():
    s3 = open(sys.argv[1]).read().strip()
    storage = HeldStorage()
    threading.Thread(target=storage.serve_forever, daemon=True).start()
    with tempfile.TemporaryDirectory() as folder:
        process, port = start_server([sys.executable, os.path.join(HERE, "server.py"), "--port", "0"],
                                     os.path.join(folder, "log"))
        try:
            user = "held@example.com"
            _, answer = call(port, "POST", "/_control/seed",
                             {"accounts": [{"userName": user, "password": "held", "sessions": 1}]})
            session, root = answer["accounts"][user]["sessions"][0], answer["accounts"][user]["rootId"]
            reply, _ = call(port, "POST", "/_control/storage/s3",
                            {"endpoint": s3, "internalEndpoint": f"http://127.0.0.1:{storage.server_address[1]}"})
            assert reply.status == 200, f"storage not attached: HTTP {reply.status}"
            reply, created = call(port, "POST", "/files", {"cfsObject": {"parentId": root, "name": "held.bin",
                                                                         "type": 200, "size": SIZE},
                                                    "encryptedSize": SIZE}, session)
            assert reply.status == 201 and reply.getheader("Content-Location", "").startswith("MULTI_PART|"), \
                f"no content location: HTTP {reply.status} {created}"
            oid = int(reply.getheader("Location").rsplit("/", 1)[1])

            committed = {}

            def commit():
                committed["reply"], committed["body"] = call(port, "PUT", f"/files/{oid}",
                                                             {"size": SIZE, "eTag": ETAG}, session)

            committer = threading.Thread(target=commit)
            committer.start()
            storage.arrived.wait()
            print("The commit's HEAD is held; waiting for the account's usage (a service that keeps its lock "
                  "over the HEAD never answers it)", flush=True)
            reply, usage = call(port, "GET", f"/files/metadata/size/{root}", None, session)
            assert reply.status == 200 and usage.get("files") == 1, f"usage while the commit waits: {reply.status} {usage}"
            storage.release.set()
            committer.join()
            assert committed["reply"].status == 200, f"commit: HTTP {committed['reply'].status} {committed['body']}"
            assert storage.heads == 1, f"{storage.heads} looks at the stored object for one commit"
            print("the usage was answered while the commit waited for the storage; the commit then went through")
        finally:
            storage.release.set()
            process.terminate()
            process.wait()
            storage.shutdown()


if __name__ == "__main__":
    main()
