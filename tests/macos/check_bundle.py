#!/usr/bin/env python3
"""Checks the macOS bundle (Quorvel.vst) for what a Mac would refuse or trip
over, without a Mac: the Mach-O slices (architectures, file type, minimum
system, exports, linked libraries, how every undefined symbol is bound, the
ad-hoc signature with its page hashes recomputed), Info.plist and PkgInfo, and
the framework stubs against the table of the framework functions we use.

The cross-built bundle has no editor renderer and links libSystem and the
three frameworks of the table alone. A Mac's own build has the AppKit editor
(Objective-C code, seen by its __objc_imageinfo section) and links AppKit,
Foundation, the Objective-C runtime and the system's libc++ besides: those
are accepted in a slice that has the editor, and only there. --editor says
which bundle this must be; by default each slice is taken as what it holds.

Each check returns a list of problems, empty when it passes, so that the tests
can hold a damaged copy to the message it must give.

Usage: check_bundle.py BUNDLE --version X.Y.Z --frameworks cmake/apple/frameworks
                       [--editor auto|appkit|none]
"""
import argparse
import hashlib
import plistlib
import re
import struct
import sys
from dataclasses import dataclass, field
from pathlib import Path

EXPORTS = {"_VSTPluginMain", "_main_macho"}
ARCHITECTURES = {"arm64", "x86_64"}
MINIMUM_MACOS = (11, 0, 0)
LIBSYSTEM = "/usr/lib/libSystem.B.dylib"
FRAMEWORK_PATH = "/System/Library/Frameworks/{0}.framework/Versions/A/{0}"
PKGINFO = b"BNDLQRVL"
# What the AppKit editor of a Mac's own build links, beside libSystem and the
# table's frameworks: all but libc++ must be there when the editor is.
EDITOR_DYLIBS = {
    "/System/Library/Frameworks/AppKit.framework/Versions/C/AppKit": True,
    "/System/Library/Frameworks/Foundation.framework/Versions/C/Foundation": True,
    "/usr/lib/libobjc.A.dylib": True,
    "/usr/lib/libc++.1.dylib": False,  # a Mac's build links the system's libc++; zig's is linked in
}
EDITOR_SECTION = b"__objc_imageinfo"
# --editor: whether the slices must have the editor (True), must not (False),
# or are taken as they are (None).
EDITOR_CHOICES = {"auto": None, "appkit": True, "none": False}

FAT_MAGIC = 0xCAFEBABE
MH_MAGIC_64 = 0xFEEDFACF
CPU_TYPES = {0x01000007: "x86_64", 0x0100000C: "arm64"}
MH_BUNDLE = 8
MH_NOUNDEFS, MH_DYLDLINK, MH_TWOLEVEL, MH_FORCE_FLAT = 0x1, 0x4, 0x80, 0x100

LC_SYMTAB = 0x2
LC_SEGMENT_64 = 0x19
LC_LOAD_DYLIB = 0xC
LC_ID_DYLIB = 0xD
LC_CODE_SIGNATURE = 0x1D
LC_LAZY_LOAD_DYLIB = 0x20
LC_VERSION_MIN_MACOSX = 0x24
LC_BUILD_VERSION = 0x32
LC_LOAD_WEAK_DYLIB = 0x80000018
LC_RPATH = 0x8000001C
LC_REEXPORT_DYLIB = 0x8000001F
LC_DYLD_INFO_ONLY = 0x80000022
LC_DYLD_INFO = 0x22
LC_LOAD_UPWARD_DYLIB = 0x80000023
LC_DYLD_EXPORTS_TRIE = 0x80000033
LC_DYLD_CHAINED_FIXUPS = 0x80000034
# Every load command that takes a library ordinal, in load-command order.
DYLIB_COMMANDS = {
    LC_LOAD_DYLIB: "LC_LOAD_DYLIB",
    LC_LOAD_WEAK_DYLIB: "LC_LOAD_WEAK_DYLIB",
    LC_REEXPORT_DYLIB: "LC_REEXPORT_DYLIB",
    LC_LAZY_LOAD_DYLIB: "LC_LAZY_LOAD_DYLIB",
    LC_LOAD_UPWARD_DYLIB: "LC_LOAD_UPWARD_DYLIB",
}
PLATFORM_MACOS = 1

N_STAB, N_PEXT, N_TYPE, N_EXT = 0xE0, 0x10, 0x0E, 0x01
N_UNDF, N_SECT = 0x0, 0xE
DYNAMIC_LOOKUP_ORDINAL = 0xFE

CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSMAGIC_BLOBWRAPPER = 0xFADE0B01
CSSLOT_CODEDIRECTORY = 0
CSSLOT_INFOSLOT = 1
CSSLOT_SIGNATURESLOT = 0x10000
CS_ADHOC = 0x2
CS_HASHTYPE_SHA256 = 2


class MachOError(Exception):
    """The file is not a Mach-O file this parser can read."""


@dataclass
class Slice:
    """One architecture's image, with what the checks read of it."""

    arch: str
    data: bytes  # the slice alone: every offset below is relative to it
    offset: int = 0  # where the slice starts in its file
    filetype: int = 0
    flags: int = 0
    commands: list = field(default_factory=list)  # (cmd, offset, bytes)
    dylibs: list = field(default_factory=list)  # (command name, path), ordinal 1 first
    symbols: list = field(default_factory=list)  # (name, n_type, n_desc)

    def command(self, cmd):
        return [body for c, _, body in self.commands if c == cmd]


def read_leb128(data, pos, signed=False):
    """A LEB128 number at `pos`, and the position after it."""
    value = shift = 0
    while True:
        if pos >= len(data):
            raise MachOError("a LEB128 number runs past its table")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            if signed and byte & 0x40:
                value -= 1 << shift
            return value, pos


def read_uleb(data, pos):
    return read_leb128(data, pos)


def c_string(data, pos):
    end = data.index(b"\0", pos)
    return data[pos:end].decode("utf-8", "replace")


def parse_slice(data, arch):
    if len(data) < 32:
        raise MachOError(f"{arch}: too short for a Mach-O header")
    magic, cputype, _, filetype, ncmds, sizeofcmds, flags, _ = struct.unpack_from("<8I", data, 0)
    if magic != MH_MAGIC_64:
        raise MachOError(f"{arch}: magic {magic:#x} is not a 64-bit Mach-O file's")
    image = Slice(arch=CPU_TYPES.get(cputype, f"cpu {cputype:#x}"), data=data)
    image.filetype, image.flags = filetype, flags
    offset = 32
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack_from("<2I", data, offset)
        if cmdsize < 8 or offset + cmdsize > 32 + sizeofcmds:
            raise MachOError(f"{image.arch}: load command {cmd:#x} runs past the commands")
        body = data[offset : offset + cmdsize]
        image.commands.append((cmd, offset, body))
        if cmd in DYLIB_COMMANDS:
            (name_offset,) = struct.unpack_from("<I", body, 8)
            image.dylibs.append((DYLIB_COMMANDS[cmd], c_string(body, name_offset)))
        offset += cmdsize
    for body in image.command(LC_SYMTAB):
        symoff, nsyms, stroff, strsize = struct.unpack_from("<4I", body, 8)
        strings = data[stroff : stroff + strsize]
        for i in range(nsyms):
            strx, n_type, _, n_desc, _ = struct.unpack_from("<IBBHQ", data, symoff + 16 * i)
            image.symbols.append((c_string(strings, strx), n_type, n_desc))
    return image


def parse_macho(path):
    """The slices of a universal or a thin Mach-O file, and whether it was universal."""
    data = Path(path).read_bytes()
    if len(data) >= 8 and struct.unpack_from(">I", data, 0)[0] == FAT_MAGIC:
        (count,) = struct.unpack_from(">I", data, 4)
        slices = []
        for i in range(count):
            cputype, _, offset, size, _ = struct.unpack_from(">5I", data, 8 + 20 * i)
            arch = CPU_TYPES.get(cputype, f"cpu {cputype:#x}")
            image = parse_slice(data[offset : offset + size], arch)
            image.offset = offset
            slices.append(image)
        return slices, True
    return [parse_slice(data, "thin")], False


def check_architectures(slices, universal):
    archs = sorted(s.arch for s in slices)
    if not universal:
        return [f"not a universal file: one {archs[0]} slice, not {sorted(ARCHITECTURES)}"]
    if archs != sorted(ARCHITECTURES):
        return [f"slices {archs}, not one each of {sorted(ARCHITECTURES)}"]
    return []


