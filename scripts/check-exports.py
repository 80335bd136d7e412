#!/usr/bin/env python3
"""Checks that a linked program or a library exports only the names its public headers declare.

A public header is one whose extern "C" block is marked for export with `#pragma GCC visibility
push(default)` ... `pop`; the library is built with hidden visibility, so nothing else is exported. An
exported name is a defined global or weak symbol of default (or protected) visibility: in the dynamic
symbol table of a linked program or shared object, or in the symbol tables of a static library's objects.
Each exported C name must be declared (as a function, `name(`, or an `extern` object) between the marks
of a public header; an exported C++ name is always a leak, since the marked blocks are extern "C". The
standard library's own template instantiations, which its headers mark for export, are not ours.

Link-time-optimized objects hold no machine code and no symbols of their own: give such builds a linked
program (the tests link one with -rdynamic) rather than the library.
Usage: check-exports.py [--readelf READELF] SOURCE_DIR ARTIFACT"""
import argparse
import re
import subprocess
import sys
from pathlib import Path

PUSH = "#pragma GCC visibility push(default)"
POP = "#pragma GCC visibility pop"
# Names the C runtime start files and the linker define in every program.
PROGRAM_NAMES = {"main", "_start", "_init", "_fini", "_IO_stdin_used", "__data_start", "data_start",
                 "__dso_handle", "_edata", "_end", "__bss_start", "__libc_csu_init", "__libc_csu_fini"}
# A mangled name of the standard library's (std::, __gnu_cxx::, __cxxabiv1::), nested or not, const or
# not, a static local of one of its functions (Z), or a generated table or guard of one. The mangled
# form says it exactly, whatever a demangled template's return type would put in front.
STANDARD_LIBRARY = re.compile(r"^_Z(?:T[VISHT]|GV)?Z?N?[rVK]*(?:St|9__gnu_cxx|10__cxxabiv1)")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def public_declarations(source_dir):
    """The names declared between the export marks of every public header, and those headers."""
    names, headers = set(), []
    for header in sorted(source_dir.rglob("*.h")):
        text = header.read_text(errors="replace")
        regions = re.findall(re.escape(PUSH) + r"(.*?)" + re.escape(POP), text, flags=re.S)
        if not regions:
            continue
        headers.append(header)
        for region in map(strip_comments, regions):
            names |= set(re.findall(r"\b([A-Za-z_]\w*)\s*\(", region))
            names |= set(re.findall(r"\bextern\b[^;(=]*?\b([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*;", region))
    return names, headers


def readelf_symbols(readelf, artifact):
    """(name, binding, visibility, defined) of every symbol: the dynamic table of a linked file, the
    symbol tables of every object of an archive."""
    with open(artifact, "rb") as f:
        is_archive = f.read(8) == b"!<arch>\n"
    args = [readelf, "-sW", artifact] if is_archive else [readelf, "--dyn-syms", "-W", artifact]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 8 or not parts[0].endswith(":") or not parts[0][:-1].isdigit():
            continue
        # A versioned name is a shared library's: a position-dependent program defines the objects of
        # libc it uses (stdout, environ) itself, by copy relocation.
        if "@" in parts[7]:
            continue
        symbols.append((parts[7], parts[4], parts[5], parts[6] != "UND"))
    if is_archive and any(name == "__gnu_lto_slim" for name, *_ in symbols):
        sys.exit(f"check-exports: {artifact} holds link-time-optimized objects without symbols of their "
                 "own: check a program linked from it instead")
    return symbols


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


def exported_names(symbols):
    names = set()
    for name, binding, visibility, defined in symbols:
        if defined and binding in ("GLOBAL", "WEAK", "UNIQUE") and visibility in ("DEFAULT", "PROTECTED"):
            # AddressSanitizer adds an "__odr_asan." twin of every global object; the object is checked.
            if name and name not in PROGRAM_NAMES and not name.startswith("__odr_asan"):
                names.add(name)
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("source_dir", type=Path)
    parser.add_argument("artifact")
    args = parser.parse_args()

    declared, headers = public_declarations(args.source_dir)
    if not headers:
        sys.exit(f"check-exports: no public header (marked \"{PUSH}\") under {args.source_dir}")
    exported = exported_names(readelf_symbols(args.readelf, args.artifact))

    leaked = sorted(name for name in exported if not name.startswith("_Z") and name not in declared)
    mangled = sorted(name for name in exported if name.startswith("_Z") and not STANDARD_LIBRARY.match(name))
    leaked += demangle(mangled)
    if leaked:
        print("check-exports: exported names that no public header declares:")
        for name in leaked:
            print("  " + name)
        sys.exit(1)
    print(f"check-exports: {len(exported)} exported names, each declared by one of {len(headers)} "
          "public headers")


if __name__ == "__main__":
    main()
