#!/usr/bin/env python3
"""What a user takes: the packages cpack made, looked into as a user would.

    package_test.py zip ZIP VERSION x86|x64 MAP PROGRAM
        The zip holds a folder named as the zip and in it exactly the
        program, README.txt, CHANGES.txt, LICENSE.txt and
        THIRD-PARTY-NOTICES.txt; the program is the console program for the
        machine, with its manifest and its version resource; the texts are
        for Windows users, with Windows line ends; the notices cover every
        part of the toolchain's runtime that the link (MAP, of the unstripped
        PROGRAM) put into the program, with the texts Debian's packages of
        that toolchain carry, and name each of GCC's runtime libraries.
    package_test.py deb DEB VERSION PROGRAM
        The package's control fields; the files it installs; Debian's own
        checker finds nothing to say, and nothing of hardening or stripping
        even at its most pedantic; the program is linked against the shared
        C library; the packaged program and the one built (PROGRAM) are
        hardened as Debian builds programs; the manual page renders without a warning, has
        every section a user looks for and names every variable the program
        reads, and its example controller runs as shown; the changelog
        parses, its latest entry this version; the example controller in
        the documentation is the README's, byte for byte; unpacked into a
        folder of its own, the program relays frames into the real ffmpeg,
        one "!" per frame, every frame's checksum right.
"""
import fnmatch
import gzip
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "program"))
from frames_through_ffmpeg import checksums, frames, relay_frames  # noqa: E402 (the program tests' helper)

KIND, PACKAGE, VERSION = sys.argv[1], sys.argv[2], sys.argv[3]
MACHINE = sys.argv[4] if KIND == "zip" else None
LINK_MAP = sys.argv[5] if KIND == "zip" else None
UNSTRIPPED = sys.argv[6] if KIND == "zip" else None
BUILT_PROGRAM = sys.argv[4] if KIND == "deb" else None

WINDOWS_TEXTS = ["README.txt", "CHANGES.txt", "LICENSE.txt", "THIRD-PARTY-NOTICES.txt"]
# README.txt is for Windows users: nothing of how the program is made here.
FOREIGN_WORDS = re.compile(r"linux|wine|suite|repositor|/dev/null", re.I)
OBJDUMP = {"x86": "i686-w64-mingw32-objdump", "x64": "x86_64-w64-mingw32-objdump"}
# What hardening-check finds in a program built with the flags Debian's
# dpkg-buildflags gives under DEB_BUILD_MAINT_OPTIONS=hardening=+all, on
# Debian 12. Not its last two lines: stack clash protection shows only in
# a function with a frame larger than a page, and control-flow protection
# cannot show, as Debian 12's C runtime start files are not marked for it.
HARDENED = ("Position Independent Executable", "Stack protected", "Fortify Source functions",
            "Read-only relocations", "Immediate binding")
# Lintian's tags for a program built or stripped otherwise than Debian's
# tools would, at any level.
UNHARDENED_TAGS = {"hardening-no-fortify-functions", "hardening-no-bindnow", "hardening-no-relro",
                   "hardening-no-pie", "binary-has-unneeded-section"}


