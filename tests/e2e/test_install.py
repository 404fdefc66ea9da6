"""What an administrator gets: the manual page ctl(1), the licence,
`cmake --install` and the Debian package, whose installed ctl runs against a
private bus.

The build tree is the one that holds CTL_BINARY (or CTL_BUILD_DIR when set):
the suite installs what that tree has built. The package is the one
CTL_PACKAGE names, built by scripts/package.sh, which runs DebianPackage on
it; without CTL_PACKAGE those tests are skipped.
"""

import gzip
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

import support
from support import CTL, FIXTURES, SOURCE_DIR, ctl_env

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
import architectures  # noqa: E402  (the release architectures: found through the path above)

BUILD_DIR = os.environ.get("CTL_BUILD_DIR") or os.path.dirname(os.path.abspath(CTL))
PACKAGE = os.environ.get("CTL_PACKAGE")
MAN_PAGE = os.path.join(SOURCE_DIR, "man", "ctl.1")
LICENSE = os.path.join(SOURCE_DIR, "LICENSE")
COPYRIGHT = os.path.join(SOURCE_DIR, "debian", "copyright")
FIXTURE = os.path.join(FIXTURES, "example_a.json")
TOOL_TIMEOUT = 240.0

# What `cmake --install` puts under its prefix, and the package under /usr
# (with the Debian changelog and the lintian overrides).
INSTALLED_FILES = {"bin/ctl", "share/man/man1/ctl.1.gz", "share/doc/ctl/copyright"}
PACKAGED_FILES = INSTALLED_FILES | {"share/doc/ctl/changelog.gz", "share/lintian/overrides/ctl"}
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "EXIT STATUS", "DIAGNOSTICS", "EXAMPLE",
            "SEE ALSO"]


def fixture_report():
    """The report of the default fixture, byte for byte."""
    with open(FIXTURE, encoding="utf-8") as file:
        texts = {name: value["s"] for name, value in json.load(file)["properties"].items() if "s" in value}
    return support.report({
        **support.EXAMPLE_A_NUMBER_VALUES,
        "DRM key": texts["DrmKey"],
        "Current unit": texts["CurrentUnit"],
        "Boosted cgroup": texts["PrevCgroup"],
    })


def run(command, **kwargs):
    """Run a tool with a fixed locale and page width; its output as bytes."""
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANPAGER="cat", PAGER="cat")
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env, timeout=TOOL_TIMEOUT, check=False, **kwargs)


def elf_flags(binary):
    """An ELF program's e_flags: which ABI of its machine it follows (ARM's float ABI)."""
    with open(binary, "rb") as file:
        header = file.read(52)
    offset = 36 if header[4] == 1 else 48
    return int.from_bytes(header[offset:offset + 4], "little" if header[5] == 1 else "big")


def package_architecture(binary):
    """The architecture the package of binary must name: the host's for a
    program built for the host's machine, else the cross architecture whose
    programs' ELF header reads as binary's (scripts/architectures.py)."""
    machine = support.elf_machine(binary)
    if machine == support.elf_machine(os.path.realpath(sys.executable)):
        return run(["dpkg", "--print-architecture"]).stdout.decode().strip()
    flags = elf_flags(binary)
    matching = [arch.name for arch in architectures.architectures()
                if (arch.elf_machine, arch.elf_bits) == machine and flags & arch.elf_flags == arch.elf_flags]
    if len(matching) != 1:
        raise AssertionError(f"{binary}: ELF machine {machine}, flags {flags:#x}: architectures {matching}")
    return matching[0]


def files_under(root):
    """Every file below root, as paths relative to it."""
    return {os.path.relpath(os.path.join(folder, name), root)
            for folder, _, names in os.walk(root) for name in names}


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as file:
        return re.search(r"^project\(ctl VERSION ([^ )]+)", file.read(), re.MULTILINE).group(1)


