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
import re
import urllib.error
import urllib.request

import flask

import web

bp = flask.Blueprint("storage_s3", __name__, url_prefix="/_control")

DEFAULT_BUCKET = "quillstone-test"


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


def client_of(storage):
    """The S3 client of a storage. Making one costs more than a request: one per storage, kept
    with it (clients may be shared between threads)."""
    client = storage.get("client")
    if client is None:
        import boto3
        key_id, secret, token = storage["credentials"]
        client = storage["client"] = boto3.client("s3", endpoint_url=storage["endpoint"], region_name=storage["region"],
                                                  aws_access_key_id=key_id, aws_secret_access_key=secret,
                                                  aws_session_token=token)
    return client


def stored_object(tenant, key):
    """(size, ETag without quotes) of the stored object, or None when the storage has none."""
    import botocore.exceptions
    storage = tenant.s3_storage
    client = client_of(storage)
    try:
        head = client.head_object(Bucket=storage["bucket"], Key=key)
    except botocore.exceptions.ClientError:
        return None
    return head["ContentLength"], head["ETag"].strip('"')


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
