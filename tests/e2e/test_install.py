"""What an administrator gets: the manual page ctl(1), `cmake --install` and
the Debian package, whose installed ctl runs against a private bus.

The build tree is the one that holds CTL_BINARY (or CTL_BUILD_DIR when set):
the suite installs and packages what that tree has built.
"""

import glob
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

BUILD_DIR = os.environ.get("CTL_BUILD_DIR") or os.path.dirname(os.path.abspath(CTL))
MAN_PAGE = os.path.join(SOURCE_DIR, "man", "ctl.1")
FIXTURE = os.path.join(FIXTURES, "example_a.json")
TOOL_TIMEOUT = 240.0  # cpack strips, runs dpkg-shlibdeps and compresses: seconds, not minutes

# What `cmake --install` puts under its prefix, and the package under /usr.
INSTALLED_FILES = {"bin/ctl", "share/man/man1/ctl.1.gz"}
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


# The Debian architectures we build for, by ELF machine and word size.
DEBIAN_ARCHITECTURES = {(62, 64): "amd64", (3, 32): "i386", (22, 64): "s390x", (40, 32): "armhf",
                        (183, 64): "arm64"}


def package_architecture(binary):
    """The architecture the package of binary must name: the host's for a
    program built for the host's machine, else the one it was built for."""
    machine = support.elf_machine(binary)
    if machine == support.elf_machine(os.path.realpath(sys.executable)):
        return run(["dpkg", "--print-architecture"]).stdout.decode().strip()
    return DEBIAN_ARCHITECTURES[machine]


def files_under(root):
    """Every file below root, as paths relative to it."""
    return {os.path.relpath(os.path.join(folder, name), root)
            for folder, _, names in os.walk(root) for name in names}


def project_version():
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as file:
        match = re.search(r"^CMAKE_PROJECT_VERSION:\w+=(.+)$", file.read(), re.MULTILINE)
    return match.group(1)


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
        if not os.path.isfile(os.path.join(BUILD_DIR, "CPackConfig.cmake")):
            raise AssertionError(f"no configured build tree with packaging at {BUILD_DIR} "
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


class CmakeInstall(BuildTree):

    def test_installs_program_and_page_under_prefix(self):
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


class DebianPackage(BuildTree):
    """One package built from the build tree, into a folder of the suite's own.

    cpack first brings the build tree up to date (its preinstall step): after
    the build that precedes the tests it has nothing to do.
    """

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.folder = cls.enterClassContext(tempfile.TemporaryDirectory(prefix="ctl-deb-"))
        built = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                     "-B", os.path.join(cls.folder, "out")])
        if built.returncode != 0:
            raise AssertionError(f"cpack failed: {built.stdout.decode()}{built.stderr.decode()}")
        packages = glob.glob(os.path.join(cls.folder, "out", "*.deb"))
        if len(packages) != 1:
            raise AssertionError(f"cpack made {packages} instead of one package")
        cls.package = packages[0]
        cls.root = os.path.join(cls.folder, "root")
        extracted = run(["dpkg-deb", "-x", cls.package, cls.root])
        if extracted.returncode != 0:
            raise AssertionError(f"dpkg-deb -x failed: {extracted.stderr.decode()}")

    def control(self):
        info = run(["dpkg-deb", "-I", self.package, "control"])
        self.assertRunClean(info, "dpkg-deb -I")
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

    def test_dependencies_come_from_the_binary(self):
        depends = self.control().get("Depends")
        if needed_libraries(os.path.join(self.root, "usr", "bin", "ctl")):
            self.assertRegex(depends or "", r"(^|, )libc6 \(>= [^)]+\)")
        else:
            # The default, fully static ctl needs no shared library.
            self.assertIsNone(depends)

    def test_holds_what_cmake_installs_under_usr(self):
        self.assertEqual(files_under(self.root), {os.path.join("usr", path) for path in INSTALLED_FILES})
        with gzip.open(os.path.join(self.root, "usr", "share", "man", "man1", "ctl.1.gz")) as page, \
                open(MAN_PAGE, "rb") as source:
            self.assertEqual(page.read(), source.read())
        self.assertRunClean(run(["man", "--warnings=w", "-l",
                                 os.path.join(self.root, "usr", "share", "man", "man1", "ctl.1.gz")]),
                            "man -l on the packaged page")

    def test_installed_ctl_reports_on_a_private_bus(self):
        installed = os.path.join(self.root, "usr", "bin", "ctl")
        with support.private_bus.PrivateBus(FIXTURE) as bus:
            result = support.finish(support.start_ctl(ctl_env(bus.address), command=[*support.WRAPPER, installed]))
        self.assertEqual(result, support.Result(fixture_report(), b"", 0))


if __name__ == "__main__":
    unittest.main()
