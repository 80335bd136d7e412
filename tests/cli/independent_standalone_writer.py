#!/usr/bin/env python3
"""A standalone-executable writer written from the format description alone (it shares no code with the
system): the launcher bytes, then the bundle bytes, then a 160-byte little-endian footer holding the
format and VM interface versions, the sizes, the SHA-256 of launcher and bundle and the bundle's archive
identity (SHA-256 over the archive's 40-byte preamble and its metadata, entry table and data regions).

Usage: independent_standalone_writer.py LAUNCHER BUNDLE OUTPUT [--verify-launcher] [--set FIELD=VALUE]...
FIELD is one of the footer fields below (but the magic); VALUE is a decimal number, or 64 hexadecimal digits for the
three digest fields. The output gets the launcher's permission bits with execute added wherever read is
allowed.
"""
import hashlib
import os
import stat
import struct
import sys

# (name, offset, struct format) of every footer field.
FIELDS = [
    ("magic", 0, "8s"),
    ("format_major", 8, "<H"),
    ("format_minor", 10, "<H"),
    ("footer_size", 12, "<I"),
    ("flags", 16, "<I"),
    ("reserved0", 20, "<I"),
    ("vm_major", 24, "<H"),
    ("vm_minor", 26, "<H"),
    ("reserved1", 28, "<I"),
    ("launcher_bytes", 32, "<Q"),
    ("bundle_offset", 40, "<Q"),
    ("bundle_bytes", 48, "<Q"),
    ("launcher_sha256", 56, "32s"),
    ("bundle_sha256", 88, "32s"),
    ("bundle_id", 120, "32s"),
    ("reserved2", 152, "<Q"),
]
DIGESTS = {"launcher_sha256", "bundle_sha256", "bundle_id"}


def archive_identity(bundle):
    """SHA-256 over magic, u32 1, u32 entry count, u64 M, T, D, then the bytes from 128 to the content end."""
    magic = bundle[0:8]
    count = struct.unpack_from("<I", bundle, 20)[0]
    metadata, table, data = struct.unpack_from("<QQQ", bundle, 24)
    preamble = magic + struct.pack("<IIQQQ", 1, count, metadata, table, data)
    identity = hashlib.sha256(preamble + bundle[128:128 + metadata + table + data]).digest()
    assert identity == bundle[64:96], "the bundle's header holds another identity"
    return identity


def footer_values(launcher, bundle, verify_launcher):
    return {
        "magic": b"YLSTAND\0",
        "format_major": 1,
        "format_minor": 0,
        "footer_size": 160,
        "flags": 2 | (1 if verify_launcher else 0),
        "reserved0": 0,
        "vm_major": 1,
        "vm_minor": 12,
        "reserved1": 0,
        "launcher_bytes": len(launcher),
        "bundle_offset": len(launcher),
        "bundle_bytes": len(bundle),
        "launcher_sha256": hashlib.sha256(launcher).digest(),
        "bundle_sha256": hashlib.sha256(bundle).digest(),
        "bundle_id": archive_identity(bundle),
        "reserved2": 0,
    }


def encode(values):
    footer = bytearray(160)
    for name, offset, fmt in FIELDS:
        struct.pack_into(fmt, footer, offset, values[name])
    return bytes(footer)


def main():
    launcher_path, bundle_path, output_path = sys.argv[1:4]
    options = sys.argv[4:]
    launcher = open(launcher_path, "rb").read()
    bundle = open(bundle_path, "rb").read()
    values = footer_values(launcher, bundle, "--verify-launcher" in options)
    for i, option in enumerate(options):
        if option == "--set":
            name, value = options[i + 1].split("=", 1)
            values[name] = bytes.fromhex(value) if name in DIGESTS else int(value)
    with open(output_path, "wb") as out:
        out.write(launcher + bundle + encode(values))
    mode = stat.S_IMODE(os.stat(launcher_path).st_mode)
    for read, execute in ((stat.S_IRUSR, stat.S_IXUSR), (stat.S_IRGRP, stat.S_IXGRP), (stat.S_IROTH, stat.S_IXOTH)):
        if mode & read:
            mode |= execute
    os.chmod(output_path, mode)


if __name__ == "__main__":
    main()
