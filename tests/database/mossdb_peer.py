#!/usr/bin/env python3
"""A MossDB test peer: the server side of the MossDB protocol on 127.0.0.1 over a port chosen at run time,
built on python3-cryptography (HMAC, HKDF expansion, AES-256-GCM) and SQLite, one database file per
database name under DIR. It serves each connection on a thread of its own.

  mossdb_peer.py --data DIR --log FILE --key KEYFILE [--fault N=KIND ...] [--handshake-fault N=KIND ...]
                 [--lifetime SECONDS]

It prints "PORT <n>" once it listens, and logs one line per event: "<connection> hello <key name>
<database>", "<connection> proof ok|bad|none", "<connection> request <operation> <sql>", "<connection>
closed" when the client ends the stream at a frame boundary, "<connection> refused <why>" when the peer
drops a client that broke the protocol.

--handshake-fault N=KIND misbehaves in the handshake of connection N (counted from 1):
  bad-magic, bad-proof, bad-ready, close-after-hello, stall (no server hello until the client goes).
--fault N=KIND answers request N (counted from 1 across connections) with the fault:
  repeat-seq, skip-seq, short-frame, length-mismatch, over-limit, bad-tag, trailing-byte, bad-cell-length,
  bad-cell-type, oversized-count, rows-without-columns, empty-error, nul-error, huge-count, close-mid-frame,
  close-before, stall (no answer until the client goes).
"""
import hashlib
import hmac
import os
import socket
import sqlite3
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

SERVER_PROOF_LABEL = b"MossDB server"
CLIENT_PROOF_LABEL = b"MossDB client"
CLIENT_KEY_LABEL = b"MossDB c2s key"
SERVER_KEY_LABEL = b"MossDB s2c key"
CLIENT_NONCE_LABEL = b"MossDB c2s nonce"
SERVER_NONCE_LABEL = b"MossDB s2c nonce"
READY_MARKER = b"MossDB ready: v1.0"
MAX_MESSAGE = 16 * 1024 * 1024


class Refused(Exception):
    pass


def expand(prk, info, length):
    return HKDFExpand(hashes.SHA256(), length, info).derive(prk)


def proof(key, label, client_nonce, server_nonce, key_name, database):
    message = label + client_nonce + server_nonce + b"\0" + key_name + b"\0" + database
    return hmac.new(key, message, hashlib.sha256).digest()


def receive_exact(stream, size):
    data = b""
    while len(data) < size:
        chunk = stream.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def encode_cell(value):
    if value is None:
        return struct.pack(">BI", 0, 0)
    if isinstance(value, int):
        return struct.pack(">BIq", 1, 8, value)
    if isinstance(value, float):
        return struct.pack(">BId", 2, 8, value)
    data = value if isinstance(value, bytes) else str(value).encode("utf-8")
    return struct.pack(">BI", 3, len(data)) + data


def success(kind, affected, columns, rows):
    body = struct.pack(">BBHI", 0, kind, 0, 0) + struct.pack(">QII", affected, len(columns), len(rows))
    for name in columns:
        encoded = name.encode("utf-8")
        body += struct.pack(">H", len(encoded)) + encoded
    for row in rows:
        body += b"".join(encode_cell(value) for value in row)
    return body


def one_column_head(rows):
    """A row result's head with one column "n" and the given row count, no cells yet."""
    return struct.pack(">BBHIQII", 0, 1, 0, 0, 0, 1, rows) + struct.pack(">H", 1) + b"n"


def failure(message):
    return struct.pack(">BBHI", 1, 0, 0, len(message)) + message


