#!/usr/bin/python3
"""Checks the hardening of a built ctl from its ELF headers and its code.

    scripts/check_hardening.py [--symbols FILE] [--static-pie] [--compile-commands FILE] BINARY

Prints each fact and exits with 1 when one is missing:

  PIE            ELF type DYN (position-independent, so its load address is
                 randomised); with --static-pie also no program interpreter
  RELRO          a GNU_RELRO segment that covers the whole GOT
  BIND_NOW       DT_FLAGS BIND_NOW or DT_FLAGS_1 NOW: every GOT slot is filled
                 at start-up, so the segment can be made read-only at once
  stack guard    ctl's own functions (namespace ctl) call __stack_chk_fail
  fortify        ctl's own functions call a fortified __*_chk function, one
                 of those that the compiler makes with ctl's flags

Compilers fortify different sets of calls with the same C library: with
glibc 2.36 in C++, g++ 12 checks memcpy, memmove, memset, read, poll and
snprintf, clang 14 only the first three. A build without _FORTIFY_SOURCE
or without optimisation checks none. With --compile-commands (the
compile_commands.json of ctl's build tree) the check compiles a small probe
with the compiler and flags of ctl's own sources and reads which __*_chk
functions it calls: that set must not be empty, and ctl's fortified calls
of the probed functions must come from it.

A stripped binary (the packaged one) has no symbols: --symbols names the
file that holds them, such as the detached debug file of the -dbgsym
package. The tools can be chosen with READELF, OBJDUMP and NM (a cross
toolchain's own). Debian's hardening-check does not know static PIEs: it
looks for an interpreter and for fortified calls through the PLT.
"""

import argparse
import bisect
import os
import json
import re
import shlex
import subprocess
import sys
import tempfile

READELF = os.environ.get("READELF") or "readelf"
OBJDUMP = os.environ.get("OBJDUMP") or "objdump"
NM = os.environ.get("NM") or "nm"

# Call and tail-call mnemonics of the architectures ctl is built for.
BRANCHES = {"call", "callq", "calll", "jmp", "jmpq", "bl", "blx", "b", "brasl", "jg"}
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s+(?:\S+,)?(?:0x)?([0-9a-f]+)(?:\s+<[^>]*>)?\s*$")
STACK_GUARD = {"__stack_chk_fail", "__stack_chk_fail_local"}
FORTIFIED = re.compile(r"^_{2,3}\w+_chk$")


