"""File object routes of the stand-in cloud service: metadata by id, by path and by parent share
token, object path and folder size, rename, move and state changes (a version may be deleted by
its id), creation (POST /files, with
versions when a file of that name exists; an older version keeps its content and can be downloaded
by its id), copy, content commit (PUT /files/{id}), multipart token, download information (202
with a delay for frozen objects), the paged folder listings
(/files/root, /files/sync, /files/trash, /files/{id}) and the paged version listing.

Objects that carry a share token of someone else's share (shareOwner false) answer only to a
request that presents that token ("X-Share-Token", or "X-Parent-Share-Token" for their parent's).
So do the objects of another account of the tenant that lie in a tree it shares (control route
/_control/shares): with the token they can be read, listed, downloaded and added to, as the
sharee's client does, and they show "shareOwner" false to everyone but their owner. Objects
created or completed below the sync root (or a folder in state SYNC) take state SYNC.

Sizes: an object's "size" is the size of the file, as its creation gives it; the size a commit
sends is that of the stored stream, checked against the storage and kept beside the object
(extra "storedSize"). A deleted (purged) folder takes its content with it.

A point in time ("X-Last-Modified-ISO" on the folder listings, the version listing and the lookup
by path) shows the tree as it stood then: an object made later is left out, a file shows the
content it had then (an older version's record, with that version's id, size and times) and the
state it had then. The stand-in keeps no history of names and places: a renamed or moved object
shows its current ones.
"""

import copy
import secrets

import flask

import web
from state import (ACTIVE_STATES, GONE_STATES, INCOMPLETE, TRASH, VERSION, CloudObject, b64decode_or_empty,
                   is_file_type, iso, parse_iso)

bp = flask.Blueprint("files", __name__)

STORAGE_FULL = "Would Exceed Storage limit"
SORT_KEYS = {"name": lambda d: d["name"], "uploaded": lambda d: d["uploaded"], "size": lambda d: d["size"]}


def owner_of(obj):
    """The account that holds the object: the caller's, or the one that shares it."""
    acc = web.account()
    return acc if obj.id in acc.objects else (web.tenant().owner_of(obj.id) or acc)


def _may_access(obj):
    owner = owner_of(obj)
    if owner is web.account() and (not obj.x_share_token or obj.share_owner):
        return True
    parent = owner.objects.get(obj.parent_id)
    offered = {web.header("X-Share-Token"), web.header("X-Parent-Share-Token")} - {""}
    return obj.x_share_token in offered or (parent is not None and parent.x_share_token in offered)


def render(obj):
    """The object's document as the caller sees it: another account's object is never the
    caller's own share."""
    doc = obj.to_json()
    if obj.x_share_token and owner_of(obj) is not web.account():
        doc["shareOwner"] = False
    return doc


def get_obj(oid, missing="Object not found", at=None):
    obj = web.account().objects.get(oid)
    if obj is None:
        # Another account's object is reachable only through a share token it carries.
        owner = web.tenant().owner_of(oid)
        obj = owner.objects.get(oid) if owner is not None else None
        if obj is not None and not _may_access(obj):
            flask.abort(web.error(404, missing))
    if obj is None or (obj.state if at is None else obj.state_at(at)) in GONE_STATES:
        flask.abort(web.error(404, missing))
    if not _may_access(obj):
        flask.abort(web.error(403, "Access denied"))
    return obj


def get_folder(oid, missing="Object not found", at=None):
    obj = get_obj(oid, missing, at)
    if is_file_type(obj.type):
        flask.abort(web.error(404, missing))
    return obj


def _version_json(obj, version):
    doc = dict(version)
    doc.update(parentId=obj.parent_id, name=obj.name, type=obj.type, state=VERSION)
    return doc


def point_in_time():
    """The time of the request's "X-Last-Modified-ISO" header, or None for now."""
    text = web.header("X-Last-Modified-ISO")
    if not text:
        return None
    when = parse_iso(text)
    if when is None:
        flask.abort(web.error(400, "Invalid X-Last-Modified-ISO"))
    return when


