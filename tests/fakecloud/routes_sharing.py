"""Sharing routes of the stand-in cloud service: the account's shares (GET /shares: the records
seeded, or made by the control route /_control/shares, with "isOwner" true on the owner's side)
and share links (POST /links answers 201 with the new link id in "Location")."""

import secrets

import flask

import web
from routes_files import get_obj

bp = flask.Blueprint("sharing", __name__)


@bp.get("/shares")
def shares():
    return web.reply(web.account().shares)


@bp.post("/links")
def create_link():
    doc = web.body_object("objectIds", "passwordProtected")
    ids, protected = doc["objectIds"], doc["passwordProtected"]
    if not isinstance(ids, list) or not ids or not all(isinstance(i, int) for i in ids) \
            or not isinstance(protected, bool):
        return web.error(400, "objectIds must be a non-empty list of ids and passwordProtected a boolean")
    if protected != bool(doc.get("password")):
        return web.error(400, "A password goes with passwordProtected and only with it")
    for oid in ids:
        get_obj(oid)
    link = secrets.token_urlsafe(12)
    web.account().links[link] = {"objectIds": ids, "password": doc.get("password")}
    return web.reply(None, 201, [("Location", link)])
