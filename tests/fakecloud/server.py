#!/usr/bin/env python3
"""Stand-in of the cloud REST service for the engine's tests and for local runs.

Serves the cloud routes (account, log-in, registration, service status, files, folder listings,
devices, configurations, reports, events, logs, shares, links, upgrades) from in-memory state on
127.0.0.1, and a control interface for tests under /_control/ (see control.py).

    python3 server.py [--port 0] [--port-file FILE] [--pid-file FILE]

Port 0 picks a free port; the chosen port is written to --port-file (atomically) once the
service accepts connections.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from werkzeug.serving import make_server  # noqa: E402

from app import create_app  # noqa: E402
from keepalive import KeepAliveRequestHandler, pin_to_one_cpu  # noqa: E402
from state import Registry  # noqa: E402


class RequestHandler(KeepAliveRequestHandler):
    """Lets the application choose the "Date" header (a skewed clock, or none at all)."""

    def send_header(self, keyword, value):
        environ = getattr(self, "environ", None) or {}
        if keyword.lower() == "date" and "fakecloud.date" in environ:
            value = environ["fakecloud.date"]
            if value is None:
                return
        super().send_header(keyword, value)


def write_atomically(path, text):
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--pid-file")
    args = parser.parse_args()

    pin_to_one_cpu(2)
    app = create_app(Registry())
    server = make_server("127.0.0.1", args.port, app, threaded=True, request_handler=RequestHandler)
    app.config["shutdown"] = server.shutdown
    if args.pid_file:
        write_atomically(args.pid_file, f"{os.getpid()}\n")
    if args.port_file:
        write_atomically(args.port_file, f"{server.server_port}\n")
    print(f"fakecloud listening on http://127.0.0.1:{server.server_port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
