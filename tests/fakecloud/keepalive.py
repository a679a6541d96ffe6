"""A request handler for Werkzeug's threaded server that keeps HTTP/1.1 connections open.

Werkzeug's own handler ends every answer with "Connection: close" (it can't tell where a request's
body ends, so it reads whatever follows the answer and throws it away), which makes every client
open a new connection per request. This handler reads exactly the body the request announces
(Content-Length, or chunked up to its last chunk), drains what the application left unread, and
frames every answer (Content-Length when the application gives one, chunked otherwise), so the
next request on the same connection starts where the previous one ended.

A connection still closes when the client asks for it ("Connection: close", HTTP/1.0), when the
application fails after its answer began, when the request's framing can't be trusted, and when
the application shut the socket down itself (the stand-in's "drop" fault).

The request head is read without the e-mail parser of http.server (its headers a plain list with
the lookups the server and Werkzeug make), and the access log line of each request is written
straight to standard error, in Werkzeug's form, without the logging package.

With QS_SERVER_PROFILE=FOLDER in its environment, a server profiles every connection's thread
(cProfile) and counts its requests by method and path shape; the sums go to
FOLDER/{server}-{pid}.prof (pstats) and FOLDER/{server}-{pid}.requests when a connection ends.
"""

import cProfile
import collections
import io
import os
import pstats
import re
import socket
import sys
import threading
import time

from werkzeug.exceptions import InternalServerError
from werkzeug.serving import WSGIRequestHandler

_NO_BODY_CODES = {204, 304}
_MAX_HEADERS = 100
_SEPARATE_WRITE = 1 << 16


# A test server may answer a request that waits for "100 Continue" before its body: a callable of
# (method, path with query) that returns the whole answer's bytes, or None to go on as usual.
early_answer = None


class _Headers:
    """A request's header fields in arrival order, with the lookups of http.server's message:
    get() and [] give the first value of a name (any case), get_all() every value."""

    def __init__(self, fields):
        self._fields = fields

    def items(self):
        return list(self._fields)

    def keys(self):
        return [name for name, _ in self._fields]

    def values(self):
        return [value for _, value in self._fields]

    def __iter__(self):
        return iter(self.keys())

    def __len__(self):
        return len(self._fields)

    def get(self, name, default=None):
        name = name.lower()
        for key, value in self._fields:
            if key.lower() == name:
                return value
        return default

    def get_all(self, name, failobj=None):
        name = name.lower()
        found = [value for key, value in self._fields if key.lower() == name]
        return found or failobj

    def __getitem__(self, name):
        return self.get(name)

    def __contains__(self, name):
        return self.get(name) is not None

    def __str__(self):
        return "".join(f"{key}: {value}\n" for key, value in self._fields) + "\n"


class _Body(io.RawIOBase):
    """A request body of a known length read from the connection's stream: the application sees
    its end there, and what it leaves unread is drained before the next request."""

    def __init__(self, stream, length):
        self._stream = stream
        self._left = length

    def readable(self):
        return True

    def readinto(self, buffer):
        if self._left <= 0:
            return 0
        data = self._stream.read(min(len(buffer), self._left))
        if not data:
            raise ConnectionError("The client closed the connection inside a request body")
        buffer[:len(data)] = data
        self._left -= len(data)
        return len(data)

    def read(self, size=-1):
        if size is None or size < 0:
            size = self._left
        size = min(size, self._left)
        if size <= 0:
            return b""
        data = self._stream.read(size)
        if not data:
            raise ConnectionError("The client closed the connection inside a request body")
        self._left -= len(data)
        return data

    def readline(self, size=-1):
        if self._left <= 0:
            return b""
        limit = self._left if size is None or size < 0 else min(size, self._left)
        data = self._stream.readline(limit)
        self._left -= len(data)
        return data

    def drain(self):
        while self._left > 0:
            self.read(min(self._left, 1 << 20))


