"""Request authentication of the stand-in cloud service.

The service accepts three kinds of credentials, as the engine sends them:
- a session GUID in "Authorization" (obtained from GET /account/session);
- "Authorization: hmac {apiKey}:{userName}:{signature}", where the signature is the Base64 text of
  HMAC-SHA1 over "{apiKey}|{method}|{decoded path}|{date-iso}", keyed by the account's password hash
  text (MD5 bytes written as decimal numbers); the path is the request target relative to the
  service's base URL, with percent-escapes and "+" decoded (a malformed escape leaves it raw);
- the bare API key of an edition, for the routes that have no account yet (registration, the
  partner log-in, service status).

The request time ("date-iso") must lie within the tenant's tolerance of the service clock, which
is how a client with a wrong clock learns to correct it.
"""

import base64
import hashlib
import hmac
import re

from state import parse_iso

TIME_TOO_FAR = "The difference between the request time and the current time is too large."

_HEX_DIGITS = re.compile(rb"[0-9A-Fa-f]*")


class AuthError(Exception):
    """A refused request: HTTP status and the service's errorMessage."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def _escape_byte(two):
    """The byte of an escape's two characters, read as formatted stream input reads a hexadecimal
    number: leading blanks skipped, an optional sign, digits up to the first non-digit. None when
    no digit can be read."""
    text = two.lstrip(b" \t\n\v\f\r")
    negative = text[:1] == b"-"
    if text[:1] in (b"+", b"-"):
        text = text[1:]
    if text.lower() == b"0x":  # a bare hexadecimal prefix is no number to stream input
        return None
    digits = _HEX_DIGITS.match(text).group(0)
    if not digits:
        return None
    value = int(digits, 16)
    return (-value if negative else value) & 0xFF


def decode_path(raw):
    """Percent-decodes a request target and turns "+" into a blank; a malformed escape keeps it raw."""
    data = raw.encode("latin-1") if isinstance(raw, str) else raw
    if b"%" not in data and b"+" not in data:
        return data  # nothing to decode (most targets)
    decoded = bytearray()
    pos = 0
    while pos < len(data):
        byte = data[pos:pos + 1]
        if byte == b"%":
            value = _escape_byte(data[pos + 1:pos + 3]) if pos + 3 <= len(data) else None
            if value is None:
                return data
            decoded.append(value)
            pos += 3
            continue
        decoded += b" " if byte == b"+" else byte
        pos += 1
    return bytes(decoded)


def signature(api_key, method, raw_path, timestamp, password_hash):
    text = b"|".join([api_key.encode(), method.encode(), decode_path(raw_path), timestamp.encode()])
    digest = hmac.new(password_hash.encode(), text, hashlib.sha1).digest()
    return base64.b64encode(digest).decode()


def parse_hmac(value):
    """Splits "hmac {apiKey}:{userName}:{signature}"; returns the three parts or None."""
    if not value.lower().startswith("hmac "):
        return None
    parts = value[5:].strip().split(":")
    if len(parts) < 3:
        return None
    return parts[0], ":".join(parts[1:-1]), parts[-1]


def check_request_time(tenant, headers, required):
    stamp = headers.get("date-iso")
    if stamp is None:
        if required:
            raise AuthError(401, "Missing date-iso header")
        return
    when = parse_iso(stamp)
    if when is None:
        raise AuthError(400, "Invalid date-iso header")
    if tenant.clock_tolerance is not None and abs(when - tenant.now()) > tenant.clock_tolerance:
        raise AuthError(403, TIME_TOO_FAR)


def verify_hmac(tenant, method, raw_path, headers):
    """Checks an hmac Authorization; returns the account or raises AuthError."""
    parts = parse_hmac(headers.get("authorization", ""))
    if parts is None:
        raise AuthError(401, "Unauthorized")
    api_key, user_name, sent = parts
    if api_key.upper() not in tenant.api_keys:
        raise AuthError(401, "Unknown API key")
    account = tenant.account(user_name)
    if account is None:
        raise AuthError(401, "AUTH_CODE_USER_NOT_FOUND")
    check_request_time(tenant, headers, required=True)
    expected = signature(api_key, method, raw_path, headers["date-iso"], account.password_hash)
    if not hmac.compare_digest(expected, sent):
        raise AuthError(401, "AUTH_CODE_INVALID_PASSWORD")
    return account


def verify_account(tenant, method, raw_path, headers):
    """Authenticates a request of an account (session GUID or hmac); returns (account, kind)."""
    value = headers.get("authorization", "")
    if value.lower().startswith("hmac "):
        return verify_hmac(tenant, method, raw_path, headers), "hmac"
    account = tenant.session_account(value) if value else None
    if account is None:
        raise AuthError(401, "Unauthorized")
    check_request_time(tenant, headers, required=False)
    return account, "session"


def verify_api_key(tenant, headers):
    value = headers.get("authorization", "").strip()
    if value.upper() not in tenant.api_keys:
        raise AuthError(401, "Unknown API key")
    return value
