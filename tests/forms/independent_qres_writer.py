#!/usr/bin/env python3
"""A compiled form resource writer written from the format description alone (it shares no code with the
system): a 96-byte little-endian header (magic "YLANGFR" and a NUL, format 1.7, GUI interface 1.x, the
byte-order mark, the constants, sizes and offsets, the zlib CRC-32 of the payload, the control count and
the SHA-256 of the whole image computed with its own 32 bytes zeroed), then the payload.

Usage: independent_qres_writer.py OUTPUT
Writes an order form: a Window holding a TextBox, a Button and a DatePicker, with properties of every value
type and resolved and optional event bindings.
"""
import hashlib
import struct
import sys
import zlib

STRING, INTEGER, NUMBER, BOOLEAN = 1, 2, 3, 4


def u32(value):
    return struct.pack("<I", value)


def text(value):
    data = value.encode("utf-8")
    return u32(len(data)) + data


def prop(name, kind, value, line, column):
    out = text(name) + u32(kind) + u32(line) + u32(column)
    if kind == STRING:
        return out + text(value)
    if kind == INTEGER:
        return out + struct.pack("<q", value)
    if kind == NUMBER:
        return out + struct.pack("<d", value)
    return out + u32(1 if value else 0)


def event(name, event_id, module, routine, optional, resolved, kind, parameters, line, column):
    return (text(name) + u32(event_id) + text(module) + text(routine) + u32(optional) + u32(resolved) + u32(kind) +
            u32(parameters) + u32(line) + u32(column))


def control(index, parent, kind, children, line, column, control_id, properties, events):
    out = u32(index) + u32(parent) + u32(kind) + u32(children) + u32(line) + u32(column) + text(control_id)
    out += u32(len(properties)) + b"".join(properties)
    return out + u32(len(events)) + b"".join(events)


def order_form():
    controls = [
        control(0, 0xFFFFFFFF, 1, 3, 5, 9, "orderWindow",
                [prop("resizable", BOOLEAN, False, 7, 18), prop("title", STRING, "Orders \u2013 \u00e9t\u00e9", 7, 40),
                 prop("viewportWidth", NUMBER, 72.5, 7, 60)],
                [event("loaded", 1, "shop.slots", "OnLoaded", 0, 1, 2, 3, 8, 14)]),
        control(1, 0, 5, 0, 10, 13, "customer",
                [prop("maxLength", INTEGER, 40, 10, 60), prop("x", INTEGER, -12, 10, 40)],
                [event("textChanged", 6, "shop.other", "OnCustomer", 1, 0, 0, 0, 10, 90)]),
        control(2, 0, 4, 0, 11, 13, "submit", [prop("text", STRING, "Send", 11, 50)],
                [event("clicked", 4, "shop.slots", "OnSubmit", 0, 1, 1, 3, 11, 70),
                 event("keyDown", 8, "shop.slots", "OnKey", 1, 1, 2, 3, 11, 95)]),
        control(3, 0, 39, 0, 12, 13, "due", [prop("value", STRING, "2024-02-29", 12, 50)], []),
    ]
    return text("OrderForm") + text("shop.slots") + u32(len(controls)) + b"".join(controls), len(controls), 9


def main():
    payload, count, gui_minor = order_form()
    size = 96 + len(payload)
    header = bytearray(b"YLANGFR\0")
    header += struct.pack("<HHHH", 1, 7, 1, gui_minor)
    header += struct.pack("<IIII", 0x01020304, 1, 96, 1)
    header += struct.pack("<QQQ", size, 96, len(payload))
    header += struct.pack("<II", zlib.crc32(payload) & 0xFFFFFFFF, count)
    header += bytes(32)
    image = bytearray(header + payload)
    image[64:96] = hashlib.sha256(bytes(image)).digest()
    with open(sys.argv[1], "wb") as out:
        out.write(image)


if __name__ == "__main__":
    main()
