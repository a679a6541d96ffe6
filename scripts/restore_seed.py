"""The seed document that adds a restore job to a device's configuration in the stand-in service,
as the service's web site would: the backed-up folder (found by its local path) into a new folder.

Used by run.sh (as a program: the service state on standard input, the seed document on standard
output) and by bench.sh (imported)."""
import json
import sys


def restore_seed(state, user, device_name, folder, target, job_id, job_name):
    account = next(a for a in state["accounts"] if a["userName"] == user)
    objects = {o["objectId"]: o for o in account["objects"]}
    top = next(o for o in objects.values() if (o.get("extra") or {}).get("localPath") == folder and o["type"] < 200)
    names, at = [], top
    while at is not None and at["objectId"] != account["rootId"]:
        names.insert(0, at["name"])
        at = objects.get(at.get("parentId"))
    device = next(d for d in account["devices"] if d["deviceName"] == device_name)
    document = account["deviceConfigurations"][str(device["deviceId"])]
    document.setdefault("drss", []).append({
        "id": job_id, "name": job_name, "enabled": True, "iDirection": 2, "overwriteDirective": 1, "schedule": 7,
        "dtStart": "2026-01-01T00:00:00Z", "strTargetPath": target,
        "drs": [{"verb": 1, "predicate": 5, "path": "/" + "/".join(names)}]})
    return {"accounts": [{"userName": user, "deviceConfigurations": {device_name: document}}]}


if __name__ == "__main__":
    print(json.dumps(restore_seed(json.load(sys.stdin), *sys.argv[1:7])))
