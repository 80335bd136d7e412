#!/usr/bin/env python3
"""A strict HTTP/1.1 client for the backend's tests: sends each raw request of a case file to
127.0.0.1:PORT on a connection of its own and parses the answer with h11, which refuses any framing
fault (a body where none may be, a length that disagrees with the bytes, bytes after the message,
an interim answer). Prints one JSON line per case: [status, text], where text is the "error" member
of a JSON error body and the body itself otherwise, or ["refused", reason] when h11 or a check fails.

The case file is a JSON list of {"method": ..., "hex": raw request bytes in hexadecimal, "half_close":
true to end the sending side after the bytes}. The method tells h11 whether a body may follow (HEAD).
"""
import json
import socket
import sys

import h11


def exchange(port, case):
    client = h11.Connection(our_role=h11.CLIENT)
    # h11 reads an answer only after a request: send it one that stands for the raw bytes.
    client.send(h11.Request(method=case["method"], target="/", headers=[("Host", "x")]))
    client.send(h11.EndOfMessage())
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(bytes.fromhex(case["hex"]))
        if case.get("half_close"):
            connection.shutdown(socket.SHUT_WR)
        response, body = None, b""
        for _ in range(100000):
            event = client.next_event()
            if event is h11.NEED_DATA:
                client.receive_data(connection.recv(65536))
            elif isinstance(event, h11.InformationalResponse):
                return ["refused", "interim response %d" % event.status_code]
            elif isinstance(event, h11.Response):
                response = event
            elif isinstance(event, h11.Data):
                body += event.data
            elif isinstance(event, h11.EndOfMessage):
                break
            else:
                return ["refused", "unexpected event %r" % (event,)]
        # The server closes after every answer: nothing but the end of the stream may follow.
        rest = connection.recv(65536)
        if rest:
            return ["refused", "%d bytes after the message" % len(rest)]
    headers = [(name.lower(), value) for name, value in response.headers]
    if headers.count((b"connection", b"close")) != 1:
        return ["refused", "no single Connection: close"]
    if sum(1 for name, _ in headers if name == b"content-length") != 1:
        return ["refused", "no single Content-Length"]
    text = body.decode("latin-1")
    try:
        decoded = json.loads(text)
        if isinstance(decoded, dict) and "error" in decoded and "request_id" in decoded:
            text = decoded["error"]
    except ValueError:
        pass
    return [response.status_code, text]


def main():
    port = int(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as cases:
        for case in json.load(cases):
            try:
                result = exchange(port, case)
            except (h11.ProtocolError, OSError) as failure:
                result = ["refused", "%s: %s" % (type(failure).__name__, failure)]
            print(json.dumps(result), flush=True)


if __name__ == "__main__":
    sys.exit(main())
