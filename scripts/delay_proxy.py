#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that adds network latency, for the bench: every byte that comes in on
either side goes out on the other side DELAY later (half the round trip asked for), in order, on
the same connection. Nothing is dropped or reordered, and a connection's end travels with the
same delay, and a new connection's handshake costs its round trip, so a client sees a link with
that round trip and loopback bandwidth. One process
serves several upstreams, each on a listening port of its own.

    python3 delay_proxy.py --rtt-ms 20 --ports-file FILE [--stats-file STATS] UPSTREAM_URL [...]

FILE receives one line per upstream, in the order given: the proxy URL that stands for it (same
scheme and path, the proxy's port). The proxy runs until SIGTERM or SIGINT.

The proxy also times each upstream's answers: from the moment it has handed a request's bytes
on to the server until the server's first answer bytes come back (an S3 PUT with "Expect:
100-continue" is two such exchanges). That is the server's own response time, no delay in it.
On SIGUSR1 it writes the totals so far to STATS (JSON, replaced whole): {"seq": N, "upstreams":
[{"url": ..., "exchanges": n, "seconds": s}, ...], "late": {"pieces": n, "seconds": s}}, N
counting the requests for totals; "late" sums how much later than due each piece went out.

The event loop waits in select(), whose time-out has microseconds: epoll's has whole
milliseconds, rounded up, which held every piece 0.7 ms past its time on an idle machine and
0.9 ms under the bench's load (about 8 pieces of a backed-up file pass the proxy, so the link
was 7 ms a file slower than asked for). select() is limited to descriptors below 1024: far more
than the bench's connections need. A piece still goes out late while the loop is busy with other
connections' pieces.
"""

import argparse
import asyncio
import json
import os
import selectors
import signal
import socket
import time
import urllib.parse

CHUNK = 1 << 18
# A timed wait ends some 0.16 ms late on this kind of machine (the kernel's wake-up, in a virtual
# machine more so): the writer wakes this much before the piece is due and spins the rest.
WAKE_EARLY = 0.0003
# What one direction of a connection holds before it stops reading: a sender then feels
# back-pressure as from a slow link, and a large upload is not buffered whole.
WINDOW = 8 << 20


class _Tally:
    """A count of events and their summed seconds, over all connections."""

    def __init__(self):
        self.count = 0
        self.seconds = 0.0

    def add(self, seconds):
        self.count += 1
        self.seconds += seconds


# How much later than due the pieces went out.
LATE = _Tally()


class _Exchange:
    """One connection's open exchange: when its request bytes were last handed to the server."""

    def __init__(self, timing):
        self.timing = timing
        self.handed = None

    def request_handed(self):
        self.handed = time.monotonic()

    def answer_arrived(self):
        if self.handed is not None:
            self.timing.add(time.monotonic() - self.handed)
            self.handed = None


class _Direction:
    """One direction of a proxied connection: reads, holds each piece for the delay, writes."""

    def __init__(self, reader, writer, delay, exchange, upstream):
        self.reader, self.writer, self.delay = reader, writer, delay
        self.exchange, self.upstream = exchange, upstream
        self.queue = asyncio.Queue()
        self.held = 0
        self.room = asyncio.Event()
        self.room.set()

    async def read_side(self):
        loop = asyncio.get_running_loop()
        try:
            while True:
                await self.room.wait()
                data = await self.reader.read(CHUNK)
                if data and not self.upstream:
                    self.exchange.answer_arrived()
                self.queue.put_nowait((loop.time() + self.delay, data))
                if not data:
                    return
                self.held += len(data)
                if self.held >= WINDOW:
                    self.room.clear()
        except (ConnectionError, OSError):
            self.queue.put_nowait((loop.time() + self.delay, None))

    async def write_side(self):
        loop = asyncio.get_running_loop()
        try:
            while True:
                due, data = await self.queue.get()
                wait = due - loop.time()
                if wait > WAKE_EARLY:
                    await asyncio.sleep(wait - WAKE_EARLY)
                while loop.time() < due:
                    pass
                LATE.add(max(0.0, loop.time() - due))
                if data is None:
                    self.writer.transport.abort()
                    return
                if not data:
                    if self.writer.can_write_eof():
                        self.writer.write_eof()
                    return
                self.writer.write(data)
                await self.writer.drain()
                if self.upstream:
                    self.exchange.request_handed()
                self.held -= len(data)
                if self.held < WINDOW:
                    self.room.set()
        except (ConnectionError, OSError):
            self.writer.transport.abort()


async def _serve(client_reader, client_writer, host, port, delay, timing):
    # The kernel accepted at once; on a real link the client's first byte leaves only after the
    # handshake's round trip, so what it sent in the meantime waits here that long.
    await asyncio.sleep(2 * delay)
    try:
        server_reader, server_writer = await asyncio.open_connection(host, port)
    except OSError:
        client_writer.transport.abort()
        return
    for writer in (client_writer, server_writer):
        sock = writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    exchange = _Exchange(timing)
    up = _Direction(client_reader, server_writer, delay, exchange, True)
    down = _Direction(server_reader, client_writer, delay, exchange, False)
    await asyncio.gather(up.read_side(), up.write_side(), down.read_side(), down.write_side(),
                         return_exceptions=True)
    for writer in (client_writer, server_writer):
        writer.transport.abort() if writer.transport.is_closing() else writer.close()


def _write_replacing(path, text):
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w") as out:
        out.write(text)
    os.replace(tmp, path)


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rtt-ms", type=float, required=True)
    parser.add_argument("--ports-file", required=True)
    parser.add_argument("--stats-file")
    parser.add_argument("upstreams", nargs="+")
    args = parser.parse_args()
    delay = args.rtt_ms / 2000.0
    lines = []
    servers = []
    timings = []
    for url in args.upstreams:
        parts = urllib.parse.urlsplit(url)
        host, port = parts.hostname, parts.port or (443 if parts.scheme == "https" else 80)
        timing = _Tally()
        timings.append((url, timing))
        server = await asyncio.start_server(
            lambda r, w, host=host, port=port, timing=timing: _serve(r, w, host, port, delay, timing), "127.0.0.1", 0)
        servers.append(server)
        own = server.sockets[0].getsockname()[1]
        lines.append(urllib.parse.urlunsplit((parts.scheme, f"127.0.0.1:{own}", parts.path, parts.query, "")))
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if args.stats_file:
        asked = [0]

        def write_stats():
            asked[0] += 1
            upstreams = [{"url": url, "exchanges": t.count, "seconds": t.seconds} for url, t in timings]
            late = {"pieces": LATE.count, "seconds": LATE.seconds}
            _write_replacing(args.stats_file, json.dumps({"seq": asked[0], "upstreams": upstreams, "late": late}))

        loop.add_signal_handler(signal.SIGUSR1, write_stats)
    # Announced only once every signal has its handler: a SIGUSR1 sent as soon as the ports are
    # known would otherwise end the proxy (the signal's default action).
    _write_replacing(args.ports_file, "\n".join(lines) + "\n")
    await stop.wait()
    for server in servers:
        server.close()


if __name__ == "__main__":
    with asyncio.Runner(loop_factory=lambda: asyncio.SelectorEventLoop(selectors.SelectSelector())) as runner:
        runner.run(main())
