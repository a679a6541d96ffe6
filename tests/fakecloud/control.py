"""Test control interface of the stand-in cloud service, under /_control/ of a tenant's base URL.

  GET    /_control/health            the service answers
  POST   /_control/tenants           a new, empty tenant: {"tenant", "baseUrl"}
  POST   /_control/reset             the tenant back to empty
  POST   /_control/seed              adds accounts, devices, objects, ... (see seed_account)
  GET    /_control/state             the tenant's state as JSON
  GET    /_control/requests          recorded requests; filters: path (regex), method, since (seq)
  DELETE /_control/requests          forgets them
  POST   /_control/faults            adds a fault rule; GET lists them, DELETE removes them all
  PUT    /_control/maintenance       the /service/status document ({"maintenance": true, ...})
  PUT    /_control/clock             {"offset": seconds, "dateHeader": bool, "tolerance": seconds|null}
  POST   /_control/sessions/expire   drops sessions ({"userName"} for one account only)
  GET    /_control/uploads           log archive uploads; /_control/uploads/{token} gives the bytes
  POST   /_control/shutdown          stops the process
  POST   /_control/syncevents        appends to an account's sync stream: {"userName", "events"};
                                     an event without "id" takes the next one
  PATCH  /_control/objects/{id}      changes an object as another client would: "name", "state",
                                     "parentId", "lastModified", "size", "content" (Base64),
                                     "xShareToken", "shareOwner"
  POST   /_control/shares            shares an object's tree of one account ("owner") with another
                                     ("sharee"): {"owner", "sharee", "objectId", "xShareToken"
                                     (made up when absent), "permissions", "state", "message"}
  DELETE /_control/shares/{token}    revokes it: gone from both share lists, the tree loses the token
  POST   /_control/gates/{name}      opens a gate: requests held by a fault rule with "hold": name go on

A fault rule matches by "method" and "path" (a regex searched in the request target) and applies
"times" times (default 1; null for ever): "delay" (seconds) first, then either "drop" (close the
connection without a reply) or a reply with "status" and "json", or "text" with "contentType",
plus "headers" ([[name, value], ...]). A rule with only a delay lets the request go on; one with
"hold" (a gate name) keeps the request waiting until the test opens that gate. A rule with
"rate" (0 to 1) strikes only that share of the matching requests, drawn from a generator seeded
with its "seed", and lays one of its "choices" (partial rules, such as {"status": 503} or
{"drop": true}) over itself when it has them; its "times" counts the strikes.
"""

import base64
import os
import re
import secrets
import threading

import flask

import web
from state import DIR, FILE, GONE_STATES, is_file_type, iso, parse_iso

bp = flask.Blueprint("control", __name__, url_prefix="/_control")

SPECIAL_PARENTS = {"root": "root_id", "sync": "sync_root_id", "trash": "trash_root_id", "devices": "devices_node_id"}


def _registry():
    return flask.current_app.config["registry"]


@bp.get("/health")
def health():
    return web.reply({"ok": True, "tenant": web.tenant().name})


@bp.post("/tenants")
def new_tenant():
    tenant = _registry().create()
    root = flask.request.host_url.rstrip("/")
    return web.reply({"tenant": tenant.name, "baseUrl": f"{root}/t/{tenant.name}"}, 201)


@bp.post("/reset")
def reset():
    _registry().reset(web.tenant().name)
    return web.reply({"ok": True})


def _resolve_parent(acc, parent, refs):
    if parent is None or parent in SPECIAL_PARENTS:
        return getattr(acc, SPECIAL_PARENTS[parent or "root"])
    if isinstance(parent, int):
        return parent
    if parent in refs:
        return refs[parent]
    flask.abort(web.error(400, f"Unknown parent in seed: {parent}"))


