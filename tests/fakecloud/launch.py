"""Starts a test server (the stand-in service or moto) as a child process for a test that needs
one of its own, and waits until it says where it listens."""

import subprocess
import threading


def start_server(argv, log_path, env=None):
    """Runs argv (a server that prints "... listening on http://127.0.0.1:PORT" once it accepts
    connections), its standard error into log_path; returns (process, port)."""
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, env=env, stderr=open(log_path, "w"))
    port = None
    for line in process.stdout:
        if "listening on http://127.0.0.1:" in line:
            port = int(line.rsplit(":", 1)[1])
            break
    if port is None:
        process.wait()
        raise RuntimeError(f"{argv[1]} did not start: " + open(log_path).read())
    # Whatever else it prints is read away, so that a full pipe never holds it up.
    threading.Thread(target=lambda: process.stdout.read(), daemon=True).start()
    return process, port
