#!/usr/bin/env python3
"""A small HTTP/1.1 server for the URL client's tests, built on http.server.

Listens on 127.0.0.1 on a port the system chooses, prints "READY <port>" when it accepts connections, and
serves until it is stopped, has answered --max-requests requests or has run --lifetime seconds. With
--cert and --key it speaks TLS; --client-ca makes it require a client certificate from that CA; --alpn
names the application protocols it selects from.

Paths: GET /hello answers "hello"; GET /chunked a chunked body with a trailer; GET /whoami the common name
of the client certificate; GET /sni the server name the client indicated ("-" for none); POST /echo the request body; GET /big?n=N N bytes of "x".
Any method: /redirect?status=N&to=LOCATION answers N with that Location (several "to" give several
Location fields, none gives none, "@self" names the request itself; with post_only only a POST is
redirected and other methods are inspected); /inspect answers a JSON object of the method, the request target, the
headers (lower-case names) and the body. GET /chain?hops=N&delay_ms=D waits D milliseconds, then answers 302 to
/chain?hops=N-1&delay_ms=D, or "arrived" once N is 0.
"""
import json
import argparse
import http.server
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def reply(self, body, content_type="text/plain"):
        self.server.served += 1
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def request_body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def any_method(self):
        """Answers the paths every method serves; False for the others."""
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/redirect" and not ("post_only" in query and self.command != "POST"):
            self.request_body()
            self.server.served += 1
            self.send_response(int(query.get("status", ["302"])[0]))
            for location in query.get("to", []):
                self.send_header("Location", self.path if location == "@self" else location)
            self.send_header("Content-Length", "7")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(b"moved\r\n")
            return True
        if url.path in ("/inspect", "/redirect"):
            body = self.request_body()
            headers = {name.lower(): value for name, value in self.headers.items()}
            answer = {"method": self.command, "target": self.path, "headers": headers,
                      "body": body.decode("latin-1")}
            self.reply(json.dumps(answer).encode(), "application/json")
            return True
        return False

    def do_PUT(self):
        if not self.any_method():
            self.send_error(404)

    do_PATCH = do_DELETE = do_OPTIONS = do_HEAD = do_PUT

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if self.any_method():
            return
        if url.path == "/chain":
            query = urllib.parse.parse_qs(url.query)
            hops, delay_ms = int(query["hops"][0]), int(query["delay_ms"][0])
            time.sleep(delay_ms / 1000.0)
            if hops == 0:
                self.reply(b"arrived")
                return
            self.server.served += 1
            self.send_response(302)
            self.send_header("Location", "/chain?hops=%d&delay_ms=%d" % (hops - 1, delay_ms))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif url.path == "/hello":
            self.reply(b"hello")
        elif url.path == "/whoami":
            certificate = self.connection.getpeercert() if hasattr(self.connection, "getpeercert") else None
            names = [value for rdn in (certificate or {}).get("subject", ()) for key, value in rdn if key == "commonName"]
            self.reply(",".join(names).encode())
        elif url.path == "/sni":
            name = getattr(self.connection, "indicated_name", None)
            self.reply(name.encode() if name else b"-")
        elif url.path == "/chunked":
            self.server.served += 1
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Trailer", "X-Checksum")
            self.end_headers()
            self.wfile.write(b"5\r\nhello\r\n6; part=2\r\n world\r\n0\r\nX-Checksum: 42\r\n\r\n")
        elif url.path == "/big":
            count = int(urllib.parse.parse_qs(url.query).get("n", ["0"])[0])
            self.reply(b"x" * count)
        else:
            self.send_error(404)

    def do_POST(self):
        if self.any_method():
            return
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.reply(body, self.headers.get("Content-Type", "application/octet-stream"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    parser.add_argument("--alpn", action="append")
    parser.add_argument("--max-requests", type=int, default=64)
    parser.add_argument("--lifetime", type=float, default=60.0)
    options = parser.parse_args()

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        if options.client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(options.client_ca)
        def remember_name(connection, name, _context):
            connection.indicated_name = name

        context.sni_callback = remember_name
        if options.alpn:
            context.set_alpn_protocols(options.alpn)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.handle_error = lambda request, address: None  # refused handshakes are part of the tests
    server.timeout = 0.5
    print(f"READY {server.server_address[1]}", flush=True)
    server.served = 0
    deadline = time.monotonic() + options.lifetime
    while server.served < options.max_requests and time.monotonic() < deadline:
        server.handle_request()
    server.server_close()


if __name__ == "__main__":
    sys.exit(main())