def _seed_object(acc, spec, refs):
    """One object spec: parent (id, a "ref" seeded before, or root/sync/trash/devices), name,
    type, state, size, lastModified, uploaded, xShareToken, shareOwner, versions (count), frozenDelay,
    content (Base64), downloadUrl, multipartToken, recipe, decryptionKey (list of bytes), ref.
    With "count" N, N objects are made and "name" is a format text taking the index ({i:04d})."""
    parent_id = _resolve_parent(acc, spec.get("parent"), refs)
    count = spec.get("count")
    made = []
    for i in range(count if count is not None else 1):
        name = spec.get("name", "object").format(i=i) if count is not None else spec.get("name", "object")
        type_code = spec.get("type", FILE if spec.get("size") else DIR)
        state = spec.get("state", acc.active_state_below(acc.objects.get(parent_id)))
        obj = acc.add_object(parent_id, name, type_code, state, spec.get("size", 0))
        if "lastModified" in spec:
            obj.last_modified = parse_iso(spec["lastModified"]) or obj.last_modified
        if "uploaded" in spec:  # versions (below) were uploaded a minute apart before it
            obj.uploaded = obj.last_changed = parse_iso(spec["uploaded"]) or obj.uploaded
        obj.x_share_token = spec.get("xShareToken", "")
        obj.share_owner = spec.get("shareOwner", False)
        obj.frozen_delay = spec.get("frozenDelay")
        obj.download_url = spec.get("downloadUrl")
        obj.multipart_token = spec.get("multipartToken")
        obj.recipe = spec.get("recipe")
        obj.decryption_key = bytes(spec.get("decryptionKey", []))
        if "content" in spec:
            obj.content = base64.b64decode(spec["content"])
        if is_file_type(type_code):
            obj.versions = [{"objectId": acc.tenant.next_id(), "size": obj.size,
                             "lastModified": iso(obj.last_modified - 60 * (n + 1)),
                             "lastChanged": iso(obj.last_changed), "uploaded": iso(obj.uploaded - 60 * (n + 1))}
                            for n in range(spec.get("versions", 0))]
        made.append(obj.id)
    if "ref" in spec and count is None:
        refs[spec["ref"]] = made[0]
    return made


ACCOUNT_FIELDS = {"state": "state", "information": "information", "subscription": "subscription",
                  "limits": "limits", "usage": "usage", "keychain": "keychain",
                  "compressionExtensions": "compression_extensions", "partnerGrants": "partner_grants",
                  "shares": "shares", "syncEvents": "sync_events"}


def seed_account(tenant, spec):
    """An account spec: userName with password or passwordHash (creates the account when new),
    the documents of ACCOUNT_FIELDS, "devices" (records, created as POST /devices would), "actions"
    ({deviceName: [records]}), "backupConfigurations"/"deviceConfigurations" ({deviceName: doc}),
    "objects" (see _seed_object) and "sessions" (number of sessions to open)."""
    acc = tenant.account(spec["userName"])
    if acc is None:
        acc = tenant.add_account(spec["userName"], spec.get("password"), spec.get("passwordHash"))
    for key, attr in ACCOUNT_FIELDS.items():
        if key in spec:
            setattr(acc, attr, spec[key])
    devices = {}
    for record in spec.get("devices", []):
        devices[record["deviceName"]] = acc.create_device(record)["deviceId"]
    for name, records in spec.get("actions", {}).items():
        acc.actions.setdefault(acc.device_by_key(name)["deviceId"], []).extend(records)
    for key, store in (("backupConfigurations", acc.backup_configs), ("deviceConfigurations", acc.device_configs)):
        for name, doc in spec.get(key, {}).items():
            store[acc.device_by_key(name)["deviceId"]] = doc
    refs, made = {}, []
    for obj_spec in spec.get("objects", []):
        made.extend(_seed_object(acc, obj_spec, refs))
    return {"rootId": acc.root_id, "syncRootId": acc.sync_root_id, "trashRootId": acc.trash_root_id,
            "devicesNodeId": acc.devices_node_id, "devices": devices, "refs": refs, "objectIds": made,
            "passwordHash": acc.password_hash,
            "sessions": [tenant.new_session(acc) for _ in range(spec.get("sessions", 0))]}


@bp.post("/seed")
def seed():
    tenant, doc = web.tenant(), web.body_object()
    with tenant.lock:
        for key in ("apiKeys",):
            tenant.api_keys.update(k.upper() for k in doc.get(key, []))
        for key, attr in (("serviceConfiguration", "service_configuration"), ("upgrades", "upgrades"),
                          ("contentLocation", "content_location")):
            if key in doc:
                setattr(tenant, attr, doc[key])
        accounts = {a["userName"]: seed_account(tenant, a) for a in doc.get("accounts", [])}
    return web.reply({"accounts": accounts})