def control_fields(text):
    """The fields of a Debian control file; continuation lines joined with line feeds."""
    fields, name = {}, None
    for line in text.splitlines():
        if line[:1] in (" ", "\t") and name:
            fields[name] += "\n" + line[1:]
        elif ":" in line:
            name, value = line.split(":", 1)
            fields[name] = value.strip()
    return fields


def needed_libraries(binary):
    """The shared libraries an ELF binary names as NEEDED: none for a static one."""
    dynamic = run(["readelf", "-d", binary])
    return re.findall(rb"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic.stdout)


class BuildTree(unittest.TestCase):
    """Fails early and plainly when the build tree is not where the suite looks."""

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD_DIR, "CMakeCache.txt")):
            raise AssertionError(f"no configured build tree at {BUILD_DIR} "
                                 "(set CTL_BUILD_DIR, or CTL_BINARY to the ctl it built)")

    def assertRunClean(self, result, what):
        self.assertEqual((result.returncode, result.stderr.decode(errors="replace")), (0, ""), what)


class ManualPage(BuildTree):

    def test_renders_without_warnings(self):
        cases = [
            ("groff, all warnings", ["groff", "-man", "-ww", "-z", MAN_PAGE]),
            ("groff for a UTF-8 terminal", ["groff", "-man", "-ww", "-z", "-Tutf8", MAN_PAGE]),
            ("man, local file", ["man", "--warnings=w", "-l", MAN_PAGE]),
        ]
        for name, command in cases:
            with self.subTest(name):
                self.assertRunClean(run(command), " ".join(command))

    def test_has_every_section(self):
        page = run(["man", "-l", MAN_PAGE]).stdout.decode()
        headings = [line for line in page.splitlines() if re.fullmatch(r"[A-Z][A-Z ]*", line)]
        self.assertEqual(headings, SECTIONS)

    def test_example_is_the_report_ctl_prints(self):
        page = run(["man", "-l", MAN_PAGE]).stdout.decode()
        # The example starts after the command line "$ ctl" and ends at the first blank line.
        parts = re.split(r"\n *\$ ctl\n", page, maxsplit=1)
        self.assertEqual(len(parts), 2, "no example run of ctl in the page")
        example = textwrap.dedent(parts[1].split("\n\n", 1)[0]) + "\n"
        self.assertEqual(example, fixture_report().decode())


def licence_text(path, indented):
    """The permission text of a licence file: from "Permission" on, as plain lines."""
    with open(path, encoding="utf-8") as file:
        text = file.read()
    text = text[text.index("Permission"):]
    if indented:  # a DEP-5 paragraph: one space of indent, "." for an empty line
        text = "\n".join("" if line == " ." else line.removeprefix(" ") for line in text.splitlines())
    return text.strip()


class Licence(unittest.TestCase):

    def test_copyright_file_carries_the_licence_text(self):
        self.assertEqual(licence_text(COPYRIGHT, indented=True), licence_text(LICENSE, indented=False))
        with open(COPYRIGHT, encoding="utf-8") as file:
            self.assertRegex(file.read(), r"(?m)^Copyright: \d{4} The ctl developers$")


class CmakeInstall(BuildTree):

    def test_installs_program_page_and_copyright_under_prefix(self):
        with tempfile.TemporaryDirectory(prefix="ctl-install-") as prefix:
            self.assertRunClean(run(["cmake", "--install", BUILD_DIR, "--prefix", prefix]), "cmake --install")
            self.assertEqual(files_under(prefix), INSTALLED_FILES)
            program = os.path.join(prefix, "bin", "ctl")
            self.assertTrue(os.access(program, os.X_OK), "bin/ctl is not executable")
            with open(program, "rb") as installed, open(CTL, "rb") as built:
                self.assertEqual(installed.read(), built.read())
            with gzip.open(os.path.join(prefix, "share", "man", "man1", "ctl.1.gz")) as page, \
                    open(MAN_PAGE, "rb") as source:
                self.assertEqual(page.read(), source.read())
            with open(os.path.join(prefix, "share", "doc", "ctl", "copyright"), "rb") as installed, \
                    open(COPYRIGHT, "rb") as source:
                self.assertEqual(installed.read(), source.read())