def tool(*command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if result.returncode != 0:
        sys.exit(f"check_hardening: {' '.join(command)}: {result.stderr.decode(errors='replace').strip()}")
    return result.stdout.decode(errors="replace")


def elf_type(binary):
    match = re.search(r"^\s*Type:\s+(\w+)", tool(READELF, "-hW", binary), re.M)
    return match.group(1) if match else "?"


def segments(binary):
    """(type, virtual address, memory size) of every program header."""
    found = []
    for line in tool(READELF, "-lW", binary).splitlines():
        fields = line.split()
        if len(fields) >= 6 and fields[1].startswith("0x") and fields[2].startswith("0x"):
            found.append((fields[0], int(fields[2], 16), int(fields[5], 16)))
    return found


def sections(binary):
    """Address and size of every section, by name."""
    found = {}
    for match in re.finditer(r"^\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s",
                             tool(READELF, "-SW", binary), re.M):
        found[match.group(1)] = (int(match.group(2), 16), int(match.group(3), 16))
    return found


def dynamic_flags(binary):
    """The words of the FLAGS and FLAGS_1 entries of the dynamic section."""
    words = set()
    for line in tool(READELF, "-dW", binary).splitlines():
        if "(FLAGS)" in line or "(FLAGS_1)" in line:
            words.update(line.split(")", 1)[1].replace("Flags:", "").split())
    return words


def functions(symbol_file):
    """Sorted function start addresses, and the demangled names at each address."""
    names = {}
    for line in tool(NM, "-C", "--defined-only", symbol_file).splitlines():
        parts = line.split(" ", 2)
        # Local labels (".L34") that some 32-bit objects leave in the symbol
        # table are places inside a function, not functions of their own.
        if len(parts) == 3 and parts[1] in "TtWwi" and not parts[2].startswith(".L"):
            names.setdefault(int(parts[0], 16), []).append(parts[2])
    return sorted(names), names


def calls(binary):
    """(address of the instruction, target address) of every direct call or branch."""
    found = []
    for line in tool(OBJDUMP, "-d", "--no-show-raw-insn", binary).splitlines():
        match = INSTRUCTION.match(line)
        if match and match.group(2) in BRANCHES:
            found.append((int(match.group(1), 16), int(match.group(3), 16)))
    return found


def callers_of(wanted, binary, symbol_file):
    """{callee name: set of names of the functions that call it} for the callees wanted() accepts."""
    starts, names = functions(symbol_file)
    targets = {address: name for address, all_names in names.items() for name in all_names if wanted(name)}
    found = {}
    for source, target in calls(binary):
        if target in targets:
            index = bisect.bisect_right(starts, source) - 1
            caller = names[starts[index]][0] if index >= 0 else "?"
            if caller not in targets.values():
                found.setdefault(targets[target], set()).add(caller)
    return found


# Calls of the kinds ctl makes, each writing a run-time number of bytes into
# a buffer whose size the compiler knows: with fortification on, each becomes
# its checked form where this compiler and C library check it.
PROBE = r"""
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>
char probe_buffer[64];
pollfd probe_fds[4];
void probe_memcpy(const char* s, unsigned long n) { std::memcpy(probe_buffer, s, n); }
void probe_memmove(unsigned long n) { std::memmove(probe_buffer, probe_buffer + 1, n); }
void probe_memset(int c, unsigned long n) { std::memset(probe_buffer, c, n); }
int probe_snprintf(unsigned long n, unsigned x) { return std::snprintf(probe_buffer, n, "%x", x); }
long probe_read(int fd, unsigned long n) { return ::read(fd, probe_buffer, n); }
int probe_poll(unsigned long n) { return ::poll(probe_fds, n, 0); }
"""
PROBED = {"memcpy", "memmove", "memset", "snprintf", "read", "poll"}


def compile_command(database):
    """The compiler's arguments for one of ctl's own sources, and the folder it ran in."""
    with open(database, encoding="utf-8") as file:
        entries = json.load(file)
    for entry in entries:
        if re.search(r"/src/ctl/[^/]+\.cpp$", entry["file"]):
            arguments = entry.get("arguments") or shlex.split(entry["command"])
            return arguments, entry["directory"]
    sys.exit(f"check_hardening: {database}: no entry for a source of src/ctl")


def fortified_by_compiler(database):
    """The __*_chk functions the probe calls when built like ctl's own sources."""
    arguments, directory = compile_command(database)
    kept, skip = [], False
    for argument in arguments[1:]:
        if skip:
            skip = False
        elif argument in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
        elif not (argument.startswith(("-MF", "-MT", "-MQ")) or argument in ("-MD", "-MMD")):
            kept.append(argument)
    # The probe's source is whatever came after the removed -c; drop ctl's own file.
    kept = [argument for argument in kept if not argument.endswith(".cpp")]
    with tempfile.TemporaryDirectory(prefix="ctl-fortify-probe-") as folder:
        source, probe = os.path.join(folder, "probe.cpp"), os.path.join(folder, "probe.o")
        with open(source, "w", encoding="utf-8") as file:
            file.write(PROBE)
        # Its warnings are not ctl's: -w keeps a -Werror build's probe compiling.
        subprocess.run([arguments[0], *kept, "-w", "-c", source, "-o", probe], cwd=directory, check=False)
        if not os.path.exists(probe):
            sys.exit(f"check_hardening: the fortification probe did not compile with {arguments[0]}")
        undefined = tool(NM, "-u", probe).split()
    return sorted({name for name in undefined if FORTIFIED.match(name) and name not in STACK_GUARD})


def own(names):
    return sorted(name for name in names if name.startswith("ctl::"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--symbols", help="file with the binary's symbol table (default: the binary)")
    parser.add_argument("--static-pie", action="store_true", help="require a static PIE: no interpreter")
    parser.add_argument("--compile-commands", metavar="FILE",
                        help="compile_commands.json of ctl's build: probe which calls its compiler fortifies")
    arguments = parser.parse_args()
    binary, symbol_file = arguments.binary, arguments.symbols or arguments.binary
    failures = []

    def fact(ok, text):
        print(f"{'ok  ' if ok else 'FAIL'} {text}")
        if not ok:
            failures.append(text)

    kind = elf_type(binary)
    fact(kind == "DYN", f"ELF type {kind} (position-independent: DYN)")
    program_headers = segments(binary)
    interpreters = [s for s in program_headers if s[0] == "INTERP"]
    if arguments.static_pie:
        fact(not interpreters, "no program interpreter (static PIE)" if not interpreters
             else "has a program interpreter: not a static PIE")

    relro = [(start, start + size) for kind, start, size in program_headers if kind == "GNU_RELRO"]
    got = {name: span for name, span in sections(binary).items() if name in (".got", ".got.plt")}
    covered = relro and got and all(relro[0][0] <= start and start + size <= relro[0][1]
                                    for start, size in got.values())
    got_text = ", ".join(f"{name} 0x{start:x}-0x{start + size:x}" for name, (start, size) in sorted(got.items()))
    relro_text = f"0x{relro[0][0]:x}-0x{relro[0][1]:x}" if relro else "none"
    fact(bool(covered), f"GNU_RELRO {relro_text} covers the GOT ({got_text or 'no GOT found'})")

    flags = dynamic_flags(binary)
    fact("BIND_NOW" in flags or "NOW" in flags, f"dynamic flags: {' '.join(sorted(flags)) or 'none'} (BIND_NOW)")

    guards = callers_of(lambda name: name in STACK_GUARD, binary, symbol_file)
    guarded = own(set().union(*guards.values())) if guards else []
    fact(bool(guarded), f"__stack_chk_fail called from {len(guarded)} of ctl's own functions"
         + (f", e.g. {guarded[0]}" if guarded else ""))

    fortified = callers_of(lambda name: FORTIFIED.match(name) and name not in STACK_GUARD, binary, symbol_file)
    own_calls = sorted((callee, caller) for callee, callers in fortified.items() for caller in own(callers))
    fact(bool(own_calls), "fortified calls in ctl's own functions: "
         + ("; ".join(f"{callee} from {caller}" for callee, caller in own_calls) or "none"))
    if arguments.compile_commands:
        made = fortified_by_compiler(arguments.compile_commands)
        fact(bool(made), "the compiler with ctl's flags fortifies: " + (" ".join(made) or "no call of the probe"))
        strange = sorted({callee for callee, _ in own_calls if callee.strip("_")[:-4] in PROBED} - set(made))
        if made and strange:
            fact(False, f"ctl calls checked forms its compiler does not make with its flags: {' '.join(strange)}")

    if failures:
        print(f"check_hardening: {len(failures)} fact(s) missing in {binary}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
