"""S3 storage of the stand-in cloud service. A tenant that is given an S3 storage (the moto server
of the test run, or another S3-compatible address) answers file creation as the real service
does for content that goes to S3: with a content location

    MULTI_PART|{object id}|{bucket}|{key}|{access key id}|{secret access key}|{Base64 session token}

carrying temporary credentials of that storage (the key is the object id, followed by ".{n}" for
its n-th later version, so older versions keep their content); the multipart token route
(/files/metadata/multiparttoken/{id}) answers with the same text.

  POST /_control/storage/s3   {"endpoint": URL, "bucket": name (optional), "region": (optional),
                               "internalEndpoint": URL (optional), "clientEndpoint": URL (optional)}
                              -> {"endpoint", "bucket", "region", "keyPrefix"}

"endpoint" is the address clients are given (in signed URLs); the service's own look at a stored
object goes to "internalEndpoint" when one is given (the same storage reached without what stands
between a client and the storage, such as the bench's delay proxy), else to "endpoint". That look
is made without the tenant's lock, so other requests go on while the storage answers.
"clientEndpoint", when given, is the address clients are given instead of "endpoint" (a server
standing in front of the storage or in its place), which the service itself still uses.

The bucket is created when missing. The temporary credentials come from the storage's STS
interface (GetSessionToken), as the real service takes them from its own.
"""

import base64
import hashlib
import hmac
import http.client
import re
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import flask

import web

bp = flask.Blueprint("storage_s3", __name__, url_prefix="/_control")

DEFAULT_BUCKET = "quillstone-test"
_SIGNER_LOCK = threading.Lock()


def _request(method, url, body=None, headers=None):
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            return resp.status, resp.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as exc:
        return exc.code, exc.read().decode("utf-8", "replace")


def _element(text, name):
    match = re.search(f"<{name}>(.*?)</{name}>", text, re.S)
    if match is None:
        raise ValueError(f"No {name} in the storage's answer")
    return match.group(1)


def _ensure_bucket(endpoint, bucket):
    status, text = _request("PUT", f"{endpoint}/{bucket}")
    if status not in (200, 409):
        raise ValueError(f"Can't create bucket {bucket}: HTTP {status} {text}")


def _session_credentials(endpoint, region):
    body = b"Action=GetSessionToken&Version=2011-06-15&DurationSeconds=3600"
    # The storage picks its STS interface by the service named in the credential scope.
    headers = {"Content-Type": "application/x-www-form-urlencoded",
               "Authorization": f"AWS4-HMAC-SHA256 Credential=fakecloud/20000101/{region}/sts/aws4_request, "
                                "SignedHeaders=host, Signature=0"}
    status, text = _request("POST", f"{endpoint}/", body, headers)
    if status != 200:
        raise ValueError(f"GetSessionToken failed: HTTP {status} {text}")
    return _element(text, "AccessKeyId"), _element(text, "SecretAccessKey"), _element(text, "SessionToken")


def _escape_format(text):
    return text.replace("{", "{{").replace("}", "}}")