def _as_of(obj, at):
    """(record, records of its older versions, newest first) of the object as it stood at that
    time, or None when it did not exist then or was deleted by then."""
    state = obj.state_at(at)
    if state in GONE_STATES:
        return None
    if not is_file_type(obj.type):
        if obj.uploaded > at:
            return None
        return dict(render(obj), state=state), []
    contents = [(parse_iso(v.get("uploaded")) or 0, v) for v in obj.versions]
    if obj.state != INCOMPLETE:
        contents.append((obj.uploaded, None))
    contents = sorted((c for c in contents if c[0] <= at), key=lambda c: c[0])
    if not contents:
        return None
    current = contents[-1][1]
    doc = dict(render(obj), state=state)
    if current is not None:
        doc.update({k: current[k] for k in ("objectId", "size", "lastModified", "lastChanged", "uploaded")})
    return doc, [_version_json(obj, v) for _, v in reversed(contents[:-1])]


def _now_view(obj):
    return render(obj), [_version_json(obj, v) for v in reversed(obj.versions)]


def _listing(items_of_folder, include_versions, at=None):
    args = flask.request.args
    include, order, order_by = args.get("include", "all"), args.get("order", "asc"), args.get("orderBy", "name")
    views = []
    for obj in items_of_folder:
        view = _now_view(obj) if at is None else _as_of(obj, at)
        if view is None or (include == "active" and view[0]["state"] not in ACTIVE_STATES):
            continue
        views.append(view)
    sort_key = SORT_KEYS.get(order_by, SORT_KEYS["name"])
    views.sort(key=lambda view: sort_key(view[0]), reverse=(order == "desc"))
    docs = []
    for doc, older in views:
        docs.append(doc)
        if include_versions and include != "active":
            docs.extend(older)
    return web.paged(docs, lambda d: d)


def _folder_items(folder, at=None):
    def state(o):
        return o.state if at is None else o.state_at(at)
    return [o for o in owner_of(folder).children(folder.id) if state(o) not in GONE_STATES and state(o) != TRASH]


@bp.get("/files/root")
def list_root():
    at = point_in_time()
    return _listing(_folder_items(web.account().objects[web.account().root_id], at), True, at)


@bp.get("/files/sync")
def list_sync():
    at = point_in_time()
    return _listing(_folder_items(web.account().objects[web.account().sync_root_id], at), True, at)


@bp.get("/files/trash")
def list_trash():
    return _listing([o for o in web.account().objects.values() if o.state == TRASH], False)


@bp.get("/files/<int:oid>")
def list_folder(oid):
    at = point_in_time()
    return _listing(_folder_items(get_folder(oid, at=at), at), True, at)


@bp.get("/files/versions/<int:oid>")
def list_versions(oid):
    at = point_in_time()
    owner = _owner_of_version(oid) if oid not in web.account().objects else None
    if owner is not None:
        # The record of an older version stands for the object at a past time: what came before it.
        if not _may_access(owner):
            return web.error(403, "Access denied")
        version = next(v for v in owner.versions if v["objectId"] == oid)
        view = _as_of(owner, parse_iso(version["uploaded"]))
        older = [d for d in (view[1] if view else []) if at is None or parse_iso(d["uploaded"]) <= at]
        return web.paged(older, lambda d: d)
    obj = get_obj(oid, at=at)
    view = _now_view(obj) if at is None else _as_of(obj, at)
    return web.paged(view[1] if view else [], lambda d: d)


@bp.get("/files/metadata/<int:oid>")
def metadata(oid):
    owner = _owner_of_version(oid) if oid not in web.account().objects else None
    if owner is not None:  # an older version, as the "versionId" of an upload names it
        return web.reply(_version_json(owner, next(v for v in owner.versions if v["objectId"] == oid)))
    return web.reply(render(get_obj(oid)))


@bp.get("/files/metadata/ids")
def metadata_by_path():
    acc, at = web.account(), point_in_time()
    node = acc.objects[acc.root_id]
    chain = [node.to_json()]
    for segment in [s for s in flask.request.args.get("path", "").split("/") if s]:
        wanted = {segment, segment.replace("-drive", ":")}
        found = None
        for child in acc.children(node.id):
            if child.name not in wanted:
                continue
            if at is None:
                if child.state not in GONE_STATES and child.state != VERSION:
                    found = (child, child.to_json())
            else:
                view = _as_of(child, at)
                found = (child, view[0]) if view is not None else None
            if found is not None:
                break
        if found is None:
            return web.error(404, "Object not found")
        node = found[0]
        chain.append(found[1])
    return web.reply(chain)


