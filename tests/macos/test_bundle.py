"""Tests that the cross-built Quorvel.vst is a bundle a Mac would load (every
check of check_bundle.py passes on it, as a bundle with no editor renderer),
that each check fails with its own message on a copy damaged the way a broken
build would damage it, that a Mac's own build with the AppKit editor passes
with its extra libraries and nothing else (synthetic slices), that the
availability check refuses an API macOS 11 lacks, and that cmake --install
puts the bundle where hosts look.

Run after scripts/macos (scripts/test macos does both):
    python3 tests/macos/test_bundle.py
QUORVEL_MACOS_BUILD names another build folder than build/macos.
"""
import json
import os
import plistlib
import re
import shlex
import shutil
import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

import check_bundle as cb

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("QUORVEL_MACOS_BUILD", ROOT / "build" / "macos"))
BUNDLE = BUILD / "Quorvel.vst"
EXECUTABLE = Path("Contents") / "MacOS" / "Quorvel"
FRAMEWORKS = ROOT / "cmake" / "apple" / "frameworks"
VERSION = re.search(r"project\(Quorvel VERSION ([0-9.]+)",
                    (ROOT / "CMakeLists.txt").read_text()).group(1)


def setUpModule():
    if not (BUNDLE / EXECUTABLE).is_file():
        raise unittest.SkipTest(f"no {BUNDLE}: run scripts/macos first")


class TheBuiltBundle(unittest.TestCase):
    def test_passes_every_check(self):
        # The cross build has no editor renderer (no AppKit to compile it with).
        for check, problems in cb.check_bundle(BUNDLE, VERSION, FRAMEWORKS, "none").items():
            with self.subTest(check=check):
                self.assertEqual(problems, [])

    def test_has_sections_and_no_objective_c(self):
        slices, _ = cb.parse_macho(BUNDLE / EXECUTABLE)
        for image in slices:
            with self.subTest(arch=image.arch):
                self.assertIn((b"__TEXT", b"__text"), cb.section_names(image))
                self.assertFalse(cb.has_editor(image))

    def test_the_command_line_holds_it_to_the_editor_asked_for(self):
        # (--editor, exit status, a line of the output)
        cases = [("none", 0, "ok: editor"), ("auto", 0, "ok: linked libraries"),
                 ("appkit", 1, "FAIL: editor")]
        for editor, status, line in cases:
            with self.subTest(editor=editor):
                run = subprocess.run(
                    ["python3", str(Path(cb.__file__)), str(BUNDLE), "--version", VERSION,
                     "--frameworks", str(FRAMEWORKS), "--editor", editor],
                    capture_output=True, text=True)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                self.assertIn(line, run.stdout.splitlines())

    def test_takes_from_the_frameworks_what_the_shared_code_calls(self):
        # The table is derived from the link; this holds it to the calls the
        # CoreAudio layer is written against, so a stub cannot quietly grow.
        slices, _ = cb.parse_macho(BUNDLE / EXECUTABLE)
        for image in slices:
            paths = dict(enumerate((path for _, path in image.dylibs), 1))
            taken = {name for name, ordinal in cb.undefined_symbols(image).items()
                     if paths.get(ordinal, "").startswith("/System/Library/Frameworks/")}
            with self.subTest(arch=image.arch):
                self.assertIn("_AudioUnitRender", taken)
                self.assertIn("_AudioObjectGetPropertyData", taken)
                self.assertIn("_CFStringGetCString", taken)


def field_offset(image, cmd, position):
    """The file offset of a field `position` bytes into the first `cmd` command."""
    for command, offset, _ in image.commands:
        if command == cmd:
            return image.offset + offset + position
    raise AssertionError(f"{image.arch} has no load command {cmd:#x}")


def symbol_entry(image, wanted):
    """(name, file offset) of the first symbol table entry that `wanted(name, n_type)` takes."""
    body = image.command(cb.LC_SYMTAB)[0]
    symoff, nsyms, stroff, _ = struct.unpack_from("<4I", body, 8)
    for i in range(nsyms):
        strx, n_type, _, _, _ = struct.unpack_from("<IBBHQ", image.data, symoff + 16 * i)
        name = cb.c_string(image.data, stroff + strx)
        if wanted(name, n_type):
            return name, image.offset + symoff + 16 * i
    raise AssertionError(f"{image.arch} has no such symbol")