class _ChunkedBody(io.RawIOBase):
    """A chunked request body: chunk sizes, data and the trailer, up to the last chunk."""

    def __init__(self, stream):
        self._stream = stream
        self._chunk_left = 0
        self._done = False

    def readable(self):
        return True

    def _next_chunk(self):
        line = self._stream.readline(1024)
        if not line.endswith(b"\n"):
            raise ConnectionError("A chunk header of the request is cut off")
        try:
            size = int(line.split(b";", 1)[0].strip(), 16)
        except ValueError as exc:
            raise ConnectionError("A chunk header of the request is not a number") from exc
        if size < 0:
            raise ConnectionError("A chunk header of the request is negative")
        if size == 0:
            while self._stream.readline(65537) not in (b"\r\n", b"\n", b""):
                pass  # trailer fields
            self._done = True
        self._chunk_left = size

    def read(self, size=-1):
        out = bytearray()
        while not self._done and (size is None or size < 0 or len(out) < size):
            if self._chunk_left == 0:
                self._next_chunk()
                continue
            want = self._chunk_left if size is None or size < 0 else min(self._chunk_left, size - len(out))
            data = self._stream.read(want)
            if not data:
                raise ConnectionError("The client closed the connection inside a request body")
            out += data
            self._chunk_left -= len(data)
            if self._chunk_left == 0 and self._stream.readline(3) not in (b"\r\n", b"\n"):
                raise ConnectionError("A chunk of the request doesn't end with a line break")
        return bytes(out)

    def readinto(self, buffer):
        data = self.read(len(buffer))
        buffer[:len(data)] = data
        return len(data)

    def drain(self):
        while not self._done:
            self.read(1 << 20)


def pin_to_one_cpu(from_end):
    """Keeps the server's threads on one processor of those it may use: the from_end-th from the
    end (the last one that exists when there are fewer). Only one thread runs Python at a time;
    spread over several processors, every hand-over of the interpreter lock between connection
    threads moved the interpreter's working state to another processor's cache, which cost each
    request about as much as its own work when eight connections were busy. QS_SERVER_NO_PIN=1
    in the environment leaves the server free (for comparisons)."""
    if os.environ.get("QS_SERVER_NO_PIN"):
        return
    try:
        allowed = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {allowed[max(len(allowed) - from_end, 0)]})
    except (AttributeError, OSError):
        pass


class _Profiles:
    """The profile switch (see the module's text): the connections' profiles and request counts,
    summed."""

    _ID = re.compile(r"[0-9a-f]{8}-[0-9a-f-]{27}|[0-9a-f]{8,}|[0-9]+")

    def __init__(self, folder):
        name = os.path.basename(os.path.dirname(os.path.abspath(sys.argv[0])))
        self._base = os.path.join(folder, f"{name}-{os.getpid()}")
        self._lock = threading.Lock()
        self._stats = None
        self._requests = collections.Counter()

    def count(self, method, target):
        path, _, query = target.partition("?")
        keys = ",".join(sorted({part.partition("=")[0] for part in query.split("&") if part}))
        with self._lock:
            self._requests[f"{method} {self._ID.sub('N', path)}{'?' + keys if keys else ''}"] += 1

    def run(self, handle):
        # The thread's own CPU time: waits on the socket or on locks don't count.
        profile = cProfile.Profile(time.thread_time)
        profile.enable()
        try:
            handle()
        finally:
            profile.disable()
            with self._lock:
                if self._stats is None:
                    self._stats = pstats.Stats(profile)
                else:
                    self._stats.add(profile)
                # Written aside and renamed: the process may end while a connection ends.
                self._stats.dump_stats(self._base + ".prof.tmp")
                os.replace(self._base + ".prof.tmp", self._base + ".prof")
                with open(self._base + ".requests.tmp", "w") as out:
                    for key, n in self._requests.most_common():
                        out.write(f"{n:8} {key}\n")
                os.replace(self._base + ".requests.tmp", self._base + ".requests")