@bp.get("/files/metadata/path/<int:oid>")
def object_path(oid):
    obj = get_obj(oid)
    return web.reply({"objectPath": owner_of(obj).path_of(obj)})


@bp.get("/files/metadata/size/<int:oid>")
def folder_size(oid):
    obj = get_obj(oid)
    owner, live, todo = owner_of(obj), [], [obj]
    while todo:  # what a deleted folder held went with it
        o = todo.pop()
        live.append(o)
        todo.extend(c for c in owner.children(o.id) if c.state not in GONE_STATES)
    files = [o for o in live if is_file_type(o.type)]
    return web.reply({"taskFinished": True, "size": sum(o.size for o in files), "files": len(files),
                      "folders": len(live) - len(files) - 1})


@bp.get("/files/metadata/default")
def metadata_default():
    return web.reply({"compressionExtensions": web.account().compression_extensions})


@bp.put("/files/metadata/name/<int:oid>")
def rename(oid):
    obj, doc = get_obj(oid), web.body_object("name")
    other = owner_of(obj).find_child(obj.parent_id, doc["name"])
    if other is not None and other.id != obj.id:
        return web.error(409, "Object with the same name already exists")
    obj.name, obj.last_changed = doc["name"], web.tenant().now()
    return web.reply(render(obj))


@bp.put("/files/metadata/parent/<int:oid>")
def move(oid):
    obj, doc = get_obj(oid), web.body_object("parentId")
    target = get_folder(doc["parentId"], "Parent object not found")
    if any(o.id == target.id for o in owner_of(obj).subtree(obj)):
        return web.error(400, "Cannot move an object below itself")
    obj.parent_id, obj.last_changed = target.id, web.tenant().now()
    return web.reply(render(obj))


def _owner_of_version(oid):
    """The object one of whose older versions has this id, or None."""
    return web.account().objects.version_owner(oid)


@bp.put("/files/metadata/state/<int:oid>")
def change_state(oid):
    owner = _owner_of_version(oid) if oid not in web.account().objects else None
    if owner is not None:
        # A version can only be deleted; it then leaves the object's version list.
        doc = web.body_object("newState")
        if doc["newState"] not in GONE_STATES:
            return web.error(400, "A version can only be deleted")
        if not _may_access(owner):
            return web.error(403, "Access denied")
        owner.versions = [v for v in owner.versions if v["objectId"] != oid]
        return web.reply(_version_json(owner, {"objectId": oid, "size": 0, "lastModified": iso(owner.last_modified),
                                               "lastChanged": iso(owner.last_changed), "uploaded": iso(owner.uploaded)}))
    obj, doc = get_obj(oid), web.body_object("newState")
    if not isinstance(doc["newState"], int):
        return web.error(400, "newState must be a number")
    now = web.tenant().now()
    owner_of(obj).change_state(obj, doc["newState"], now)
    obj.last_changed = now
    return web.reply(render(obj))


def _share_token_headers(obj):
    return [("X-Share-Token", obj.x_share_token)] if obj.x_share_token else []