class DebianPackage(unittest.TestCase):
    """The package that CTL_PACKAGE names, unpacked into a folder of the suite's own."""

    @classmethod
    def setUpClass(cls):
        if not PACKAGE:
            raise unittest.SkipTest("no CTL_PACKAGE: scripts/package.sh builds the package and tests it")
        cls.package = PACKAGE
        cls.folder = cls.enterClassContext(tempfile.TemporaryDirectory(prefix="ctl-deb-"))
        cls.root = os.path.join(cls.folder, "root")
        extracted = run(["dpkg-deb", "-x", cls.package, cls.root])
        if extracted.returncode != 0:
            raise AssertionError(f"dpkg-deb -x failed: {extracted.stderr.decode()}")

    def control(self):
        info = run(["dpkg-deb", "-I", self.package, "control"])
        self.assertEqual(info.returncode, 0, info.stderr.decode(errors="replace"))
        return control_fields(info.stdout.decode())

    def test_metadata(self):
        fields = self.control()
        architecture = package_architecture(os.path.join(self.root, "usr", "bin", "ctl"))
        expected = {"Package": "ctl", "Version": project_version(), "Section": "admin", "Priority": "optional",
                    "Architecture": architecture}
        self.assertEqual({name: fields.get(name) for name in expected}, expected)
        self.assertRegex(fields.get("Maintainer", ""), r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        summary, _, long_description = fields.get("Description", "").partition("\n")
        self.assertTrue(summary, "no one-line description")
        self.assertIn("Karsell daemon", long_description)
        self.assertEqual(os.path.basename(self.package), f"ctl_{project_version()}_{architecture}.deb")

    def test_names_what_the_static_link_took_in(self):
        fields = self.control()
        self.assertEqual(needed_libraries(os.path.join(self.root, "usr", "bin", "ctl")), [])
        # No shared library to depend on; the C library and gcc's run-time
        # libraries are inside the binary, so their sources are named.
        self.assertIsNone(fields.get("Depends"))
        sources = [entry.split(" ", 1)[0] for entry in fields.get("Built-Using", "").split(", ")]
        self.assertIn("glibc", sources)
        self.assertTrue(any(re.fullmatch(r"gcc-\d+", source) for source in sources), sources)
        for entry in fields["Built-Using"].split(", "):
            self.assertRegex(entry, r"^[a-z0-9.+-]+ \(= [^)]+\)$")

    def test_holds_what_cmake_installs_under_usr_and_the_changelog(self):
        self.assertEqual(files_under(self.root), {os.path.join("usr", path) for path in PACKAGED_FILES})
        with gzip.open(os.path.join(self.root, "usr", "share", "man", "man1", "ctl.1.gz")) as page, \
                open(MAN_PAGE, "rb") as source:
            self.assertEqual(page.read(), source.read())
        with open(os.path.join(self.root, "usr", "share", "doc", "ctl", "copyright"), "rb") as packaged, \
                open(COPYRIGHT, "rb") as source:
            self.assertEqual(packaged.read(), source.read())
        page = os.path.join(self.root, "usr", "share", "man", "man1", "ctl.1.gz")
        result = run(["man", "--warnings=w", "-l", page])
        self.assertEqual((result.returncode, result.stderr), (0, b""), "man -l on the packaged page")

    def test_installed_ctl_reports_on_a_private_bus(self):
        installed = os.path.join(self.root, "usr", "bin", "ctl")
        with support.private_bus.PrivateBus(FIXTURE) as bus:
            result = support.finish(support.start_ctl(ctl_env(bus.address), command=[*support.WRAPPER, installed]))
        self.assertEqual(result, support.Result(fixture_report(), b"", 0))


if __name__ == "__main__":
    unittest.main()