def text_offset(image):
    """The file offset of the first instruction of __text."""
    for command, offset, body in image.commands:
        if command == 0x19 and body[8:14] == b"__TEXT":
            (nsects,) = struct.unpack_from("<I", body, 64)
            for i in range(nsects):
                section = body[72 + 80 * i : 72 + 80 * (i + 1)]
                if section[:6] == b"__text":
                    return image.offset + struct.unpack_from("<I", section, 48)[0]
    raise AssertionError(f"{image.arch} has no __text")


def slice_named(slices, arch):
    return next(image for image in slices if image.arch == arch)


def patch(data, offset, value):
    data[offset : offset + len(value)] = value


def flip_code_byte(data, slices):
    offset = text_offset(slice_named(slices, "arm64"))
    data[offset] ^= 0xFF


def make_dylib(data, slices):
    patch(data, slice_named(slices, "x86_64").offset + 12, struct.pack("<I", 6))


def raise_minimum_system(data, slices):
    patch(data, field_offset(slice_named(slices, "arm64"), cb.LC_BUILD_VERSION, 12),
          struct.pack("<I", 12 << 16))


def look_up_dynamically(data, slices):
    _, entry = symbol_entry(slice_named(slices, "arm64"), lambda name, _: name == "_CFRelease")
    patch(data, entry + 7, bytes([cb.DYNAMIC_LOOKUP_ORDINAL]))  # n_desc's high byte


def leave_undefined_references(data, slices):
    flags = slice_named(slices, "x86_64").offset + 24
    patch(data, flags, struct.pack("<I", struct.unpack_from("<I", data, flags)[0] & ~cb.MH_NOUNDEFS))


def link_shared_libcxx(data, slices):
    image = slice_named(slices, "x86_64")
    start = image.offset + image.data.index(cb.LIBSYSTEM.encode())
    patch(data, start, b"/usr/lib/libc++.1.dylib\0")


def rename_export(data, slices):
    image = slice_named(slices, "arm64")
    trie_offset, trie_size = cb.dyld_info(image)[4]
    trie = image.data[trie_offset : trie_offset + trie_size]
    patch(data, image.offset + trie_offset + trie.index(b"main_macho\0"), b"main_machx\0")


def export_a_local_symbol(data, slices):
    name, entry = symbol_entry(
        slice_named(slices, "x86_64"),
        lambda _, n_type: n_type & cb.N_TYPE == cb.N_SECT and not n_type & (cb.N_EXT | cb.N_STAB))
    data[entry + 4] |= cb.N_EXT  # n_type
    return name


