#!/usr/bin/env python3
"""moto's S3 (and STS) server for the tests, on Werkzeug's threaded server with persistent
connections: moto's own command line answers every request with "Connection: close", so each
request of a client would open a new connection. Two costs of moto's dispatcher that don't depend
on the request are paid once here: it lists moto's package folder (a directory read and a stat per
service) and matches the host against every service's address patterns on each request, so both
answers are kept per host. Requests are not logged one by one (errors still are).

An object request in path style (GET, PUT or HEAD of /BUCKET/KEY, a multipart part upload
included) goes to moto's own view of that route without Flask's request dispatch: Flask's
routing over moto's address patterns, its contexts, session and signals cost more than moto's
S3 handling of a small object. The same view runs with the same request object and the same
after-request functions (flask-cors), so the answer is moto's, byte for byte; every other request
(and one with a form body, which Flask reads with the application's limits) goes through Flask.

The completion of a multipart upload joins the parts once: moto's own reads every part twice
and copies the whole object four times more into growing buffers (for the object and for its
whole-object checksum), about 3 s of CPU for 64 MiB, nearly all of it fresh memory touched. The
object, its ETag, its checksum and the errors (a wrong or missing part, a part too small, no
part at all, in the same order) are the same.

Faults for the tests, driven by the test, never by timing: POST /__qs_faults with a JSON body
{"scope": "/BUCKET/KEYPREFIX", "rules": [{"method": "PUT", "query": REGEX, "nth": N, "action":
"503" | "hold"}]} arms them for requests whose path starts with the scope (and releases every
answer held in that scope). A rule counts the requests of its method whose query string matches
its expression and acts on the N-th (a request of the bucket with a "prefix" parameter, the list of
open uploads, counts as one under that prefix): "503" reads the request body and answers 503 SlowDown
without moto seeing it; "hold" lets moto handle the request and keeps its answer until the rules
of the scope are set again (the test kills the client meanwhile). GET /__qs_faults?scope=...
answers {"fired": n, "held": n}.

QS_MOTO_PLAIN=1 in the environment serves moto as it comes: every request through Flask and
moto's own completion (for comparisons).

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

import json  # noqa: E402
import re  # noqa: E402
import string  # noqa: E402
import threading  # noqa: E402
import urllib.parse  # noqa: E402

from flask.globals import _cv_request  # noqa: E402
from moto import backends  # noqa: E402
from moto.moto_api._internal.moto_random import MotoRandom  # noqa: E402
from moto.s3 import models as s3_models  # noqa: E402
from moto.s3.exceptions import EntityTooSmall, InvalidPart, MalformedXML  # noqa: E402
from moto.s3.utils import compute_checksum  # noqa: E402
from moto.utilities.utils import md5_hash  # noqa: E402
from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app  # noqa: E402
from werkzeug.exceptions import HTTPException  # noqa: E402
from werkzeug.serving import make_server  # noqa: E402

import keepalive  # noqa: E402
from keepalive import KeepAliveRequestHandler, pin_to_one_cpu  # noqa: E402

_MODULES = tuple(backends.list_of_moto_modules())
backends.list_of_moto_modules = lambda: _MODULES
_PLAIN = bool(os.environ.get("QS_MOTO_PLAIN"))


def _random_string(self, length=20, include_digits=True, lower_case=False):
    """MotoRandom.get_random_string in one draw of the whole string: moto draws every character
    apart (a Python call each), which for the request id of every answer was a tenth of moto's
    CPU. Same characters, same length, still from moto's own (seedable) generator."""
    pool = string.ascii_letters + (string.digits if include_digits else "")
    text = "".join(self.choices(pool, k=length))
    return text.lower() if lower_case else text


