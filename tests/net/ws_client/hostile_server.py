#!/usr/bin/env python3
"""A scripted WebSocket server over a raw socket (standard library only) that misbehaves on purpose, for
the WebSocket client's tests: listens on 127.0.0.1 on a port of its choosing, prints "READY <port>", and
answers each connection as MODE says. Modes that upgrade send a correct 101 answer first (except those
that break it) and then the bytes the mode names. With a LOG path, the opcode and payload of each frame
the client sends after the upgrade are appended to it as "<opcode> <hex payload>" lines; a close frame
from the client is answered with the same close frame (except in mode silence). Modes:
  status200, bad_accept, extension, unoffered_protocol: a broken upgrade answer;
  frame:HEX           sends these bytes after the upgrade and keeps reading;
  mute                reads the upgrade request and never answers it;
  silence             upgrades and then ignores everything;
  drop                upgrades and closes the TCP connection at once;
  drop_then_gone      upgrades, closes the TCP connection once the client sends anything, then stops
                      listening, so that later connections are refused.
Every socket wait is bounded (ten seconds)."""
import base64
import hashlib
import socket
import sys

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


def accept_key(head):
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"sec-websocket-key":
            return base64.b64encode(hashlib.sha1(value.strip() + GUID).digest())
    return b""


def answer(mode, key):
    if mode == "status200":
        return b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
    if mode == "bad_accept":
        key = base64.b64encode(hashlib.sha1(b"wrong").digest())
    extra = b""
    if mode == "extension":
        extra = b"Sec-WebSocket-Extensions: permessage-deflate\r\n"
    if mode == "unoffered_protocol":
        extra = b"Sec-WebSocket-Protocol: other\r\n"
    return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: " + key + b"\r\n" + extra + b"\r\n")


def log_frames(conn, log, answer_close):
    """Reads the client's frames until the stream ends or a close frame came, logging each."""
    data = b""
    while True:
        try:
            chunk = conn.recv(65536)
        except OSError:
            return
        if not chunk:
            return
        data += chunk
        while len(data) >= 2:
            length = data[1] & 0x7F
            offset = 2
            if length == 126:
                length, offset = int.from_bytes(data[2:4], "big"), 4
            elif length == 127:
                length, offset = int.from_bytes(data[2:10], "big"), 10
            if len(data) < offset + 4 + length:
                break
            key = data[offset:offset + 4]
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(data[offset + 4:offset + 4 + length]))
            opcode = data[0] & 0x0F
            if log:
                with open(log, "a") as out:
                    out.write(f"{opcode} {payload.hex()}\n")
            data = data[offset + 4 + length:]
            if opcode == 8 and answer_close:
                conn.sendall(bytes([0x88, len(payload)]) + payload)
                return


def serve(conn, mode, log):
    conn.settimeout(10)
    head = read_head(conn)
    if head is None:
        return
    if mode == "mute":
        conn.recv(1)
        return
    conn.sendall(answer(mode, accept_key(head)))
    if mode == "drop_then_gone":
        conn.recv(1)
    if mode.startswith("drop"):
        return
    if mode.startswith("frame:"):
        conn.sendall(bytes.fromhex(mode[len("frame:"):]))
    log_frames(conn, log, mode != "silence")


def main():
    mode = sys.argv[1]
    log = sys.argv[2] if len(sys.argv) > 2 else ""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(f"READY {listener.getsockname()[1]}", flush=True)
    while True:
        conn, _ = listener.accept()
        try:
            serve(conn, mode, log)
        except OSError:
            pass
        finally:
            conn.close()
        if mode == "drop_then_gone":
            listener.close()
            break


main()