def _account_state(acc):
    return {
        "userName": acc.user_name, "state": acc.state, "passwordHash": acc.password_hash,
        "rootId": acc.root_id, "devicesNodeId": acc.devices_node_id,
        "objects": [dict(o.to_json(), versions=o.versions, extra=o.extra) for o in acc.objects.values()],
        "devices": list(acc.devices.values()),
        "backupConfigurations": {str(k): v for k, v in acc.backup_configs.items()},
        "deviceConfigurations": {str(k): v for k, v in acc.device_configs.items()},
        "reports": {kind: {str(k): v for k, v in per_device.items()} for kind, per_device in acc.reports.items()},
        "logEntries": {str(k): v for k, v in acc.log_entries.items()},
        "links": acc.links,
        "usage": acc.current_usage(),
    }


@bp.get("/state")
def state():
    tenant = web.tenant()
    with tenant.lock:
        return web.reply({"accounts": [_account_state(a) for a in tenant.accounts.values()],
                          "maintenance": tenant.maintenance, "clockOffset": tenant.clock_offset,
                          "faults": tenant.faults})


@bp.get("/requests")
def requests_():
    tenant, args = web.tenant(), flask.request.args
    pattern = re.compile(args["path"]) if "path" in args else None
    since = int(args.get("since", 0))
    with tenant.lock:
        found = [r for r in tenant.requests
                 if r["seq"] > since and (pattern is None or pattern.search(r["path"]))
                 and ("method" not in args or r["method"] == args["method"].upper())]
        return web.reply(found)


@bp.delete("/requests")
def forget_requests():
    tenant = web.tenant()
    with tenant.lock:
        tenant.requests.clear()
    return web.reply({"ok": True})


@bp.post("/faults")
def add_fault():
    tenant, rule = web.tenant(), web.body_object()
    rule.setdefault("times", 1)
    with tenant.lock:
        if rule.get("hold") and (rule["hold"] not in tenant.gates or tenant.gates[rule["hold"]].is_set()):
            tenant.gates[rule["hold"]] = threading.Event()
        tenant.faults.append(rule)
    return web.reply(rule, 201)


@bp.get("/faults")
def list_faults():
    return web.reply(web.tenant().faults)


@bp.delete("/faults")
def clear_faults():
    tenant = web.tenant()
    with tenant.lock:
        tenant.faults.clear()
        # Nothing may stay held by a rule that is gone.
        for gate in tenant.gates.values():
            gate.set()
    return web.reply({"ok": True})


@bp.put("/maintenance")
def maintenance():
    tenant, doc = web.tenant(), web.body_object("maintenance")
    with tenant.lock:
        tenant.maintenance = doc
    return web.reply(doc)


@bp.put("/clock")
def clock():
    tenant, doc = web.tenant(), web.body_object()
    with tenant.lock:
        tenant.clock_offset = int(doc.get("offset", tenant.clock_offset))
        tenant.send_date = bool(doc.get("dateHeader", tenant.send_date))
        if "tolerance" in doc:
            tenant.clock_tolerance = doc["tolerance"]
    return web.reply({"offset": tenant.clock_offset, "dateHeader": tenant.send_date,
                      "tolerance": tenant.clock_tolerance})


@bp.post("/sessions/expire")
def expire_sessions():
    tenant, doc = web.tenant(), web.body_json() or {}
    with tenant.lock:
        tenant.expire_sessions(doc.get("userName"))
    return web.reply({"ok": True})


@bp.get("/uploads")
def uploads():
    tenant = web.tenant()
    with tenant.lock:
        return web.reply([{"token": t, "deviceId": u["deviceId"], "contentType": u["contentType"],
                           "size": None if u["body"] is None else len(u["body"])} for t, u in tenant.uploads.items()])


@bp.get("/uploads/<token>")
def upload_body(token):
    upload = web.tenant().uploads.get(token)
    if upload is None or upload["body"] is None:
        return web.error(404, "No such upload")
    return flask.Response(upload["body"], content_type=upload["contentType"] or "application/octet-stream")


