#!/usr/bin/env python3
"""A VarnoDB test peer: speaks the framed JSON protocol (4-byte big-endian length, one JSON object) on
127.0.0.1 over a port chosen at run time, with one SQLite database per database name, optional TLS with or
without a required client certificate, and scripted faults per request.

  varno_peer.py serve --data DIR --log FILE [--user U --password P] [--cert PEM --key PEM [--client-ca PEM]]
                      [--fault N=KIND ...] [--lifetime SECONDS]
  varno_peer.py certs DIR

`serve` prints "PORT <n>" once it listens, serves one connection at a time, and logs every payload it
receives as one line "<connection> <recv calls the frame took> <payload>". A transaction that a
connection leaves open ends with it. Requests are numbered from 1
across connections; --fault N=KIND answers request N with the fault instead:
  zero-length, over-limit, invalid-json, array-root, not-ok, non-qdb-code, huge-native,
  close-before, close-during, stall.
`certs` writes a CA, server certificates (localhost and 127.0.0.1; another name only; self-signed) and a
client certificate into DIR with the openssl command."""
import json
import os
import re
import socket
import sqlite3
import ssl
import struct
import subprocess
import sys
import time

FAULTS = {
    "not-ok": {"ok": False, "code": "QDB4106", "error": "x", "errno": 5},
    "non-qdb-code": {"ok": False, "code": "E1", "message": "bad thing"},
    "huge-native": {"ok": False, "error": "big", "native_code": 5000000000},
}
USE = re.compile(r"^USE ([A-Za-z_][A-Za-z0-9_]*);$")


