"""Builds wheels of Python packages installed on this machine, so that pip on
a test host (which has no index to reach) installs them from a folder.

    python3 -B -I make_wheels.py OUT_DIR DISTRIBUTION...

Each distribution (e.g. "websockets", "paho-mqtt") is found by its installed
metadata; its wheel holds the files of its top-level packages as installed,
without byte code, and a NAME-VERSION.dist-info with METADATA, WHEEL and
RECORD. It only reads the installed files; -B keeps Python itself from
writing byte code next to them (the machine's /usr must stay as it was).
"""

import base64
import hashlib
import importlib.metadata
import os
import re
import sys
import sysconfig
import zipfile

# Fixed entry times keep a wheel byte for byte the same from run to run.
ENTRY_TIME = (1980, 1, 1, 0, 0, 0)


def record_hash(data):
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def wheel_name_part(text):
    return re.sub(r"[^\w\d.]+", "_", text, flags=re.UNICODE)


def top_level_folders(dist):
    """The folders of the distribution's importable top-level packages."""
    names = (dist.read_text("top_level.txt") or "").split()
    names = [n for n in names if "/" not in n] or [dist.metadata["Name"].replace("-", "_")]
    root = dist.locate_file("")
    folders = [os.path.join(root, n) for n in names]
    missing = [f for f in folders if not os.path.isdir(f)]
    if missing:
        raise SystemExit(f"{dist.metadata['Name']}: no package folder {missing[0]}")
    return root, folders


def package_files(root, folders):
    """(path inside the wheel, path on the machine), sorted, no byte code."""
    files = []
    for folder in folders:
        for here, dirs, names in os.walk(folder):
            dirs[:] = sorted(d for d in dirs if d != "__pycache__")
            for name in sorted(names):
                if name.endswith((".pyc", ".pyo")):
                    continue
                path = os.path.join(here, name)
                files.append((os.path.relpath(path, root).replace(os.sep, "/"), path))
    return files


def metadata_text(dist):
    """METADATA: the installed PKG-INFO, plus its requirements as Requires-Dist
    lines where they live in an egg-info's requires.txt."""
    text = dist.read_text("METADATA") or dist.read_text("PKG-INFO")
    if text is None:
        raise SystemExit(f"{dist.metadata['Name']}: no metadata")
    head, sep, body = text.partition("\n\n")
    if "\nRequires-Dist:" not in "\n" + head:
        extra = "".join(f"Requires-Dist: {r}\n" for r in dist.requires or [])
        head = head.rstrip("\n") + "\n" + extra.rstrip("\n")
    return head.rstrip("\n") + "\n" + (sep + body if sep else "")


def build(out_dir, name):
    dist = importlib.metadata.distribution(name)
    dist_name = wheel_name_part(dist.metadata["Name"])
    version = wheel_name_part(dist.version)
    root, folders = top_level_folders(dist)
    files = package_files(root, folders)

    native = any(path.endswith(".so") for path, _ in files)
    if native:
        impl = f"cp{sys.version_info.major}{sys.version_info.minor}"
        tag = f"{impl}-{impl}-{sysconfig.get_platform().replace('-', '_').replace('.', '_')}"
    else:
        tag = "py3-none-any"
    info = f"{dist_name}-{version}.dist-info"
    wheel_text = (
        "Wheel-Version: 1.0\n"
        "Generator: vorn-testhost make_wheels\n"
        f"Root-Is-Purelib: {'false' if native else 'true'}\n"
        f"Tag: {tag}\n"
    )

    target = os.path.join(out_dir, f"{dist_name}-{version}-{tag}.whl")
    records = []
    with zipfile.ZipFile(target + ".partial", "w", zipfile.ZIP_DEFLATED) as wheel:

        def add(arcname, data, mode=0o644):
            entry = zipfile.ZipInfo(arcname, ENTRY_TIME)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.external_attr = (0o100000 | mode) << 16
            wheel.writestr(entry, data)
            records.append(f"{arcname},{record_hash(data)},{len(data)}")

        for arcname, path in files:
            with open(path, "rb") as f:
                add(arcname, f.read(), os.stat(path).st_mode & 0o777)
        add(f"{info}/METADATA", metadata_text(dist).encode())
        add(f"{info}/WHEEL", wheel_text.encode())
        add(f"{info}/top_level.txt", "".join(n + "\n" for n in sorted(
            os.path.basename(f) for f in folders)).encode())
        record = "\n".join(records + [f"{info}/RECORD,,"]) + "\n"
        entry = zipfile.ZipInfo(f"{info}/RECORD", ENTRY_TIME)
        entry.external_attr = 0o100644 << 16
        wheel.writestr(entry, record, zipfile.ZIP_DEFLATED)
    os.replace(target + ".partial", target)
    return target


def main(argv):
    if len(argv) < 3:
        raise SystemExit("usage: make_wheels.py OUT_DIR DISTRIBUTION...")
    out_dir = argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for name in argv[2:]:
        try:
            print(build(out_dir, name))
        except importlib.metadata.PackageNotFoundError:
            raise SystemExit(f"{name} is not installed on this machine (scripts/install-deps.sh)")


if __name__ == "__main__":
    main(sys.argv)