def check_header(image):
    problems = []
    if image.filetype != MH_BUNDLE:
        problems.append(f"{image.arch}: file type {image.filetype}, not MH_BUNDLE ({MH_BUNDLE})")
    if not image.flags & MH_TWOLEVEL or image.flags & MH_FORCE_FLAT:
        problems.append(f"{image.arch}: flags {image.flags:#x}: not a two-level namespace image")
    if not image.flags & MH_DYLDLINK:
        problems.append(f"{image.arch}: flags {image.flags:#x}: not linked for dyld")
    if image.command(LC_ID_DYLIB):
        problems.append(f"{image.arch}: has LC_ID_DYLIB, as a library does")
    return problems


def version_triple(packed):
    return (packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF)


def check_build_version(image):
    builds = image.command(LC_BUILD_VERSION)
    if len(builds) != 1:
        return [f"{image.arch}: {len(builds)} LC_BUILD_VERSION commands, not 1"]
    platform, minos, sdk = struct.unpack_from("<3I", builds[0], 8)
    problems = []
    if platform != PLATFORM_MACOS:
        problems.append(f"{image.arch}: LC_BUILD_VERSION platform {platform}, not macOS (1)")
    if version_triple(minos) != MINIMUM_MACOS:
        problems.append(
            f"{image.arch}: LC_BUILD_VERSION minos {'.'.join(map(str, version_triple(minos)))}, "
            f"not {'.'.join(map(str, MINIMUM_MACOS))}")
    if version_triple(sdk) < version_triple(minos):
        problems.append(f"{image.arch}: SDK version older than the minimum system")
    if image.command(LC_VERSION_MIN_MACOSX):
        problems.append(f"{image.arch}: LC_VERSION_MIN_MACOSX beside LC_BUILD_VERSION")
    return problems


def dyld_info(image):
    """(rebase, bind, weak bind, lazy bind, export) as (offset, size) pairs."""
    infos = image.command(LC_DYLD_INFO_ONLY) + image.command(LC_DYLD_INFO)
    if len(infos) != 1:
        raise MachOError(f"{image.arch}: {len(infos)} LC_DYLD_INFO commands, not 1")
    values = struct.unpack_from("<10I", infos[0], 8)
    return [(values[i], values[i + 1]) for i in range(0, 10, 2)]


def export_trie(image):
    """The names in the exports trie, which is what dlsym and the host look up."""
    tries = image.command(LC_DYLD_EXPORTS_TRIE)
    if tries:
        offset, size = struct.unpack_from("<2I", tries[0], 8)
    else:
        offset, size = dyld_info(image)[4]
    trie = image.data[offset : offset + size]
    names, seen, pending = [], set(), [(0, "")]
    while pending and trie:
        node, prefix = pending.pop()
        if node in seen or node >= len(trie):
            raise MachOError(f"{image.arch}: the exports trie loops or points outside itself")
        seen.add(node)
        terminal, pos = read_uleb(trie, node)
        if terminal:
            names.append(prefix)
        pos += terminal
        children = trie[pos]
        pos += 1
        for _ in range(children):
            label = c_string(trie, pos)
            pos += len(label.encode()) + 1
            child, pos = read_uleb(trie, pos)
            pending.append((child, prefix + label))
    return names


def check_exports(image):
    problems = []
    trie = sorted(export_trie(image))
    if trie != sorted(EXPORTS):
        problems.append(f"{image.arch}: exports {trie}, not {sorted(EXPORTS)}")
    table = sorted(
        name
        for name, n_type, _ in image.symbols
        if not n_type & N_STAB and n_type & N_EXT and not n_type & N_PEXT
        and n_type & N_TYPE == N_SECT)
    if table != sorted(EXPORTS):
        problems.append(f"{image.arch}: external symbols {table}, not {sorted(EXPORTS)}")
    return problems


def section_names(image):
    """(segment, section) of every section of the slice's 64-bit segments."""
    names = []
    for body in image.command(LC_SEGMENT_64):
        (nsects,) = struct.unpack_from("<I", body, 64)
        for i in range(nsects):
            section = body[72 + 80 * i : 72 + 80 * (i + 1)]
            if len(section) < 32:
                raise MachOError(f"{image.arch}: a section runs past its segment command")
            names.append((section[16:32].rstrip(b"\0"), section[:16].rstrip(b"\0")))
    return names


def has_editor(image):
    """Whether the slice holds Objective-C code: the AppKit editor, on a Mac's build."""
    return any(section == EDITOR_SECTION for _, section in section_names(image))