class Peer:
    def __init__(self, options):
        self.options = options
        self.request_number = 0
        self.connection_number = 0
        self.databases = {}
        self.log = open(options["log"], "a", encoding="utf-8", buffering=1)
        self.deadline = time.monotonic() + float(options.get("lifetime", "60"))

    def database(self, name):
        if name not in self.databases:
            path = os.path.join(self.options["data"], name + ".db")
            self.databases[name] = sqlite3.connect(path, isolation_level=None)
        return self.databases[name]

    def answer(self, request, session):
        try:
            message = json.loads(request)
        except ValueError:
            return {"ok": False, "code": "QDB4100", "error": "request is not JSON"}
        if not isinstance(message, dict):
            return {"ok": False, "code": "QDB4100", "error": "request is not an object"}
        action = message.get("action")
        if action == "ping":
            return {"ok": True, "pong": True}
        if action == "login":
            user, password = self.options.get("user"), self.options.get("password", "")
            if user is not None and (message.get("username") != user or message.get("password") != password):
                return {"ok": False, "code": "QDB4101", "error": "login failed"}
            session["user"] = message.get("username")
            return {"ok": True}
        if action == "reply":
            return message.get("answer")
        if action == "sql":
            return self.run_sql(str(message.get("sql")), session)
        return {"ok": False, "code": "QDB4100", "error": "unknown action"}

    def run_sql(self, sql, session):
        use = USE.match(sql)
        if use:
            session["database"] = use.group(1)
            return {"ok": True, "database": use.group(1)}
        if "database" not in session:
            return {"ok": False, "code": "QDB4102", "error": "no database selected"}
        try:
            cursor = self.database(session["database"]).execute(sql)
        except sqlite3.Error as failure:
            return {"ok": False, "code": "QDB4106", "error": str(failure)}
        if cursor.description is not None:
            columns = [column[0] for column in cursor.description]
            return {"ok": True, "columns": columns, "rows": [list(row) for row in cursor.fetchall()]}
        return {"ok": True, "affected_rows": cursor.rowcount, "last_insert_id": cursor.lastrowid}

    def serve(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        context = self.tls_context()
        print("PORT %d" % listener.getsockname()[1], flush=True)
        while time.monotonic() < self.deadline:
            listener.settimeout(max(0.05, self.deadline - time.monotonic()))
            try:
                raw, _ = listener.accept()
            except socket.timeout:
                break
            self.connection_number += 1
            raw.settimeout(10)
            stream = raw
            try:
                # The TLS socket takes the descriptor over, so it is the one to close.
                stream = context.wrap_socket(raw, server_side=True) if context else raw
                self.converse(stream)
            except (OSError, ssl.SSLError) as failure:
                self.log.write("%d ! %s\n" % (self.connection_number, type(failure).__name__))
            finally:
                stream.close()
                raw.close()
                self.end_transactions()

    def end_transactions(self):
        """The end of a connection discards the transaction it left open, as a server does."""
        for database in self.databases.values():
            if database.in_transaction:
                database.rollback()

    def tls_context(self):
        if "cert" not in self.options:
            return None
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.options["cert"], self.options["key"])
        if "client-ca" in self.options:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(self.options["client-ca"])
        return context

    def converse(self, stream):
        session = {}
        pending = b""
        for _ in range(100000):
            frame, pending, calls = self.read_frame(stream, pending)
            if frame is None:
                return
            self.request_number += 1
            text = frame.decode("utf-8", "replace")
            self.log.write("%d %d %s\n" % (self.connection_number, calls, text))
            fault = self.options["faults"].get(self.request_number)
            if fault is None:
                self.send(stream, json.dumps(self.answer(text, session), separators=(",", ":")).encode())
            elif not self.send_fault(stream, fault):
                return

    def read_frame(self, stream, pending):
        calls = 0
        while time.monotonic() < self.deadline:
            if len(pending) >= 4:
                length = struct.unpack(">I", pending[:4])[0]
                if len(pending) >= 4 + length:
                    return pending[4:4 + length], pending[4 + length:], calls
            chunk = stream.recv(65536)
            calls += 1
            if not chunk:
                return None, b"", calls
            pending += chunk
        return None, b"", calls

    @staticmethod
    def send(stream, payload):
        stream.sendall(struct.pack(">I", len(payload)) + payload)

    def send_fault(self, stream, fault):
        """Answers with a fault; False when the connection ends with it."""
        if fault in FAULTS:
            self.send(stream, json.dumps(FAULTS[fault], separators=(",", ":")).encode())
        elif fault == "zero-length":
            stream.sendall(struct.pack(">I", 0))
        elif fault == "over-limit":
            stream.sendall(struct.pack(">I", 0x7FFFFFFF))
        elif fault == "invalid-json":
            self.send(stream, b"{not json")
        elif fault == "array-root":
            self.send(stream, b"[1,2]")
        elif fault == "close-before":
            return False
        elif fault == "close-during":
            stream.sendall(struct.pack(">I", 100) + b'{"ok":true')
            return False
        elif fault == "stall":
            stream.settimeout(10)
            try:
                while time.monotonic() < self.deadline and stream.recv(65536):
                    pass
            except OSError:
                pass
            return False
        return True


def make_certificates(directory):
    def run(*arguments):
        subprocess.run(["openssl"] + list(arguments), check=True, cwd=directory,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def key_request(name, subject):
        run("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".csr", "-subj", subject)

    def sign(name, extensions):
        with open(os.path.join(directory, name + ".ext"), "w") as ext:
            ext.write(extensions + "\n")
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-out", name + ".pem", "-extfile", name + ".ext")

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Varno Test CA")
    key_request("server", "/CN=localhost")
    sign("server", "subjectAltName=DNS:localhost,IP:127.0.0.1")
    key_request("wrong", "/CN=other.example")
    sign("wrong", "subjectAltName=DNS:other.example")
    key_request("client", "/CN=varno client")
    sign("client", "extendedKeyUsage=clientAuth")
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "self.key", "-out", "self.pem", "-days", "2", "-subj", "/CN=localhost",
        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")


def parse(arguments):
    options = {"faults": {}}
    i = 0
    while i < len(arguments):
        name = arguments[i][2:]
        value = arguments[i + 1]
        if name == "fault":
            number, kind = value.split("=", 1)
            options["faults"][int(number)] = kind
        else:
            options[name] = value
        i += 2
    return options


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "certs":
        make_certificates(sys.argv[2])
        return 0
    if len(sys.argv) >= 2 and sys.argv[1] == "serve":
        Peer(parse(sys.argv[2:])).serve()
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
