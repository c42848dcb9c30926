"""Read-only preview of the newest Sprut.hub backup archive on this host.

Finds archive candidates under the hub's usual folders, ranks them, reads the
best one without unpacking it to disk and prints one line of JSON (keys
sorted, UTF-8): rooms, devices, Wiren Board MQTT topics, templates and a
ranked listing of the archive's entries. Nothing on the host is written.
Runs on python3 from 3.6 on, standard library only.
"""

import glob
import json
import os
import re
import sys
import tarfile
import time
import zipfile

DEADLINE = time.monotonic() + 28

ROOT_PATTERNS = (
    "/mnt/data/makesimple", "/mnt/data/MakeSimple", "/mnt/data/*makesimple*",
    "/mnt/data/*MakeSimple*", "/mnt/data/sprut*", "/mnt/data/Sprut*", "/mnt/data/*sprut*",
    "/mnt/data/*Sprut*",
    "/opt/makesimple", "/opt/MakeSimple", "/opt/*makesimple*", "/opt/*MakeSimple*",
    "/opt/sprut*", "/opt/Sprut*", "/opt/*sprut*", "/opt/*Sprut*",
    "/var/lib/makesimple", "/var/lib/MakeSimple", "/var/lib/*makesimple*",
    "/var/lib/*MakeSimple*", "/var/lib/sprut*", "/var/lib/Sprut*", "/var/lib/*sprut*",
    "/var/lib/*Sprut*",
    "/root/.sprut*", "/root/.Sprut*",
)
ARCHIVE_EXTENSIONS = (".tar.gz", ".tgz", ".tar", ".zip", ".backup", ".bak")
TEXT_EXTENSIONS = (".json", ".yaml", ".yml", ".properties", ".conf", ".txt", ".xml")
SECRET_NAME_RE = re.compile(
    r"(token|secret|password|passwd|apikey|api_key|authorization|credential|private"
    r"|access[_-]?key|auth[_-]?key|\bkey\b)", re.IGNORECASE)
TOPIC_RE = re.compile(r"/devices/[A-Za-z0-9_.:-]+/controls/[A-Za-z0-9_.:/ -]+")
NAME_JSON_RE = re.compile(r'"(?:name|title|label|displayName)"\s*:\s*"([^"]{2,90})"')
NAME_ASSIGN_RE = re.compile(r"(?:name|title|label)\s*=\s*([^\r\n#;]{2,90})")
ROOM_CONTEXT_RE = re.compile(r"room|zone|location", re.IGNORECASE)
DEVICE_CONTEXT_RE = re.compile(r"device|accessor|thing|service|control|mqtt|wiren", re.IGNORECASE)
TEMPLATE_RE = re.compile(r"(?:^|/)Templates/(?=.)([^/]*)")
SPACE_RE = re.compile(r"\s+")
# The cleaning of SSH output drops every line holding "password:" (a prompt
# of the SSH client) and splits lines at these breaks as well as at LF. The
# agent reads the report as printed, without it; escaped, they read back the
# same and the report stays one line that such a filter passes whole.
PASSWORD_COLON_RE = re.compile(r"(password):", re.IGNORECASE)
LINE_BREAK_ESCAPES = (("\u2028", "\\u2028"), ("\u2029", "\\u2029"), ("\x85", "\\u0085"))

MAX_ROOTS = 80
MAX_ROOT_PATHS = 120
MAX_WALK_DEPTH = 7
MAX_ARCHIVES = 40
MAX_ENTRIES = 3000
MAX_TEXT_FILES = 70
MAX_TEXT_BYTES = 3 * 1024 * 1024
MAX_JSON_DEPTH = 7
MAX_OBJECT_MEMBERS = 160
MAX_ARRAY_ELEMENTS = 500
MAX_TEXT_LINES = 400
SKIP_DIR_NAMES = frozenset((
    ".git", "__pycache__", "cache", "caches", "log", "logs", "tmp", "temp", "jdk", "jre",
    "runtime", "node_modules",
))
ENTRY_WORDS = (
    ("room", 5), ("rooms", 5), ("device", 5), ("devices", 5), ("accessor", 5), ("thing", 4),
    ("mqtt", 4), ("wiren", 4), ("wirenboard", 4), ("template", 2), ("config", 3),
    ("data/", 2), ("home", 2),
)
REDACTED = "[redacted]"
WARNINGS = [
    "Read-only preview from SprutHub backup archive.",
    "No writes were made to Wiren Board, SprutHub or VORN Cloud.",
    "Secrets are not exported; keys that look like passwords/tokens are redacted.",
]


def expired():
    return time.monotonic() >= DEADLINE


