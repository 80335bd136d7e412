#!/usr/bin/env python3
"""Checks that a static library exports only names its headers declare.

Every external, non-weak symbol defined in the library must be a function or object that some header
under the source tree declares: a C name must appear there as a declaration (`name(` or an `extern`
object), a C++ name by its unqualified name, with the class or namespace that qualifies it declared in
the same header. Helpers of one file belong in an anonymous namespace (or are `static`), so a name that
fails here is one that leaked. Usage: check-exports.py NM LIBRARY SOURCE_DIR"""
import re
import subprocess
import sys
from pathlib import Path

nm_tool, library, source_dir = sys.argv[1], sys.argv[2], Path(sys.argv[3])

headers = {}
for header in list(source_dir.rglob("*.h")) + list(source_dir.rglob("*.def")):
    text = header.read_text(errors="replace")
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    headers[header] = text

def declared_functions(text):
    return set(re.findall(r"\b([A-Za-z_]\w*)\s*\(", text))

def declared_objects(text):
    names = set(re.findall(r"\bextern\b[^;(]*?\b([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*;", text))
    return names | set(re.findall(r"\bextern\b[^;(=]*?\b([A-Za-z_]\w*)\s*\[", text))

functions_by_header = {h: declared_functions(t) for h, t in headers.items()}
objects = set().union(*(declared_objects(t) for t in headers.values()))
all_functions = set().union(*functions_by_header.values())

nm = subprocess.run([nm_tool, "-g", "--defined-only", library], capture_output=True, text=True, check=True)
symbols = set()
for line in nm.stdout.splitlines():
    parts = line.split()
    # AddressSanitizer adds an "__odr_asan." twin of every global object; the object itself is checked.
    if len(parts) == 3 and parts[1] in "TDBR" and not parts[2].startswith("__odr_asan"):
        symbols.add(parts[2])

def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True)
    return out.stdout.splitlines()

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
generated = re.compile(r"^_ZT[VISHW]|^_ZGV|^_ZTh|^_ZTv")

leaked = []
plain = sorted(s for s in symbols if not s.startswith("_Z"))
for name in plain:
    if name not in all_functions and name not in objects:
        leaked.append(name)

mangled = sorted(s for s in symbols if s.startswith("_Z") and not generated.match(s))
for raw, pretty in zip(mangled, demangle(mangled)):
    qualified = re.sub(r"\s+const$", "", strip_template_and_arguments(pretty)).split("::")
    base = qualified[-1].lstrip("~")
    owners = qualified[:-1]
    if base.startswith("operator"):
        base = owners[-1] if owners else base
    ok = False
    for header, text in headers.items():
        if base not in functions_by_header[header] and base not in objects:
            continue
        namespaces = [n.split("::") for n in re.findall(r"\bnamespace\s+([\w:]+)", text)]
        opened = {part for names in namespaces for part in names}
        if all(o in opened or re.search(r"\b(struct|class)\s+%s\b" % re.escape(o), text) for o in owners):
            ok = True
            break
    if not ok:
        leaked.append(pretty)

if leaked:
    print("check-exports: the library exports names no header declares (make them internal):")
    for name in leaked:
        print("  " + name)
    sys.exit(1)
print(f"check-exports: {len(symbols)} exported names, each declared by a header")
