#!/usr/bin/env python3
"""The macOS package (packaging/macos) on Linux.

    /usr/bin/python3 -B macos_package_test.py --version A.B.C
    /usr/bin/python3 -B macos_package_test.py --version A.B.C --zip BUILT.zip

Without --zip: builds the zip from a stand-in program, reads it with zipfile
and unzip (modes, Info.plist, contents, the same bytes twice), then runs the
unpacked Install.command and Uninstall.command under dash, in a home folder
whose name has a space, Cyrillic letters and XML's and the shell's special
characters, with stand-ins on PATH for launchctl, open, sw_vers, id, xattr
and sleep that record their arguments and keep launchd's state in files.
With --zip: the same checks of a zip made by `make macos-package`, whose
program must be a universal Mach-O file for x86_64 and arm64.
"""

import argparse
import os
import plistlib
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

from PIL import Image, ImageChops, ImageStat

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import macho  # noqa: E402

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MACOS = os.path.join(SOURCE, "packaging", "macos")
BUILD = os.path.join(MACOS, "build_package.py")
TOP = "VORN Agent/"
CONTENTS = TOP + "VORN Agent.app/Contents/"
PROGRAM = CONTENTS + "MacOS/vorn-agent"
EXECUTABLES = {TOP + "Install.command", TOP + "Uninstall.command", PROGRAM}
FILES = EXECUTABLES | {CONTENTS + name for name in (
    "Info.plist", "PkgInfo", "Resources/vorn-logo.png", "Resources/cloud.vorn.agent.plist",
    "Resources/AppIcon.icns")}
FOLDERS = {TOP, TOP + "VORN Agent.app/", CONTENTS, CONTENTS + "MacOS/", CONTENTS + "Resources/"}
UID = "501"
LABEL = "cloud.vorn.agent"
URL = "http://127.0.0.1:48731/"
# Every character here must reach the LaunchAgent as it is, and none may run.
HOME_NAME = "Иван  Петров & <Co> 'q' \"d\" $(touch pwned) `touch pwned` \\"
SEP = "\x1f"

ARGS = None

# The stand-ins. Each call is one line: the command's name and its arguments,
# separated by SEP. launchd's state lies in $STANDIN_STATE: "loaded" while the
# service is loaded ("bootstrapped" once a bootstrap loaded it), "unloading" (a count of print calls) while a bootout is
# still under way, "running" while an agent answers on the port.
RECORD = 'printf "%s" "${0##*/}" >>"$STANDIN_LOG"; printf "\\037%s" "$@" >>"$STANDIN_LOG"; echo >>"$STANDIN_LOG"\n'
STANDINS = {
    "launchctl": """s=$STANDIN_STATE
case $1 in
  print)
    [ -e "$s/loaded" ] && exit 0
    n=$(cat "$s/unloading" 2>/dev/null || echo 0)
    [ "$n" -gt 0 ] && { echo $((n - 1)) >"$s/unloading"; exit 0; }
    echo "Could not find service" >&2; exit 113 ;;
  bootout)
    [ "$2" = "gui/501/cloud.vorn.agent" ] && [ -e "$s/loaded" ] || exit 3
    rm -f "$s/loaded" "$s/running"; cat "$s/unload-time" 2>/dev/null >"$s/unloading" || echo 2 >"$s/unloading"
    exit 0 ;;
  bootstrap)
    n=$(cat "$s/unloading" 2>/dev/null || echo 0)
    if [ -e "$s/loaded" ] || [ "$n" -gt 0 ] || [ -e "$s/bootstrap-fails" ] || [ "$2" != gui/501 ]; then
      echo "Bootstrap failed: 5: Input/output error" >&2; exit 5
    fi
    touch "$s/loaded" "$s/bootstrapped"; [ -e "$s/agent-crashes" ] || touch "$s/running"; exit 0 ;;
esac
exit 64
""",
    "sw_vers": '[ "$1" = -productVersion ] && echo "${STANDIN_MACOS:-14.5}"\n',
    "id": '[ "$1" = -u ] && { echo "${STANDIN_UID:-501}"; exit 0; }; exec /usr/bin/id "$@"\n',
    "open": "",
    "xattr": "",
    "sleep": "",
}
# The agent stand-in, packed as the app's program.
AGENT = """#!/bin/sh
# build @BUILD@
""" + RECORD + """s=$STANDIN_STATE
case $1 in
  --health) [ -e "$s/running" ] && { echo ok; exit 0; }; echo "not running"; exit 1 ;;
  --stop) [ -e "$s/stubborn" ] || rm -f "$s/running"; exit 0 ;;
esac
exit 0
"""


