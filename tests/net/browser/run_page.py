#!/usr/bin/env python3
"""Runs ws_page.html in headless Chromium against the loopback WebSocket server on 127.0.0.1:PORT and
prints the page's outcome. A small HTTP server of its own on a run-time port serves the page and holds
the page's load event (through /hold.js) until the page reports /done, after which Chromium dumps the
DOM and exits. Chromium gets a new empty profile, keeps its shared memory out of /dev/shm (small in
containers) and runs with --no-sandbox only as root; it is stopped by its process group when it
outlives the time-out. Usage: run_page.py PORT [CHROMIUM]."""
import html
import http.server
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ws_page.html")
HOLD_SECONDS = 10
BROWSER_SECONDS = 30


class PageServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), PageHandler)
        self.done = threading.Event()


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/page":
            with open(PAGE, "rb") as page:
                self.reply(200, "text/html; charset=utf-8", page.read())
        elif path == "/hold.js":
            self.server.done.wait(HOLD_SECONDS)
            self.reply(200, "text/javascript", b"")
        elif path == "/done":
            self.server.done.set()
            self.reply(204, "text/plain", b"")
        else:
            self.reply(404, "text/plain", b"")

    def reply(self, status, content_type, body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def chromium_command(browser, profile, url):
    command = [browser, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--disable-dev-shm-usage",
               "--user-data-dir=" + profile, "--dump-dom", url]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    return command


def main():
    port = int(sys.argv[1])
    browser = sys.argv[2] if len(sys.argv) > 2 else shutil.which("chromium")
    if not browser:
        print("chromium is not on PATH", file=sys.stderr)
        return 3
    server = PageServer()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/page?port=%d" % (server.server_address[1], port)
    with tempfile.TemporaryDirectory(prefix="ws-page-profile-") as profile:
        child = subprocess.Popen(chromium_command(browser, profile, url), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = child.communicate(timeout=BROWSER_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            out, err = child.communicate()
            print("chromium did not finish in %d s" % BROWSER_SECONDS, file=sys.stderr)
        finally:
            server.shutdown()
    found = re.search(r'<pre id="outcome">(.*?)</pre>', out.decode("utf-8", "replace"), re.S)
    if child.returncode != 0 or not found:
        sys.stderr.write(err.decode("utf-8", "replace")[-4000:])
        print("no outcome from chromium (exit status %s)" % child.returncode, file=sys.stderr)
        return 1
    print(html.unescape(found.group(1)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
