"""VORN Agent: the Sprut.hub storage structure scan.

Finds the folders where Sprut.hub or MakeSimple keeps its data, ranks the
files there that look like data sources and describes the best of them
without their values: JSON shapes, property keys, SQLite tables with their
columns and row counts, archive entry lists. Reads only; prints one line of
JSON with sorted keys.

Runs on the hub's own python3, which may be as old as 3.6: standard library
only, no newer syntax.
"""

import codecs
import glob
import gzip
import json
import os
import re
import sqlite3
import sys
import tarfile
import time
import zipfile

from urllib.parse import quote as url_quote

DEADLINE = time.monotonic() + 22

ROOT_PATTERNS = (
    "/opt/sprut*",
    "/opt/Sprut*",
    "/opt/*sprut*",
    "/opt/*Sprut*",
    "/mnt/data/sprut*",
    "/mnt/data/Sprut*",
    "/mnt/data/*sprut*",
    "/mnt/data/*Sprut*",
    "/mnt/data/makesimple",
    "/mnt/data/MakeSimple",
    "/mnt/data/*makesimple*",
    "/mnt/data/*MakeSimple*",
    "/opt/makesimple",
    "/opt/MakeSimple",
    "/opt/*makesimple*",
    "/opt/*MakeSimple*",
    "/var/lib/makesimple",
    "/var/lib/MakeSimple",
    "/var/lib/*makesimple*",
    "/var/lib/*MakeSimple*",
    "/var/lib/sprut*",
    "/var/lib/Sprut*",
    "/var/lib/*sprut*",
    "/var/lib/*Sprut*",
    "/root/.sprut*",
    "/root/.Sprut*",
)

EXTENSIONS = (
    ".json",
    ".db",
    ".sqlite",
    ".sqlite3",
    ".mv.db",
    ".properties",
    ".conf",
    ".yml",
    ".yaml",
    ".backup",
    ".bak",
    ".zip",
    ".tar",
    ".tgz",
    ".tar.gz",
    ".gz",
)

# "key" matches inside longer words too: hotkeys and keyboard count as secret.
SECRET_NAME_RE = re.compile(r"(token|secret|password|passwd|apikey|api_key|key)", re.IGNORECASE)

MAX_ROOTS = 80
MAX_FILES_PER_ROOT = 260
MAX_TOTAL_FILES = 120
MAX_CANDIDATES = 80
MAX_INSPECTED = 24
MAX_WALK_DEPTH = 7

SKIP_DIR_NAMES = frozenset(
    (
        ".git",
        "__pycache__",
        "cache",
        "caches",
        "log",
        "logs",
        "tmp",
        "temp",
        "jdk",
        "jre",
        "runtime",
        "node_modules",
        "plugins-cache",
    )
)

KIND_ENDINGS = (
    ((".mv.db",), "h2_database"),
    ((".db", ".sqlite", ".sqlite3"), "sqlite_database"),
    ((".json",), "json"),
    ((".yml", ".yaml"), "yaml"),
    ((".properties", ".conf"), "properties"),
    ((".zip", ".backup", ".bak", ".tar", ".tgz", ".tar.gz", ".gz"), "archive"),
)

STORE_KINDS = ("h2_database", "sqlite_database", "archive")
TEXT_KINDS = ("json", "properties", "yaml")
STRUCTURE_WORDS = (
    "home",
    "room",
    "rooms",
    "device",
    "devices",
    "accessor",
    "export",
    "backup",
    "config",
    "data",
)

JSON_LIMIT = 8 * 1024 * 1024
PROPERTIES_LIMIT = 2 * 1024 * 1024
PROPERTIES_LINES = 500
PROPERTIES_KEYS = 120
SHAPE_KEYS = 80
SHAPE_CHILDREN = 20
SHAPE_SAMPLES = 3
SHAPE_DEPTH = 3
SQLITE_TABLES = 80
SQLITE_COLUMNS = 80
SQLITE_LOCK_WAIT = 1.0
ARCHIVE_ENTRIES = 120
GZIP_SAMPLE = 2048
ERROR_CUT = 220
GZIP_ERROR_CUT = 160