def build_zip(program, output, version=None, env=None):
    command = ["/usr/bin/python3", "-B", BUILD, "--program", program, "--output-dir", output]
    if version:
        command += ["--version", version]
    subprocess.run(command, check=True, capture_output=True, timeout=60, env=env)
    return os.path.join(output, f"VORN-Agent-{version or ARGS.version}-macos.zip")


def stand_in_zip(folder, build):
    program = os.path.join(folder, f"agent-{build}")
    with open(program, "w") as file:
        file.write(AGENT.replace("@BUILD@", str(build)))
    return build_zip(program, os.path.join(folder, f"out-{build}"), ARGS.version)


def unzip(archive, target):
    os.makedirs(target, exist_ok=True)
    subprocess.run(["unzip", "-q", archive, "-d", target], check=True, timeout=60)
    return os.path.join(target, TOP)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class PackageZip(unittest.TestCase):
    """The zip itself: a stand-in program's (StandInZip), or the one given
    by --zip (BuiltZip)."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="macos-zip-")
        cls.zip = ARGS.zip or stand_in_zip(cls.work, 1)
        cls.archive = zipfile.ZipFile(cls.zip)

    @classmethod
    def tearDownClass(cls):
        cls.archive.close()
        shutil.rmtree(cls.work)

    def test_entries_carry_unix_modes(self):
        entries = {info.filename: info for info in self.archive.infolist()}
        self.assertEqual(set(entries), FILES | FOLDERS)
        for name, info in entries.items():
            with self.subTest(name=name):
                self.assertEqual(info.create_system, 3)
                unix = info.external_attr >> 16
                if name in FOLDERS:
                    self.assertTrue(stat.S_ISDIR(unix))
                    self.assertEqual(stat.S_IMODE(unix), 0o755)
                else:
                    self.assertTrue(stat.S_ISREG(unix))
                    self.assertEqual(stat.S_IMODE(unix), 0o755 if name in EXECUTABLES else 0o644)

    def test_unzip_keeps_the_executable_bits(self):
        top = unzip(self.zip, os.path.join(self.work, "unzipped"))
        for name in FILES:
            with self.subTest(name=name):
                self.assertEqual(mode(os.path.join(top, name[len(TOP):])),
                                 0o755 if name in EXECUTABLES else 0o644)

    def test_info_plist(self):
        info = plistlib.loads(self.archive.read(CONTENTS + "Info.plist"))
        self.assertIn("VORN", info.pop("NSHumanReadableCopyright"))
        self.assertEqual(info, {
            "CFBundleIdentifier": "cloud.vorn.agent",
            "CFBundleName": "VORN Agent",
            "CFBundleDisplayName": "VORN Agent",
            "CFBundleExecutable": "vorn-agent",
            "CFBundleIconFile": "AppIcon",
            "CFBundlePackageType": "APPL",
            "CFBundleInfoDictionaryVersion": "6.0",
            "CFBundleShortVersionString": ARGS.version,
            "CFBundleVersion": ARGS.version,
            "LSMinimumSystemVersion": "11.0",
            "LSUIElement": True,
            "NSHighResolutionCapable": True,
        })
        self.assertEqual(self.archive.read(CONTENTS + "PkgInfo"), b"APPL????")

    def test_files_are_the_sources(self):
        sources = {
            TOP + "Install.command": os.path.join(MACOS, "Install.command"),
            TOP + "Uninstall.command": os.path.join(MACOS, "Uninstall.command"),
            CONTENTS + "Resources/cloud.vorn.agent.plist": os.path.join(MACOS, "cloud.vorn.agent.plist"),
            CONTENTS + "Resources/vorn-logo.png": os.path.join(SOURCE, "assets", "vorn-logo.png"),
        }
        for name, path in sources.items():
            with self.subTest(name=name), open(path, "rb") as file:
                self.assertEqual(self.archive.read(name), file.read())



    def test_app_icon_is_the_mark_at_every_size(self):
        data = self.archive.read(CONTENTS + "Resources/AppIcon.icns")
        self.assertEqual(data[:4], b"icns")
        self.assertEqual(struct.unpack_from(">I", data, 4)[0], len(data))
        elements, offset = {}, 8
        while offset < len(data):
            kind, length = data[offset:offset + 4].decode(), struct.unpack_from(">I", data, offset + 4)[0]
            self.assertGreater(length, 8)
            elements[kind] = data[offset + 8:offset + length]
            offset += length
        self.assertEqual(offset, len(data))
        # The image (and, for the old small kinds, the mask) of each size.
        sizes = {"is32": 16, "il32": 32, "ih32": 48, "it32": 128, "ic08": 256, "ic09": 512, "ic10": 1024}
        masks = {"s8mk", "l8mk", "h8mk", "t8mk"}
        self.assertEqual(set(elements), set(sizes) | masks)
        # Each size as macOS decodes it looks like the mark at that size.
        folder = os.path.join(self.work, "icns")
        os.makedirs(folder, exist_ok=True)
        icns = os.path.join(folder, "AppIcon.icns")
        with open(icns, "wb") as file:
            file.write(data)
        subprocess.run(["icns2png", "-x", "-o", folder, icns], check=True, capture_output=True, timeout=60)
        mark = Image.open(os.path.join(SOURCE, "assets", "vorn-mark.png")).convert("RGBA")
        for size in sizes.values():
            with self.subTest(size=size):
                [name] = [n for n in os.listdir(folder) if n.endswith(f"_{size}x{size}x32.png")]
                image = Image.open(os.path.join(folder, name)).convert("RGBA")
                self.assertEqual(image.size, (size, size))
                expected = mark.resize((size, size), Image.LANCZOS)
                difference = ImageStat.Stat(ImageChops.difference(image, expected)).mean
                self.assertLess(max(difference), 8, difference)


class StandInZip(PackageZip):
    def test_same_inputs_give_the_same_bytes(self):
        program = os.path.join(self.work, "agent-1")
        # Neither the files' times nor the clock's (local) time get in.
        os.utime(program, (1e9, 1e9))
        env = {**os.environ, "TZ": "UTC+11" if os.environ.get("TZ") == "UTC-11" else "UTC-11"}
        # Without --version the name and Info.plist take the project's own.
        again = build_zip(program, os.path.join(self.work, "again"), env=env)
        with open(self.zip, "rb") as first, open(again, "rb") as second:
            self.assertEqual(first.read(), second.read())


class BuiltZip(PackageZip):
    def test_program_is_universal(self):
        architectures = [arch for arch, _ in macho.slices(self.archive.read(PROGRAM))]
        self.assertEqual(sorted(architectures), ["arm64", "x86_64"])


class Scripts(unittest.TestCase):
    """Install.command and Uninstall.command from an unpacked zip."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="macos-scripts-")
        self.addCleanup(shutil.rmtree, self.work)
        self.home = os.path.join(self.work, HOME_NAME)
        self.state = os.path.join(self.work, "state")
        self.log = os.path.join(self.work, "calls")
        bin_dir = os.path.join(self.work, "bin")
        for folder in (self.home, self.state, bin_dir):
            os.makedirs(folder)
        for name, body in STANDINS.items():
            path = os.path.join(bin_dir, name)
            with open(path, "w") as file:
                file.write("#!/bin/sh\n" + RECORD + body)
            os.chmod(path, 0o755)
        self.env = {"PATH": bin_dir + ":/usr/bin:/bin", "HOME": self.home, "LANG": "C.UTF-8",
                    "STANDIN_LOG": self.log, "STANDIN_STATE": self.state}
        self.app = os.path.join(self.home, "Applications", "VORN Agent.app")
        self.program = os.path.join(self.app, "Contents", "MacOS", "vorn-agent")
        self.plist = os.path.join(self.home, "Library", "LaunchAgents", LABEL + ".plist")
        self.unpacked = self.unpack(1)

    def unpack(self, build):
        return unzip(stand_in_zip(self.work, build), os.path.join(self.home, "Downloads", str(build)))

    def run_script(self, name, folder=None, **env):
        open(self.log, "w").close()
        result = subprocess.run(["dash", os.path.join(folder or self.unpacked, name)],
                                env={**self.env, **env}, cwd=self.work, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=60)
        self.assertFalse(os.path.exists(os.path.join(self.work, "pwned")), "the home's name ran")
        return result

    def calls(self, command=None):
        with open(self.log) as file:
            lines = [line.rstrip("\n").split(SEP) for line in file]
        return [line for line in lines if command in (None, line[0])]

    def state_file(self, name, text=""):
        with open(os.path.join(self.state, name), "w") as file:
            file.write(text)

    def install(self, folder=None):
        result = self.run_script("Install.command", folder)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result

    def assert_started_and_opened(self):
        launchctl = self.calls("launchctl")
        self.assertIn(["launchctl", "bootstrap", "gui/" + UID, self.plist], launchctl)
        self.assertEqual(self.calls("open"), [["open", URL]])
        # The page opens once the new agent answers, after it was loaded.
        every = self.calls()
        opened = every.index(["open", URL])
        self.assertLess(every.index(["launchctl", "bootstrap", "gui/" + UID, self.plist]), opened)
        self.assertEqual(every[opened - 1], ["vorn-agent", "--health"])

    def test_install(self):
        self.install()
        self.assert_started_and_opened()
        self.assertEqual([c for c in self.calls("launchctl") if c[1] == "bootout"], [])
        with open(self.plist, "rb") as file:
            agent = plistlib.load(file)
        self.assertEqual(agent["Label"], LABEL)
        self.assertEqual(agent["ProgramArguments"], [self.program, "--start"])
        self.assertIs(agent["RunAtLoad"], True)
        self.assertEqual(agent["KeepAlive"], {"SuccessfulExit": False})
        self.assertEqual(agent["StandardOutPath"], "/tmp/vorn-agent.log")
        self.assertEqual(agent["StandardErrorPath"], "/tmp/vorn-agent.err.log")
        for path in (self.program, os.path.join(self.app, "Contents", "Info.plist"),
                     os.path.join(self.app, "Contents", "Resources", "vorn-logo.png")):
            with self.subTest(path=path), open(path, "rb") as mine, \
                    open(path.replace(os.path.dirname(self.app), self.unpacked.rstrip("/")), "rb") as packed:
                self.assertEqual(mine.read(), packed.read())
        self.assertEqual(mode(self.program), 0o755)
        self.assertIn(["xattr", "-dr", "com.apple.quarantine", self.app], self.calls("xattr"))
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.app))), ["VORN Agent.app"])

    def test_upgrade_stops_the_running_agent_first(self):
        self.install()
        left_over = os.path.join(self.app, "Contents", "Resources", "left-over")
        open(left_over, "w").close()
        self.state_file("unload-time", "3")
        self.install(self.unpack(2))
        every = self.calls()
        bootout = every.index(["launchctl", "bootout", f"gui/{UID}/{LABEL}"])
        bootstrap = every.index(["launchctl", "bootstrap", "gui/" + UID, self.plist])
        # launchd keeps the service for three more looks after bootout, and
        # refuses a bootstrap until it is gone.
        self.assertLess(bootout, bootstrap)
        self.assert_started_and_opened()
        with open(self.program) as file:
            self.assertIn("# build 2", file.read())
        self.assertFalse(os.path.exists(left_over))

    def test_agent_started_by_hand_is_stopped(self):
        self.state_file("running")
        self.install()
        every = self.calls()
        self.assertLess(every.index(["vorn-agent", "--stop"]),
                        every.index(["launchctl", "bootstrap", "gui/" + UID, self.plist]))
        self.assert_started_and_opened()

    def test_failures_say_why_and_load_nothing(self):
        cases = [
            # (what, state files, environment, text in the error, app installed)
            ("macOS 10.15", [], {"STANDIN_MACOS": "10.15.7"}, "needs macOS 11 or later", False),
            ("root", [], {"STANDIN_UID": "0"}, "not as root", False),
            ("home with a newline", [], {"HOME": self.home + "/a\nb"}, "control character", False),
            ("old agent stays", ["loaded"], {}, "did not stop", False),
            ("another account's agent", ["running", "stubborn"], {}, "answers on " + URL, True),
            ("launchctl refuses", ["bootstrap-fails"], {}, "could not load", True),
        ]
        for what, files, env, text, installed in cases:
            with self.subTest(what):
                shutil.rmtree(self.state)
                os.makedirs(self.state)
                shutil.rmtree(os.path.join(self.home, "Applications"), ignore_errors=True)
                for name in files:
                    self.state_file(name)
                if "loaded" in files:
                    self.state_file("unload-time", "1000000")
                result = self.run_script("Install.command", **env)
                self.assertEqual(result.returncode, 1)
                self.assertIn("VORN Agent was not installed: ", result.stderr)
                self.assertIn(text, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.state, "bootstrapped")))
                self.assertEqual(self.calls("open"), [])
                self.assertEqual(os.path.exists(self.program), installed)

    def test_agent_that_never_answers_opens_no_page(self):
        self.state_file("agent-crashes")
        result = self.run_script("Install.command")
        self.assertEqual(result.returncode, 1)
        self.assertIn("did not start; its errors are in /tmp/vorn-agent.err.log", result.stderr)
        self.assertEqual(self.calls("open"), [])
        # The launcher's --dashboard would serve in this Terminal's process.
        self.assertNotIn(["vorn-agent", "--dashboard"], self.calls())

    def test_app_missing_beside_the_script(self):
        shutil.rmtree(os.path.join(self.unpacked, "VORN Agent.app"))
        result = self.run_script("Install.command")
        self.assertEqual(result.returncode, 1)
        self.assertIn("is not beside Install.command", result.stderr)
        self.assertFalse(os.path.exists(self.app))

    def test_uninstall_keeps_the_data_folder(self):
        self.install()
        data = os.path.join(self.home, "Library", "Application Support", "VORN Agent")
        os.makedirs(data)
        known_hosts = os.path.join(data, "known_hosts")
        open(known_hosts, "w").close()
        elsewhere = os.path.join(self.work, "elsewhere")
        shutil.copytree(self.unpacked, elsewhere)
        shutil.rmtree(os.path.join(elsewhere, "VORN Agent.app"))
        result = self.run_script("Uninstall.command", elsewhere)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(["launchctl", "bootout", f"gui/{UID}/{LABEL}"], self.calls("launchctl"))
        self.assertFalse(os.path.exists(os.path.join(self.state, "loaded")))
        self.assertFalse(os.path.lexists(self.app))
        self.assertFalse(os.path.lexists(self.plist))
        self.assertTrue(os.path.exists(known_hosts))
        self.assertIn(f'Your data folder "{data}"', result.stdout)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True, help="the project's version")
    parser.add_argument("--zip", help="a zip made by make macos-package")
    ARGS, rest = parser.parse_known_args()
    load = unittest.defaultTestLoader.loadTestsFromTestCase
    if ARGS.zip:
        ARGS.zip = os.path.abspath(ARGS.zip)
        suite = load(BuiltZip)
    else:
        suite = unittest.TestSuite([load(StandInZip), load(Scripts)])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
