#!/usr/bin/env python3
"""A scripted raw TCP (or TLS) server for the URL client's tests: it plays the same script on every
connection, so responses can be broken, slow or cut off on purpose.

Listens on 127.0.0.1 on a port the system chooses and prints "READY <port>" once it accepts. The script is
a JSON list of steps: ["request"] reads up to the end of a request head; ["send", text] sends the text
(each character one byte, so "\\u0000" to "\\u00ff" are any bytes); ["send_repeat", text, count] sends the
text count times; ["sleep", ms] pauses; ["close"] closes without a TLS close_notify; ["close_notify"]
closes after a TLS close_notify. With --cert and --key connections speak TLS. The server stops after
--max-connections connections or --lifetime seconds.
"""
import argparse
import json
import socket
import ssl
import sys
import time


def read_head(connection, deadline):
    data = b""
    while b"\r\n\r\n" not in data and time.monotonic() < deadline and len(data) < 1 << 20:
        chunk = connection.recv(65536)
        if not chunk:
            break
        data += chunk


def play(connection, steps, deadline):
    for step in steps:
        kind = step[0]
        if kind == "request":
            read_head(connection, deadline)
        elif kind == "send":
            connection.sendall(step[1].encode("latin-1"))
        elif kind == "send_repeat":
            piece = step[1].encode("latin-1")
            for _ in range(step[2]):
                connection.sendall(piece)
        elif kind == "sleep":
            time.sleep(step[1] / 1000.0)
        elif kind == "close_notify":
            connection = connection.unwrap()
            break
        elif kind == "close":
            break
    connection.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("script")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--max-connections", type=int, default=16)
    parser.add_argument("--lifetime", type=float, default=60.0)
    options = parser.parse_args()
    steps = json.loads(options.script)

    context = None
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.5)
    print(f"READY {listener.getsockname()[1]}", flush=True)
    deadline = time.monotonic() + options.lifetime
    served = 0
    while served < options.max_connections and time.monotonic() < deadline:
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            continue
        served += 1
        connection.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            if context is not None:
                connection = context.wrap_socket(connection, server_side=True)
            play(connection, steps, deadline)
        except (OSError, ssl.SSLError):
            connection.close()
    listener.close()


if __name__ == "__main__":
    sys.exit(main())
