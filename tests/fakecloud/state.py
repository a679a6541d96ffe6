"""In-memory state of the stand-in cloud service.

Everything the service knows lives here: tenants (isolated copies of the whole service, so that
tests running in parallel against one process never see each other), and inside a tenant the
accounts with their sessions, devices, file objects (with versions and states), configurations,
links, shares, events and log uploads, plus the test controls (recorded requests, injected
faults, maintenance, clock offset). Nothing is written to disk.

Route modules read and change this state while holding the tenant's lock.
"""

import base64
import datetime
import functools
import hashlib
import itertools
import secrets
import threading
import time
import uuid

# Object type and state codes the engine uses.
TRUNK_ROOT, DIR, SYNC_ROOT, FILE, ENC_FILE, TRASH_ROOT, SCHED_ROOT, HOST = 0, 100, 125, 200, 300, 400, 700, 800
INCOMPLETE, COMPLETE, SUPER_COMPLETE, SYNC, LOCAL_DELETED, VERSION, TRASH, DEL_TRASH, PURGED = (
    0, 100, 110, 125, 175, 300, 700, 800, 850)
ACTIVE_STATES = {COMPLETE, SUPER_COMPLETE, SYNC}
GONE_STATES = {DEL_TRASH, PURGED}

# API keys of the editions the engine ships with.
DEFAULT_API_KEYS = {
    "7C0E5A19-B3D6-4E82-A1F7-0D9C3B6E2A48",
    "9E4B1C70-D2A8-4F36-B5E1-6A3D0C8F7B29",
    "2B8F6E03-A9C1-4D59-8E2B-F4A06D1C9E37",
    "5D1A9C84-E6F3-4B07-9C3E-8B2F5A0D6C13",
}

ISO_FORMAT = "%Y-%m-%dT%H:%M:%SZ"
SYNC_ROOT_NAME = "Everywhere"
UNLIMITED = 2 ** 62


def md5_decimal(password):
    """The account's password hash: the MD5 digest bytes written as decimal numbers back to back."""
    return "".join(str(b) for b in hashlib.md5(password.encode("utf-8")).digest())


def is_file_type(type_code):
    return 200 <= type_code < 400


def iso(ts):
    return _iso_of_second(int(ts))


# Both conversions are kept for the last few thousand seconds they saw: most requests and answers
# of a run carry the same few times, and a conversion costs more than the rest of an answer.
@functools.lru_cache(maxsize=4096)
def _iso_of_second(second):
    return datetime.datetime.fromtimestamp(second, datetime.timezone.utc).strftime(ISO_FORMAT)


def parse_iso(text):
    """Reads an ISO 8601 UTC time ("Z" optional); returns seconds since 1970 or None."""
    if not isinstance(text, str):
        return None
    return _seconds_of_text(text)


@functools.lru_cache(maxsize=4096)
def _seconds_of_text(text):
    try:
        t = datetime.datetime.strptime(text.rstrip("Z"), "%Y-%m-%dT%H:%M:%S")
    except ValueError:
        return None
    return int(t.replace(tzinfo=datetime.timezone.utc).timestamp())


class CloudObject:
    """One object of an account's cloud file system. While an account's ObjectTable holds it, a
    change of its place (parent, name) or of what it adds to the usage (type, state, size,
    versions) updates the table's indexes; a copy (copy.copy, copy.deepcopy) belongs to no table
    until one is given it."""

    PLACE = frozenset(("parent_id", "name"))
    COUNTED = frozenset(("type", "state", "size", "versions"))

    def __init__(self, oid, parent_id, name, type_code, state=COMPLETE, size=0, now=0):
        self.id = oid
        self.parent_id = parent_id
        self.name = name
        self.type = type_code
        self.state = state
        self.size = size
        self.last_modified = now
        self.last_changed = now
        self.uploaded = now
        self.x_share_token = ""
        self.share_owner = False
        self.version_id = 0
        self.versions = []          # older versions, newest last: plain dicts in reply form
        self.version_content = {}   # version id -> what its download needs (see content_fields)
        self.recipe = None          # {"cryptoMethod", "tokenMethod", "compression"}
        self.decryption_key = b""
        self.content = None         # bytes served from the storage route
        self.download_url = None
        self.frozen_delay = None    # minutes; not None means the object sits in cold storage
        self.multipart_token = None
        self.extra = {}             # what the client sent that the stand-in does not interpret
        self.state_log = []         # (since, state before) of every change: the object at a past time

    def __setattr__(self, name, value):
        table = self.__dict__.get("_table")
        if table is None or not (name in self.PLACE or name in self.COUNTED) or not table.holds(self):
            object.__setattr__(self, name, value)
        elif name in self.PLACE:
            table.unplace(self)
            object.__setattr__(self, name, value)
            table.place(self)
        else:
            table.uncount(self)
            object.__setattr__(self, name, VersionList(self, value) if name == "versions" else value)
            table.count(self)

    def __getstate__(self):
        state = {k: v for k, v in self.__dict__.items() if k not in ("_table", "_counted", "_seq")}
        state["versions"] = list(self.versions)
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)

    def set_state(self, state, now):
        if state != self.state:
            self.state_log.append((now, self.state))
        self.state = state

    def state_at(self, when):
        """The state the object had at that time (a change within that second counts as made)."""
        for since, before in self.state_log:
            if since > when:
                return before
        return self.state

    CONTENT_FIELDS = ("recipe", "decryption_key", "content", "download_url", "multipart_token", "frozen_delay")

    def content_fields(self):
        """What a download of the current content needs; kept per version when a new one comes."""
        return {name: getattr(self, name) for name in self.CONTENT_FIELDS}

    def to_json(self):
        doc = {
            "objectId": self.id,
            "parentId": self.parent_id,
            "name": self.name,
            "type": self.type,
            "state": self.state,
            "size": self.size,
            "lastModified": iso(self.last_modified),
            "lastChanged": iso(self.last_changed),
            "uploaded": iso(self.uploaded),
        }
        if self.x_share_token:
            doc["xShareToken"] = self.x_share_token
            doc["shareOwner"] = self.share_owner
        return doc