H2_NOTE = "H2 database detected; table extraction requires a dedicated SprutHub parser."
YAML_NOTE = "YAML content not read on this safe pass; parser will handle it after review."
WARNINGS = [
    "Values are not exported. This pass returns structure only: file names, sizes, "
    "table/column names, JSON keys and archive entries.",
    "No writes were made to Wiren Board or SprutHub.",
]


def expired():
    return time.monotonic() >= DEADLINE


def candidate_roots():
    roots = []
    for pattern in ROOT_PATTERNS:
        if expired():
            break
        # glob lists matches in the order the file system gives them.
        for path in glob.glob(pattern):
            if path in roots or not os.path.exists(path):
                continue
            roots.append(path)
            if len(roots) >= MAX_ROOTS:
                return roots
    return roots


def wanted_file_name(name):
    lower = name.lower()
    return lower.endswith(EXTENSIONS) or "sprut" in lower


def root_paths(root):
    if os.path.isfile(root):
        return [root]
    paths = []
    # Symbolic links to directories are listed but not entered.
    for folder, subfolders, files in os.walk(root, topdown=True, followlinks=False):
        if expired():
            break
        depth = folder[len(root):].count(os.sep)
        if depth >= MAX_WALK_DEPTH:
            subfolders[:] = []
        else:
            subfolders[:] = [name for name in subfolders if name.lower() not in SKIP_DIR_NAMES]
        for name in files:
            if not wanted_file_name(name):
                continue
            paths.append(os.path.join(folder, name))
            if len(paths) >= MAX_FILES_PER_ROOT:
                return paths
    return paths


def classify(path):
    lower = path.lower()
    for endings, kind in KIND_ENDINGS:
        if lower.endswith(endings):
            return kind
    return "file"


def score(path, kind):
    lower = path.lower()
    points = 0
    if "sprut" in lower:
        points += 3
    if any(word in lower for word in STRUCTURE_WORDS):
        points += 2
    if kind in STORE_KINDS:
        points += 3
    elif kind in TEXT_KINDS:
        points += 1
    if "log" in lower or "/cache/" in lower or "/tmp/" in lower:
        points -= 4
    return points


def rank_key(record):
    return (-record["score"], 0 if record["kind"] in STORE_KINDS else 1, -record["size"])


def candidate_files(roots):
    records = []
    taken = set()
    for root in roots:
        if expired() or len(records) >= MAX_TOTAL_FILES:
            break
        for path in root_paths(root):
            if expired() or len(records) >= MAX_TOTAL_FILES:
                break
            if path in taken or not os.path.isfile(path):
                continue
            try:
                info = os.stat(path)
            except OSError:
                continue
            taken.add(path)
            kind = classify(path)
            records.append(
                {
                    "path": path,
                    "size": info.st_size,
                    "modified": int(info.st_mtime),
                    "kind": kind,
                    "score": score(path, kind),
                }
            )
    # sorted() is stable: equal records keep their discovery order.
    return sorted(records, key=rank_key)[:MAX_CANDIDATES]


def type_name(value):
    return type(value).__name__


def shape(value, depth=0):
    if depth >= SHAPE_DEPTH:
        return {"type": type_name(value)}
    if isinstance(value, dict):
        keys = sorted(str(key) for key in value)[:SHAPE_KEYS]
        children = {}
        for key in keys[:SHAPE_CHILDREN]:
            if SECRET_NAME_RE.search(key):
                children[key] = {"type": "redacted"}
            else:
                children[key] = shape(value[key], depth + 1)
        return {"type": "object", "keys": keys, "children": children}
    if isinstance(value, list):
        return {
            "type": "array",
            "length": len(value),
            "samples": [shape(item, depth + 1) for item in value[:SHAPE_SAMPLES]],
        }
    return {"type": type_name(value)}


