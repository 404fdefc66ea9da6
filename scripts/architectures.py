#!/usr/bin/python3
"""The release architectures that are built with a cross compiler and tested
under qemu-user: the configure presets of CMakePresets.json that inherit
"cross", which are the only list of them.

    scripts/architectures.py            # one line each: ARCH TRIPLET QEMU
    scripts/architectures.py ARCH...    # the same, for those named; fails on an unknown one
    scripts/architectures.py --toolchain ARCH  # its preset's -D options for the toolchain file

Each is named as Debian names it (the package's Architecture, sbuild's
--host), and gives its GNU triplet (the cross compiler is g++-TRIPLET), its
qemu-user program and how its programs' ELF header reads (architecture()).
"""

import json
import os
import sys
from typing import NamedTuple

PRESETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakePresets.json")


class Architecture(NamedTuple):
    name: str
    triplet: str
    qemu: str
    elf_machine: int
    elf_bits: int
    elf_flags: int  # bits of e_flags that must be set, where the machine alone is ambiguous
    cache: dict  # the preset's cache variables, which the toolchain file reads


def architectures():
    """Every cross architecture, in the order of the presets."""
    with open(PRESETS, encoding="utf-8") as file:
        presets = json.load(file)["configurePresets"]
    found = []
    for preset in presets:
        inherits = preset.get("inherits", [])
        if "cross" not in ([inherits] if isinstance(inherits, str) else inherits):
            continue
        variables = preset["cacheVariables"]
        elf = preset["vendor"]["ctl"]["elf"]
        found.append(Architecture(preset["name"], variables["CTL_CROSS_TRIPLET"], variables["CTL_CROSS_QEMU"],
                                  elf["machine"], elf["bits"], elf.get("flags", 0), variables))
    return found


def main(names):
    known = {arch.name: arch for arch in architectures()}
    if names[:1] == ["--toolchain"] and len(names) == 2 and names[1] in known:
        print(" ".join(f"-D{name}={value}" for name, value in known[names[1]].cache.items()
                       if name.startswith("CTL_CROSS_")))
        return 0
    unknown = [name for name in names if name not in known]
    if unknown:
        print(f"architectures: unknown {' '.join(unknown)} (known: {' '.join(known)})", file=sys.stderr)
        return 2
    for arch in (known[name] for name in names) if names else known.values():
        print(arch.name, arch.triplet, arch.qemu)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