@bp.post("/files")
def create():
    tenant, acc = web.tenant(), web.account()
    doc = web.body_object("cfsObject")
    spec = doc["cfsObject"]
    if not isinstance(spec, dict) or not isinstance(spec.get("parentId"), int) \
            or not isinstance(spec.get("name"), str) or not isinstance(spec.get("type"), int):
        return web.error(400, "cfsObject needs parentId, name and type")
    parent = get_folder(spec["parentId"], "Parent object not found")
    is_file = is_file_type(spec["type"])
    size = spec.get("size", 0) if is_file else 0
    if is_file and acc.would_exceed(size):
        return web.error(507, STORAGE_FULL)
    now = tenant.now()
    # Below another account's shared folder the new object is that account's.
    acc = owner_of(parent)
    obj = acc.find_child(parent.id, spec["name"])
    if obj is not None and not is_file and not is_file_type(obj.type):
        return web.reply({"uploaded": iso(obj.uploaded), "versionId": 0}, 200,
                         [("Location", f"/files/{obj.id}")] + _share_token_headers(obj))
    replaced = 0
    if obj is not None and is_file_type(obj.type) and is_file and obj.state == INCOMPLETE:
        # Content never committed becomes no version: its creation can't be committed any more
        # (a commit checks the content of the newest creation), so such a version could never be
        # restored. The new creation replaces what the unfinished one would have replaced.
        replaced = obj.version_id
    elif obj is not None and is_file_type(obj.type) and is_file:
        replaced = tenant.next_id()
        obj.versions.append({"objectId": replaced, "size": obj.size, "lastModified": iso(obj.last_modified),
                             "lastChanged": iso(obj.last_changed), "uploaded": iso(obj.uploaded)})
        obj.version_content[replaced] = obj.content_fields()
    else:
        obj = acc.add_object(parent.id, spec["name"], spec["type"], now=now)
        obj.x_share_token, obj.share_owner = parent.x_share_token, parent.share_owner
    obj.size, obj.type = size, spec["type"]
    obj.last_modified = parse_iso(spec.get("lastModified")) or now
    obj.last_changed = obj.uploaded = now
    obj.recipe = doc.get("recipe")
    obj.decryption_key = b64decode_or_empty(doc.get("encryptedHashKey"))
    obj.extra = {k: v for k, v in doc.items() if k != "cfsObject"}
    obj.extra.update(cloudPath=spec.get("cloudPath"), localPath=spec.get("localPath"))
    # "versionId" names the version the upload replaced (0 for none); a content transfer tells it
    # with its commit.
    obj.version_id = replaced
    headers = [("Location", f"/files/{obj.id}")] + _share_token_headers(obj)
    if is_file and tenant.content_location and doc.get("encryptedSize", 0):
        obj.set_state(INCOMPLETE, now)
        # Every creation writes to a key of its own: a key named after the number of versions
        # came back once a version was deleted, and the new upload overwrote the content that
        # an older version still named.
        key = f"{obj.id}.{secrets.token_hex(6)}" if obj.versions or obj.multipart_token else str(obj.id)
        obj.multipart_token = tenant.content_location.format(id=obj.id, name=obj.name, key=key)
        headers.append(("Content-Location", obj.multipart_token))
        return web.reply(None, 201, headers)
    obj.set_state(acc.active_state_below(parent), now)
    return web.reply({"uploaded": iso(obj.uploaded), "versionId": obj.version_id}, 201, headers)


@bp.post("/files/copy")
def copy_object():
    tenant, acc = web.tenant(), web.account()
    doc = web.body_object("objectId", "parentId", "name")
    source = acc.objects.get(doc["objectId"])
    if source is None or source.state in GONE_STATES:
        return web.error(404, "Object not found")
    if source.x_share_token and not source.share_owner and doc.get("xShareToken") != source.x_share_token:
        return web.error(403, "Access denied")
    parent = get_folder(doc["parentId"], "Parent object not found")
    tree = acc.subtree(source)
    if acc.would_exceed(sum(o.size for o in tree if is_file_type(o.type))):
        return web.error(507, STORAGE_FULL)
    now = tenant.now()
    new_ids = {}
    for original in tree:  # parents come before their children in a subtree walk
        clone = copy.deepcopy(original)
        clone.id = tenant.next_id()
        clone.parent_id = parent.id if original is source else new_ids[original.parent_id]
        clone.uploaded = clone.last_changed = now
        new_ids[original.id] = clone.id
        acc.objects[clone.id] = clone
    top = acc.objects[new_ids[source.id]]
    top.name = doc["name"]
    top.x_share_token, top.share_owner = parent.x_share_token, parent.share_owner
    return web.reply({"uploaded": iso(now)}, 201, [("Location", f"/files/{top.id}")] + _share_token_headers(top))


def _stored_content_problem(tenant, obj, doc):
    """Why the content S3 holds for an object with a content location does not match the commit
    (the service's refusal text), or None."""
    if tenant.s3_storage is None or not obj.multipart_token:
        return None
    import storage_s3
    key = obj.multipart_token.split("|")[3]
    stored = storage_s3.stored_object(tenant, key)
    if stored is None:
        return "S3 File not found"
    size, etag = stored
    if etag != doc.get("eTag"):
        return "ETag mismatch"
    if size != doc.get("size"):
        return "Size mismatch"
    return None


