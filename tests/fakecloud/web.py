"""Small helpers the route modules of the stand-in cloud service share: the current tenant and
account of a request, JSON replies and error replies as the engine reads them, the request body,
and the "objects=a-b" paging of listings."""

import json
import re

import flask
import werkzeug.wrappers.response as _werkzeug_response

from auth import AuthError

_RANGE = re.compile(r"^\s*objects\s*=\s*(\d+)\s*-\s*(\d+)\s*$")

# Routes that answer to the bare API key instead of an account's credentials.
API_KEY_ROUTES = {("GET", "/service/status"), ("POST", "/account"), ("GET", "/account/ezu/session")}


def tenant():
    return flask.g.tenant


def account():
    return flask.g.account


# Werkzeug converts every Location and Content-Location to a URI on its way out (a split, three
# quotes and a join: the most expensive step of a small answer). The service's own locations are
# plain paths such as "/files/1234", which that conversion gives back unchanged, so they skip it.
_PLAIN_PATH = re.compile(r"/(?!/)[A-Za-z0-9._~/-]*")
_iri_to_uri = _werkzeug_response.iri_to_uri


def _iri_to_uri_unless_plain(iri):
    return iri if _PLAIN_PATH.fullmatch(iri) else _iri_to_uri(iri)


_werkzeug_response.iri_to_uri = _iri_to_uri_unless_plain


class Response(flask.Response):
    """Keeps every value of a repeated Location or Content-Location header, in order: Werkzeug
    folds each into its last value, but the service may send several and clients take the first."""

    def get_wsgi_headers(self, environ):
        # Werkzeug also percent-encodes a Content-Location as a URL; the service's content
        # location of an upload is a "|"-separated text (with the long session token in it) and
        # travels as it stands, so it is kept out of Werkzeug's conversion altogether.
        content_locations = self.headers.getlist("Content-Location")
        if content_locations:
            del self.headers["Content-Location"]
        try:
            headers = super().get_wsgi_headers(environ)
        finally:
            if content_locations:
                self.headers.setlist("Content-Location", content_locations)
        locations = self.headers.getlist("Location")
        if len(locations) > 1:
            headers.setlist("Location", locations)
        if content_locations:
            headers.setlist("Content-Location", content_locations)
        return headers


def reply(doc=None, status=200, headers=None):
    """A JSON reply; None gives an empty body without a Content-Type."""
    if doc is None:
        resp = Response(b"", status=status)
        resp.headers.pop("Content-Type", None)
    else:
        resp = Response(json.dumps(doc), status=status, content_type="application/json; charset=utf-8")
    for name, value in (headers or []):
        resp.headers.add(name, value)
    return resp


def error(status, message, headers=None):
    return reply({"errorMessage": message}, status, headers)


def auth_error(exc: AuthError):
    headers = [("WWW-Authenticate", 'QsAuth realm="fakecloud"')] if exc.status == 401 else None
    return error(exc.status, exc.message, headers)


def body_json():
    """The request body parsed as JSON; a missing or malformed body aborts with 400."""
    data = flask.request.get_data()
    try:
        return json.loads(data) if data else None
    except ValueError:
        flask.abort(error(400, "Malformed JSON body"))


def body_object(*required):
    doc = body_json()
    if not isinstance(doc, dict) or any(k not in doc for k in required):
        flask.abort(error(400, "Missing member: " + ", ".join(required)))
    return doc


def header(name):
    return flask.request.headers.get(name, "")


def paged(items, render):
    """Answers one page of a listing. A "Range: objects=a-b" header picks the items a to b
    (inclusive); Content-Range says "objects a-b/*" while more follow, "objects a-b/total" for the
    last page, and is left out when the page is empty."""
    total = len(items)
    first, last = 0, total - 1
    wanted = header("Range")
    if wanted:
        m = _RANGE.match(wanted)
        if not m or int(m.group(2)) < int(m.group(1)):
            return error(400, "Invalid Range header")
        first, last = int(m.group(1)), min(int(m.group(2)), total - 1)
    page = items[first:last + 1] if first <= last else []
    headers = []
    if page:
        tail = "*" if last < total - 1 else str(total)
        headers.append(("Content-Range", f"objects {first}-{last}/{tail}"))
    return reply([render(i) for i in page], 200, headers)
