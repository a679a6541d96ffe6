#!/usr/bin/env python3
"""moto's S3 (and STS) server for the tests, on Werkzeug's threaded server with persistent
connections: moto's own command line answers every request with "Connection: close", so each
request of a client would open a new connection. Two costs of moto's dispatcher that don't depend
on the request are paid once here: it lists moto's package folder (a directory read and a stat per
service) and matches the host against every service's address patterns on each request, so both
answers are kept per host. Requests are not logged one by one (errors still are).

    python3 server.py -H 127.0.0.1 -p PORT
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakecloud"))
# moto keeps an object's content in memory up to this size and in a temporary file beyond it; its
# default (just under 5 MiB) sent every part of a multipart upload and every larger object
# through the disk, written and read back again on completion and on every GET.
os.environ.setdefault("MOTO_S3_DEFAULT_KEY_BUFFER_SIZE", str(1 << 30))

from moto import backends  # noqa: E402
from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app  # noqa: E402
from werkzeug.serving import make_server  # noqa: E402

from keepalive import KeepAliveRequestHandler, pin_to_one_cpu  # noqa: E402

_MODULES = tuple(backends.list_of_moto_modules())
backends.list_of_moto_modules = lambda: _MODULES


class Dispatcher(DomainDispatcherApplication):
    """moto's dispatcher with the backend of each host kept (it only depends on the host)."""

    def __init__(self, create_app):
        super().__init__(create_app)
        self._backend_of_host = {}

    def get_backend_for_host(self, host):
        try:
            return self._backend_of_host[host]
        except KeyError:
            backend = self._backend_of_host[host] = super().get_backend_for_host(host)
            return backend


def main():
    pin_to_one_cpu(1)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-H", "--host", default="127.0.0.1")
    parser.add_argument("-p", "--port", type=int, required=True)
    args = parser.parse_args()
    # moto builds some of its answers' addresses from the port it serves.
    os.environ.setdefault("MOTO_PORT", str(args.port))
    app = Dispatcher(create_backend_app)
    server = make_server(args.host, args.port, app, threaded=True, request_handler=KeepAliveRequestHandler)
    print(f"moto listening on http://{args.host}:{server.server_port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
