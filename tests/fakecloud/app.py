"""The Flask application of the stand-in cloud service: tenant selection, request recording,
injected faults, maintenance, authentication and the clock of the "Date" header, around the
routes of routes_account, routes_files, routes_devices, routes_sharing and the test control
interface of control.

A base URL "http://127.0.0.1:{port}" reaches the root tenant; "http://127.0.0.1:{port}/t/{name}"
reaches a tenant that a test created through POST /_control/tenants. Routes, signatures and
recorded paths are all relative to the base URL, exactly as the engine sees them.
"""

import email.utils
import functools
import json
import random
import re
import socket
import time

import flask

import auth
import web
from state import Registry, iso

_TENANT_PREFIX = re.compile(r"^/t/([0-9a-f]+)(?=/|$)")
_ABSOLUTE = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*://[^/]*")
RECORDED_TEXT_LIMIT = 64 * 1024


class TenantPrefix:
    """WSGI layer that moves a "/t/{name}" path prefix out of PATH_INFO into SCRIPT_NAME and keeps
    the request target as sent (minus that prefix) for signature checks and recording."""

    def __init__(self, wsgi_app):
        self.wsgi_app = wsgi_app

    def __call__(self, environ, start_response):
        path = environ.get("PATH_INFO", "")
        raw = _ABSOLUTE.sub("", environ.get("RAW_URI") or path) or "/"
        m = _TENANT_PREFIX.match(path)
        if m:
            prefix = m.group(0)
            environ["fakecloud.tenant"] = m.group(1)
            environ["PATH_INFO"] = path[len(prefix):] or "/"
            environ["SCRIPT_NAME"] = environ.get("SCRIPT_NAME", "") + prefix
            if raw.startswith(prefix):
                raw = raw[len(prefix):] or "/"
        else:
            environ["fakecloud.tenant"] = Registry.ROOT
        environ["fakecloud.raw_path"] = raw
        return self.wsgi_app(environ, start_response)


def _lowered_headers(environ):
    """The request's header fields by lower-cased name, as {k.lower(): v for k, v in
    request.headers.items()} gives them, read from the WSGI environment in one pass."""
    headers = {}
    for key, value in environ.items():
        if key.startswith("HTTP_"):
            if key not in ("HTTP_CONTENT_TYPE", "HTTP_CONTENT_LENGTH"):
                headers[key[5:].replace("_", "-").lower()] = value
        elif key in ("CONTENT_TYPE", "CONTENT_LENGTH") and value:
            headers[key.replace("_", "-").lower()] = value
    return headers


@functools.lru_cache(maxsize=64)
def _http_date(second):
    """The "Date" header of a second (most answers of a run fall in the same few seconds)."""
    return email.utils.formatdate(second, usegmt=True)


def _record(tenant, request, headers):
    data = request.get_data(cache=True)
    try:
        text = data.decode("utf-8") if len(data) <= RECORDED_TEXT_LIMIT else None
    except UnicodeDecodeError:
        text = None
    try:
        body = json.loads(text) if text else None
    except ValueError:
        body = None
    entry = {
        "seq": tenant.next_seq(),
        "time": iso(tenant.now()),
        "method": request.method,
        "path": request.environ["fakecloud.raw_path"],
        "route": request.path,
        "query": request.args.to_dict(flat=True),
        "headers": headers,
        "body": body,
        "text": text,
        "size": len(data),
        "status": None,
        "auth": None,
        "user": None,
    }
    tenant.requests.append(entry)
    return entry


def _fault_draw(tenant, rule):
    """A rule with "rate" strikes that share of its requests, drawn from a generator seeded with its
    "seed" (0 unless given), so that a run can be repeated; it picks one of its "choices" (partial
    rules laid over it) when it has them. None when the request goes through untouched."""
    generators = tenant.__dict__.setdefault("fault_generators", {})
    key = id(rule)
    if key not in generators or generators[key][0] is not rule:
        generators[key] = (rule, random.Random(rule.get("seed", 0)))
    generator = generators[key][1]
    if generator.random() >= float(rule["rate"]):
        return None
    drawn = {k: v for k, v in rule.items() if k not in ("choices", "rate", "seed")}
    if rule.get("choices"):
        drawn.update(generator.choice(rule["choices"]))
    return drawn