@bp.put("/files/<int:oid>")
def commit(oid):
    tenant, acc = web.tenant(), web.account()
    obj, doc = get_obj(oid), web.body_object()
    # The stored stream's size: the object keeps the file's size its creation gave.
    size = doc.get("size", obj.size)
    if not isinstance(size, int) or size < 0:
        return web.error(400, "Invalid size")
    checked = obj.multipart_token
    problem = _stored_content_problem(tenant, obj, doc)
    if problem is not None:
        return web.error(400, problem)
    # The tenant's lock was let go while the storage answered: the object as it is now. A creation
    # in the meantime gave it another content location, whose content nobody checked.
    obj = get_obj(oid)
    if obj.multipart_token != checked:
        return web.error(400, "ETag mismatch")
    if acc.would_exceed(obj.size if obj.state == INCOMPLETE else 0):
        return web.error(400, STORAGE_FULL)
    replaced, obj.version_id = obj.version_id, 0
    if obj.state != INCOMPLETE and not replaced and is_file_type(obj.type):
        # New content over complete content: the old content becomes a version.
        replaced = tenant.next_id()
        obj.versions.append({"objectId": replaced, "size": obj.size, "lastModified": iso(obj.last_modified),
                             "lastChanged": iso(obj.last_changed), "uploaded": iso(obj.uploaded)})
        obj.version_content[replaced] = obj.content_fields()
    now = tenant.now()
    if obj.state == INCOMPLETE:
        owner = owner_of(obj)
        obj.set_state(owner.active_state_below(owner.objects.get(obj.parent_id)), now)
    obj.uploaded = obj.last_changed = now
    obj.extra.update({k: doc[k] for k in ("eTag", "multipartETag", "cloudPath", "localPath") if k in doc})
    obj.extra["storedSize"] = size
    return web.reply({"uploaded": iso(obj.uploaded), "versionId": replaced})


@bp.get("/files/metadata/multiparttoken/<int:oid>")
def multipart_token(oid):
    obj = get_obj(oid)
    if not obj.multipart_token:
        return web.error(404, "No multi-part upload for this object")
    return web.reply({"multiPartToken": obj.multipart_token})


def _content_holder(oid):
    """The object, or for the id of an older version a copy of its object holding that version's
    content; aborts with 404 when neither is there."""
    acc = web.account()
    if oid not in acc.objects:
        owner = _owner_of_version(oid)
        if owner is not None:
            if not _may_access(owner):
                flask.abort(web.error(403, "Access denied"))
            holder = copy.copy(owner)
            holder.id = oid
            # A seeded version has no content of its own to name.
            kept = owner.version_content.get(oid, dict.fromkeys(CloudObject.CONTENT_FIELDS))
            for name, value in kept.items():
                setattr(holder, name, b"" if name == "decryption_key" and value is None else value)
            return holder
    return get_obj(oid)


@bp.get("/files/downloadinfo/<int:oid>")
def download_info(oid):
    obj = _content_holder(oid)
    if not is_file_type(obj.type):
        return web.error(404, "Object is not a file")
    if obj.frozen_delay is not None:
        return web.reply({"delay": obj.frozen_delay}, 202)
    recipe = obj.recipe or {}
    import download_s3
    url = obj.download_url or download_s3.presigned_get(web.tenant(), obj)
    if url is None:
        # The server's own address: the Host header a client sends may leave out the port.
        environ = flask.request.environ
        url = (f"http://{environ['SERVER_NAME']}:{environ['SERVER_PORT']}{environ.get('SCRIPT_NAME', '')}"
               f"/_storage/objects/{obj.id}")
    return web.reply({
        "url": url,
        "decryptionKey": list(obj.decryption_key),
        "recipe": {"cryptoMethod": recipe.get("cryptoMethod", "CryptoNone"),
                   "tokenMethod": recipe.get("tokenMethod", "TokenNone")},
    })


@bp.get("/_storage/objects/<int:oid>")
def object_content(oid):
    for acc in web.tenant().accounts.values():
        obj = acc.objects.get(oid)
        if obj is None:
            owner = acc.objects.version_owner(oid)
            if owner is None or oid not in owner.version_content:
                # A deleted version's content stays where it was: no index names its owner.
                owner = next((o for o in acc.objects.values() if oid in o.version_content), None)
            obj = copy.copy(owner) if owner is not None else None
            if obj is not None:
                obj.content = owner.version_content[oid]["content"]
        if obj is not None and obj.content is not None:
            return flask.Response(obj.content, content_type="application/octet-stream")
    return web.error(404, "No content stored for this object")