def check_editor(image, expected):
    """The slice has the editor renderer when `expected` is True, none when
    False; None takes either."""
    present = has_editor(image)
    if expected is None or present == expected:
        return []
    if present:
        return [f"{image.arch}: has Objective-C code ({EDITOR_SECTION.decode()}), an editor "
                f"renderer this bundle must not have"]
    return [f"{image.arch}: has no Objective-C code, so no AppKit editor"]


def allowed_dylibs(frameworks, editor=False):
    allowed = {LIBSYSTEM} | {FRAMEWORK_PATH.format(name) for name in frameworks}
    return allowed | set(EDITOR_DYLIBS) if editor else allowed


def check_dylibs(image, frameworks, editor=False):
    """The libraries a slice links: libSystem and the table's frameworks, and
    with the editor (`editor` True) those that EDITOR_DYLIBS lists."""
    problems = []
    allowed = allowed_dylibs(frameworks, editor)
    for kind, path in image.dylibs:
        if kind != "LC_LOAD_DYLIB":
            problems.append(f"{image.arch}: {kind} {path}")
        elif path in EDITOR_DYLIBS and path not in allowed:
            problems.append(f"{image.arch}: links {path}, which only a bundle with the AppKit "
                            f"editor links")
        elif path not in allowed:
            problems.append(f"{image.arch}: links {path}, which is neither libSystem nor a framework"
                            f" of the table")
    paths = [path for _, path in image.dylibs]
    if LIBSYSTEM not in paths:
        problems.append(f"{image.arch}: does not link {LIBSYSTEM}")
    if editor:
        for path, required in EDITOR_DYLIBS.items():
            if required and path not in paths:
                problems.append(f"{image.arch}: has the AppKit editor but does not link {path}")
    if len(set(paths)) != len(paths):
        problems.append(f"{image.arch}: links a library twice: {paths}")
    if image.command(LC_RPATH):
        problems.append(f"{image.arch}: has LC_RPATH, which nothing of ours needs")
    return problems


BIND_DONE, BIND_DYLIB_IMM, BIND_DYLIB_ULEB, BIND_DYLIB_SPECIAL = 0x00, 0x10, 0x20, 0x30
BIND_SYMBOL, BIND_TYPE, BIND_ADDEND, BIND_SEGMENT = 0x40, 0x50, 0x60, 0x70
BIND_ADD_ADDR, BIND_DO, BIND_DO_ADD_ULEB, BIND_DO_ADD_SCALED, BIND_DO_TIMES = (
    0x80, 0x90, 0xA0, 0xB0, 0xC0)


def bind_entries(stream):
    """(library ordinal, symbol) of each bind the opcodes make; special ordinals
    (self, the executable, flat lookup) come out as 0, -1, -2 and so on."""
    entries, ordinal, symbol, pos = [], None, None, 0
    while pos < len(stream):
        opcode, immediate = stream[pos] & 0xF0, stream[pos] & 0x0F
        pos += 1
        if opcode == BIND_DONE or opcode == BIND_TYPE:
            continue
        if opcode == BIND_DYLIB_IMM:
            ordinal = immediate
        elif opcode == BIND_DYLIB_ULEB:
            ordinal, pos = read_uleb(stream, pos)
        elif opcode == BIND_DYLIB_SPECIAL:
            ordinal = immediate - 16 if immediate else 0
        elif opcode == BIND_SYMBOL:
            symbol = c_string(stream, pos)
            pos += len(symbol.encode()) + 1
        elif opcode == BIND_ADDEND:
            _, pos = read_leb128(stream, pos, signed=True)
        elif opcode in (BIND_SEGMENT, BIND_ADD_ADDR, BIND_DO_ADD_ULEB):
            _, pos = read_uleb(stream, pos)
            if opcode == BIND_DO_ADD_ULEB:
                entries.append((ordinal, symbol))
        elif opcode in (BIND_DO, BIND_DO_ADD_SCALED):
            entries.append((ordinal, symbol))
        elif opcode == BIND_DO_TIMES:
            count, pos = read_uleb(stream, pos)
            _, pos = read_uleb(stream, pos)
            entries.extend([(ordinal, symbol)] * count)
        else:
            raise MachOError(f"bind opcode {opcode:#x} is not one this parser reads")
    return entries


def undefined_symbols(image):
    """{name: library ordinal} of the undefined external symbols."""
    return {
        name: (n_desc >> 8) & 0xFF
        for name, n_type, n_desc in image.symbols
        if not n_type & N_STAB and n_type & N_EXT and n_type & N_TYPE == N_UNDF}


