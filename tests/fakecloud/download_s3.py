"""Download addresses of objects whose content lies in the tenant's S3 storage: a presigned GET of
the object, valid for an hour, as the real service hands out."""


def presigned_get(tenant, obj):
    """The presigned GET of the object's content in S3, or None when it has none there."""
    storage = tenant.s3_storage
    if storage is None or not obj.multipart_token:
        return None
    fields = obj.multipart_token.split("|")
    if len(fields) < 4:
        return None
    import boto3
    key_id, secret, token = storage["credentials"]
    client = boto3.client("s3", endpoint_url=storage["endpoint"], region_name=storage["region"],
                          aws_access_key_id=key_id, aws_secret_access_key=secret, aws_session_token=token)
    return client.generate_presigned_url("get_object", Params={"Bucket": fields[2], "Key": fields[3]},
                                         ExpiresIn=3600)