def read_source(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as file:
        return file.read()


def readme_controller():
    """The complete controller that README.md shows: the first Python block
    of its section on controlling processes, to its last line end."""
    readme = read_source("README.md")
    section = readme[readme.index("\n## Using it from a controlling process\n"):]
    return re.search(r"\n```python\n(.*?\n)```", section, re.S).group(1)


def environment_variables():
    """The variables of its own that the program's sources read."""
    names = set()
    for folder in ("relay", "streams", "report", "platform"):
        for directory, _, files in os.walk(os.path.join(ROOT, folder)):
            for name in files:
                if name.endswith((".cpp", ".h")):
                    names.update(re.findall(r'L"(FFRELAY_\w+)"', read_source(os.path.join(directory, name))))
    return names


def flat(text):
    """Text with every run of white space made one space, for comparing
    license texts however they are indented and wrapped."""
    return " ".join(text.split())


def error_box_labels():
    """The labels the relay's sources hand the error report."""
    labels = set()
    for folder in ("relay", "streams", "report"):
        for name in os.listdir(os.path.join(ROOT, folder)):
            if name.endswith(".cpp"):
                labels.update(re.findall(r'ReportFatalError\(L"([^"]+)"[,)]', read_source(os.path.join(folder, name))))
    return labels


def linked_runtime_files(link_map):
    """The toolchain's archives and objects that gave the program code: the
    archives a member was taken from, and the objects loaded whole."""
    files = set()
    with open(link_map, encoding="utf-8", errors="replace") as file:
        text = file.read()
    members = text[text.index("Archive member included"):text.index("\nMemory Configuration")]
    files.update(re.findall(r"^(/\S+\.a)\(", members, re.M))
    files.update(re.findall(r"^LOAD (/\S+\.o)$", text, re.M))
    return {os.path.realpath(path) for path in files}


def owning_packages(paths):
    """The Debian package of each file, as dpkg knows it."""
    listing = subprocess.run(["dpkg", "-S"] + sorted(paths), capture_output=True, text=True, check=True).stdout
    owners = {}
    for line in listing.splitlines():
        package, path = line.split(": ", 1)
        owners[path] = package.split(":")[0]
    return owners


def compiled_sources(program, machine):
    """The source files of the program's compile units, as their debugging
    information names them (the MinGW-w64 runtime keeps it; GCC's does not)."""
    dump = subprocess.run([OBJDUMP[machine], "--dwarf=info", program], capture_output=True, text=True,
                          check=True).stdout
    units = re.findall(r"DW_TAG_compile_unit.*?DW_AT_name\s*:(?: \([^)]*\):)? (\S+)", dump, re.S)
    return {unit[2:] if unit.startswith("./") else unit for unit in units}


def machine_readable_copyright(path):
    """Debian's machine-readable copyright file: [(file patterns, copyright,
    license name)] in order, and {license name: text}."""
    stanzas, texts = [], {}
    with open(path, encoding="utf-8") as file:
        for block in file.read().split("\n\n"):
            fields, name = {}, None
            for line in block.splitlines():
                if line[:1] in (" ", "\t") and name is not None:
                    fields[name].append(line.strip())
                elif ":" in line:
                    name, value = line.split(":", 1)
                    fields[name] = [value.strip()]
            if "License" not in fields:
                continue
            license_name, *text = fields["License"]
            if text:
                texts[license_name] = "\n".join("" if line == "." else line for line in text)
            if "Files" in fields:
                patterns = " ".join(fields["Files"]).split()
                stanzas.append((patterns, " ".join(fields.get("Copyright", [])), license_name))
    return stanzas, texts


def gcc_runtime_exception(path):
    with open(path, encoding="utf-8") as file:
        text = file.read()
    end = "requirements of the license of GCC."
    return text[text.index("GCC RUNTIME LIBRARY EXCEPTION"):text.index(end) + len(end)]


class WindowsZip(unittest.TestCase):
    # The folder its files unzip into: the zip's own name.
    TOP = os.path.basename(PACKAGE)[:-len(".zip")] + "/"

    @classmethod
    def setUpClass(cls):
        with zipfile.ZipFile(PACKAGE) as archive:
            cls.names = sorted(archive.namelist())
            cls.texts = {name: archive.read(cls.TOP + name) for name in WINDOWS_TEXTS if cls.TOP + name in cls.names}
            cls.folder = tempfile.TemporaryDirectory()
            program = cls.TOP + "ffrelay.exe"
            cls.program = archive.extract(program, cls.folder.name) if program in cls.names else None

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_holds_the_program_and_its_texts_and_nothing_else(self):
        self.assertEqual(os.path.basename(PACKAGE), f"ffrelay-{VERSION}-win32.zip")
        listed = [name for name in self.names if name != self.TOP]  # the folder's own entry, where the zip has one
        self.assertEqual(listed, sorted(self.TOP + name for name in ["ffrelay.exe"] + WINDOWS_TEXTS))
        check = subprocess.run([sys.executable, os.path.join(HERE, "check_pe_image.py"), self.program, MACHINE,
                                VERSION], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_texts_have_windows_line_ends(self):
        for name, text in self.texts.items():
            self.assertNotIn(b"\n", text.replace(b"\r\n", b""), name)
            self.assertTrue(text.endswith(b"\r\n"), name)
        self.assertEqual(self.texts["LICENSE.txt"], read_source("LICENSE").replace("\n", "\r\n").encode())

    def test_changes_begin_with_this_version(self):
        changes = self.texts["CHANGES.txt"].decode("ascii")
        self.assertTrue(changes.startswith(f"ffrelay {VERSION}\r\n\r\n  * "), changes[:80])
        self.assertRegex(changes, r"\r\n  Released \d+ [A-Z][a-z]+ \d{4}\.\r\n")
        self.assertNotIn("urgency", changes)

    def test_readme_is_written_for_windows_users(self):
        readme = self.texts["README.txt"].decode("ascii")
        title = f"ffrelay {VERSION}"
        self.assertTrue(readme.startswith(f"{title}\r\n{'=' * len(title)}\r\n\r\n"), readme[:60])
        # Wine is named once: where a figure measured under it is given as
        # Wine's, not as Windows'.
        wine_figure = re.compile(r"Under Wine \(the\s+64-bit wine64\),[^.]*\s+stopped after [\d,]+ pictures\.")
        self.assertEqual(len(wine_figure.findall(readme)), 1)
        self.assertEqual(FOREIGN_WORDS.findall(wine_figure.sub("", readme)), [])
        for must in ("ffmpeg.exe is not included", "the folder that ffrelay.exe itself is in", "PATH",
                     "The Error box", "----- controller.c -----", "MIT"):
            self.assertIn(must, readme)
        for label in sorted(error_box_labels()):
            self.assertRegex(readme, rf"\r\n  {re.escape(label)}  ", f"the error box's label {label!r}")
        self.assertRegex(readme, r"\r\n  2 +at CreateProcess: ffmpeg\.exe was not found")

    def test_notices_cover_every_runtime_part_linked_in(self):
        notices = flat(self.texts["THIRD-PARTY-NOTICES.txt"].decode("utf-8"))
        owners = owning_packages(linked_runtime_files(LINK_MAP))
        sources = compiled_sources(UNSTRIPPED, MACHINE)
        required = {}  # what the notices must hold: text -> why
        for path, package in sorted(owners.items()):
            copyright_file = f"/usr/share/doc/{package}/copyright"
            if package.startswith("mingw-w64-"):
                stanzas, texts = machine_readable_copyright(copyright_file)
                for source in sorted(s for s in sources if s.startswith("mingw-w64-")):
                    matching = [s for s in stanzas if any(fnmatch.fnmatchcase(source, p) for p in s[0])]
                    self.assertTrue(matching, f"{source} is in no stanza of {copyright_file}")
                    _, holder, license_name = matching[-1]  # the last match decides
                    required[texts[license_name]] = f"{license_name} ({source})"
                    if holder != "public-domain":
                        required[holder] = f"the copyright of {source}"
            elif package.startswith(("gcc-mingw-w64-", "g++-mingw-w64-")):
                required[gcc_runtime_exception(copyright_file)] = f"the GCC runtime library exception ({path})"
                # Each of GCC's runtime libraries and objects is named.
                name = os.path.basename(path).removesuffix(".a")
                self.assertTrue(re.search(rf"(?<![\w+.]){re.escape(name)}(?![\w+])", notices),
                                f"THIRD-PARTY-NOTICES.txt does not name {name} ({path})")
            else:
                self.fail(f"{path}, of {package}, is linked in and has no notice")
        # The reading of the link worked: the start-up code and the threads
        # library are there, and the GCC runtime's archives were seen.
        self.assertTrue(any(s.startswith("mingw-w64-crt/crt/") for s in sources), sorted(sources))
        self.assertTrue(any(s.startswith("mingw-w64-libraries/winpthreads/") for s in sources), sorted(sources))
        self.assertTrue(any(p.startswith("g++-mingw-w64-") for p in owners.values()), owners)
        for text, why in sorted(required.items(), key=lambda item: item[1]):
            self.assertTrue(flat(text) in notices, f"THIRD-PARTY-NOTICES.txt lacks {why}")


class DebianPackage(unittest.TestCase):
    FILES = ["./usr/bin/ffrelay", "./usr/share/doc/ffrelay/changelog.gz", "./usr/share/doc/ffrelay/controllers.md.gz",
             "./usr/share/doc/ffrelay/copyright", "./usr/share/doc/ffrelay/examples/controller.py",
             "./usr/share/man/man1/ffrelay.1.gz"]
    PAGE = "usr/share/man/man1/ffrelay.1.gz"

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.root = cls.folder.name
        subprocess.run(["dpkg-deb", "-x", PACKAGE, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", PACKAGE, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_control_fields(self):
        architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                      check=True).stdout.strip()
        self.assertEqual(os.path.basename(PACKAGE), f"ffrelay_{VERSION}_{architecture}.deb")
        self.assertEqual(self.field("Package"), "ffrelay")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), architecture)
        depends = [d.strip().split()[0] for d in self.field("Depends").split(",")]
        self.assertIn("ffmpeg", depends)
        self.assertIn("libc6", depends)
        self.assertEqual(self.field("Section"), "video")
        self.assertEqual(self.field("Maintainer"), "The ffrelay project <packages@ffrelay.invalid>")
        summary, *rest = self.field("Description").splitlines()
        self.assertIn("relay", summary)
        self.assertTrue(rest, "no long description")

    def test_installs_the_program_its_manual_page_copyright_changelog_and_example(self):
        listing = subprocess.run(["dpkg-deb", "-c", PACKAGE], capture_output=True, text=True, check=True).stdout
        files = sorted(line.split()[-1] for line in listing.splitlines() if not line.startswith("d"))
        self.assertEqual(files, self.FILES)
        with open(os.path.join(self.root, "usr/share/doc/ffrelay/copyright"), encoding="utf-8") as file:
            copyright_text = file.read()
        self.assertTrue(copyright_text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        _, texts = machine_readable_copyright(os.path.join(self.root, "usr/share/doc/ffrelay/copyright"))
        license_text = read_source("LICENSE")
        self.assertEqual(flat(texts["Expat"]), flat(license_text[license_text.index("Permission"):]))

    def test_changelog_parses_and_begins_with_this_version(self):
        with gzip.open(os.path.join(self.root, "usr/share/doc/ffrelay/changelog.gz"), "rb") as changelog:
            text = changelog.read()
        self.assertRegex(text.split(b"\n", 1)[0].decode(), rf"^ffrelay \({re.escape(VERSION)}\) \w+; urgency=\w+$")
        with tempfile.NamedTemporaryFile(suffix=".changelog") as file:
            file.write(text)
            file.flush()
            parsed = subprocess.run(["dpkg-parsechangelog", "-l", file.name, "--all", "--format", "rfc822"],
                                    capture_output=True, text=True, timeout=60)
        self.assertEqual((parsed.returncode, parsed.stderr), (0, ""))
        versions = re.findall(r"(?m)^Version: (\S+)$", parsed.stdout)
        self.assertEqual(versions[0], VERSION)
        # Newest first, each version once: dpkg orders them as we do.
        for newer, older in zip(versions, versions[1:]):
            compared = subprocess.run(["dpkg", "--compare-versions", newer, "gt", older], timeout=60)
            self.assertEqual(compared.returncode, 0, f"{newer} above {older}")

    def test_example_controller_is_the_readmes_byte_for_byte(self):
        with open(os.path.join(self.root, "usr/share/doc/ffrelay/examples/controller.py"), "rb") as file:
            shipped = file.read()
        self.assertEqual(shipped, readme_controller().encode("utf-8"))
        self.assertIn(b"relay.stdout.read(1)", shipped)  # the README's reading found the controller

    def test_lintian_finds_no_error_no_warning_and_nothing_unhardened(self):
        result = subprocess.run(["lintian", "-I", "--pedantic", "--fail-on", "error,warning", PACKAGE],
                                capture_output=True, text=True, timeout=240)
        complaints = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(complaints, [], result.stdout + result.stderr)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        tags = re.findall(r"(?m)^\w: ffrelay: ([\w-]+)", result.stdout)
        self.assertEqual(sorted(set(tags) & UNHARDENED_TAGS), [], result.stdout)

    def test_program_is_hardened_as_debian_builds_programs(self):
        for program in (os.path.join(self.root, "usr/bin/ffrelay"), BUILT_PROGRAM):
            result = subprocess.run(["hardening-check", program], capture_output=True, text=True, timeout=60)
            found = dict(line.strip().split(": ", 1) for line in result.stdout.splitlines()[1:])
            for check in HARDENED:
                with self.subTest(program=program, check=check):
                    self.assertRegex(found.get(check, "not reported"), r"^yes\b", result.stdout + result.stderr)

    def test_program_is_linked_against_the_shared_c_library(self):
        program = os.path.join(self.root, "usr/bin/ffrelay")
        headers = subprocess.run(["readelf", "-W", "--file-header", "--program-headers", "--dynamic", program],
                                 capture_output=True, text=True, check=True).stdout
        self.assertRegex(headers, r"Type:\s+DYN ")  # position-independent
        self.assertRegex(headers, r"Requesting program interpreter: /\S+/ld-linux")
        # The C library and its loader alone: the C++ runtime is linked in,
        # so that a start loads and relocates no more than it must.
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", headers)
        self.assertEqual([name for name in needed if not name.startswith("ld-linux")], ["libc.so.6"])
        self.assertRegex(headers, r"\bGNU_RELRO\b")

    def test_manual_page_renders_without_warnings_and_man_finds_it(self):
        page = os.path.join(self.root, self.PAGE)
        environment = dict(os.environ, MANWIDTH="80", LANG="C.UTF-8", MAN_DISABLE_SECCOMP="1")
        shown = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True, env=environment,
                               timeout=60)
        self.assertEqual((shown.returncode, shown.stderr), (0, ""))
        with gzip.open(page, "rb") as source:
            checked = subprocess.run(["groff", "-man", "-ww", "-z"], input=source.read(), capture_output=True,
                                     timeout=60)
        self.assertEqual((checked.returncode, checked.stderr), (0, b""))
        headings = re.findall(r"(?m)^([A-Z][A-Z ]+)$", shown.stdout)
        self.assertEqual(headings, ["NAME", "SYNOPSIS", "DESCRIPTION", "PROTOCOL", "LIMITS", "SIGNALS",
                                    "EXIT STATUS", "FINDING FFMPEG", "ENVIRONMENT", "EXAMPLE", "SEE ALSO"])
        self.assertRegex(shown.stdout, rf"(?m)^ffrelay {re.escape(VERSION)} .* FFRELAY\(1\)$")
        self.assertIn("ffmpeg(1)", shown.stdout)
        # Every variable the program reads has its entry, and on Linux the
        # child is ffmpeg: ffmpeg.exe only as the Windows build's.
        environment_section = shown.stdout[shown.stdout.index("\nENVIRONMENT\n"):shown.stdout.index("\nEXAMPLE\n")]
        names = environment_variables()
        self.assertEqual(names, {"FFRELAY_CHUNK_BYTES", "FFRELAY_FFMPEG", "FFRELAY_NO_ERROR_BOX", "FFRELAY_TRACE"})
        for name in sorted(names):
            self.assertRegex(environment_section, rf"(?m)^       {name}$")
        finding = shown.stdout[shown.stdout.index("\nFINDING FFMPEG\n"):shown.stdout.index("\nENVIRONMENT\n")]
        self.assertEqual(flat(finding).count("ffmpeg.exe"), 1, finding)
        self.assertIn("Only the Windows build, ffrelay.exe, looks for ffmpeg.exe, as Windows finds a program",
                      flat(finding))
        # What it names of the package's documentation is there.
        documents = set(re.findall(r"/usr/share/doc/ffrelay/[\w./-]*\w", shown.stdout))
        self.assertIn("/usr/share/doc/ffrelay/examples/controller.py", documents)
        self.assertIn("/usr/share/doc/ffrelay/controllers.md.gz", documents)
        for document in sorted(documents):
            self.assertTrue(os.path.isfile(os.path.join(self.root, document[1:])), document)
        # Installed, the page is where `man ffrelay` looks.
        found = subprocess.run(["man", "-w", "ffrelay"], capture_output=True, text=True, timeout=60,
                               env=dict(environment, MANPATH=os.path.join(self.root, "usr/share/man")))
        self.assertEqual(found.stdout.strip(), page, found.stderr)

    def test_manual_page_example_runs_as_shown(self):
        page = os.path.join(self.root, "usr/share/man/man1/ffrelay.1.gz")
        shown = subprocess.run(["man", "-l", page], capture_output=True, text=True, timeout=60,
                               env=dict(os.environ, MANWIDTH="80", LANG="C.UTF-8", MAN_DISABLE_SECCOMP="1")).stdout
        section = shown[shown.index("\nEXAMPLE\n"):shown.index("\nSEE ALSO\n")]
        code = "\n".join(line[11:] for line in section.splitlines() if line.startswith("           "))
        with tempfile.TemporaryDirectory() as folder:
            environment = dict(os.environ, PATH=os.path.join(self.root, "usr/bin") + os.pathsep + os.environ["PATH"])
            result = subprocess.run([sys.executable, "-c", code], cwd=folder, env=environment, capture_output=True,
                                    text=True, timeout=240)
            self.assertEqual((result.returncode, result.stdout), (0, "ffmpeg exited with 0\n"), result.stderr)
            probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                    "stream=nb_read_frames", "-of", "csv=p=0", "out.mp4"], cwd=folder,
                                   capture_output=True, text=True, timeout=120)
        self.assertEqual(probe.stdout.strip(), re.search(r"WIDTH, HEIGHT, FRAMES = \d+, \d+, (\d+)", code).group(1))
        # When ffmpeg fails, the example shows ffmpeg's own words for it,
        # and no trace of Python's.
        failing = code.replace('"out.mp4"', '"/nonexistent/out.mp4"')
        self.assertNotEqual(failing, code)
        with tempfile.TemporaryDirectory() as folder:
            result = subprocess.run([sys.executable, "-c", failing], cwd=folder, env=environment, capture_output=True,
                                    text=True, timeout=240)
        self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
        self.assertIn("/nonexistent/out.mp4: No such file or directory", result.stderr)
        self.assertNotIn("Traceback", result.stderr)

    def test_unpacked_program_relays_frames_into_ffmpeg(self):
        pictures = frames(12, 64, 48, seed=3)
        relay = os.path.join(self.root, "usr", "bin", "ffrelay")
        code, acks, log = relay_frames(relay, pictures, 64, 48, wait_for_each_ack=True)
        self.assertEqual(code, 0, log[-2000:])
        self.assertEqual(acks, b"!" * len(pictures))
        self.assertEqual(checksums(log), [(len(p), hashlib.md5(p).hexdigest()) for p in pictures])


if __name__ == "__main__":
    case = {"zip": WindowsZip, "deb": DebianPackage}[KIND]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