def read_within(path, limit):
    """The file's bytes, or None when it holds more than `limit`; checked
    against the read as well, since the file may have grown meanwhile."""
    if os.path.getsize(path) > limit:
        return None
    with open(path, "rb") as handle:
        data = handle.read(limit + 1)
    return None if len(data) > limit else data


def inspect_json(path):
    data = read_within(path, JSON_LIMIT)
    if data is None:
        return {"type": "json", "skipped": "large_file"}
    return {"type": "json", "shape": shape(json.loads(data.decode("utf-8", "replace")))}


def property_key(line):
    for separator in ("=", ":"):
        if separator in line:
            return line.split(separator, 1)[0].strip()
    return None


def inspect_properties(path):
    data = read_within(path, PROPERTIES_LIMIT)
    if data is None:
        return {"type": "properties", "skipped": "large_file"}
    keys = []
    seen = set()
    text = data.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n")
    for line in text.split("\n")[:PROPERTIES_LINES]:
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        key = property_key(line)
        if not key or key in seen:
            continue
        seen.add(key)
        keys.append(key)
        if len(keys) >= PROPERTIES_KEYS:
            break
    return {"type": "properties", "keys": keys}


def quoted_identifier(name):
    return '"' + name.replace('"', '""') + '"'


def wal_files_missing(path):
    """True for a database in write-ahead-log mode (header bytes 18 and 19
    are 2) whose -wal or -shm file is absent."""
    with open(path, "rb") as handle:
        header = handle.read(20)
    if len(header) < 20 or header[18] != 2 or header[19] != 2:
        return False
    return not (os.path.exists(path + "-wal") and os.path.exists(path + "-shm"))


def sqlite_uri(path):
    # Percent-encoded, so that a "?" or "#" in a file name cannot add or cut
    # URI parameters: the database is opened read-only whatever its name. The
    # name's own bytes are encoded, also when they are no valid UTF-8.
    uri = "file:" + url_quote(os.fsencode(os.path.abspath(path)), safe="/") + "?mode=ro"
    # Read-only, SQLite still creates a missing -wal and -shm beside such a
    # database and leaves them there; with no log to read, nothing is writing
    # it, and "immutable" reads it without them.
    if wal_files_missing(path):
        uri += "&immutable=1"
    return uri


def sqlite_table(connection, name, kind):
    quoted = quoted_identifier(name)
    try:
        rows = connection.execute("PRAGMA table_info(" + quoted + ")").fetchall()
        columns = [row[1] for row in rows[:SQLITE_COLUMNS]]
    except sqlite3.Error:
        columns = []
    count = None
    if kind == "table":
        try:
            count = connection.execute("SELECT COUNT(*) FROM " + quoted).fetchone()[0]
        except sqlite3.Error:
            count = None
    return {"name": name, "type": kind, "columns": columns, "rows": count}


def inspect_sqlite(path):
    connection = sqlite3.connect(sqlite_uri(path), uri=True, timeout=SQLITE_LOCK_WAIT)
    try:
        listed = connection.execute(
            "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') "
            "AND name NOT LIKE 'sqlite_%' ORDER BY name LIMIT ?",
            (SQLITE_TABLES,),
        ).fetchall()
        tables = [sqlite_table(connection, name, kind) for name, kind in listed]
    finally:
        connection.close()
    return {"type": "sqlite_database", "tables": tables}


def zip_entries(path):
    with zipfile.ZipFile(path) as archive:
        return [
            {"name": info.filename, "size": info.file_size}
            for info in archive.infolist()[:ARCHIVE_ENTRIES]
        ]