class EachCheckCatchesItsFault(unittest.TestCase):
    """A damaged copy of the bundle fails exactly the check that covers the damage."""

    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="quorvel-bundle-"))
        self.addCleanup(shutil.rmtree, self.folder)
        self.bundle = self.folder / "Quorvel.vst"
        shutil.copytree(BUNDLE, self.bundle)
        self.frameworks = self.folder / "frameworks"
        shutil.copytree(FRAMEWORKS, self.frameworks)

    def damage_binary(self, change):
        path = self.bundle / EXECUTABLE
        data = bytearray(path.read_bytes())
        slices, _ = cb.parse_macho(path)
        detail = change(data, slices)
        path.write_bytes(bytes(data))
        return detail

    def failures(self):
        results = cb.check_bundle(self.bundle, VERSION, self.frameworks)
        return {check: problems for check, problems in results.items() if problems}

    def assertFailsOnly(self, check, pattern, also=()):
        failures = self.failures()
        self.assertIn(check, failures, f"no failure of '{check}' in {failures}")
        self.assertTrue(any(re.search(pattern, problem) for problem in failures[check]),
                        f"'{check}' said {failures[check]}, not /{pattern}/")
        self.assertLessEqual(set(failures) - {check}, set(also), failures)

    def test_binary_faults(self):
        # (fault, damage, the check that must fail, its message, checks that may fail with it)
        cases = [
            ("a changed code page", flip_code_byte, "signature",
             r"arm64: page [0-9]+ .* does not match its hash", ()),
            ("a library, not a bundle", make_dylib, "header",
             r"x86_64: file type 6, not MH_BUNDLE", ("signature",)),
            ("a later minimum system", raise_minimum_system, "build version",
             r"arm64: LC_BUILD_VERSION minos 12\.0\.0, not 11\.0\.0", ("signature",)),
            ("a symbol looked up in the flat namespace", look_up_dynamically, "bindings",
             r"arm64: _CFRelease is looked up dynamically", ("signature", "framework table")),
            ("undefined references left for the loader", leave_undefined_references, "bindings",
             r"x86_64: flags 0x[0-9a-f]+: undefined references are left", ("signature",)),
            ("a shared libc++ linked", link_shared_libcxx, "linked libraries",
             r"x86_64: links /usr/lib/libc\+\+\.1\.dylib", ("signature",)),
            ("an export renamed", rename_export, "exports",
             r"arm64: exports \['_VSTPluginMain', '_main_machx'\]", ("signature",)),
        ]
        for fault, damage, check, pattern, also in cases:
            with self.subTest(fault=fault):
                self.setUp()
                self.damage_binary(damage)
                self.assertFailsOnly(check, pattern, also)

    def test_an_exported_internal_symbol(self):
        name = self.damage_binary(export_a_local_symbol)
        self.assertFailsOnly("exports", rf"x86_64: external symbols .*'{re.escape(name)}'",
                             ("signature",))

    def test_one_architecture_alone(self):
        slices, _ = cb.parse_macho(BUNDLE / EXECUTABLE)
        (self.bundle / EXECUTABLE).write_bytes(slice_named(slices, "arm64").data)
        self.assertFailsOnly("architectures", r"not a universal file: one arm64 slice")

    def test_info_plist_faults(self):
        cases = [
            ("a number for the version", {"CFBundleVersion": 107},
             r"CFBundleVersion is int, not a string"),
            ("no signature", {"CFBundleSignature": None}, r"CFBundleSignature is NoneType"),
            ("an identifier that is no reverse-DNS name", {"CFBundleIdentifier": "Quorvel"},
             r"CFBundleIdentifier 'Quorvel' is not in reverse-DNS form"),
            ("an older minimum system", {"LSMinimumSystemVersion": "10.13"},
             r"LSMinimumSystemVersion '10\.13', not '11\.0'"),
            ("another version than project()'s", {"CFBundleShortVersionString": "0.9"},
             rf"CFBundleShortVersionString '0\.9', not '{re.escape(VERSION)}'"),
            ("an executable that is not there", {"CFBundleExecutable": "Other"},
             r"CFBundleExecutable 'Other', not 'Quorvel'"),
            ("a library's package type", {"CFBundlePackageType": "FMWK"},
             r"CFBundlePackageType 'FMWK', not 'BNDL'"),
        ]
        for fault, changes, pattern in cases:
            with self.subTest(fault=fault):
                self.setUp()
                path = self.bundle / "Contents" / "Info.plist"
                plist = plistlib.loads(path.read_bytes())
                for key, value in changes.items():
                    if value is None:
                        del plist[key]
                    else:
                        plist[key] = value
                path.write_bytes(plistlib.dumps(plist))
                self.assertFailsOnly("Info.plist", pattern)

    def test_a_wrong_pkginfo(self):
        (self.bundle / "Contents" / "PkgInfo").write_bytes(b"APPLQRVL")
        self.assertFailsOnly("PkgInfo", r"b'APPLQRVL', not b'BNDLQRVL'")

    def edit(self, path, old, new):
        text = path.read_text()
        self.assertIn(old, text)
        path.write_text(text.replace(old, new, 1))

    def test_framework_table_faults(self):
        audio = "CoreAudio.framework/CoreAudio.tbd"
        foundation = "CoreFoundation.framework/CoreFoundation.tbd"
        table = "symbols.tsv"
        extra_stub_name = (audio, "_AudioGetCurrentHostTime,",
                           "_AudioGetCurrentHostTime, _AudioDeviceStart,")
        # (fault, edits of the frameworks folder, the message)
        cases = [
            ("a stub that exports a name the table lacks", [extra_stub_name],
             r"CoreAudio\.tbd: exports \['_AudioDeviceStart'\] the table lacks"),
            ("a table row the bundle does not use",
             [(table, "\nCoreAudio\t", "\nCoreAudio\tAudioDeviceStart\tCore Audio\nCoreAudio\t"),
              extra_stub_name],
             r"the table lists CoreAudio's \['AudioDeviceStart'\], which the bundle does not use"),
            ("a called function missing from the table",
             [(table, "CoreFoundation\tCFRelease\tCore Foundation > CFRelease\n", ""),
              (foundation, ",\n                       _CFRelease", "")],
             r"takes _CFRelease from CoreFoundation, which the table does not list"),
            ("a stub under another install name",
             [(foundation, "Versions/A/CoreFoundation", "Versions/B/CoreFoundation")],
             r"CoreFoundation\.tbd: install name .*Versions/B/CoreFoundation"),
        ]
        for fault, edits, pattern in cases:
            with self.subTest(fault=fault):
                self.setUp()
                for name, old, new in edits:
                    self.edit(self.frameworks / name, old, new)
                self.assertFailsOnly("framework table", pattern)


