#!/usr/bin/env python3
"""The stand-in cloud service stays as fast at 100,000 objects as it is when empty.

Starts its own stand-in process (so that no other test's requests add to its CPU time), runs a
batch of what a backup does per file (create a folder, create and commit files in it, list it
page by page) while the account is nearly empty, stores objects until the account holds more
than 100,000, runs the same batch again and compares the service's CPU time (user+sys, read from
/proc) of the two batches. A service that finds children or usage by scanning every object
spends many times more on the second batch.

    python3 scale_test.py
"""

import http.client
import json
import os
import sys
import tempfile

from launch import start_server

HERE = os.path.dirname(os.path.abspath(__file__))
TARGET_OBJECTS = 100_000
BATCH_FILES = 400
PAGE = 100
# The second batch may cost this much more than the first before the test calls it growth. A
# service that scans every object per request spends tens of times more at 100,000 objects (some
# 900 requests, each walking the whole table); a loaded machine (cache and core sharing under the
# address sanitizer's suite) was seen to add up to 1.74 times to CPU time alone.
ALLOWED_RATIO = 3.0


class Service:
    def __init__(self, folder):
        self.process, port = start_server([sys.executable, os.path.join(HERE, "server.py"), "--port", "0"],
                                          os.path.join(folder, "log"))
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        self.session = None

    def stop(self):
        self.process.terminate()
        self.process.wait()

    def cpu(self):
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def call(self, method, path, doc=None, headers=None, expect=(200, 201)):
        sent = {"Content-Type": "application/json"}
        if self.session:
            sent["Authorization"] = self.session
        sent.update(headers or {})
        self.connection.request(method, path, json.dumps(doc) if doc is not None else None, sent)
        reply = self.connection.getresponse()
        body = reply.read()
        if reply.status not in expect:
            raise AssertionError(f"{method} {path}: HTTP {reply.status} {body[:200]!r}")
        return reply, json.loads(body) if body else None


def create(service, parent_id, name, type_code, size=0):
    reply, _ = service.call("POST", "/files", {"cfsObject": {"parentId": parent_id, "name": name, "type": type_code,
                                                             "size": size}})
    return int(reply.getheader("Location").rsplit("/", 1)[1])


def batch(service, root_id, name):
    """One backup's worth of work in a new folder; returns the service's CPU seconds for it."""
    before = service.cpu()
    folder = create(service, root_id, name, 100)
    for i in range(BATCH_FILES):
        oid = create(service, folder, f"file{i:04}.txt", 200, 1000 + i)
        service.call("PUT", f"/files/{oid}", {"size": 1000 + i})
    listed = 0
    while True:
        reply, page = service.call("GET", f"/files/{folder}?include=active", headers={"Range": f"objects={listed}-{listed + PAGE - 1}"})
        listed += len(page)
        if not page or not reply.getheader("Content-Range", "").endswith("*"):
            break
    assert listed == BATCH_FILES, f"listed {listed} of {BATCH_FILES} files in {name}"
    return service.cpu() - before


def fill(service, user_name, root_id, count):
    """Stores `count` more objects: folders of 1000 files, as a backup of a large tree leaves them."""
    made = 0
    while made < count:
        spec = {"userName": user_name, "objects": [
            {"parent": root_id, "name": f"bulk{made:06}", "type": 100, "ref": "folder"},
            {"parent": "folder", "name": "file{i:04d}.txt", "type": 200, "size": 1000, "count": 999}]}
        _, answer = service.call("POST", "/_control/seed", {"accounts": [spec]})
        made += len(answer["accounts"][user_name]["objectIds"])


def main():
    with tempfile.TemporaryDirectory() as folder:
        service = Service(folder)
        try:
            user = "scale@example.com"
            _, answer = service.call("POST", "/_control/seed",
                                     {"accounts": [{"userName": user, "password": "scale", "sessions": 1}]})
            account = answer["accounts"][user]
            service.session = account["sessions"][0]
            root_id = account["rootId"]

            batch(service, root_id, "warm-up")
            # Each figure is the cheapest of three equal batches: a busy machine (other tests run
            # beside this one) adds to a single batch's CPU time, never takes from it; with two, a
            # whole suite on a loaded machine still pushed both over the limit once.
            first = min(batch(service, root_id, f"first-{n}") for n in range(3))
            fill(service, user, root_id, TARGET_OBJECTS)
            _, size = service.call("GET", f"/files/metadata/size/{root_id}")
            stored = size["files"] + size["folders"]
            assert stored >= TARGET_OBJECTS, f"only {stored} objects stored"
            last = min(batch(service, root_id, f"last-{n}") for n in range(3))
            print(f"objects stored: {stored}; service CPU of the first batch {first:.2f} s, "
                  f"of the last batch {last:.2f} s (ratio {last / first:.2f})")
            assert last <= ALLOWED_RATIO * first + 0.05, \
                f"the batch at {stored} objects cost {last:.2f} s of service CPU against {first:.2f} s when empty"
        finally:
            service.stop()


if __name__ == "__main__":
    main()