class VersionList(list):
    """The versions list of an object in a table: every change updates the table's usage and
    version index."""

    def __init__(self, owner, items=()):
        super().__init__(items)
        self._owner = owner

    def __reduce_ex__(self, protocol):
        return list, (list(self),)


def _tracked(method):
    def change(self, *args):
        table = self._owner.__dict__.get("_table")
        if table is None or not table.holds(self._owner) or self._owner.__dict__.get("versions") is not self:
            return method(self, *args)
        table.uncount(self._owner)
        try:
            return method(self, *args)
        finally:
            table.count(self._owner)
    return change


for _name in ("append", "extend", "insert", "remove", "pop", "clear", "sort", "reverse", "__setitem__",
              "__delitem__", "__iadd__"):
    setattr(VersionList, _name, _tracked(getattr(list, _name)))


USAGE_KEYS = ("activeSize", "archivedSize", "versionSize", "trashSize")


class ObjectTable(dict):
    """An account's objects by id, with the indexes that keep every request's cost independent of
    how many objects the account holds: children by parent (in the order the objects came), children
    by parent and name, the owner of every older version, and the usage sums."""

    def __init__(self):
        super().__init__()
        self._next_seq = 0
        self._children = {}     # parent id -> {id: object}, in arrival order
        self._named = {}        # (parent id, name) -> {id: object}, in arrival order
        self._version_owner = {}
        self._usage = dict.fromkeys(USAGE_KEYS, 0)

    def holds(self, obj):
        return dict.get(self, obj.__dict__.get("id")) is obj

    def __setitem__(self, oid, obj):
        old = dict.get(self, oid)
        if old is not None:
            self._forget(old)
        dict.__setitem__(self, oid, obj)
        d = obj.__dict__
        if old is not None and "_seq" in old.__dict__:
            d["_seq"] = old.__dict__["_seq"]
        else:
            d["_seq"] = self._next_seq
            self._next_seq += 1
        d["_table"] = self
        d["versions"] = VersionList(obj, d.get("versions", []))
        self.place(obj)
        self.count(obj)

    def __delitem__(self, oid):
        self._forget(dict.__getitem__(self, oid))
        dict.__delitem__(self, oid)

    def pop(self, oid, *default):
        if oid in self:
            obj = dict.__getitem__(self, oid)
            del self[oid]
            return obj
        return dict.pop(self, oid, *default)

    def _forget(self, obj):
        self.unplace(obj)
        self.uncount(obj)
        obj.__dict__.pop("_table", None)

    def update(self, *args, **kwargs):
        for oid, obj in dict(*args, **kwargs).items():
            self[oid] = obj

    def setdefault(self, oid, obj=None):
        if oid not in self:
            self[oid] = obj
        return dict.__getitem__(self, oid)

    def clear(self):
        for oid in list(self):
            del self[oid]

    def popitem(self):
        raise TypeError("ObjectTable does not hand out objects in arbitrary order")

    # Place: children by parent and by name.
    @staticmethod
    def _insert(bucket, obj):
        seq = obj.__dict__["_seq"]
        if bucket and next(reversed(bucket.values())).__dict__["_seq"] > seq:
            # An object moved here after others arrived: it takes its arrival place.
            items = sorted(list(bucket.values()) + [obj], key=lambda o: o.__dict__["_seq"])
            bucket.clear()
            bucket.update((o.id, o) for o in items)
        else:
            bucket[obj.id] = obj

    def place(self, obj):
        self._insert(self._children.setdefault(obj.parent_id, {}), obj)
        self._insert(self._named.setdefault((obj.parent_id, obj.name), {}), obj)

    def unplace(self, obj):
        for index, key in ((self._children, obj.parent_id), (self._named, (obj.parent_id, obj.name))):
            bucket = index.get(key)
            if bucket is not None:
                bucket.pop(obj.id, None)
                if not bucket:
                    del index[key]

    def children(self, parent_id):
        return [o for o in self._children.get(parent_id, {}).values() if o.id != parent_id]

    def named_children(self, parent_id, name):
        return [o for o in self._named.get((parent_id, name), {}).values() if o.id != parent_id]

    # Counts: usage sums and version owners. What an object added is kept with it, so that taking
    # it away never depends on how the object looks now.
    def count(self, obj):
        versions = obj.__dict__.get("versions", [])
        version_ids = [v.get("objectId") for v in versions if isinstance(v, dict)]
        for vid in version_ids:
            self._version_owner[vid] = obj
        key = None
        if is_file_type(obj.type) and obj.state not in GONE_STATES:
            key = {LOCAL_DELETED: "archivedSize", TRASH: "trashSize"}.get(obj.state, "activeSize")
        added = (key, obj.size if key else 0, sum(v["size"] for v in versions) if key else 0, version_ids)
        if key:
            self._usage[key] += added[1]
            self._usage["versionSize"] += added[2]
        obj.__dict__["_counted"] = added

    def uncount(self, obj):
        added = obj.__dict__.pop("_counted", None)
        if added is None:
            return
        key, size, version_size, version_ids = added
        if key:
            self._usage[key] -= size
            self._usage["versionSize"] -= version_size
        for vid in version_ids:
            if self._version_owner.get(vid) is obj:
                del self._version_owner[vid]

    def version_owner(self, version_id):
        return self._version_owner.get(version_id)

    def usage(self):
        sizes = dict(self._usage)
        sizes["totalAccountSize"] = sum(sizes.values())
        return sizes


