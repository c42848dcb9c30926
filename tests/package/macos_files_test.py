"""The cross-built macOS program and its unit-test programs, read as files:
nothing here can run them. VORN_MACOS_BUILD names the macOS build folder
(make macos): its universal vorn-agent, the trees <arch>/ with their test
programs, and tools/ with the compilers."""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import macho  # noqa: E402

BUILD = pathlib.Path(os.environ["VORN_MACOS_BUILD"])
TREES = {"x86_64": "x86_64", "arm64": "aarch64"}
LIBSYSTEM = "/usr/lib/libSystem.B.dylib"
# Calls of the C library that Linux has and macOS does not: a program that
# imports one would stop at its start on a Mac.
LINUX_ONLY = {"_" + name for name in (
    "accept4", "pipe2", "dup3", "malloc_trim", "mallopt", "mallinfo", "mallinfo2", "prctl", "openat2",
    "epoll_create", "epoll_create1", "epoll_ctl", "epoll_wait", "eventfd", "signalfd", "timerfd_create",
    "inotify_init", "inotify_init1", "memfd_create", "close_range", "getauxval", "secure_getenv",
    "posix_spawn_file_actions_addclosefrom_np", "pidfd_open", "sendfile64", "__errno_location",
    "gnu_get_libc_version", "sched_getaffinity", "get_nprocs", "sysinfo", "splice", "ppoll")}
# Texts of the Linux forms that the macOS forms replace.
LINUX_TEXTS = (b"/proc/self/exe", b"libcurl.so.4", b"xdg-open")
# The system's programs by their paths, and the root bundle macOS ships,
# which OpenSSL's default paths and libcurl's bundle name.
MACOS_TEXTS = (b"/usr/bin/ssh", b"/usr/bin/open", b"/etc/ssl/cert.pem")


def problems(image, arch):
    """What would keep this slice from running on macOS 11 on ARCH."""
    found = []
    if image.arch != arch:
        found.append("architecture %s, not %s" % (image.arch, arch))
    if image.platform != macho.PLATFORM_MACOS or image.min_macos != "11.0":
        found.append("built for platform %s, macOS %s, not macOS 11.0" % (image.platform, image.min_macos))
    if image.dylibs != [LIBSYSTEM]:
        found.append("loads %s, not only %s" % (image.dylibs, LIBSYSTEM))
    for name, ordinal in image.imports():
        if name in LINUX_ONLY:
            found.append("imports %s, which only Linux has" % name)
        elif ordinal != 1:
            found.append("imports %s from library ordinal %d" % (name, ordinal))
    # Apple silicon runs no program without a signature; Intel Macs run
    # unsigned ones, and nothing here can sign an x86_64 slice.
    if arch == "arm64":
        signature = image.signature_problem()
        if signature:
            found.append(signature)
    for text in LINUX_TEXTS:
        if text + b"\0" in image.data:
            found.append("holds the Linux text %r" % text.decode())
    return found


class TheProgram(unittest.TestCase):
    def test_is_one_universal_file_for_both_architectures_of_macos_11(self):
        program = BUILD / "vorn-agent"
        self.assertTrue(os.access(program, os.X_OK), program)
        slices = macho.read(program)
        self.assertEqual(sorted(arch for arch, _ in slices), ["arm64", "x86_64"])
        for arch, image in slices:
            with self.subTest(arch=arch):
                self.assertEqual(image.filetype, macho.MH_EXECUTE)
                self.assertEqual(problems(image, arch), [])
                # The macOS forms are the ones built in: the program's own path,
                # the system's version and the allocator's release.
                names = {name for name, _ in image.imports()}
                for name in ("__NSGetExecutablePath", "_sysctlbyname", "_malloc_zone_pressure_relief",
                             "_posix_spawnp"):
                    self.assertIn(name, names)
                for text in MACOS_TEXTS:
                    self.assertIn(b"\0" + text + b"\0", image.data)

    def test_slices_are_the_ones_each_tree_built(self):
        universal = dict(macho.read(BUILD / "vorn-agent"))
        for arch, tree in TREES.items():
            with self.subTest(arch=arch):
                [(thin_arch, thin)] = macho.read(BUILD / tree / "vorn-agent")
                self.assertEqual(thin_arch, arch)
                self.assertEqual(universal[arch].data, thin.data)


class TheUnitTestPrograms(unittest.TestCase):
    def test_are_built_for_both_architectures_and_would_load(self):
        for arch, tree in TREES.items():
            programs = sorted((BUILD / tree / "tests").glob("*_tests"))
            self.assertGreaterEqual(len(programs), 6, (tree, programs))
            for program in programs:
                with self.subTest(program=str(program.relative_to(BUILD))):
                    [(thin_arch, image)] = macho.read(program)
                    self.assertEqual(problems(image, arch), [])


class TheChecks(unittest.TestCase):
    """The reading above against a small program with one fault put in at a
    time, so that a check that could not fail would show here."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        source = pathlib.Path(cls.dir.name) / "probe.c"
        source.write_text("#include <sys/select.h>\n#include <unistd.h>\n"
                          "int main(void) { return select(0, 0, 0, 0, 0) + (int)getpid(); }\n")
        cls.program = pathlib.Path(cls.dir.name) / "probe"
        subprocess.run([str(BUILD / "tools" / "zig-cc-aarch64"), str(source), "-o", str(cls.program)],
                       check=True)
        cls.data = cls.program.read_bytes()

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def faults_of(self, data):
        [(_arch, image)] = macho.slices(data)
        return problems(macho.Image(image), "arm64")

    def test_the_probe_itself_passes(self):
        self.assertEqual(self.faults_of(self.data), [])

    def test_each_fault_is_found(self):
        image = macho.Image(self.data)
        code_byte = image.code_signature[0] // 2
        flipped = bytearray(self.data)
        flipped[code_byte] ^= 0xFF
        minos = image.min_macos_offset
        cases = {
            "page": (bytes(flipped), "does not match its signature"),
            "Linux": (self.data.replace(b"_select\0", b"_pipe2\0\0"), "only Linux has"),
            "loads": (self.data.replace(LIBSYSTEM.encode(), b"/usr/lib/libcurl.4.dylib\0\0"), "not only"),
            "macOS 12.0": (self.data[:minos] + bytes([0, 0, 12, 0]) + self.data[minos + 4:], "not macOS 11"),
            "xdg-open": (self.data + b"xdg-open\0", "Linux text"),
        }
        for name, (data, expected) in cases.items():
            with self.subTest(fault=name):
                found = self.faults_of(data)
                self.assertTrue(any(expected in text for text in found), found)


if __name__ == "__main__":
    unittest.main(verbosity=2)
