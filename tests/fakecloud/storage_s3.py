"""S3 storage of the stand-in cloud service. A tenant that is given an S3 storage (the moto server
of the test run, or another S3-compatible address) answers file creation as the real service
does for content that goes to S3: with a content location

    MULTI_PART|{object id}|{bucket}|{key}|{access key id}|{secret access key}|{Base64 session token}

carrying temporary credentials of that storage (the key is the object id, followed by ".{n}" for
its n-th later version, so older versions keep their content); the multipart token route
(/files/metadata/multiparttoken/{id}) answers with the same text.

  POST /_control/storage/s3   {"endpoint": URL, "bucket": name (optional), "region": (optional)}
                              -> {"endpoint", "bucket", "region", "keyPrefix"}

The bucket is created when missing. The temporary credentials come from the storage's STS
interface (GetSessionToken), as the real service takes them from its own.
"""

import base64
import http.client
import re
import threading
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
    """Signs requests to one storage with its temporary credentials, through botocore's signers
    alone: a boto3 client resolves its endpoint rules, runs its event hooks and parses a modelled
    answer on every call, which cost the stand-in more than the rest of a request."""

    def __init__(self, storage):
        from botocore.credentials import Credentials
        self.endpoint = storage["endpoint"]
        self.region = storage["region"]
        self.credentials = Credentials(*storage["credentials"])
        self.host = urllib.parse.urlsplit(self.endpoint)
        self.local = threading.local()

    def url(self, bucket, key):
        return f"{self.endpoint}/{bucket}/{urllib.parse.quote(key, safe='/~')}"

    def presigned_get(self, bucket, key, expires):
        """The query-signed GET address that boto3's generate_presigned_url gives for get_object."""
        from botocore.auth import HmacV1QueryAuth
        from botocore.awsrequest import AWSRequest
        request = AWSRequest(method="GET", url=self.url(bucket, key))
        HmacV1QueryAuth(self.credentials, expires=expires).add_auth(request)
        return request.url

    def head(self, bucket, key):
        """(status, headers) of a signed HEAD of the object, on a connection kept per thread."""
        from botocore.auth import S3SigV4Auth
        from botocore.awsrequest import AWSRequest
        url = self.url(bucket, key)
        request = AWSRequest(method="HEAD", url=url)
        S3SigV4Auth(self.credentials, "s3", self.region).add_auth(request)
        target = url[len(self.endpoint):]
        for attempt in (1, 2):
            connection = getattr(self.local, "connection", None)
            if connection is None:
                port = self.host.port or (443 if self.host.scheme == "https" else 80)
                kind = http.client.HTTPSConnection if self.host.scheme == "https" else http.client.HTTPConnection
                connection = self.local.connection = kind(self.host.hostname, port, timeout=30)
            try:
                connection.request("HEAD", target, headers=dict(request.headers.items()))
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
    status, headers = signer_of(storage).head(storage["bucket"], key)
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
    return web.reply({"endpoint": endpoint, "bucket": bucket, "region": region, "keyPrefix": prefix + "/"})
