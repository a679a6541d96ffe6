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
    import storage_s3
    return storage_s3.signer_of(storage).presigned_get(fields[2], fields[3], 3600)