def check_bindings(image):
    """Every undefined symbol is bound, two-level, to one of the linked libraries."""
    problems = []
    if image.command(LC_DYLD_CHAINED_FIXUPS):
        return [f"{image.arch}: chained fixups, which these checks do not read"]
    if not image.flags & MH_NOUNDEFS:
        problems.append(f"{image.arch}: flags {image.flags:#x}: undefined references are left for "
                        f"the loader to find (MH_NOUNDEFS unset)")
    count = len(image.dylibs)
    for name, ordinal in sorted(undefined_symbols(image).items()):
        if ordinal == DYNAMIC_LOOKUP_ORDINAL:
            problems.append(f"{image.arch}: {name} is looked up dynamically (flat namespace)")
        elif not 1 <= ordinal <= count:
            problems.append(f"{image.arch}: {name} has library ordinal {ordinal}, not one of the "
                            f"{count} linked libraries")
    undefined = undefined_symbols(image)
    _, bind, weak, lazy, _ = dyld_info(image)
    for stream_name, (offset, size) in (("bind", bind), ("lazy bind", lazy)):
        for ordinal, name in bind_entries(image.data[offset : offset + size]):
            if ordinal is None or not 1 <= ordinal <= count:
                problems.append(f"{image.arch}: {stream_name} of {name} to ordinal {ordinal}, not "
                                f"one of the {count} linked libraries")
            elif undefined.get(name) != ordinal:
                problems.append(f"{image.arch}: {stream_name} of {name} to ordinal {ordinal}, which "
                                f"the symbol table does not say")
    if weak[1]:
        names = sorted({name for _, name in bind_entries(image.data[weak[0] : weak[0] + weak[1]])})
        problems.append(f"{image.arch}: weak binds, resolved by name across images: {names}")
    return problems


