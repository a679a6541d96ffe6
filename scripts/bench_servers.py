"""The servers the benches run against: the stand-in service and moto on 127.0.0.1, started in
folders below the bench's work folder (its cleanup stops them), and one tenant of the service.

Imported by bench.sh, bench-watch.sh and the relay benches."""
import json
import os
import socket
import subprocess
import threading
import urllib.request


def post(url, doc):
    request = urllib.request.Request(url, data=json.dumps(doc).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    return json.load(urllib.request.urlopen(request))


def start_servers(root, work, python):
    """Starts the service in work/cloud and moto in work/s3 with that Python; returns the service's
    address, moto's address and the address of a new tenant of the service."""
    subprocess.run(["bash", os.path.join(root, "tests/fakecloud/start.sh"), os.path.join(work, "cloud"), python],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["bash", os.path.join(root, "tests/s3/start.sh"), os.path.join(work, "s3"), python],
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(work, "cloud", "fakecloud.url")) as url:
        service = url.read().strip()
    with open(os.path.join(work, "s3", "s3.url")) as url:
        s3 = url.read().strip()
    return service, s3, post(f"{service}/_control/tenants", {})["baseUrl"]


class Relay:
    """Listens on 127.0.0.1 (its `port`) and hands each connection, with a new connection of its own
    to the target port, to `serve(client, server)` on a thread of its own; `lock` guards the
    subclass's counts."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client, _ = self.listener.accept()
            threading.Thread(target=self.connect, args=(client,), daemon=True).start()

    def connect(self, client):
        try:
            server = socket.create_connection(("127.0.0.1", self.target_port))
        except OSError:
            client.close()
            return
        self.serve(client, server)