def _complete_once(self, body):
    """FakeMultipart.complete with the parts read and joined once (see the module's text)."""
    checksum_algo = self.metadata.get("x-amz-checksum-algorithm")
    checksum_type = self.metadata.get("x-amz-checksum-type")
    builder = s3_models.MultipartChecksumBuilder(checksum_algo, checksum_type)
    values = []
    md5s = bytearray()
    last = None
    for pn, etag in body:
        part = self.parts.get(pn)
        part_etag = None
        if part is not None:
            part_etag = part.etag.replace('"', "")
            etag = etag.replace('"', "")
        if part is None or part_etag != etag:
            raise InvalidPart()
        if last is not None and last.contentsize < s3_models.S3_UPLOAD_PART_MIN_SIZE:
            raise EntityTooSmall()
        md5s.extend(bytes.fromhex(part_etag))
        value = part.value
        values.append(value)
        if builder.checksum_type == "COMPOSITE":
            builder.addPart(value)
        else:
            builder.part_count += 1  # the whole object's checksum is taken below, from the joined parts
        last = part
    if not values:
        raise MalformedXML
    total = b"".join(values)
    del values
    if builder.checksum_type == "COMPOSITE":
        checksum = builder.build()
    else:
        checksum = (builder.checksum_type, compute_checksum(total, builder.checksum_algorithm).decode(), 1)
    full_etag = md5_hash()
    full_etag.update(bytes(md5s))
    return total, f"{full_etag.hexdigest()}-{len(md5s) // 16}", checksum


if not _PLAIN:
    s3_models.FakeMultipart.complete = _complete_once
    MotoRandom.get_random_string = _random_string


# The path of an object in path style: a bucket, then a key (Flask routes it to moto's key_dispatch).
# A path with an empty segment is left to Flask, whose routing may merge the slashes.
_OBJECT_PATH = re.compile(r"/(?!.*//)[^/]+/.")
_DIRECT_METHODS = frozenset(("GET", "PUT", "HEAD"))
_FORM_TYPES = ("application/x-www-form-urlencoded", "multipart/form-data")


class _Faults:
    """The armed faults of each scope (see the module's text)."""

    _SLOW_DOWN = (b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>SlowDown</Code>'
                  b'<Message>Please reduce your request rate.</Message></Error>')

    def __init__(self):
        self._lock = threading.Lock()
        self._scopes = {}  # scope -> {"rules": [...], "fired": n, "held": n, "release": Event}

    def control(self, environ, start_response):
        scope = None
        if environ["REQUEST_METHOD"] == "POST":
            length = int(environ.get("CONTENT_LENGTH") or 0)
            order = json.loads(environ["wsgi.input"].read(length) or b"{}")
            scope = order["scope"]
            with self._lock:
                old = self._scopes.get(scope)
                if old:
                    old["release"].set()
                rules = [dict(rule, seen=0) for rule in order.get("rules", [])]
                self._scopes[scope] = {"rules": rules, "fired": 0, "held": 0, "release": threading.Event()}
        else:
            query = urllib.parse.parse_qs(environ.get("QUERY_STRING", ""))
            scope = query.get("scope", [""])[0]
        with self._lock:
            state = self._scopes.get(scope, {"fired": 0, "held": 0})
            body = json.dumps({"fired": state["fired"], "held": state["held"]}).encode()
        start_response("200 OK", [("Content-Type", "application/json"), ("Content-Length", str(len(body)))])
        return [body]

    def early(self, method, target):
        """The 503 answer of a request that waits for "100 Continue": refused before its body."""
        path, _, query = target.partition("?")
        environ = {"REQUEST_METHOD": method, "PATH_INFO": urllib.parse.unquote(path), "QUERY_STRING": query}
        _, action = self.action(environ, ("503",))
        if action != "503":
            return None
        return (b"HTTP/1.1 503 Slow Down\r\nContent-Type: application/xml\r\nConnection: close\r\n"
                b"Content-Length: " + str(len(self._SLOW_DOWN)).encode() + b"\r\n\r\n" + self._SLOW_DOWN)

    def action(self, environ, kinds=None):
        """The armed scope and rule (of the given kinds) that act on this request, if any. A
        request that waited for "100 Continue" had its 503 rules counted already."""
        path = environ.get("PATH_INFO", "")
        if (path.count("/") == 2 and path.endswith("/")) or path.count("/") == 1:
            # A request of the bucket (the list of open uploads) belongs to the keys it asks about.
            prefix = urllib.parse.parse_qs(environ.get("QUERY_STRING", "")).get("prefix", [""])[0]
            path = path.rstrip("/") + "/" + prefix if prefix else path
        if kinds is None:
            waited = environ.get("HTTP_EXPECT", "").lower().strip() == "100-continue"
            kinds = ("hold",) if waited else ("503", "hold")
        with self._lock:
            for scope, state in self._scopes.items():
                if not path.startswith(scope):
                    continue
                for rule in state["rules"]:
                    if rule["action"] not in kinds:
                        continue
                    if rule.get("method", environ["REQUEST_METHOD"]) != environ["REQUEST_METHOD"]:
                        continue
                    if not re.search(rule.get("query", ""), environ.get("QUERY_STRING", "")):
                        continue
                    rule["seen"] += 1
                    if rule["seen"] == rule.get("nth", 1):
                        state["fired"] += 1
                        return state, rule["action"]
        return None, None

    def refuse(self, environ, start_response):
        length = int(environ.get("CONTENT_LENGTH") or 0)
        while length > 0:
            piece = environ["wsgi.input"].read(min(length, 1 << 20))
            if not piece:
                break
            length -= len(piece)
        start_response("503 Slow Down", [("Content-Type", "application/xml"),
                                         ("Content-Length", str(len(self._SLOW_DOWN)))])
        return [self._SLOW_DOWN]

    def hold(self, state, answer):
        """Keeps a handled request's answer until the scope's rules are set again."""
        with self._lock:
            state["held"] += 1
            release = state["release"]
        # Only a bound for a test that never releases: the test's own events drive the rest.
        release.wait(600)
        return answer


