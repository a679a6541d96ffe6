"""Device routes of the stand-in cloud service: the device records (GET /devices, GET/PUT
/devices/{id or name}, POST /devices, which also creates the device's folder below the devices
node, whose object id becomes the device id), job reports, backup and device configurations
(written only with the "generation" they were read with), device action and sync events, and
log submission: POST /devices/log/{id} hands out a storage URL that takes one PUT of the ZIP
(kept for tests to read), POST /devices/logentries/{id} keeps the posted entries."""

import flask

import web

bp = flask.Blueprint("devices", __name__)

GENERATION_MISMATCH = "Configuration generation mismatch"


def get_device(key):
    device = web.account().device_by_key(str(key))
    if device is None:
        flask.abort(web.error(404, "Device not found"))
    return device


@bp.get("/devices")
def list_devices():
    return web.reply(list(web.account().devices.values()))


@bp.post("/devices")
def create_device():
    doc = web.body_object("deviceName")
    if not isinstance(doc["deviceName"], str) or not doc["deviceName"]:
        return web.error(400, "deviceName must be a non-empty text")
    acc = web.account()
    if acc.device_by_key(doc["deviceName"]) is not None:
        return web.error(409, "Device already exists")
    device = acc.create_device(doc)
    return web.reply(device, 201, [("Location", f"/devices/{device['deviceId']}")])


@bp.get("/devices/<path:key>")  # a device name may hold an encoded "/"
def device(key):
    return web.reply(get_device(key))


@bp.put("/devices/<int:device_id>")
def update_device(device_id):
    device, doc = get_device(device_id), web.body_object()
    for fixed in ("deviceId", "deviceGuid"):
        doc.pop(fixed, None)
    device.update(doc)
    return web.reply(device)


@bp.put("/devices/reporting/current/<int:device_id>")
def report_current(device_id):
    get_device(device_id)
    web.account().reports["current"][device_id] = web.body_json()
    return web.reply(None, 204)


@bp.put("/devices/reporting/<int:device_id>/<job_id>")
def report_job(device_id, job_id):
    get_device(device_id)
    web.account().reports["jobs"].setdefault(device_id, {}).setdefault(job_id, []).append(web.body_json())
    return web.reply(None, 204)


@bp.put("/devices/reporting/errors/<int:device_id>/<job_id>")
def report_errors(device_id, job_id):
    get_device(device_id)
    web.account().reports["errors"].setdefault(device_id, {}).setdefault(job_id, []).append(web.body_json())
    return web.reply(None, 204)


@bp.get("/devices/reporting/<int:device_id>")
def latest_reports(device_id):
    get_device(device_id)
    jobs = web.account().reports["jobs"].get(device_id, {})
    return web.reply([reports[-1] for reports in jobs.values()])


def _get_config(store, device_id):
    get_device(device_id)
    doc = store.get(device_id)
    return web.reply(doc) if doc is not None else web.error(404, "No configuration stored")


def _put_config(store, device_id):
    get_device(device_id)
    doc = web.body_object()
    current = store.get(device_id)
    current_generation = current.get("generation", 0) if current else 0
    if doc.get("generation", 0) != current_generation:
        return web.error(409, GENERATION_MISMATCH)
    doc["generation"] = current_generation + 1
    store[device_id] = doc
    return web.reply(doc)


@bp.get("/devices/backupconfiguration/<int:device_id>")
def get_backup_config(device_id):
    return _get_config(web.account().backup_configs, device_id)


@bp.put("/devices/backupconfiguration/<int:device_id>")
def put_backup_config(device_id):
    return _put_config(web.account().backup_configs, device_id)


@bp.get("/devices/deviceconfiguration/<int:device_id>")
def get_device_config(device_id):
    return _get_config(web.account().device_configs, device_id)


@bp.put("/devices/deviceconfiguration/<int:device_id>")
def put_device_config(device_id):
    return _put_config(web.account().device_configs, device_id)


@bp.get("/devices/events/actions/<int:device_id>")
def action_events(device_id):
    get_device(device_id)
    return web.reply(web.account().actions.pop(device_id, []))  # each action is handed out once


@bp.get("/devices/events/sync/latest")
def latest_sync_event():
    events = web.account().sync_events
    return web.reply(events[-1]) if events else web.error(404, "No sync events")


@bp.get("/devices/events/sync/latest/<int:event_id>")
def sync_events_after(event_id):
    return web.reply([e for e in web.account().sync_events if e.get("id", 0) > event_id])


@bp.post("/devices/log/<int:device_id>")
def log_upload_url(device_id):
    get_device(device_id)
    token = web.tenant().new_upload_token(device_id)
    # From the listening address, not the Host header: the engine's client leaves the port out.
    env = flask.request.environ
    root = f"http://{env['SERVER_NAME']}:{env['SERVER_PORT']}{flask.request.script_root}"
    return web.reply({"zipUrl": f"{root}/_storage/logs/{token}"})


@bp.put("/_storage/logs/<token>")
def store_log_archive(token):
    upload = web.tenant().uploads.get(token)
    if upload is None or upload["body"] is not None:
        return web.error(403, "Invalid or used upload URL")
    upload["contentType"] = flask.request.headers.get("Content-Type")
    upload["body"] = flask.request.get_data()
    return web.reply(None, 200)


@bp.post("/devices/logentries/<int:device_id>")
def log_entries(device_id):
    get_device(device_id)
    entries = web.body_json()
    if not isinstance(entries, list):
        return web.error(400, "Log entries must be a JSON array")
    web.account().log_entries.setdefault(device_id, []).extend(entries)
    return web.reply(None, 204)