def tar_entries(path):
    entries = []
    # "r:*" recognises plain, gzip, bzip2 and xz tar archives by content.
    with tarfile.open(path, "r:*") as archive:
        for member in archive:
            entries.append({"name": member.name, "size": member.size})
            if len(entries) >= ARCHIVE_ENTRIES:
                break
    return entries


def gzip_sample(path):
    try:
        with gzip.open(path, "rb") as handle:
            return {"type": "gzip_file", "sample_bytes": len(handle.read(GZIP_SAMPLE))}
    except Exception as error:  # any decompression failure is a finding
        return {"type": "gzip_file", "error": failure_text(error, GZIP_ERROR_CUT)}


def inspect_archive(path):
    lower = path.lower()
    if zipfile.is_zipfile(path):
        return {"type": "zip_archive", "entries": zip_entries(path)}
    if tarfile.is_tarfile(path):
        return {"type": "tar_archive", "entries": tar_entries(path)}
    if lower.endswith(".gz") and not lower.endswith((".tar.gz", ".tgz")):
        return gzip_sample(path)
    return {"type": "archive", "entries": []}


def failure_text(error, limit):
    return (str(error) or type(error).__name__)[:limit]


def inspect_file(record):
    path = record["path"]
    kind = record["kind"]
    try:
        if kind == "json":
            structure = inspect_json(path)
        elif kind == "properties":
            structure = inspect_properties(path)
        elif kind == "sqlite_database":
            structure = inspect_sqlite(path)
        elif kind == "h2_database":
            structure = {"type": "h2_database", "note": H2_NOTE}
        elif kind == "yaml":
            structure = {"type": "yaml", "note": YAML_NOTE}
        elif kind == "archive":
            structure = inspect_archive(path)
        else:
            structure = {"type": kind}
    except Exception as error:  # one unreadable file never ends the scan
        structure = {"type": kind, "error": failure_text(error, ERROR_CUT)}
    inspected = dict(record)
    inspected["structure"] = structure
    return inspected


def output_errors(error):
    """Encoding fallback for the report: a name that was not valid in the
    file system's encoding gets its own bytes back, and any other lone
    surrogate (from a JSON escape) becomes U+FFFD."""
    out = bytearray()
    for char in error.object[error.start:error.end]:
        code = ord(char)
        if 0xDC80 <= code <= 0xDCFF:
            out.append(code - 0xDC00)
        else:
            out.extend("\ufffd".encode("utf-8"))
    return bytes(out), error.end


codecs.register_error("vorn_structure_output", output_errors)

# The cleaning of SSH output splits text at these line breaks as well as at
# LF and drops every line holding "password:" (a prompt of the SSH client).
# The agent reads the report as printed, without it; escaped, they read back
# the same and keep the report one line for such a filter too (but in a name
# whose own bytes are given back, above). JSON text holds the breaks only
# inside strings.
LINE_BREAK_ESCAPES = (("\u2028", "\\u2028"), ("\u2029", "\\u2029"), ("\x85", "\\u0085"))
# A ":" written as \u003a.
PASSWORD_COLON_RE = re.compile(r"(password):", re.IGNORECASE)


def report_line(report):
    text = json.dumps(report, sort_keys=True, ensure_ascii=False)
    for char, escape in LINE_BREAK_ESCAPES:
        text = text.replace(char, escape)
    text = PASSWORD_COLON_RE.sub(lambda match: match.group(1) + "\\u003a", text)
    return text.encode("utf-8", "vorn_structure_output") + b"\n"


def main():
    roots = candidate_roots()
    candidates = candidate_files(roots)
    inspected = []
    for record in candidates[:MAX_INSPECTED]:
        if expired():
            break
        inspected.append(inspect_file(record))
    report = {
        "ok": True,
        "readonly": True,
        "roots": roots,
        "candidates": candidates,
        "inspected": inspected,
        "warnings": WARNINGS,
    }
    sys.stdout.buffer.write(report_line(report))
    sys.stdout.buffer.flush()


if __name__ == "__main__":
    main()
