#!/usr/bin/python3
"""Runs one ziruzed command against a private Xvfb and drives its window like a user would.

Usage: x11_session.py OUTDIR TITLE STEPS -- COMMAND...

Starts Xvfb on a free display (-displayfd is the ready signal), starts COMMAND with DISPLAY set, waits
for a window named TITLE (or for COMMAND to end), then performs STEPS, a
';'-separated list of:
  key NAME            xdotool key NAME (to the focused window)
  type TEXT           xdotool type TEXT
  click X Y [N] [R]   button N (1) at window position X Y, R times 100 ms apart (1)
  shot NAME           screenshot of the window as OUTDIR/NAME.png
  probe X Y           prints "probe X Y #rrggbb" from the last screenshot
  close               sends the window manager's WM_DELETE_WINDOW message
  expect TEXT         waits until TEXT appears on the command's standard error after the last match
  wait                waits for COMMAND to end
The expect steps are the ready signals: a trace line the program writes after it handled a step. Prints the
probes, then "status N", then the command's standard output and standard error after "stdout:" and
"stderr:" lines. Every process it starts is stopped by its pid; every wait is bounded.
"""
import ctypes
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import time

from PIL import Image

LIMIT = 20.0  # seconds for any one wait


def start_xvfb():
    read_end, write_end = os.pipe()
    # -noreset: a server whose last client leaves resets itself, refusing connections meanwhile, and the
    # program under test connects between the helper's own short-lived clients.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-noreset", "-screen", "0", "640x480x24",
                             "-nolisten", "tcp"],
                            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + LIMIT
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], deadline - time.monotonic())
        if not ready:
            break
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.strip().isdigit():
        stop(xvfb)
        raise SystemExit("Xvfb gave no display number")
    return xvfb, ":" + number.strip().decode()


def stop(process):
    if process is not None and process.pid > 0 and process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def wait_for(predicate, what):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise SystemExit("timed out waiting for " + what)


class Display:
    """The few Xlib calls the driver needs, through the runtime library."""

    def __init__(self, name):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_char_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = self.x.XOpenDisplay(name.encode())
        if not self.display:
            raise SystemExit("cannot open " + name)

    def close_window(self, window):
        protocols = self.x.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        delete = self.x.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
        # XClientMessageEvent: type, serial, send_event, display, window, message_type, format, data.l[5]
        event = struct.pack("=i4xQi4xQQQi4x5q", 33, 0, 1, 0, window, protocols, 32, delete, 0, 0, 0, 0)
        event += b"\0" * (192 - len(event))
        self.x.XSendEvent(self.display, window, 0, 0, event)
        self.x.XFlush(self.display)

    def shut(self):
        self.x.XCloseDisplay(self.display)


def read_xwd(data):
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    bits_per_pixel, bytes_per_line, ncolors = fields[11], fields[12], fields[19]
    if bits_per_pixel != 32:
        raise SystemExit("unexpected XWD depth %d" % bits_per_pixel)
    start = header_size + ncolors * 12
    little = fields[7] == 0
    image = Image.new("RGB", (width, height))
    pixels = image.load()
    for y in range(height):
        row = data[start + y * bytes_per_line:start + y * bytes_per_line + width * 4]
        for x in range(width):
            b0, b1, b2, b3 = row[x * 4:x * 4 + 4]
            pixels[x, y] = (b2, b1, b0) if little else (b1, b2, b3)
    return image


def main():
    separator = sys.argv.index("--")
    outdir, title, steps = sys.argv[1:separator]
    command = sys.argv[separator + 1:]
    for tool in ("Xvfb", "xdotool", "xwd"):
        if shutil.which(tool) is None:
            print("skip: %s is not installed" % tool)
            return 0
    xvfb, name = start_xvfb()
    environment = dict(os.environ, DISPLAY=name)
    out_path, err_path = os.path.join(outdir, "stdout.txt"), os.path.join(outdir, "stderr.txt")
    program = None
    display = None
    try:
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            program = subprocess.Popen(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=environment)
        read_err = lambda: open(err_path, "rb").read().decode(errors="replace")

        def xdotool(*arguments):
            return subprocess.run(["xdotool", *arguments], env=environment, capture_output=True, timeout=LIMIT,
                                  text=True)

        found = wait_for(lambda: xdotool("search", "--onlyvisible", "--name", "^" + title + "$").stdout.split() or
                         program.poll() is not None, "the window")
        window = None
        if program.poll() is None:
            window = int(found[0])
            display = Display(name)
            xdotool("windowfocus", "--sync", str(window))
        image = None
        seen = 0
        for step in [s.split() for s in steps.split(";") if s.strip()]:
            if window is None:
                break
            verb = step[0]
            if verb == "key":
                xdotool("key", step[1])
            elif verb == "type":
                xdotool("type", "--delay", "20", " ".join(step[1:]))
            elif verb == "click":
                button = step[3] if len(step) > 3 else "1"
                repeat = step[4] if len(step) > 4 else "1"
                xdotool("mousemove", "--window", str(window), step[1], step[2])
                xdotool("click", "--repeat", repeat, "--delay", "100", button)
            elif verb == "shot":
                shot = subprocess.run(["xwd", "-silent", "-nobdrs", "-id", str(window)], env=environment,
                                      capture_output=True, timeout=LIMIT).stdout
                image = read_xwd(shot)
                image.save(os.path.join(outdir, step[1] + ".png"))
            elif verb == "probe":
                r, g, b = image.getpixel((int(step[1]), int(step[2])))
                print("probe %s %s #%02x%02x%02x" % (step[1], step[2], r, g, b))
            elif verb == "close":
                display.close_window(window)
            elif verb == "expect":
                text = " ".join(step[1:])
                found = wait_for(lambda: read_err().find(text, seen) + 1, repr(text))
                seen = found - 1 + len(text)
            elif verb == "wait":
                program.wait(timeout=LIMIT)
        if program.poll() is None:
            stop(program)
        print("status %d" % program.wait(timeout=LIMIT))
    finally:
        if display is not None:
            display.shut()
        stop(program)
        stop(xvfb)
    print("stdout:")
    sys.stdout.write(open(out_path, "rb").read().decode(errors="replace"))
    print("stderr:")
    sys.stdout.write(open(err_path, "rb").read().decode(errors="replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
