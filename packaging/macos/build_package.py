#!/usr/bin/env python3
"""Writes the macOS package of the agent, a zip that holds the folder
"VORN Agent" with

    VORN Agent.app/Contents/Info.plist       (Info.plist.in, with the version)
    VORN Agent.app/Contents/PkgInfo
    VORN Agent.app/Contents/MacOS/vorn-agent  the program, mode 755
    VORN Agent.app/Contents/Resources/vorn-logo.png
    VORN Agent.app/Contents/Resources/AppIcon.icns  (the agent's icon, made from
                                              assets/vorn-mark.png by cmake/icons.py)
    VORN Agent.app/Contents/Resources/cloud.vorn.agent.plist  (Install.command
                                              writes the user's LaunchAgent from it)
    Install.command, Uninstall.command       mode 755

    build_package.py --program FILE --output-dir DIR [--version A.B.C]

The zip is OUTPUT_DIR/VORN-Agent-<version>-macos.zip; the version is the
project's own (the top CMakeLists.txt) unless given. Every entry carries its
Unix mode (made by Unix, mode in the high half of the external attributes),
so that Archive Utility and unzip keep the executable bits, and one fixed
time, so that the same inputs give the same bytes.
"""

import argparse
import os
import re
import stat
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
TOP = "VORN Agent/"
APP = TOP + "VORN Agent.app/Contents/"
FIXED_TIME = (2026, 1, 1, 0, 0, 0)
MADE_BY_UNIX = 3


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as file:
        found = re.search(r"^project\(\s*vorn_agent\s+VERSION\s+(\S+)", file.read(), re.M)
    if not found:
        sys.exit("build_package.py: no project version in CMakeLists.txt")
    return found.group(1)


def read(path):
    with open(path, "rb") as file:
        return file.read()


def app_icon():
    """The .icns of the agent's mark, made now (icnsutils' png2icns)."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "AppIcon.icns")
        subprocess.run([sys.executable, os.path.join(SOURCE, "cmake", "icons.py"), "--icns", path],
                       check=True)
        return read(path)


def entries(program, version):
    """(name, mode, bytes or None for a folder), in the zip's order."""
    info = read(os.path.join(HERE, "Info.plist.in")).replace(b"@VERSION@", version.encode())
    return [
        (TOP, 0o755, None),
        (TOP + "Install.command", 0o755, read(os.path.join(HERE, "Install.command"))),
        (TOP + "Uninstall.command", 0o755, read(os.path.join(HERE, "Uninstall.command"))),
        (TOP + "VORN Agent.app/", 0o755, None),
        (APP, 0o755, None),
        (APP + "Info.plist", 0o644, info),
        (APP + "PkgInfo", 0o644, b"APPL????"),
        (APP + "MacOS/", 0o755, None),
        (APP + "MacOS/vorn-agent", 0o755, read(program)),
        (APP + "Resources/", 0o755, None),
        (APP + "Resources/AppIcon.icns", 0o644, app_icon()),
        (APP + "Resources/cloud.vorn.agent.plist", 0o644,
         read(os.path.join(HERE, "cloud.vorn.agent.plist"))),
        (APP + "Resources/vorn-logo.png", 0o644, read(os.path.join(SOURCE, "assets", "vorn-logo.png"))),
    ]


def write_zip(path, items):
    with zipfile.ZipFile(path, "w") as archive:
        for name, mode, data in items:
            entry = zipfile.ZipInfo(name, FIXED_TIME)
            entry.create_system = MADE_BY_UNIX
            if data is None:
                entry.external_attr = ((stat.S_IFDIR | mode) << 16) | 0x10  # MS-DOS folder bit
                archive.writestr(entry, b"")
            else:
                entry.external_attr = (stat.S_IFREG | mode) << 16
                entry.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(entry, data, compresslevel=9)


def main():
    parser = argparse.ArgumentParser(description="Writes the agent's macOS zip.")
    parser.add_argument("--program", required=True, help="the agent's macOS program file")
    parser.add_argument("--output-dir", required=True)
    parser.add_argument("--version", default=None)
    args = parser.parse_args()
    version = args.version or project_version()
    # CFBundleVersion is one to three whole numbers.
    if not re.fullmatch(r"[0-9]+(\.[0-9]+){0,2}", version):
        sys.exit(f"build_package.py: the version must be numbers a.b.c, not {version!r}")
    if not os.path.isfile(args.program) or os.path.getsize(args.program) == 0:
        sys.exit(f"build_package.py: {args.program} is not a program file: build it first")
    os.makedirs(args.output_dir, exist_ok=True)
    path = os.path.join(args.output_dir, f"VORN-Agent-{version}-macos.zip")
    partial = path + ".partial"
    write_zip(partial, entries(args.program, version))
    os.replace(partial, path)
    print(f"Built {path}")


if __name__ == "__main__":
    main()
