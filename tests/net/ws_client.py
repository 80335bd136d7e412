#!/usr/bin/env python3
"""A small RFC 6455 client over a raw socket (standard library only), for the loopback WebSocket
server's tests: connects to 127.0.0.1:PORT/relay, checks the 101 reply, sends COUNT text messages,
prints each answer, then (with a third argument "binary") one binary message of bytes 1, 2, 3 and prints
the answer's bytes, closes with 1000 and prints the server's close code. Every wait has a time-out."""
import base64
import hashlib
import os
import socket
import struct
import sys

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def recv_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("stream ended")
        data += chunk
    return data


def send_frame(sock, opcode, payload):
    header = bytes([0x80 | opcode])
    length = len(payload)
    if length <= 125:
        header += bytes([0x80 | length])
    elif length <= 65535:
        header += bytes([0x80 | 126]) + struct.pack("!H", length)
    else:
        header += bytes([0x80 | 127]) + struct.pack("!Q", length)
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    sock.sendall(header + mask + masked)


def read_message(sock):
    """The next data or close message, answering pings on the way."""
    message, message_opcode = b"", None
    while True:
        first, second = recv_exact(sock, 2)
        opcode, length = first & 0x0F, second & 0x7F
        if second & 0x80:
            raise ValueError("server frames are never masked")
        if length == 126:
            (length,) = struct.unpack("!H", recv_exact(sock, 2))
        elif length == 127:
            (length,) = struct.unpack("!Q", recv_exact(sock, 8))
        payload = recv_exact(sock, length)
        if opcode == 9:
            send_frame(sock, 10, payload)
            continue
        if opcode == 10:
            continue
        if opcode == 8:
            return 8, payload
        if opcode != 0:
            message_opcode = opcode
        message += payload
        if first & 0x80:
            return message_opcode, message


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    binary = len(sys.argv) > 3 and sys.argv[3] == "binary"
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET /relay HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                  % (port, key)).encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += recv_exact(sock, 1)
        if len(head) > 8192:
            raise ValueError("reply head too long")
    accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
    lines = head.decode().split("\r\n")
    if lines[0] != "HTTP/1.1 101 Switching Protocols" or "Sec-WebSocket-Accept: " + accept not in lines:
        raise ValueError("bad upgrade reply: %r" % head)
    for i in range(count):
        send_frame(sock, 1, ("message %d äö" % i).encode())
        opcode, payload = read_message(sock)
        if opcode != 1:
            raise ValueError("expected text, got opcode %d" % opcode)
        print(payload.decode())
    if binary:
        send_frame(sock, 2, bytes([1, 2, 3]))
        opcode, payload = read_message(sock)
        if opcode != 2:
            raise ValueError("expected binary, got opcode %d" % opcode)
        print("binary", list(payload))
    send_frame(sock, 8, struct.pack("!H", 1000))
    opcode, payload = read_message(sock)
    if opcode != 8:
        raise ValueError("expected close, got opcode %d" % opcode)
    print("closed %d" % struct.unpack("!H", payload[:2])[0])
    if sock.recv(1):
        raise ValueError("data after the close frame")
    sock.close()


if __name__ == "__main__":
    main()