class Account:
    """One service account with everything it owns."""

    def __init__(self, tenant, user_name, password=None, password_hash=None):
        self.tenant = tenant
        self.user_name = user_name
        self.password = password
        self.password_hash = password_hash if password_hash is not None else md5_decimal(password or "")
        self.state = "active"           # "active", "cancelled" or "blocked"
        self.information = {"userName": user_name, "email": user_name, "timeZoneOffset": 0}
        self.subscription = {"subscriptionStateID": 1, "subscriptionID": 1, "subscriptionName": "Standard",
                             "subscriptionDescriptor": "standard", "subscriptionCategoryID": 1}
        self.limits = {"capacityInBytes": 100 * 2 ** 30, "maxFileLength": 10 * 2 ** 30}
        self.usage = None               # a seeded usage document replaces the computed one
        self.keychain = {"defaultKey": secrets.token_hex(16)}
        self.compression_extensions = ["txt", "log", "doc", "csv", "xml", "json"]
        self.partner_grants = []        # {"channel", "code", "state"}
        self.refresh_tokens = set()
        self.objects = ObjectTable()
        self.devices = {}               # device id -> device record
        self.backup_configs = {}        # device id -> document
        self.device_configs = {}
        self.reports = {"current": {}, "jobs": {}, "errors": {}}
        self.log_entries = {}           # device id -> list of entries
        self.actions = {}               # device id -> pending action records
        self.sync_events = []           # the account's sync stream, oldest first
        self.shares = []                # share records as GET /shares lists them
        self.links = {}
        now = tenant.now()
        root = self.add_object(None, "", TRUNK_ROOT, now=now)
        root.parent_id = root.id
        self.root_id = root.id
        # The service names every account's sync root after its default sync folder.
        self.sync_root_id = self.add_object(root.id, SYNC_ROOT_NAME, SYNC_ROOT, SYNC, now=now).id
        self.trash_root_id = self.add_object(root.id, "Trash", TRASH_ROOT, now=now).id
        self.devices_node_id = self.add_object(root.id, "Devices", SCHED_ROOT, now=now).id

    def add_object(self, parent_id, name, type_code, state=COMPLETE, size=0, now=None):
        obj = CloudObject(self.tenant.next_id(), parent_id, name, type_code, state, size,
                          self.tenant.now() if now is None else now)
        self.objects[obj.id] = obj
        return obj

    def children(self, parent_id):
        return self.objects.children(parent_id)

    def find_child(self, parent_id, name):
        for o in self.objects.named_children(parent_id, name):
            if o.name == name and o.state not in GONE_STATES and o.state != VERSION:
                return o
        return None

    def path_of(self, obj):
        names = []
        seen = set()
        while obj is not None and obj.id != self.root_id and obj.id not in seen:
            seen.add(obj.id)
            names.append(obj.name)
            obj = self.objects.get(obj.parent_id)
        return "/" + "/".join(reversed(names))

    def active_state_below(self, parent):
        """The state a new or completed object takes below that parent: in the sync tree SYNC,
        elsewhere COMPLETE."""
        return SYNC if parent is not None and (parent.type == SYNC_ROOT or parent.state == SYNC) else COMPLETE

    def subtree(self, obj):
        out, todo = [], [obj]
        while todo:
            o = todo.pop()
            out.append(o)
            todo.extend(self.children(o.id))
        return out

    def change_state(self, obj, state, now):
        """The object takes the state; a deleted folder takes its content with it, so that nothing
        below it is counted, sized or listed any more."""
        for o in (self.subtree(obj) if state in GONE_STATES else [obj]):
            if o.state not in GONE_STATES or o is obj:
                o.set_state(state, now)

    def computed_usage(self):
        return self.objects.usage()

    def current_usage(self):
        return dict(self.usage) if self.usage is not None else self.computed_usage()

    def would_exceed(self, extra_bytes):
        capacity = self.limits.get("capacityInBytes") or UNLIMITED
        return self.current_usage().get("totalAccountSize", 0) + extra_bytes > capacity

    def device_by_key(self, key):
        """A device by its decimal id or, failing that, by its name (names compare ignoring case)."""
        if key.isdigit() and int(key) in self.devices:
            return self.devices[int(key)]
        for d in self.devices.values():
            if d.get("deviceName", "").lower() == key.lower():
                return d
        return None

    def create_device(self, record):
        host = self.add_object(self.devices_node_id, record.get("deviceName", ""), HOST)
        device = dict(record)
        device["deviceId"] = host.id
        device["deviceGuid"] = str(uuid.UUID(int=host.id))
        device.setdefault("generation", 0)
        self.devices[host.id] = device
        return device