_FAULTS = _Faults()
keepalive.early_answer = _FAULTS.early


class _RequestOnly:
    """What flask.request resolves to while moto's view runs outside Flask's dispatch."""

    __slots__ = ("request",)

    def __init__(self, request):
        self.request = request


class Dispatcher(DomainDispatcherApplication):
    """moto's dispatcher with the backend of each host kept (it only depends on the host), and
    object requests sent straight to moto's view of them (see the module's text)."""

    def __init__(self, create_app):
        super().__init__(create_app)
        self._backend_of_host = {}
        self._direct = not _PLAIN
        self._object_view = {}  # application -> its view of path-style object requests

    def get_backend_for_host(self, host):
        try:
            return self._backend_of_host[host]
        except KeyError:
            backend = self._backend_of_host[host] = super().get_backend_for_host(host)
            return backend

    def _view_of_objects(self, app):
        try:
            return self._object_view[app]
        except KeyError:
            found = None
            if getattr(app, "service", None) == "s3":
                for view in app.view_functions.values():
                    if getattr(getattr(view, "callback", None), "__name__", None) == "key_dispatch":
                        found = view
                        break
            self._object_view[app] = found
            return found

    def __call__(self, environ, start_response):
        if environ.get("PATH_INFO", "") == "/__qs_faults":
            return _FAULTS.control(environ, start_response)
        state, action = _FAULTS.action(environ)
        if action == "503":
            return _FAULTS.refuse(environ, start_response)
        if action == "hold":
            captured = {}

            def keep(status, headers, exc_info=None):
                captured["start"] = (status, headers)

            body = b"".join(self._handle(environ, keep))
            _FAULTS.hold(state, body)
            start_response(*captured["start"])
            return [body]
        return self._handle(environ, start_response)

    def _handle(self, environ, start_response):
        app = self.get_application(environ)
        view = self._view_of_objects(app) if self._direct else None
        if view is None or environ["REQUEST_METHOD"] not in _DIRECT_METHODS \
                or not _OBJECT_PATH.match(environ.get("PATH_INFO", "")) \
                or environ.get("CONTENT_TYPE", "").lower().startswith(_FORM_TYPES):
            return app(environ, start_response)
        # As Flask's dispatch does it for this route: the request object, the view, an HTTP error
        # the view raises turned into its answer, the after-request functions last to first.
        request = app.request_class(environ)
        request.json_module = app.json
        token = _cv_request.set(_RequestOnly(request))
        try:
            try:
                response = view()
            except HTTPException as exc:
                response = app.response_class.force_type(exc, environ)
            for after in reversed(app.after_request_funcs.get(None, ())):
                response = after(response)
        finally:
            _cv_request.reset(token)
        return response(environ, start_response)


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