def check_signature(image, info_plist=None):
    """The embedded ad-hoc signature: its CodeDirectory's page hashes, recomputed."""
    signatures = image.command(LC_CODE_SIGNATURE)
    if len(signatures) != 1:
        return [f"{image.arch}: {len(signatures)} LC_CODE_SIGNATURE commands, not 1"]
    dataoff, datasize = struct.unpack_from("<2I", signatures[0], 8)
    if dataoff + datasize > len(image.data):
        return [f"{image.arch}: the signature runs past the end of the slice"]
    blob = image.data[dataoff : dataoff + datasize]
    magic, _, count = struct.unpack_from(">3I", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        return [f"{image.arch}: signature magic {magic:#x}, not an embedded signature's"]
    slots = dict(struct.unpack_from(">2I", blob, 12 + 8 * i) for i in range(count))
    problems = []
    if CSSLOT_SIGNATURESLOT in slots:
        wrapper = slots[CSSLOT_SIGNATURESLOT]
        w_magic, w_length = struct.unpack_from(">2I", blob, wrapper)
        if w_magic == CSMAGIC_BLOBWRAPPER and w_length > 8:
            problems.append(f"{image.arch}: signed with a certificate, not ad hoc")
    if CSSLOT_CODEDIRECTORY not in slots:
        return problems + [f"{image.arch}: the signature has no CodeDirectory"]
    cd = blob[slots[CSSLOT_CODEDIRECTORY] :]
    (cd_magic, _, _, flags, hash_offset, _, special_slots, code_slots, code_limit, hash_size,
     hash_type, _, page_log2) = struct.unpack_from(">9I4B", cd, 0)
    if cd_magic != CSMAGIC_CODEDIRECTORY:
        return problems + [f"{image.arch}: CodeDirectory magic {cd_magic:#x}"]
    if not flags & CS_ADHOC:
        problems.append(f"{image.arch}: CodeDirectory flags {flags:#x} lack CS_ADHOC")
    if hash_type != CS_HASHTYPE_SHA256 or hash_size != 32:
        return problems + [f"{image.arch}: hash type {hash_type} of {hash_size} bytes, not SHA-256"]
    if code_limit != dataoff:
        problems.append(f"{image.arch}: the signature covers {code_limit} bytes, not the "
                        f"{dataoff} before it")
    page = 1 << page_log2 if page_log2 else code_limit
    if code_slots != -(-code_limit // page):
        problems.append(f"{image.arch}: {code_slots} page hashes for {code_limit} bytes")
    for i in range(code_slots):
        expected = cd[hash_offset + 32 * i : hash_offset + 32 * (i + 1)]
        actual = hashlib.sha256(image.data[i * page : min((i + 1) * page, code_limit)]).digest()
        if expected != actual:
            problems.append(f"{image.arch}: page {i} (bytes {i * page}-"
                            f"{min((i + 1) * page, code_limit)}) does not match its hash")
    # A signature made by codesign on a Mac also seals Info.plist (special slot 1).
    if special_slots >= CSSLOT_INFOSLOT and info_plist is not None:
        sealed = cd[hash_offset - 32 * CSSLOT_INFOSLOT : hash_offset - 32 * (CSSLOT_INFOSLOT - 1)]
        if any(sealed) and sealed != hashlib.sha256(info_plist).digest():
            problems.append(f"{image.arch}: the signature's Info.plist hash is not Info.plist's")
    return problems


PLIST_KEYS = {
    "CFBundleExecutable": "Quorvel",
    "CFBundleIdentifier": re.compile(r"[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+"),
    "CFBundleInfoDictionaryVersion": "6.0",
    "CFBundleName": "Quorvel",
    "CFBundlePackageType": "BNDL",
    "CFBundleSignature": "QRVL",
    "CFBundleShortVersionString": "{version}",
    "CFBundleVersion": "{version}",
    "LSMinimumSystemVersion": ".".join(map(str, MINIMUM_MACOS[:2])),
}


def check_info_plist(bundle, version):
    path = Path(bundle) / "Contents" / "Info.plist"
    try:
        plist = plistlib.loads(path.read_bytes())
    except (OSError, plistlib.InvalidFileException) as error:
        return [f"Info.plist: {error}"]
    if not isinstance(plist, dict):
        return ["Info.plist: not a dictionary"]
    problems = []
    for key, expected in PLIST_KEYS.items():
        value = plist.get(key)
        if not isinstance(value, str):
            problems.append(f"Info.plist: {key} is {type(value).__name__}, not a string")
        elif isinstance(expected, re.Pattern):
            if not expected.fullmatch(value):
                problems.append(f"Info.plist: {key} '{value}' is not in reverse-DNS form")
        elif value != expected.format(version=version):
            problems.append(f"Info.plist: {key} '{value}', not '{expected.format(version=version)}'")
    executable = plist.get("CFBundleExecutable")
    if isinstance(executable, str) and not (Path(bundle) / "Contents" / "MacOS" / executable).is_file():
        problems.append(f"Info.plist: CFBundleExecutable {executable} is not in Contents/MacOS")
    return problems


def check_pkginfo(bundle):
    path = Path(bundle) / "Contents" / "PkgInfo"
    try:
        content = path.read_bytes()
    except OSError as error:
        return [f"PkgInfo: {error}"]
    return [] if content == PKGINFO else [f"PkgInfo: {content!r}, not {PKGINFO!r}"]


def read_table(path):
    """{framework: {symbol: documentation}} from the table beside the stubs."""
    table = {}
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split("\t")
        if len(fields) != 3 or not all(f.strip() for f in fields):
            raise ValueError(f"{path}:{number}: not framework<TAB>symbol<TAB>documentation")
        framework, symbol, documentation = fields
        if symbol in table.setdefault(framework, {}):
            raise ValueError(f"{path}:{number}: {symbol} twice")
        table[framework][symbol] = documentation
    return table


def read_stub(path):
    """(install name, targets, exported symbols) of a text-based stub (.tbd v4)."""
    text = Path(path).read_text()

    def field_of(name):
        match = re.search(rf"^\s*(?:- )?{name}:\s*(.+?)\s*$", text, re.MULTILINE)
        return match.group(1) if match else None

    def flow_list(name):
        match = re.search(rf"{name}:\s*\[(.*?)\]", text, re.DOTALL)
        return [item.strip().strip("'\"") for item in match.group(1).split(",")] if match else []

    if field_of("tbd-version") != "4":
        raise ValueError(f"{path}: not a tbd-version 4 stub")
    return (field_of("install-name").strip("'\""), set(flow_list("targets")),
            set(flow_list("symbols")))


def check_framework_table(slices, frameworks_dir):
    """The stubs export exactly the table's names, and what the bundle takes
    from each framework is exactly what the table lists for it."""
    frameworks_dir = Path(frameworks_dir)
    try:
        table = read_table(frameworks_dir / "symbols.tsv")
    except (OSError, ValueError) as error:
        return [str(error)]
    problems = []
    stubs = sorted(frameworks_dir.glob("*.framework/*.tbd"))
    stub_names = {stub.parent.name.removesuffix(".framework") for stub in stubs}
    if stub_names != set(table):
        problems.append(f"stubs for {sorted(stub_names)}, the table has {sorted(table)}")
    for stub in stubs:
        framework = stub.parent.name.removesuffix(".framework")
        install_name, targets, symbols = read_stub(stub)
        if install_name != FRAMEWORK_PATH.format(framework):
            problems.append(f"{stub.name}: install name {install_name}")
        wanted_targets = {f"{arch}-macos" for arch in ARCHITECTURES}
        if not wanted_targets <= targets:
            problems.append(f"{stub.name}: targets {sorted(targets)} lack {sorted(wanted_targets)}")
        listed = {"_" + symbol for symbol in table.get(framework, {})}
        if symbols != listed:
            problems.append(f"{stub.name}: exports {sorted(symbols - listed)} the table lacks, "
                            f"lacks {sorted(listed - symbols)} of the table")
    used = {framework: set() for framework in table}
    for image in slices:
        paths = {ordinal: path for ordinal, (_, path) in enumerate(image.dylibs, 1)}
        for name, ordinal in undefined_symbols(image).items():
            path = paths.get(ordinal)
            for framework in table:
                if path == FRAMEWORK_PATH.format(framework):
                    used[framework].add(name)
                    if name.removeprefix("_") not in table[framework]:
                        problems.append(f"{image.arch}: takes {name} from {framework}, which the "
                                        f"table does not list")
    for framework, symbols in sorted(table.items()):
        unused = sorted(set(symbols) - {name.removeprefix("_") for name in used[framework]})
        if unused:
            problems.append(f"the table lists {framework}'s {unused}, which the bundle does not use")
    return problems


def check_linked(image, frameworks, expected):
    """check_dylibs, with or without the editor's libraries: as `expected`
    says (True or False), or as the slice holds (None)."""
    return check_dylibs(image, frameworks, has_editor(image) if expected is None else expected)


def check_bundle(bundle, version, frameworks_dir, editor="auto"):
    """{check: problems} for every check of the bundle. `editor`: "appkit" (a
    Mac's own build), "none" (the cross build), or "auto", each slice as it is."""
    expected = EDITOR_CHOICES[editor]
    bundle = Path(bundle)
    executable = bundle / "Contents" / "MacOS" / "Quorvel"
    try:
        slices, universal = parse_macho(executable)
    except (OSError, MachOError, struct.error) as error:
        return {"Mach-O file": [str(error)]}
    try:
        frameworks = read_table(Path(frameworks_dir) / "symbols.tsv")
    except (OSError, ValueError):
        frameworks = {}  # the framework table's check says why
    info_plist = (bundle / "Contents" / "Info.plist").read_bytes() if (
        bundle / "Contents" / "Info.plist").is_file() else None
    results = {"architectures": check_architectures(slices, universal)}
    for name, check in (
        ("header", check_header),
        ("build version", check_build_version),
        ("exports", check_exports),
        ("editor", lambda image: check_editor(image, expected)),
        ("linked libraries", lambda image: check_linked(image, frameworks, expected)),
        ("bindings", check_bindings),
        ("signature", lambda image: check_signature(image, info_plist)),
    ):
        results[name] = []
        for image in slices:
            try:
                results[name] += check(image)
            except (MachOError, struct.error, ValueError) as error:
                results[name].append(f"{image.arch}: {error}")
    results["Info.plist"] = check_info_plist(bundle, version)
    results["PkgInfo"] = check_pkginfo(bundle)
    results["framework table"] = check_framework_table(slices, frameworks_dir)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bundle")
    parser.add_argument("--version", required=True, help="the version project() gives")
    parser.add_argument("--frameworks", required=True, help="the stubs' folder, with symbols.tsv")
    parser.add_argument("--editor", choices=list(EDITOR_CHOICES), default="auto",
                        help="appkit: a Mac's own build, with the AppKit editor; none: the cross "
                             "build, with no editor renderer; auto (default): each slice as it is")
    args = parser.parse_args()
    failed = 0
    for name, problems in check_bundle(args.bundle, args.version, args.frameworks,
                                       args.editor).items():
        print(f"{'ok' if not problems else 'FAIL'}: {name}")
        for problem in problems:
            print(f"    {problem}")
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