@bp.post("/shutdown")
def shutdown():
    stop = flask.current_app.config.get("shutdown")
    threading.Thread(target=stop if stop else lambda: os._exit(0), daemon=True).start()
    return web.reply({"ok": True})


def _account_named(tenant, user_name):
    acc = tenant.account(user_name or "")
    if acc is None:
        flask.abort(web.error(404, f"No account {user_name}"))
    return acc


def _object_anywhere(tenant, oid):
    owner = tenant.owner_of(oid)
    if owner is None:
        flask.abort(web.error(404, "Object not found"))
    return owner, owner.objects[oid]


@bp.post("/syncevents")
def append_sync_events():
    tenant, doc = web.tenant(), web.body_object("userName", "events")
    if not isinstance(doc["events"], list) or not all(isinstance(e, dict) for e in doc["events"]):
        return web.error(400, "events must be a list of objects")
    with tenant.lock:
        acc = _account_named(tenant, doc["userName"])
        for event in doc["events"]:
            event = dict(event)
            if "id" not in event:
                event["id"] = max((e.get("id", 0) for e in acc.sync_events), default=0) + 1
            acc.sync_events.append(event)
        return web.reply({"events": acc.sync_events})


@bp.patch("/objects/<int:oid>")
def change_object(oid):
    tenant, doc = web.tenant(), web.body_object()
    with tenant.lock:
        owner, obj = _object_anywhere(tenant, oid)
        if "name" in doc:
            obj.name = doc["name"]
        if "parentId" in doc:
            if doc["parentId"] not in owner.objects:
                return web.error(400, "Unknown parent")
            obj.parent_id = doc["parentId"]
        if "state" in doc:
            owner.change_state(obj, int(doc["state"]), tenant.now())
        if "lastModified" in doc:
            obj.last_modified = parse_iso(doc["lastModified"]) or obj.last_modified
        if "content" in doc:
            obj.content = base64.b64decode(doc["content"])
            obj.size = len(obj.content)
            obj.recipe, obj.decryption_key, obj.multipart_token, obj.download_url = None, b"", None, None
        if "size" in doc:
            obj.size = int(doc["size"])
        if "xShareToken" in doc:
            obj.x_share_token = doc["xShareToken"]
        if "shareOwner" in doc:
            obj.share_owner = bool(doc["shareOwner"])
        obj.last_changed = tenant.now()
        return web.reply(obj.to_json())


@bp.post("/shares")
def add_share():
    tenant, doc = web.tenant(), web.body_object("owner", "sharee", "objectId")
    with tenant.lock:
        owner = _account_named(tenant, doc["owner"])
        sharee = _account_named(tenant, doc["sharee"])
        obj = owner.objects.get(doc["objectId"])
        if obj is None or obj.state in GONE_STATES:
            return web.error(404, "Object not found")
        token = doc.get("xShareToken") or secrets.token_hex(16)
        for member in owner.subtree(obj):
            member.x_share_token, member.share_owner = token, True
        record = {"id": tenant.next_id(), "sharedObjectId": obj.id, "permissions": doc.get("permissions", 1),
                  "state": doc.get("state", 1), "shareeEmail": sharee.user_name, "message": doc.get("message", ""),
                  "xShareToken": token, "objectName": obj.name, "updated": iso(tenant.now())}
        owner.shares.append(dict(record, isOwner=True))
        sharee.shares.append(dict(record, isOwner=False))
        return web.reply(dict(record, owner=owner.user_name), 201)


@bp.delete("/shares/<token>")
def revoke_share(token):
    tenant = web.tenant()
    with tenant.lock:
        found = False
        for acc in tenant.accounts.values():
            kept = [s for s in acc.shares if not (isinstance(s, dict) and s.get("xShareToken") == token)]
            found = found or len(kept) != len(acc.shares)
            acc.shares = kept
            for obj in acc.objects.values():
                if obj.x_share_token == token:
                    obj.x_share_token, obj.share_owner = "", False
        return web.reply({"ok": True}) if found else web.error(404, "No such share")


@bp.post("/gates/<name>")
def open_gate(name):
    tenant = web.tenant()
    with tenant.lock:
        tenant.gates.setdefault(name, threading.Event()).set()
    return web.reply({"ok": True})
