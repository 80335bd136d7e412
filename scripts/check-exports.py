#!/usr/bin/env python3
"""Checks that a linked program or a library exports only the names its public headers declare.

A public header is one whose extern "C" block is marked for export with `#pragma GCC visibility
push(default)` ... `pop`; the library is built with hidden visibility, so nothing else is exported. An
exported name is a defined global or weak symbol of default (or protected) visibility: in the dynamic
symbol table of a linked program or shared object, or in the symbol tables of a static library's objects.
Each exported C name must be declared (as a function, `name(`, or an `extern` object) between the marks
of a public header; an exported C++ name is always a leak, since the marked blocks are extern "C". The
standard library's own template instantiations, which its headers mark for export, are not ours.

With --internal it checks the names of a static library, hidden or not, against every header instead:
each external (non-weak) name must be declared by some header, a C++ name by its unqualified name with
the class or namespace that qualifies it declared in the same header. Helpers of one file belong in an
anonymous namespace (or are `static`), so a name that fails there is one that leaked. With
--global-helpers LIST it also reports every external name of the global namespace that carries no project
prefix and is not one of the names in LIST (one a line: names the documented interfaces give, which keep
their spelling): the project's own helpers live in a namespace. A listed name that the library no longer
defines there fails too, so the list holds exactly the global names that stay.

Link-time-optimized objects hold no machine code and no symbols of their own: give such builds a linked
program (the tests link one with -rdynamic) rather than the library; --internal needs ordinary objects.
Usage: check-exports.py [--readelf READELF] [--internal [--global-helpers LIST]] SOURCE_DIR ARTIFACT"""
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
    """(name, type, binding, visibility, defined) of every symbol: the dynamic table of a linked file, the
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
        symbols.append((parts[7], parts[3], parts[4], parts[5], parts[6] != "UND"))
    if is_archive and any(symbol[0] == "__gnu_lto_slim" for symbol in symbols):
        sys.exit(f"check-exports: {artifact} holds link-time-optimized objects without symbols of their "
                 "own: check a program linked from it instead")
    return symbols


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


def ours(name):
    # AddressSanitizer adds an "__odr_asan." twin of every global object; the object is checked.
    return name and name not in PROGRAM_NAMES and not name.startswith("__odr_asan")


def exported_names(symbols):
    return {name for name, _, binding, visibility, defined in symbols
            if defined and binding in ("GLOBAL", "WEAK", "UNIQUE") and visibility in ("DEFAULT", "PROTECTED")
            and ours(name)}


def external_names(symbols):
    """Every external, non-weak function or object defined, whatever its visibility."""
    return {name for name, kind, binding, _, defined in symbols
            if defined and binding == "GLOBAL" and kind in ("FUNC", "OBJECT", "TLS", "IFUNC") and ours(name)}


def strip_template_and_arguments(name):
    depth, cut = 0, []
    for ch in name:
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth -= 1
        elif depth == 0:
            cut.append(ch)
    return "".join(cut).replace("[abi:cxx11]", "").strip()


# Names the C++ implementation emits for us (tables of classes, guards, thunks).
GENERATED = re.compile(r"^_ZT[VISHW]|^_ZGV|^_ZTh|^_ZTv")


def undeclared_helpers(source_dir, names):
    """The external names of `names` that no header under `source_dir` declares."""
    headers = {}
    for header in sorted(source_dir.rglob("*.h")) + sorted(source_dir.rglob("*.def")):
        headers[header] = strip_comments(header.read_text(errors="replace"))
    functions = {h: set(re.findall(r"\b([A-Za-z_]\w*)\s*\(", text)) for h, text in headers.items()}
    objects = set()
    for text in headers.values():
        objects |= set(re.findall(r"\bextern\b[^;(=]*?\b([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*;", text))
    every_function = set().union(*functions.values())

    leaked = sorted(n for n in names if not n.startswith("_Z") and n not in every_function and n not in objects)
    mangled = sorted(n for n in names if n.startswith("_Z") and not GENERATED.match(n))
    for pretty in demangle(mangled):
        qualified = re.sub(r"\s+const$", "", strip_template_and_arguments(pretty)).split("::")
        base, owners = qualified[-1].lstrip("~"), qualified[:-1]
        if base.startswith("operator"):
            base = owners[-1] if owners else base

        def declares(header):
            text = headers[header]
            if base not in functions[header] and base not in objects:
                return False
            opened = {part for n in re.findall(r"\bnamespace\s+([\w:]+)", text) for part in n.split("::")}
            return all(o in opened or re.search(r"\b(?:struct|class)\s+(?:__attribute__\(\(.*?\)\)\s+)?%s\b"
                                                % re.escape(o), text) for o in owners)

        if not any(declares(header) for header in headers):
            leaked.append(pretty)
    return leaked


# The prefixes of the project's C names and types, which may stand in the global namespace.
PROJECT_PREFIX = re.compile(r"^(?:yl_|qarvi_|qdb_|qmd_|qur_|qsv_|qws_|Qarvi|Qws|YL)")


def global_helpers(names, allowed):
    """The names of `names` that stand in the global namespace without a project prefix and that
    `allowed` does not list."""
    found = [n for n in names if not n.startswith("_Z")]
    for pretty in demangle(sorted(n for n in names if n.startswith("_Z") and not GENERATED.match(n))):
        qualified = strip_template_and_arguments(pretty).split("::")
        if len(qualified) == 1:
            found.append(qualified[0])
    return sorted(n for n in set(found) if not PROJECT_PREFIX.match(n) and n not in allowed)


def stale_listed_names(names, allowed):
    """The names of `allowed` that `names` holds in the global namespace no more."""
    return sorted(allowed - set(global_helpers(names, set())))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--internal", action="store_true", help="check every external name of a library")
    parser.add_argument("--global-helpers", type=Path,
                        help="with --internal: the only names without a project prefix that may be global")
    parser.add_argument("source_dir", type=Path)
    parser.add_argument("artifact")
    args = parser.parse_args()

    if args.internal:
        names = external_names(readelf_symbols(args.readelf, args.artifact))
        leaked = undeclared_helpers(args.source_dir, names)
        if leaked:
            print("check-exports: external names that no header declares (make them internal):")
            for name in leaked:
                print("  " + name)
        stray, stale = [], []
        if args.global_helpers is not None:
            allowed = {line.strip() for line in args.global_helpers.read_text().splitlines()
                       if line.strip() and not line.startswith("#")}
            stray = global_helpers(names, allowed)
            if stray:
                print("check-exports: helpers in the global namespace (put them in the subsystem's namespace):")
                for name in stray:
                    print("  " + name)
            stale = stale_listed_names(names, allowed)
            if stale:
                print(f"check-exports: listed global names that the library does not define (take them off "
                      f"{args.global_helpers.name}):")
                for name in stale:
                    print("  " + name)
        if leaked or stray or stale:
            sys.exit(1)
        print(f"check-exports: {len(names)} external names, each declared by a header")
        return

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
