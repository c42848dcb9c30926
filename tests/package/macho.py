"""Reads what a Mach-O program tells the macOS loader: its architectures, the
oldest system it runs on, the libraries it loads, the symbols it takes from
them, and whether its code signature matches its bytes."""

import hashlib
import struct

FAT_MAGIC = 0xCAFEBABE
MH_MAGIC_64 = 0xFEEDFACF
MH_EXECUTE = 2
CPU_TYPES = {0x01000007: "x86_64", 0x0100000C: "arm64"}

LC_SYMTAB = 0x2
LC_LOAD_DYLIB = 0xC
LC_LOAD_WEAK_DYLIB = 0x80000018
LC_REEXPORT_DYLIB = 0x8000001F
LC_LAZY_LOAD_DYLIB = 0x20
LC_LOAD_UPWARD_DYLIB = 0x80000023
LC_VERSION_MIN_MACOSX = 0x24
LC_BUILD_VERSION = 0x32
LC_CODE_SIGNATURE = 0x1D
DYLIB_COMMANDS = (LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB, LC_LAZY_LOAD_DYLIB,
                  LC_LOAD_UPWARD_DYLIB)
PLATFORM_MACOS = 1

N_TYPE = 0x0E
N_UNDF = 0x0
N_EXT = 0x01
N_STAB = 0xE0

CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CS_HASHTYPE_SHA256 = 2


class MachOError(Exception):
    pass


def slices(data):
    """(architecture, bytes of that slice) for a universal or a thin file."""
    (magic,) = struct.unpack_from(">I", data, 0)
    if magic == FAT_MAGIC:
        (count,) = struct.unpack_from(">I", data, 4)
        out = []
        for i in range(count):
            cputype, _sub, offset, size, _align = struct.unpack_from(">iiIII", data, 8 + 20 * i)
            out.append((CPU_TYPES.get(cputype & 0xFFFFFFFF, hex(cputype)), data[offset:offset + size]))
        return out
    if struct.unpack_from("<I", data, 0)[0] == MH_MAGIC_64:
        (cputype,) = struct.unpack_from("<i", data, 4)
        return [(CPU_TYPES.get(cputype & 0xFFFFFFFF, hex(cputype)), data)]
    raise MachOError("not a Mach-O file (magic %08x)" % magic)


def _version(packed):
    return "%d.%d" % (packed >> 16, (packed >> 8) & 0xFF) + (
        ".%d" % (packed & 0xFF) if packed & 0xFF else "")


class Image:
    """One 64-bit little-endian slice."""

    def __init__(self, data):
        self.data = data
        magic, self.cputype, _sub, self.filetype, ncmds, _size, self.flags, _res = struct.unpack_from(
            "<IiiIIIII", data, 0)
        if magic != MH_MAGIC_64:
            raise MachOError("not a 64-bit Mach-O slice")
        self.arch = CPU_TYPES.get(self.cputype & 0xFFFFFFFF, hex(self.cputype))
        self.dylibs = []
        self.min_macos = None
        self.min_macos_offset = None  # where the packed version is stored
        self.platform = None
        self.code_signature = None  # (offset, size)
        self._symtab = None
        offset = 32
        for _ in range(ncmds):
            cmd, size = struct.unpack_from("<II", data, offset)
            if cmd in DYLIB_COMMANDS:
                (name_offset,) = struct.unpack_from("<I", data, offset + 8)
                raw = data[offset + name_offset:offset + size]
                self.dylibs.append(raw.split(b"\0", 1)[0].decode())
            elif cmd == LC_BUILD_VERSION:
                self.platform, minos = struct.unpack_from("<II", data, offset + 8)
                self.min_macos, self.min_macos_offset = _version(minos), offset + 12
            elif cmd == LC_VERSION_MIN_MACOSX:
                (minos,) = struct.unpack_from("<I", data, offset + 8)
                self.platform, self.min_macos = PLATFORM_MACOS, _version(minos)
                self.min_macos_offset = offset + 8
            elif cmd == LC_CODE_SIGNATURE:
                self.code_signature = struct.unpack_from("<II", data, offset + 8)
            elif cmd == LC_SYMTAB:
                self._symtab = struct.unpack_from("<IIII", data, offset + 8)
            offset += size

    def imports(self):
        """The symbols the slice takes from its libraries, with the library
        ordinal each is bound to (two-level namespace; 0 or above 0xF0 means
        looked up at run time)."""
        if self._symtab is None:
            return []
        symoff, nsyms, stroff, strsize = self._symtab
        strings = self.data[stroff:stroff + strsize]
        out = []
        for i in range(nsyms):
            strx, ntype, _sect, desc, _value = struct.unpack_from("<IBBHQ", self.data, symoff + 16 * i)
            if ntype & N_STAB or not ntype & N_EXT or ntype & N_TYPE != N_UNDF:
                continue
            name = strings[strx:strings.index(b"\0", strx)].decode()
            out.append((name, (desc >> 8) & 0xFF))
        return out

    def signature_problem(self):
        """None when the embedded signature's code directory hashes every
        page of the slice as it is; else what is wrong."""
        if self.code_signature is None:
            return "no code signature"
        offset, size = self.code_signature
        blob = self.data[offset:offset + size]
        magic, _length, count = struct.unpack_from(">III", blob, 0)
        if magic != CSMAGIC_EMBEDDED_SIGNATURE:
            return "the signature is not an embedded signature (magic %08x)" % magic
        for i in range(count):
            _type, blob_offset = struct.unpack_from(">II", blob, 12 + 8 * i)
            (cd_magic,) = struct.unpack_from(">I", blob, blob_offset)
            if cd_magic != CSMAGIC_CODEDIRECTORY:
                continue
            (_m, _len, _ver, _flags, hash_offset, _ident, _nspecial, ncode, code_limit, hash_size,
             hash_type, _platform, page_log) = struct.unpack_from(">IIIIIIIIIBBBB", blob, blob_offset)
            if hash_type != CS_HASHTYPE_SHA256 or hash_size != 32:
                return "the code directory's hash is not SHA-256"
            page = 1 << page_log
            if code_limit != offset:
                return "the signature covers %d bytes, the code ends at %d" % (code_limit, offset)
            if ncode != (code_limit + page - 1) // page:
                return "the signature has %d page hashes for %d bytes" % (ncode, code_limit)
            for n in range(ncode):
                start = blob_offset + hash_offset + 32 * n
                want = blob[start:start + 32]
                have = hashlib.sha256(self.data[n * page:min((n + 1) * page, code_limit)]).digest()
                if want != have:
                    return "page %d of the code does not match its signature" % n
            return None
        return "the signature has no code directory"


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    return [(arch, Image(body)) for arch, body in slices(data)]