def segment(name, sections):
    """The body of an LC_SEGMENT_64 command holding `sections`, as a linker writes it."""
    body = struct.pack("<2I16s4Q4I", cb.LC_SEGMENT_64, 72 + 80 * len(sections), name, 0, 0, 0, 0,
                       7, 7, len(sections), 0)
    for section in sections:
        body += struct.pack("<16s16s2Q8I", section, name, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    return body


APPKIT = "/System/Library/Frameworks/AppKit.framework/Versions/C/AppKit"
FOUNDATION = "/System/Library/Frameworks/Foundation.framework/Versions/C/Foundation"
LIBOBJC = "/usr/lib/libobjc.A.dylib"
LIBCXX = "/usr/lib/libc++.1.dylib"


def synthetic_slice(dylibs, objc):
    """A slice with the table's frameworks, libSystem and `dylibs`, with
    Objective-C code (the editor) when `objc`."""
    frameworks = [cb.FRAMEWORK_PATH.format(name) for name in cb.read_table(
        FRAMEWORKS / "symbols.tsv")]
    image = cb.Slice(arch="arm64", data=b"")
    image.dylibs = [("LC_LOAD_DYLIB", path) for path in [cb.LIBSYSTEM, *frameworks, *dylibs]]
    data = [b"__objc_imageinfo", b"__objc_selrefs"] if objc else [b"__data"]
    for offset, body in enumerate([segment(b"__TEXT", [b"__text", b"__cstring"]),
                                   segment(b"__DATA", data)]):
        image.commands.append((cb.LC_SEGMENT_64, offset, body))
    return image


class ANativeBundle(unittest.TestCase):
    """A Mac's own build has the AppKit editor and links AppKit, Foundation,
    libobjc and libc++ besides; those pass in a slice with the editor, and
    nothing else passes."""

    def test_cases(self):
        frameworks = cb.read_table(FRAMEWORKS / "symbols.tsv")
        native = [APPKIT, FOUNDATION, LIBOBJC, LIBCXX]
        # (case, extra libraries, Objective-C code, --editor,
        #  {check: the message it must give}; the checks not named pass)
        cases = [
            ("a Mac's build", native, True, "auto", {}),
            ("a Mac's build, asked for", native, True, "appkit", {}),
            ("a Mac's build with no libc++ of the system's", native[:3], True, "auto", {}),
            ("the cross build", [], False, "auto", {}),
            ("the cross build, asked for", [], False, "none", {}),
            ("a Mac's build where the cross build is asked for", native, True, "none",
             {"editor": r"arm64: has Objective-C code \(__objc_imageinfo\)",
              "linked": r"arm64: links .*AppKit, which only a bundle with the AppKit editor"}),
            ("the cross build where a Mac's is asked for", [], False, "appkit",
             {"editor": r"arm64: has no Objective-C code, so no AppKit editor",
              "linked": r"arm64: has the AppKit editor but does not link .*AppKit"}),
            ("AppKit linked with no editor", [APPKIT], False, "auto",
             {"linked": r"arm64: links .*AppKit, which only a bundle with the AppKit editor"}),
            ("libc++ linked with no editor", [LIBCXX], False, "auto",
             {"linked": r"arm64: links /usr/lib/libc\+\+\.1\.dylib, which only a bundle"}),
            ("the editor without libobjc", [APPKIT, FOUNDATION, LIBCXX], True, "auto",
             {"linked": r"arm64: has the AppKit editor but does not link /usr/lib/libobjc"}),
            ("the editor beside another library", native + ["/usr/lib/libz.1.dylib"], True,
             "auto", {"linked": r"arm64: links /usr/lib/libz\.1\.dylib, which is neither"}),
            ("AppKit of another version", [APPKIT.replace("/C/", "/A/"), FOUNDATION, LIBOBJC],
             True, "auto", {"linked": r"links .*AppKit.framework/Versions/A/AppKit, which is "
                                      r"neither"}),
        ]
        for case, dylibs, objc, editor, failures in cases:
            with self.subTest(case=case):
                image = synthetic_slice(dylibs, objc)
                expected = cb.EDITOR_CHOICES[editor]
                results = {"editor": cb.check_editor(image, expected),
                           "linked": cb.check_linked(image, frameworks, expected)}
                for check, problems in results.items():
                    if check not in failures:
                        self.assertEqual(problems, [], check)
                    else:
                        self.assertTrue(any(re.search(failures[check], p) for p in problems),
                                        f"{check} said {problems}, not /{failures[check]}/")


class TheAvailabilityCheck(unittest.TestCase):
    """The sources compile once with libc++'s availability annotations for macOS
    11 (QUORVEL_AVAILABILITY_CHECK); probes through that same command show the
    check refuses what macOS 11 lacks and passes what it has."""

    def compile_probe(self, probe, output):
        commands = json.loads((BUILD / "arm64" / "compile_commands.json").read_text())
        entry = next((c for c in commands if "quorvel_availability_check.dir" in c["command"]),
                     None)
        self.assertIsNotNone(entry, "the arm64 tree compiles no availability check")
        words = shlex.split(entry["command"])
        command, skip = [], False
        for word in words:
            if skip:
                skip = False
            elif word in ("-MT", "-MF", "-o", "-c"):
                skip = True
            elif word != "-MD":
                command.append(word)
        command += ["-c", str(Path(__file__).parent / "probes" / probe), "-o", str(output)]
        return subprocess.run(command, capture_output=True, text=True, cwd=entry["directory"])

    def test_probes(self):
        cases = [
            ("float_to_chars.cpp", False, r"'to_chars' is unavailable"),
            ("integer_to_chars.cpp", True, None),
        ]
        with tempfile.TemporaryDirectory() as folder:
            for probe, compiles, diagnostic in cases:
                with self.subTest(probe=probe):
                    result = self.compile_probe(probe, Path(folder) / "probe.o")
                    self.assertEqual(result.returncode == 0, compiles, result.stderr)
                    if diagnostic:
                        self.assertRegex(result.stderr, diagnostic)


class Installing(unittest.TestCase):
    def test_puts_the_bundle_in_the_plug_in_folder_under_the_prefix(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", str(BUILD / "arm64"), "--prefix", prefix],
                           check=True, capture_output=True)
            installed = Path(prefix) / "Library" / "Audio" / "Plug-Ins" / "VST" / "Quorvel.vst"
            for name in (EXECUTABLE, Path("Contents") / "Info.plist", Path("Contents") / "PkgInfo"):
                with self.subTest(file=str(name)):
                    self.assertTrue((installed / name).is_file())


if __name__ == "__main__":
    run = unittest.main(exit=False, verbosity=2).result
    failed = len(run.failures) + len(run.errors) + len(run.unexpectedSuccesses)
    print(f"macos: {run.testsRun - failed - len(run.skipped)} passed, {failed} failed, "
          f"{len(run.skipped)} skipped")
    raise SystemExit(1 if failed or not run.testsRun else 0)
