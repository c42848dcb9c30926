"""The Windows programs' icon and version resources and the installer's icons,
read from the built files with icoutils' wrestool and msitools' msiinfo:

    windows_resources_test.py WINDOWS_TREE VERSION PRODUCT_VERSION

WINDOWS_TREE is the Windows build tree after its windows-package target."""

import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import unittest

TREE = pathlib.Path(sys.argv[1])
VERSION, PRODUCT_VERSION = sys.argv[2], sys.argv[3]
ICON = TREE / "icons" / "vorn-agent.ico"
ICON_SIZES = [16, 24, 32, 48, 64, 256]
# What each program's properties must show, by file.
PROGRAMS = {
    "vorn-agent.exe": ("vorn-agent", "VORN Agent"),
    "package-program/vorn-agent.exe": ("vorn-agent", "VORN Agent"),
    "vorn-agent-start.exe": ("vorn-agent-start", "VORN Agent starter"),
}


def run(*command):
    # msiinfo export writes a table's binary streams into the working folder.
    with tempfile.TemporaryDirectory() as folder:
        return subprocess.run(command, check=True, capture_output=True, timeout=60, cwd=folder).stdout


def resources(program):
    """(type, name) of each resource, in wrestool's (the file's) order."""
    listed = []
    for line in run("wrestool", "-l", str(program)).decode().splitlines():
        fields = dict(part.split("=", 1) for part in line.replace("[", " ").replace("]", " ").split()
                      if part.startswith("--type=") or part.startswith("--name="))
        listed.append((fields["--type"], fields["--name"]))
    return listed


def icon_sizes(ico):
    """The width of each image of an .ico file, from its directory."""
    reserved, kind, count = struct.unpack_from("<HHH", ico, 0)
    if reserved != 0 or kind != 1:
        return []
    return [ico[6 + 16 * i] or 256 for i in range(count)]


def icon_images(ico):
    """The bytes of each image of an .ico file, in its order."""
    (count,) = struct.unpack_from("<H", ico, 4)
    images = []
    for i in range(count):
        size, offset = struct.unpack_from("<II", ico, 6 + 16 * i + 8)
        images.append(ico[offset:offset + size])
    return images


def version_strings(block):
    """The StringFileInfo texts and the fixed file version of a raw
    VS_VERSIONINFO resource."""
    texts = {}

    def walk(offset, end, depth):
        while offset + 6 <= end:
            length, value_length, kind = struct.unpack_from("<HHH", block, offset)
            if length == 0:
                break
            key_end = offset + 6
            while block[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = block[offset + 6:key_end].decode("utf-16-le")
            value_at = (key_end + 2 + 3) & ~3
            if depth == 2 and kind == 1:
                texts[key] = block[value_at:value_at + 2 * value_length].decode("utf-16-le").rstrip("\0")
            children = (value_at + (2 * value_length if kind == 1 else value_length) + 3) & ~3
            # StringFileInfo holds string tables, and those the texts.
            if key == "StringFileInfo" or depth == 1:
                walk(children, offset + length, depth + 1)
            offset = (offset + length + 3) & ~3

    length, value_length, _kind = struct.unpack_from("<HHH", block, 0)
    fixed_at = (6 + len("VS_VERSION_INFO\0".encode("utf-16-le")) + 3) & ~3
    signature, _struct_version, ms, ls = struct.unpack_from("<IIII", block, fixed_at)
    fixed = None
    if signature == 0xFEEF04BD:
        fixed = "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    walk((fixed_at + value_length + 3) & ~3, length, 0)
    return texts, fixed


class TheIcon(unittest.TestCase):
    def test_has_every_size_windows_shows(self):
        self.assertEqual(icon_sizes(ICON.read_bytes()), ICON_SIZES)


class ThePrograms(unittest.TestCase):
    def test_their_first_icon_is_the_agents_with_every_size(self):
        for path in PROGRAMS:
            with self.subTest(program=path):
                program = TREE / path
                groups = [name for kind, name in resources(program) if kind == "14"]
                # The shell shows a program's first icon group.
                self.assertEqual(groups, ["1"])
                with tempfile.TemporaryDirectory() as folder:
                    out = pathlib.Path(folder) / "group.ico"
                    run("wrestool", "-x", "-t", "14", "-n", "1", "-o", str(out), str(program))
                    ico = out.read_bytes()
                self.assertEqual(icon_sizes(ico), ICON_SIZES)
                self.assertEqual(icon_images(ico), icon_images(ICON.read_bytes()))

    def test_their_properties_name_the_product_and_its_version(self):
        numbers = VERSION + ".0"
        for path, (name, description) in PROGRAMS.items():
            with self.subTest(program=path):
                block = run("wrestool", "-x", "--raw", "-t", "16", "-n", "1", str(TREE / path))
                texts, fixed = version_strings(block)
                self.assertEqual(fixed, numbers)
                self.assertEqual(texts, {
                    "CompanyName": "VORN",
                    "FileDescription": description,
                    "FileVersion": VERSION,
                    "InternalName": name,
                    "LegalCopyright": "Copyright (C) 2026 VORN. All rights reserved.",
                    "OriginalFilename": name + ".exe",
                    "ProductName": "VORN Agent",
                    "ProductVersion": PRODUCT_VERSION,
                })

    def test_a_program_without_the_resources_is_told_apart(self):
        # The probe the package test runs carries none of them.
        probe = TREE / "windows_probe.exe"
        self.assertEqual([kind for kind, _ in resources(probe) if kind in ("14", "16")], [])


class TheInstaller(unittest.TestCase):
    def setUp(self):
        self.msi = str(TREE / "package" / ("vorn-agent-%s-x64.msi" % VERSION))

    def table(self, name):
        rows = run("msiinfo", "export", self.msi, name).decode().splitlines()
        columns = rows[0].split("\t")
        return [dict(zip(columns, row.split("\t"))) for row in rows[3:]]

    def test_its_icon_is_the_agents(self):
        self.assertEqual([row["Name"] for row in self.table("Icon")], ["VornAgent.ico"])
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "icon")
            with open(out, "wb") as file:
                subprocess.run(["msiinfo", "extract", self.msi, "Icon.VornAgent.ico"], check=True, stdout=file,
                               timeout=60)
            self.assertEqual(pathlib.Path(out).read_bytes(), ICON.read_bytes())

    def test_the_start_menu_entry_and_the_apps_entry_show_it(self):
        [shortcut] = self.table("Shortcut")
        self.assertEqual((shortcut["Name"], shortcut["Icon_"], shortcut["IconIndex"]),
                         ("VORN Agent", "VornAgent.ico", "0"))
        properties = {row["Property"]: row["Value"] for row in self.table("Property")}
        self.assertEqual(properties.get("ARPPRODUCTICON"), "VornAgent.ico")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