class Connection:
    def __init__(self, peer, stream, number):
        self.peer = peer
        self.stream = stream
        self.number = number
        self.database = None
        self.received = 0
        self.sent = 0

    def log(self, text):
        self.peer.log("%d %s" % (self.number, text))

    # ---- handshake -------------------------------------------------------------------------------

    def handshake(self):
        fault = self.peer.handshake_faults.get(self.number)
        head = receive_exact(self.stream, 44)
        if head is None:
            raise Refused("short hello")
        magic, version, zero1, key_length, db_length, zero2 = struct.unpack(">4sBBHHH", head[:12])
        if magic != b"QMD1" or version != 1 or zero1 != 0 or zero2 != 0:
            raise Refused("bad hello")
        client_nonce = head[12:44]
        names = receive_exact(self.stream, key_length + db_length) if key_length + db_length else b""
        if names is None:
            raise Refused("short hello")
        key_name, database = names[:key_length], names[key_length:]
        self.log("hello %s %s" % (key_name.decode("utf-8", "replace"), database.decode("utf-8", "replace")))
        if key_name != os.path.basename(self.peer.key_path).encode():
            raise Refused("unknown key")
        if fault == "close-after-hello":
            raise Refused("fault")
        if fault == "stall":
            self.wait_for_close()
            raise Refused("fault")
        key = self.peer.key
        server_nonce = os.urandom(32)
        server_proof = proof(key, SERVER_PROOF_LABEL, client_nonce, server_nonce, key_name, database)
        magic = b"QMSX" if fault == "bad-magic" else b"QMS1"
        if fault == "bad-proof":
            server_proof = bytes([server_proof[0] ^ 1]) + server_proof[1:]
        self.stream.sendall(magic + server_nonce + server_proof)
        answer = receive_exact(self.stream, 36)
        if answer is None:
            self.log("proof none")
            raise Refused("no proof")
        expected = proof(key, CLIENT_PROOF_LABEL, client_nonce, server_nonce, key_name, database)
        if answer[:4] != b"QMC1" or not hmac.compare_digest(answer[4:], expected):
            self.log("proof bad")
            raise Refused("bad proof")
        self.log("proof ok")
        prk = hmac.new(client_nonce + server_nonce, key, hashlib.sha256).digest()
        self.receive_key = expand(prk, CLIENT_KEY_LABEL, 32)
        self.send_key = expand(prk, SERVER_KEY_LABEL, 32)
        self.receive_prefix = expand(prk, CLIENT_NONCE_LABEL, 4)
        self.send_prefix = expand(prk, SERVER_NONCE_LABEL, 4)
        self.database = database.decode("utf-8")
        self.send_frame(b"MossDB ready: v1.1" if fault == "bad-ready" else READY_MARKER)

    # ---- frames ----------------------------------------------------------------------------------

    def frame(self, plaintext, sequence):
        header = struct.pack(">QI", sequence, len(plaintext))
        nonce = self.send_prefix + struct.pack(">Q", sequence)
        sealed = AESGCM(self.send_key).encrypt(nonce, plaintext, header)
        return struct.pack(">I", len(plaintext) + 28) + header + sealed

    def send_frame(self, plaintext, sequence=None):
        self.sent += 1
        self.stream.sendall(self.frame(plaintext, self.sent if sequence is None else sequence))

    def receive_frame(self):
        length_bytes = receive_exact(self.stream, 4)
        if length_bytes is None:
            return None
        (length,) = struct.unpack(">I", length_bytes)
        if length < 28 or length > MAX_MESSAGE + 28:
            raise Refused("bad frame length")
        body = receive_exact(self.stream, length)
        if body is None:
            raise Refused("short frame")
        sequence, size = struct.unpack(">QI", body[:12])
        if sequence != self.received + 1 or length != size + 28:
            raise Refused("bad frame header")
        nonce = self.receive_prefix + struct.pack(">Q", sequence)
        plaintext = AESGCM(self.receive_key).decrypt(nonce, body[12:], body[:12])
        self.received = sequence
        return plaintext

    # ---- requests --------------------------------------------------------------------------------

    def run(self, operation, sql):
        db = sqlite3.connect(os.path.join(self.peer.data, self.database), isolation_level=None)
        try:
            cursor = db.execute(sql)
            if operation == 1:
                return success(0, max(cursor.rowcount, 0), [], [])
            columns = [column[0] for column in cursor.description or []]
            return success(1, 0, columns, cursor.fetchall())
        except sqlite3.Error as error:
            return failure(str(error).encode("utf-8"))
        finally:
            db.close()

    def serve_requests(self):
        for _ in range(100000):
            request = self.receive_frame()
            if request is None:
                self.log("closed")
                return
            if len(request) < 8:
                raise Refused("short request")
            operation, zeros, size = struct.unpack(">B3sI", request[:8])
            if operation not in (1, 2) or zeros != b"\0\0\0" or size != len(request) - 8:
                raise Refused("bad request")
            sql = request[8:].decode("utf-8")
            self.log("request %d %s" % (operation, sql))
            fault = self.peer.next_request_fault()
            if fault is None:
                self.send_frame(self.run(operation, sql))
            elif not self.answer_with(fault, operation, sql):
                return

    def answer_with(self, fault, operation, sql):
        """Answers with a fault; False when the connection ends with it."""
        answer = self.run(operation, sql)
        if fault == "repeat-seq":
            self.stream.sendall(self.frame(answer, self.sent))
        elif fault == "skip-seq":
            self.sent += 2
            self.stream.sendall(self.frame(answer, self.sent))
        elif fault == "short-frame":
            self.stream.sendall(struct.pack(">I", 27) + b"\0" * 27)
        elif fault == "length-mismatch":
            self.sent += 1
            frame = self.frame(answer, self.sent)
            self.stream.sendall(struct.pack(">I", len(answer) + 29) + frame[4:] + b"\0")
        elif fault == "over-limit":
            self.stream.sendall(struct.pack(">I", MAX_MESSAGE + 29))
        elif fault == "bad-tag":
            self.sent += 1
            frame = self.frame(answer, self.sent)
            self.stream.sendall(frame[:-1] + bytes([frame[-1] ^ 0x80]))
        elif fault == "trailing-byte":
            self.send_frame(answer + b"\0")
        elif fault == "bad-cell-length":
            self.send_frame(one_column_head(1) + struct.pack(">BIi", 1, 4, 7))
        elif fault == "bad-cell-type":
            self.send_frame(one_column_head(1) + struct.pack(">BI", 4, 0))
        elif fault == "oversized-count":
            self.send_frame(one_column_head(0xFFFFFFFF))
        elif fault == "rows-without-columns":
            self.send_frame(struct.pack(">BBHIQII", 0, 1, 0, 0, 0, 0, 0xFFFFFFFF))
        elif fault == "empty-error":
            self.send_frame(failure(b""))
        elif fault == "nul-error":
            self.send_frame(failure(b"no such table\0 and more"))
        elif fault == "huge-count":
            self.send_frame(struct.pack(">BBHIQII", 0, 0, 0, 0, 1 << 63, 0, 0))
        elif fault == "close-mid-frame":
            self.stream.sendall(self.frame(answer, self.sent + 1)[:10])
            return False
        elif fault == "close-before":
            return False
        elif fault == "stall":
            self.wait_for_close()
            return False
        return True

    def wait_for_close(self):
        """Reads and drops whatever comes until the client closes, logging "gone" then."""
        while time.monotonic() < self.peer.deadline:
            if not self.stream.recv(65536):
                self.log("gone")
                return

    def serve(self):
        try:
            self.handshake()
            self.serve_requests()
        except Refused as why:
            self.log("refused %s" % why)
        except (OSError, ValueError) as error:
            self.log("refused %s" % type(error).__name__)
        except Exception as error:  # a failed tag check raises InvalidTag
            self.log("refused %s" % type(error).__name__)
        finally:
            self.stream.close()