def safe_text(value, limit=120):
    if not value:
        text = ""
    elif value is True:
        text = "True"
    else:
        text = value if isinstance(value, str) else str(value)
    text = SPACE_RE.sub(" ", text.replace("\x00", "")).strip()
    if SECRET_NAME_RE.search(text):
        return REDACTED
    if len(text) > limit:
        return text[:limit - 1] + "\u2026"
    return text


def canonical(item):
    return json.dumps(item, sort_keys=True, ensure_ascii=False)


class UniqueList(object):
    """unique_append over one list: items kept once by identity, up to a limit."""

    def __init__(self, limit=120, key=None):
        self.items = []
        self.limit = limit
        self.key = key or canonical
        self.seen = set()

    def append(self, item):
        if item is None or item == "" or item == {}:
            return
        identity = self.key(item)
        if identity in self.seen:
            return
        if len(self.items) < self.limit:
            self.seen.add(identity)
            self.items.append(item)

    def __len__(self):
        return len(self.items)


def is_scalar(value):
    return isinstance(value, (str, int, float, bool))


# ---------------------------------------------------------------------------
# Archive discovery


def archive_score(path, size):
    lower = path.lower()
    score = 0
    if "spruthub-auto" in lower or "backup/spruthub" in lower:
        score += 8
    if "sprut" in lower:
        score += 5
    if "backup" in lower:
        score += 3
    if "makesimple" in lower:
        score += 2
    return score + min(6, size // 1048576)


def candidate_roots():
    roots = []
    for pattern in ROOT_PATTERNS:
        if expired():
            break
        for path in glob.glob(pattern):
            if path not in roots and os.path.exists(path):
                roots.append(path)
                if len(roots) >= MAX_ROOTS:
                    return roots
    return roots


def looks_like_archive(name):
    lower = name.lower()
    return lower.endswith(ARCHIVE_EXTENSIONS) or (
        "sprut" in lower and ("backup" in lower or "auto" in lower))


def root_paths(root):
    if os.path.isfile(root):
        return [root]
    paths = []
    for directory, subdirs, files in os.walk(root, followlinks=False):
        if expired():
            break
        if directory[len(root):].count(os.sep) >= MAX_WALK_DEPTH:
            subdirs[:] = []
        else:
            subdirs[:] = [d for d in subdirs if d.lower() not in SKIP_DIR_NAMES]
        for name in files:
            if looks_like_archive(name):
                paths.append(os.path.join(directory, name))
        if len(paths) >= MAX_ROOT_PATHS:
            break
    return paths


def discover_archives():
    candidates = []
    taken = set()
    for root in candidate_roots():
        if expired() or len(candidates) >= MAX_ARCHIVES:
            break
        for path in root_paths(root):
            if expired() or len(candidates) >= MAX_ARCHIVES:
                break
            if path in taken or not os.path.isfile(path):
                continue
            try:
                info = os.stat(path)
            except OSError:
                continue
            taken.add(path)
            candidates.append({
                "path": path,
                "size": info.st_size,
                "modified": int(info.st_mtime),
                "score": archive_score(path, info.st_size),
            })
    # sort() is stable: full ties keep their discovery order.
    candidates.sort(key=lambda c: (-c["score"], -c["modified"], -c["size"]))
    return candidates[:MAX_ARCHIVES]


# ---------------------------------------------------------------------------
# Entries


def is_safe_member(name):
    return bool(name) and not name.startswith("/") and ".." not in name.split("/")


def entry_kind(name):
    lower = name.lower()
    if lower.endswith(".json"):
        return "json"
    if lower.endswith((".yaml", ".yml")):
        return "yaml"
    if lower.endswith((".properties", ".conf")):
        return "properties"
    if lower.endswith(".xml"):
        return "xml"
    if lower.endswith((".db", ".sqlite", ".sqlite3", ".mv.db")):
        return "database"
    return "file"


def entry_score(name):
    lower = name.lower()
    score = sum(points for word, points in ENTRY_WORDS if word in lower)
    if lower.endswith(TEXT_EXTENSIONS):
        score += 2
    if "/cache/" in lower or "/log" in lower or "/tmp/" in lower:
        score -= 7
    return score


def rank_key(entry):
    return (-entry["score"], -entry["size"])


class Findings(object):
    """What one archive yields, gathered across its entries."""

    def __init__(self, source):
        self.source = source
        self.rooms = UniqueList(120, key=lambda room: room["name"].lower())
        self.devices = UniqueList(
            250, key=lambda d: (d["room"] + "|" + d["name"] + "|" + d["type"]).lower())
        self.mqtt_topics = UniqueList(300)
        self.names = UniqueList(250, key=lambda pair: pair[0].lower())
        self.templates = UniqueList(60)
        self.entries = []
        self.inspected = []
        self.top_counts = {}

    # -- record_entry
    def record_entry(self, name, size):
        if not is_safe_member(name):
            return
        top = name.split("/", 1)[0]
        self.top_counts[top] = self.top_counts.get(top, 0) + 1
        template = TEMPLATE_RE.search(name)
        if template:
            self.templates.append(template.group(1))
        self.entries.append({
            "name": name, "size": size or 0, "kind": entry_kind(name), "score": entry_score(name)})

    # -- collect_from_text
    def collect_from_text(self, text, source):
        for match in TOPIC_RE.finditer(text):
            self.mqtt_topics.append(safe_text(match.group(0), 140))
        for pattern in (NAME_JSON_RE, NAME_ASSIGN_RE):
            for match in pattern.finditer(text):
                captured = match.group(1)
                name = safe_text(captured, 90)
                if not name or name == REDACTED or SECRET_NAME_RE.search(captured):
                    continue
                self.names.append((name, source))

    # -- collect_from_json
    def collect_from_json(self, value, source, path="", depth=0):
        if expired() or depth > MAX_JSON_DEPTH:
            return
        if isinstance(value, dict):
            self.collect_object(value, source, path, depth)
        elif isinstance(value, list):
            for element in value[:MAX_ARRAY_ELEMENTS]:
                self.collect_from_json(element, source, path, depth + 1)
        elif isinstance(value, str):
            for match in TOPIC_RE.finditer(value):
                self.mqtt_topics.append(safe_text(match.group(0), 140))

    def collect_object(self, value, source, path, depth):
        keys = {}
        for key in value:
            keys[key.lower()] = key
        name = first_text(value, keys, ("name", "title", "label", "displayname", "display_name",
                                        "caption"), 90)
        room = first_text(value, keys, ("room", "roomname", "room_name", "zone", "location",
                                        "group"), 80, room_value)
        kind = first_text(value, keys, ("type", "class", "service", "category", "template",
                                        "kind"), 80)
        context = " ".join(keys) + " " + path
        if name and ROOM_CONTEXT_RE.search(context):
            self.rooms.append({"name": name, "source": source})
        if name and (room or kind or DEVICE_CONTEXT_RE.search(context)):
            topics = UniqueList(12)
            for match in TOPIC_RE.finditer(json.dumps(value, ensure_ascii=False)):
                topic = safe_text(match.group(0), 140)
                topics.append(topic)
                self.mqtt_topics.append(topic)
            self.devices.append({"name": name, "room": room, "type": kind, "source": source,
                                 "topics": topics.items[:8]})
        members = 0
        for key, child in value.items():
            if members >= MAX_OBJECT_MEMBERS:
                break
            members += 1
            if SECRET_NAME_RE.search(key):
                continue
            self.collect_from_json(child, source, path + "/" + key, depth + 1)

    # -- inspect_text_entry
    def inspect_text_entry(self, name, kind, data):
        if len(data) > MAX_TEXT_BYTES:
            return {"name": name, "kind": kind, "skipped": "large_file"}
        text = data.decode("utf-8", "replace")
        self.collect_from_text(text, name)
        if kind == "json":
            try:
                document = json.loads(text)
                self.collect_from_json(document, name)
                if isinstance(document, list) and document and isinstance(document[0], dict):
                    document = document[0]
                keys = sorted(document)[:60] if isinstance(document, dict) else []
                return {"name": name, "kind": "json", "keys": keys}
            except Exception as error:  # the document's own fault, reported per entry
                return {"name": name, "kind": "json", "error": str(error)[:140]}
        return {"name": name, "kind": kind, "keys": line_keys(text)}

    # -- step 5 of inspect_archive
    def names_to_devices(self):
        room_names = set(room["name"].lower() for room in self.rooms.items)
        device_names = set(device["name"].lower() for device in self.devices.items)
        for name, source in self.names.items:
            lower = name.lower()
            if lower in room_names or len(self.devices.items) >= 250 or lower in device_names:
                continue
            device_names.add(lower)
            self.devices.items.append(
                {"name": name, "room": "", "type": "", "source": source, "topics": []})

    def report(self):
        ranked = sorted(self.entries, key=rank_key)
        top = sorted(self.top_counts.items(), key=lambda item: (-item[1], item[0]))[:20]
        return {
            "ok": True,
            "readonly": True,
            "source": self.source,
            "entry_count": len(self.entries),
            "top_dirs": [{"name": name, "entries": count} for name, count in top],
            "templates": self.templates.items,
            "candidate_files": ranked[:80],
            "inspected_files": self.inspected[:60],
            "rooms": self.rooms.items,
            "devices": self.devices.items,
            "mqtt_topics": self.mqtt_topics.items,
            "warnings": list(WARNINGS),
        }


def room_value(value):
    if isinstance(value, dict):
        for key in ("name", "title", "id"):
            if value.get(key):
                return value[key]
        return value.get("id")
    return value


def first_text(value, keys, candidates, limit, convert=None):
    for candidate in candidates:
        if candidate not in keys:
            continue
        found = value[keys[candidate]]
        if convert:
            found = convert(found)
        if found is not None and is_scalar(found):
            return safe_text(found, limit)
    return ""


def line_keys(text):
    keys = UniqueList(80)
    for line in text.splitlines()[:MAX_TEXT_LINES]:
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if "=" in line:
            key = line.split("=", 1)[0].strip()
        elif ":" in line:
            key = line.split(":", 1)[0].strip()
        else:
            continue
        if key and not SECRET_NAME_RE.search(key):
            keys.append(key)
    return keys.items


# ---------------------------------------------------------------------------
# Archives


class ZipReader(object):
    type = "zip_archive"

    def __init__(self, path):
        self.archive = zipfile.ZipFile(path)

    def members(self):
        for info in self.archive.infolist()[:MAX_ENTRIES]:
            yield info.filename, info.file_size

    def read(self, name):
        # open() by name takes the last member of that name.
        with self.archive.open(name) as member:
            return member.read(MAX_TEXT_BYTES + 1)

    def close(self):
        self.archive.close()


class TarReader(object):
    type = "tar_archive"

    def __init__(self, path):
        self.archive = tarfile.open(path)
        self.by_name = {}

    def members(self):
        # next() reads the member list only as far as it is taken, where
        # getmembers() would read the whole archive.
        for _ in range(MAX_ENTRIES):
            info = self.archive.next()
            if info is None:
                break
            self.by_name[info.name] = info
            yield info.name, info.size

    def readable(self, name):
        info = self.by_name.get(name)
        return info is not None and info.isfile()

    def read(self, name):
        member = self.archive.extractfile(self.by_name[name])
        try:
            return member.read(MAX_TEXT_BYTES + 1)
        finally:
            member.close()

    def close(self):
        self.archive.close()


def inspect_archive(path):
    source = {"path": path, "type": "archive"}
    if zipfile.is_zipfile(path):
        reader = ZipReader(path)
    elif tarfile.is_tarfile(path):
        reader = TarReader(path)
    else:
        return {"ok": False, "error": "archive_format_not_supported", "source": source}
    source["type"] = reader.type
    findings = Findings(source)
    try:
        for name, size in reader.members():
            findings.record_entry(name, size)
        for entry in sorted(findings.entries, key=rank_key)[:MAX_TEXT_FILES]:
            if expired():
                break
            name = entry["name"]
            if entry["kind"] == "database" or not name.lower().endswith(TEXT_EXTENSIONS):
                continue
            if isinstance(reader, TarReader) and not reader.readable(name):
                continue
            try:
                record = findings.inspect_text_entry(name, entry["kind"], reader.read(name))
            except Exception as error:  # one unreadable member does not end the preview
                record = {"name": name, "kind": entry["kind"], "error": str(error)[:140]}
            findings.inspected.append(record)
    finally:
        reader.close()
    findings.names_to_devices()
    return findings.report()


def emit(report):
    line = json.dumps(report, sort_keys=True, ensure_ascii=False)
    line = PASSWORD_COLON_RE.sub(lambda match: match.group(1) + "\\u003a", line)
    for char, escape in LINE_BREAK_ESCAPES:
        line = line.replace(char, escape)
    # Member names may hold undecodable bytes (surrogate escapes); they become "?".
    sys.stdout.buffer.write((line + "\n").encode("utf-8", "replace"))
    sys.stdout.flush()


def main():
    candidates = discover_archives()
    if not candidates:
        emit({
            "ok": True, "readonly": True, "source": None, "archives": [], "rooms": [],
            "devices": [], "mqtt_topics": [],
            "warnings": ["No SprutHub backup archives were found."],
        })
        return
    report = inspect_archive(candidates[0]["path"])
    report["archives"] = candidates[:12]
    report["selected_archive"] = candidates[0]
    report["parser_ready"] = bool(
        report.get("devices") or report.get("mqtt_topics") or report.get("templates"))
    emit(report)


if __name__ == "__main__":
    main()
