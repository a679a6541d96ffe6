"""Account and service routes of the stand-in cloud service: log-in (GET /account/session, signed
with hmac), the partner log-in (GET /account/ezu/session), registration (POST /account), account
information, subscription, limits, usage and keychain, service status and configuration, and the
client upgrade query."""

import secrets

import flask

import auth
import web

bp = flask.Blueprint("account", __name__)

REJECTED_STATES = {"cancelled": (403, "ACCT_STATE_CANCELLED_BY_USER"),
                   "blocked": (401, "AUTH_CODE_TEMPORARILY_BLOCKED")}


@bp.get("/account/session")
def session():
    tenant, request = web.tenant(), flask.request
    headers = {k.lower(): v for k, v in request.headers.items()}
    try:
        account = auth.verify_hmac(tenant, "GET", request.environ["fakecloud.raw_path"], headers)
    except auth.AuthError as exc:
        return web.auth_error(exc)
    if account.state in REJECTED_STATES:
        return web.error(*REJECTED_STATES[account.state])
    flask.g.entry.update(auth="hmac", user=account.user_name)
    return web.reply({"sessionId": tenant.new_session(account)})


@bp.get("/account/ezu/session")
def partner_session():
    tenant, args = web.tenant(), flask.request.args
    channel = args.get("channel", "")
    account = None
    refresh = args.get("refresh_token", "")
    for acc in tenant.accounts.values():
        if refresh and refresh in acc.refresh_tokens:
            acc.refresh_tokens.discard(refresh)  # refresh tokens are single use: each log-in hands out a new one
            account = acc
            break
        grant = {"channel": channel, "code": args.get("code", ""), "state": args.get("state", "")}
        if not refresh and grant in acc.partner_grants:
            acc.partner_grants.remove(grant)
            account = acc
            break
    if account is None:
        return web.error(401, "AUTH_CODE_INVALID_GRANT")
    if account.state in REJECTED_STATES:
        return web.error(401, REJECTED_STATES[account.state][1])
    token = secrets.token_urlsafe(24)
    account.refresh_tokens.add(token)
    flask.g.entry["user"] = account.user_name
    return web.reply({"sessionId": tenant.new_session(account), "user": account.user_name, "refreshToken": token})


@bp.post("/account")
def register():
    doc = web.body_json()
    kinds = {"email": str, "password": str, "sourceAddress": str, "campaignID": int}
    if not isinstance(doc, dict) or any(not isinstance(doc.get(k), t) or isinstance(doc.get(k), bool)
                                        for k, t in kinds.items()):
        return web.error(400, "Invalid registration request")
    if not doc["email"] or not doc["password"]:
        return web.error(400, "E-mail address and password are required")
    tenant = web.tenant()
    if tenant.account(doc["email"]) is not None:
        return web.error(409, "Email already registered")
    tenant.add_account(doc["email"], password=doc["password"])
    return web.reply(None, 201, [("Location", "/account")])


@bp.get("/account/information")
def information():
    return web.reply(web.account().information)


@bp.get("/account/subscription")
def subscription():
    return web.reply(web.account().subscription)


@bp.get("/account/subscription/limits")
def limits():
    return web.reply(web.account().limits)


@bp.get("/account/usage")
def usage():
    return web.reply(web.account().current_usage())


@bp.get("/account/security/keychain")
def keychain():
    return web.reply(web.account().keychain)


@bp.get("/service/status")
def service_status():
    return web.reply(web.tenant().maintenance)


@bp.get("/service/configuration")
def service_configuration():
    return web.reply(web.tenant().service_configuration)


@bp.get("/client/upgrades/<api_key>/<tag>")
def client_upgrades(api_key, tag):
    tenant = web.tenant()
    if api_key.upper() not in tenant.api_keys:
        return web.error(404, "Unknown product")
    return web.reply(tenant.upgrades.get(tag, {}))
