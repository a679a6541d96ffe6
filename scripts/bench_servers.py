"""The servers the benches run against: the stand-in service and moto on 127.0.0.1, started in
folders below the bench's work folder (its cleanup stops them), and one tenant of the service.

Imported by bench.sh and bench-watch.sh."""
import json
import os
import subprocess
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