class Peer:
    def __init__(self, options):
        self.data = options["data"]
        self.key_path = options["key"]
        with open(self.key_path, "rb") as key_file:
            self.key = key_file.read()
        self.handshake_faults = options["handshake-faults"]
        self.request_faults = options["faults"]
        self.request_number = 0
        self.lock = threading.Lock()
        self.log_file = open(options["log"], "a", encoding="utf-8", buffering=1)
        self.deadline = time.monotonic() + float(options.get("lifetime", "60"))

    def log(self, line):
        with self.lock:
            self.log_file.write(line + "\n")

    def next_request_fault(self):
        with self.lock:
            self.request_number += 1
            return self.request_faults.get(self.request_number)

    def serve(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        print("PORT %d" % listener.getsockname()[1], flush=True)
        number = 0
        while time.monotonic() < self.deadline:
            listener.settimeout(max(0.05, self.deadline - time.monotonic()))
            try:
                stream, _ = listener.accept()
            except socket.timeout:
                break
            number += 1
            stream.settimeout(20)
            worker = threading.Thread(target=Connection(self, stream, number).serve, daemon=True)
            worker.start()


def parse(arguments):
    options = {"faults": {}, "handshake-faults": {}}
    for i in range(0, len(arguments) - 1, 2):
        name, value = arguments[i][2:], arguments[i + 1]
        if name in ("fault", "handshake-fault"):
            number, kind = value.split("=", 1)
            options["faults" if name == "fault" else "handshake-faults"][int(number)] = kind
        else:
            options[name] = value
    return options


def main():
    options = parse(sys.argv[1:])
    if not all(name in options for name in ("data", "log", "key")):
        print(__doc__, file=sys.stderr)
        return 2
    Peer(options).serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())