_PROFILES = _Profiles(os.environ["QS_SERVER_PROFILE"]) if os.environ.get("QS_SERVER_PROFILE") else None


class KeepAliveRequestHandler(WSGIRequestHandler):
    """Werkzeug's WSGI request handler with persistent connections (see the module's text)."""

    protocol_version = "HTTP/1.1"
    # Headers and body go out in one write; without this a small answer written in two parts
    # could wait for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def handle(self):
        if _PROFILES is None:
            super().handle()
        else:
            _PROFILES.run(super().handle)

    def parse_request(self):
        """http.server's request head reading for the usual "METHOD TARGET HTTP/1.x" line; any
        other line goes to http.server's own reading, which answers it."""
        line = str(self.raw_requestline, "iso-8859-1").rstrip("\r\n")
        words = line.split()
        if len(words) != 3 or words[2] not in ("HTTP/1.1", "HTTP/1.0"):
            return super().parse_request()
        self.requestline = line
        self.command, self.path, self.request_version = words
        self.close_connection = words[2] == "HTTP/1.0"
        if self.path.startswith("//"):
            self.path = "/" + self.path.lstrip("/")  # as http.server: no scheme-relative target
        fields = []
        while True:
            raw = self.rfile.readline(65537)
            if len(raw) > 65536:
                self.send_error(431, "Line too long", "header line")
                return False
            if raw in (b"\r\n", b"\n", b""):
                break
            if len(fields) >= _MAX_HEADERS:
                self.send_error(431, "Too many headers", f"got more than {_MAX_HEADERS} headers")
                return False
            text = str(raw, "iso-8859-1")
            if text[0] in " \t" and fields:  # a folded line continues the previous field
                name, value = fields[-1]
                fields[-1] = (name, value + "\r\n" + text.rstrip("\r\n"))
                continue
            name, colon, value = text.partition(":")
            if not colon:
                continue
            fields.append((name, value.lstrip(" \t").rstrip("\r\n")))
        self.headers = _Headers(fields)
        connection = (self.headers.get("Connection") or "").lower()
        if connection == "close":
            self.close_connection = True
        elif connection == "keep-alive":
            self.close_connection = False
        if (self.headers.get("Expect") or "").lower() == "100-continue" and self.request_version == "HTTP/1.1":
            answer = early_answer(self.command, self.path) if early_answer else None
            if answer is not None:
                # Refused before its body, as a storage refuses a request it won't take: the body
                # never comes, so the connection can't go on.
                self.close_connection = True
                self.wfile.write(answer)
                return False
            if not self.handle_expect_100():
                return False
        return True

    def log_request(self, code="-", size="-"):
        """Werkzeug's access line ("ADDRESS - - [TIME] "REQUEST LINE" CODE SIZE"), without its
        colours: one write of standard error."""
        request = self.requestline.translate(self._control_char_table)
        line = f'{self.address_string()} - - [{self.log_date_time_string()}] "{request}" {code} {size}\n'
        try:
            os.write(2, line.encode("utf-8", "backslashreplace"))
        except OSError:
            pass

    def run_wsgi(self):
        if self.headers.get("Expect", "").lower().strip() == "100-continue":
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        self.environ = environ = self.make_environ()
        if _PROFILES is not None:
            _PROFILES.count(self.command, self.path)
        if environ.get("wsgi.input_terminated"):
            body = _ChunkedBody(self.rfile)
        else:
            try:
                length = int(environ.get("CONTENT_LENGTH") or 0)
            except ValueError:
                length = -1
            if length < 0:
                self.close_connection = True
                self.send_error(400, "Bad Content-Length")
                return
            body = _Body(self.rfile, length)
            # The body ends where it says: Werkzeug may read it as it stands, in one read, instead
            # of through its own length-limiting wrapper in 64 KiB pieces gathered and copied again.
            environ["wsgi.input_terminated"] = True
        environ["wsgi.input"] = body
        socket_open = [True]
        environ["werkzeug.socket"] = _ShutdownWatch(self.connection, socket_open)

        state = {"status": None, "headers": None, "sent": False, "chunked": False}
        head_only = environ["REQUEST_METHOD"] == "HEAD"

        def start_response(status, headers, exc_info=None):
            if exc_info:
                try:
                    if state["sent"]:
                        raise exc_info[1].with_traceback(exc_info[2])
                finally:
                    exc_info = None
            elif state["headers"] is not None:
                raise AssertionError("Headers already set")
            state["status"], state["headers"] = status, headers
            return lambda data: send(data, more=True)

        def header_block(code, msg, extra):
            self._headers_buffer = []
            self.send_response(code, msg)
            for key, value in state["headers"]:
                self.send_header(key, value)
            for key, value in extra:
                self.send_header(key, value)
            if self.close_connection:
                self.send_header("Connection", "close")
            block = b"".join(self._headers_buffer) + b"\r\n"
            self._headers_buffer = []
            return block

        def send(data, more):
            """Writes the head (first call) and `data`; `more` is false when `data` is the
            whole answer, so it can carry a Content-Length of its own."""
            out = b""
            if not state["sent"]:
                code_text, _, msg = state["status"].partition(" ")
                code = int(code_text)
                keys = {key.lower() for key, _ in state["headers"]}
                extra = []
                if "content-length" not in keys and not head_only and not (100 <= code < 200) \
                        and code not in _NO_BODY_CODES:
                    if more and self.request_version == "HTTP/1.1":
                        state["chunked"] = True
                        extra.append(("Transfer-Encoding", "chunked"))
                    elif not more:
                        extra.append(("Content-Length", str(len(data))))
                    else:
                        self.close_connection = True  # an HTTP/1.0 client reads to the end
                out = header_block(code, msg, extra)
                state["sent"] = True
            if data and not head_only:
                if len(data) >= _SEPARATE_WRITE:
                    # A large body goes out on its own rather than copied behind the head.
                    if out:
                        self.wfile.write(out)
                    out = b""
                    if state["chunked"]:
                        self.wfile.write(b"%x\r\n" % len(data))
                        self.wfile.write(data)
                        self.wfile.write(b"\r\n")
                    else:
                        self.wfile.write(data)
                else:
                    out += b"%x\r\n%s\r\n" % (len(data), data) if state["chunked"] else data
            if out:
                self.wfile.write(out)

        try:
            chunks = self.server.app(environ, start_response)
            try:
                if isinstance(chunks, (list, tuple)):
                    send(b"".join(chunks), more=False)
                else:
                    for data in chunks:
                        send(data, more=True)
                    if not state["sent"]:
                        send(b"", more=False)
                if state["chunked"]:
                    self.wfile.write(b"0\r\n\r\n")
            finally:
                if hasattr(chunks, "close"):
                    chunks.close()
            if socket_open[0] and not self.close_connection:
                body.drain()
            else:
                self.close_connection = True
        except (ConnectionError, socket.timeout) as exc:
            self.close_connection = True
            self.connection_dropped(exc, environ)
        except Exception as exc:  # the application failed: a 500 when the answer hasn't begun
            self.close_connection = True
            if self.server.passthrough_errors:
                raise
            if not state["sent"]:
                state["status"], state["headers"] = None, None
                try:
                    answer = InternalServerError()
                    parts = list(answer(environ, start_response))
                    send(b"".join(parts), more=False)
                except Exception:
                    pass
            self.server.log("error", f"Error on request: {exc!r}")


class _ShutdownWatch:
    """The connection's socket as the application sees it: a shutdown through it (the stand-in's
    "drop" fault) ends the connection after this request."""

    def __init__(self, sock, open_flag):
        self._sock = sock
        self._open = open_flag

    def shutdown(self, how):
        self._open[0] = False
        return self._sock.shutdown(how)

    def __getattr__(self, name):
        return getattr(self._sock, name)
