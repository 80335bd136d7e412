#!/usr/bin/env python3
"""An archive writer written from the container's format description alone (it shares no code with the
system): little-endian header of 128 bytes, sorted metadata, sorted entry table with a SHA-256 per
entry, the data region, and an optional signature block.

Usage: independent_archive_writer.py OUTPUT_DIR
Writes the archives of ARCHIVES into OUTPUT_DIR and prints one line per archive:
    FILE_NAME ARCHIVE_ID_HEX SIGNING_ID_HEX
"""
import hashlib
import os
import struct
import sys

MAGIC = {"package": b"YLPKG11\0", "application": b"YLAPP11\0"}
SIGNING_DOMAIN = {"package": b"qarvi-package-sign-v1", "application": b"qarvi-appbndl-sign-v1"}
MODULE, RESOURCE, NATIVE, RESERVED_KIND = 1, 2, 3, 4


def metadata_region(fields):
    out = struct.pack("<I", len(fields))
    for key, value in sorted(fields.items(), key=lambda kv: kv[0].encode()):
        k, v = key.encode(), value.encode()
        out += struct.pack("<II", len(k), len(v)) + k + v
    return out


def entry_regions(entries):
    """entries: list of (path, kind, reserved_word, data bytes); returns (table, data)."""
    table, data = b"", b""
    for path, kind, reserved, payload in sorted(entries, key=lambda e: e[0].encode()):
        p = path.encode()
        table += struct.pack("<IIII", len(p), kind, reserved, 0)
        table += struct.pack("<QQ", len(data), len(payload))
        table += hashlib.sha256(payload).digest() + p
        data += payload
    return table, data


def signature_block(signature):
    if signature is None:
        return b""
    algorithm, signer, sig = signature[0].encode(), signature[1].encode(), signature[2]
    return struct.pack("<IIII", len(algorithm), len(signer), len(sig), 0) + algorithm + signer + sig


def archive(kind, fields, entries, signature=None):
    meta = metadata_region(fields)
    table, data = entry_regions(entries)
    block = signature_block(signature)
    count = len(entries)
    preamble = MAGIC[kind] + struct.pack("<IIQQQ", 1, count, len(meta), len(table), len(data))
    identity = hashlib.sha256(preamble + meta + table + data).digest()
    content_end = 128 + len(meta) + len(table) + len(data)
    total = content_end + len(block)
    header = MAGIC[kind] + struct.pack("<HHIII", 1, 0, 128, 1 if block else 0, count)
    header += struct.pack("<QQQQQ", len(meta), len(table), len(data), content_end, total)
    header += identity + struct.pack("<QQ", content_end if block else 0, len(block)) + bytes(16)
    assert len(header) == 128
    signing_id = hashlib.sha256(SIGNING_DOMAIN[kind] + identity).digest()
    return header + meta + table + data + block, identity, signing_id


ARCHIVES = {
    "empty.qapp": ("application", {}, []),
    "library.qpkg": (
        "package",
        {"package.name": "library", "archive.kind": "package", "Z-last_key.1": "ünïcode value"},
        [
            ("resources/data/\u00e9t\u00e9.txt", RESOURCE, 0, "summer\n".encode()),
            ("modules/library.qbc", MODULE, 0, bytes(range(256)) * 3),
            ("native/linux-x86_64/liblibrary.so", NATIVE, 0, b"\x7fELF" + bytes(60)),
            ("resources/empty", RESOURCE, 0, b""),
            ("future/record", RESERVED_KIND, 7, b"reserved word carried"),
        ],
    ),
    "signed.qapp": (
        "application",
        {"application.name": "Signed"},
        [("modules/main.qbc", MODULE, 0, b"main module bytes")],
        ("ed25519", "Release Key", bytes(range(64))),
    ),
}


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for name, parts in ARCHIVES.items():
        image, identity, signing_id = archive(*parts)
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(image)
        print(name, identity.hex(), signing_id.hex())


if __name__ == "__main__":
    main()