class Tenant:
    """One isolated copy of the service: its accounts and its test controls."""

    def __init__(self, name):
        self.name = name
        self.lock = threading.RLock()
        self._ids = itertools.count(1001)
        self._seq = itertools.count(1)
        self.api_keys = set(DEFAULT_API_KEYS)
        self.accounts = {}              # lower-cased user name -> Account
        self.sessions = {}              # lower-cased session GUID -> Account
        self.requests = []
        self.faults = []
        self.maintenance = {"maintenance": False}
        self.clock_offset = 0
        self.send_date = True
        self.clock_tolerance = 300      # seconds a request time may differ; None disables the check
        self.service_configuration = {"features": {"sync": True, "link": True}}
        self.upgrades = {}              # environment tag -> reply document
        self.content_location = None    # when set, file creation answers with this Content-Location
        self.s3_storage = None          # the S3 storage behind content_location (storage_s3.py)
        self.uploads = {}               # storage token -> {"deviceId", "contentType", "body"}
        self.gates = {}                 # name -> threading.Event that held requests wait for

    def now(self):
        return int(time.time()) + self.clock_offset

    def next_id(self):
        return next(self._ids)

    def next_seq(self):
        return next(self._seq)

    def account(self, user_name):
        return self.accounts.get(user_name.lower())

    def owner_of(self, oid):
        """The account whose object (not an older version) has this id, or None; ids are unique
        in a tenant."""
        for acc in self.accounts.values():
            if oid in acc.objects:
                return acc
        return None

    def add_account(self, user_name, password=None, password_hash=None):
        acc = Account(self, user_name, password, password_hash)
        self.accounts[user_name.lower()] = acc
        return acc

    def new_session(self, account):
        guid = str(uuid.uuid4())
        self.sessions[guid] = account
        return guid

    def session_account(self, guid):
        return self.sessions.get(guid.strip().lower())

    def expire_sessions(self, user_name=None):
        for guid, acc in list(self.sessions.items()):
            if user_name is None or acc.user_name.lower() == user_name.lower():
                del self.sessions[guid]

    def new_upload_token(self, device_id):
        token = secrets.token_hex(12)
        self.uploads[token] = {"deviceId": device_id, "contentType": None, "body": None}
        return token


class Registry:
    """All tenants of the process; the root tenant serves requests without a tenant prefix."""

    ROOT = "root"

    def __init__(self):
        self._lock = threading.Lock()
        self._tenants = {self.ROOT: Tenant(self.ROOT)}

    def get(self, name):
        with self._lock:
            return self._tenants.get(name)

    def create(self):
        with self._lock:
            name = secrets.token_hex(6)
            self._tenants[name] = Tenant(name)
            return self._tenants[name]

    def reset(self, name):
        with self._lock:
            self._tenants[name] = Tenant(name)
            return self._tenants[name]


def b64decode_or_empty(text):
    try:
        return base64.b64decode(text, validate=True) if isinstance(text, str) else b""
    except ValueError:
        return b""