class _Signer:
    """Signs the two requests the stand-in makes of one storage with its temporary credentials:
    the HEAD of an object (AWS Signature Version 4 in the headers) and the download address of an
    object (a query-signed GET, as boto3's generate_presigned_url gives it for get_object). Both
    are written out here for those two shapes: a boto3 client resolves its endpoint rules, runs
    its event hooks and parses a modelled answer on every call, and botocore's signers quote the
    long session token character by character per request, which together cost the stand-in more
    than the rest of a request."""

    EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()

    def __init__(self, storage):
        self.endpoint = storage["endpoint"]
        self.region = storage["region"]
        self.key_id, self.secret, self.token = storage["credentials"]
        self.host = urllib.parse.urlsplit(storage.get("internalEndpoint") or self.endpoint)
        self.host_header = self.host.netloc
        self.query_tail = (f"&x-amz-security-token={urllib.parse.quote(self.token, safe='-._~')}"
                           if self.token else "")
        self.local = threading.local()
        self._day_key = (None, None)

    def path(self, bucket, key):
        return f"/{bucket}/{urllib.parse.quote(key, safe='/~')}"

    def presigned_get(self, bucket, key, expires):
        path = self.path(bucket, key)
        until = str(int(time.time() + int(expires)))
        text = f"GET\n\n\n{until}\n" + (f"x-amz-security-token:{self.token}\n" if self.token else "") + path
        digest = hmac.new(self.secret.encode("utf-8"), text.encode("utf-8"), hashlib.sha1).digest()
        signature = urllib.parse.quote(base64.b64encode(digest).decode(), safe="-._~")
        return (f"{self.endpoint}{path}?AWSAccessKeyId={urllib.parse.quote(self.key_id, safe='-._~')}"
                f"&Signature={signature}{self.query_tail}&Expires={until}")

    def _signing_key(self, day):
        cached_day, key = self._day_key
        if cached_day != day:
            key = f"AWS4{self.secret}".encode()
            for part in (day, self.region, "s3", "aws4_request"):
                key = hmac.new(key, part.encode("utf-8"), hashlib.sha256).digest()
            self._day_key = (day, key)
        return key

    def head_headers(self, path):
        """The headers of a signed HEAD of that path, without a body."""
        stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
        day = stamp[:8]
        names = ["host", "x-amz-content-sha256", "x-amz-date"] + (["x-amz-security-token"] if self.token else [])
        values = [self.host_header, self.EMPTY_SHA256, stamp] + ([self.token] if self.token else [])
        signed = ";".join(names)
        canonical = "\n".join(["HEAD", path, ""] + [f"{n}:{v}" for n, v in zip(names, values)]
                              + ["", signed, self.EMPTY_SHA256])
        scope = f"{day}/{self.region}/s3/aws4_request"
        text = f"AWS4-HMAC-SHA256\n{stamp}\n{scope}\n{hashlib.sha256(canonical.encode('utf-8')).hexdigest()}"
        signature = hmac.new(self._signing_key(day), text.encode("utf-8"), hashlib.sha256).hexdigest()
        headers = {"Host": self.host_header, "X-Amz-Date": stamp, "X-Amz-Content-SHA256": self.EMPTY_SHA256}
        if self.token:
            headers["X-Amz-Security-Token"] = self.token
        headers["Authorization"] = (f"AWS4-HMAC-SHA256 Credential={self.key_id}/{scope}, SignedHeaders={signed}, "
                                    f"Signature={signature}")
        return headers

    def head(self, bucket, key):
        """(status, headers) of a signed HEAD of the object, on a connection kept per thread."""
        path = self.path(bucket, key)
        headers = self.head_headers(path)
        for attempt in (1, 2):
            connection = getattr(self.local, "connection", None)
            if connection is None:
                port = self.host.port or (443 if self.host.scheme == "https" else 80)
                kind = http.client.HTTPSConnection if self.host.scheme == "https" else http.client.HTTPConnection
                connection = self.local.connection = kind(self.host.hostname, port, timeout=30)
            try:
                connection.request("HEAD", path, headers=headers)
                answer = connection.getresponse()
                answer.read()
                if answer.will_close:
                    connection.close()
                    self.local.connection = None
                return answer.status, answer.headers
            except (OSError, http.client.HTTPException):
                # A kept connection the storage closed meanwhile: once more on a new one.
                connection.close()
                self.local.connection = None
                if attempt == 2:
                    raise


def signer_of(storage):
    """The request signer of a storage, made once and kept with it (shared between threads)."""
    signer = storage.get("signer")
    if signer is None:
        with _SIGNER_LOCK:
            signer = storage.get("signer")
            if signer is None:
                signer = storage["signer"] = _Signer(storage)
    return signer


def stored_object(tenant, key):
    """(size, ETag without quotes) of the stored object, or None when the storage has none."""
    storage = tenant.s3_storage
    # The request holds the tenant's lock (the application takes it for every request): it is
    # let go while the storage answers, so that the service keeps serving other requests.
    held = bool(flask.g.get("locked"))
    if held:
        tenant.lock.release()
    try:
        status, headers = signer_of(storage).head(storage["bucket"], key)
    finally:
        if held:
            tenant.lock.acquire()
    if status != 200:
        return None
    return int(headers["Content-Length"]), headers["ETag"].strip('"')


@bp.post("/storage/s3")
def attach_s3():
    tenant, doc = web.tenant(), web.body_object("endpoint")
    endpoint = doc["endpoint"].rstrip("/")
    bucket = doc.get("bucket") or DEFAULT_BUCKET
    region = doc.get("region") or "us-east-1"
    try:
        _ensure_bucket(endpoint, bucket)
        key_id, secret, token = _session_credentials(endpoint, region)
    except (OSError, ValueError) as exc:
        return web.error(502, f"S3 storage unusable: {exc}")
    prefix = f"objects/{tenant.name}"
    token_b64 = base64.b64encode(token.encode()).decode()
    fields = [bucket, f"{prefix}/", key_id, secret, token_b64]
    bucket_f, prefix_f, key_id_f, secret_f, token_f = (_escape_format(f) for f in fields)
    with tenant.lock:
        tenant.content_location = f"MULTI_PART|{{id}}|{bucket_f}|{prefix_f}{{key}}|{key_id_f}|{secret_f}|{token_f}"
        tenant.s3_storage = {"endpoint": endpoint, "region": region, "bucket": bucket,
                             "credentials": (key_id, secret, token)}
        if doc.get("internalEndpoint"):
            tenant.s3_storage["internalEndpoint"] = doc["internalEndpoint"].rstrip("/")
        if doc.get("clientEndpoint"):
            # Clients are sent elsewhere; the service's own look still goes to the storage.
            tenant.s3_storage.setdefault("internalEndpoint", endpoint)
            tenant.s3_storage["endpoint"] = doc["clientEndpoint"].rstrip("/")
    return web.reply({"endpoint": endpoint, "bucket": bucket, "region": region, "keyPrefix": prefix + "/"})