def _take_fault(tenant, method, path):
    for rule in tenant.faults:
        if rule.get("method") and rule["method"].upper() != method:
            continue
        if rule.get("path") and not re.search(rule["path"], path):
            continue
        if "rate" in rule:
            drawn = _fault_draw(tenant, rule)
            if drawn is None:
                continue
            if rule.get("times") is not None:
                rule["times"] -= 1
                if rule["times"] <= 0:
                    tenant.faults.remove(rule)
            return drawn
        if rule.get("times") is not None:
            rule["times"] -= 1
            if rule["times"] <= 0:
                tenant.faults.remove(rule)
        return dict(rule)
    return None


def _fault_response(rule):
    """The reply an injected fault asks for, or None when it only delays the request."""
    if rule.get("drop"):
        sock = flask.request.environ.get("werkzeug.socket")
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return flask.Response(b"", status=500)
    if "status" not in rule:
        return None
    if "text" in rule:
        resp = web.Response(rule["text"].encode("utf-8"), status=rule["status"])
        resp.headers["Content-Type"] = rule.get("contentType", "text/plain")
    else:
        resp = web.reply(rule.get("json"), rule["status"])
        if "contentType" in rule:
            resp.headers["Content-Type"] = rule["contentType"]
    for name, value in rule.get("headers", []):
        resp.headers.add(name, value)
    return resp


def _authenticate(tenant, request, entry, headers):
    path = request.path
    if path.startswith("/_storage/") or path == "/account/session":
        return  # storage URLs carry their own token; the log-in checks its signature itself
    sent = headers.get("authorization", "").strip()
    if (request.method, path) in web.API_KEY_ROUTES or (path.startswith("/service/") and sent.upper() in tenant.api_keys):
        auth.verify_api_key(tenant, headers)
        entry["auth"] = "apikey"
        flask.g.account = None
        return
    account, kind = auth.verify_account(tenant, request.method, request.environ["fakecloud.raw_path"], headers)
    entry["auth"], entry["user"] = kind, account.user_name
    flask.g.account = account


def create_app(registry):
    app = flask.Flask("fakecloud")
    app.wsgi_app = TenantPrefix(app.wsgi_app)
    app.config["registry"] = registry

    import control
    import routes_account
    import routes_devices
    import routes_files
    import routes_sharing
    import storage_s3
    for module in (control, routes_account, routes_devices, routes_files, routes_sharing, storage_s3):
        app.register_blueprint(module.bp)

    @app.before_request
    def open_request():
        # The objects behind Flask's context proxies, looked up once: each use of a proxy looks
        # them up again.
        request, g = flask.request._get_current_object(), flask.g._get_current_object()
        tenant = registry.get(request.environ["fakecloud.tenant"])
        if tenant is None:
            return web.error(404, "Unknown tenant")
        g.tenant = tenant
        g.account = None
        if request.path.startswith("/_control/"):
            return None
        # One copy of the header fields: the recorded request and the authentication both read it.
        headers = _lowered_headers(request.environ)
        with tenant.lock:
            g.entry = entry = _record(tenant, request, headers)
            rule = _take_fault(tenant, request.method, entry["path"])
        if rule is not None:
            if rule.get("delay"):
                time.sleep(float(rule["delay"]))
            if rule.get("hold"):
                tenant.gates[rule["hold"]].wait()
            resp = _fault_response(rule)
            if resp is not None:
                return resp
        with tenant.lock:
            if tenant.maintenance.get("maintenance") and request.path != "/service/status" \
                    and not request.path.startswith("/_storage/"):
                return web.error(503, "Service on maintenance")
            try:
                _authenticate(tenant, request, entry, headers)
            except auth.AuthError as exc:
                return web.auth_error(exc)
        tenant.lock.acquire()
        g.locked = True
        return None

    @app.after_request
    def close_request(resp):
        g = flask.g._get_current_object()
        tenant = g.get("tenant")
        if tenant is None:
            return resp
        entry = g.get("entry")
        if entry is not None:
            entry["status"] = resp.status_code
        flask.request.environ["fakecloud.date"] = _http_date(tenant.now()) if tenant.send_date else None
        return resp

    @app.teardown_request
    def release(_exc):
        if flask.g.pop("locked", False):
            flask.g.tenant.lock.release()

    @app.errorhandler(404)
    def not_found(_exc):
        return web.error(404, "No such route")

    @app.errorhandler(405)
    def bad_method(_exc):
        return web.error(405, "Method not allowed")

    return app
