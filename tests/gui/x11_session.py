#!/usr/bin/python3
"""Runs one ziruzed command against a private Xvfb and drives its window like a user would.

Usage: x11_session.py OUTDIR TITLE STEPS -- COMMAND...

Starts Xvfb on a free display (-displayfd is the ready signal), starts COMMAND with DISPLAY set, waits
for a window named TITLE (or for COMMAND to end), then performs STEPS, a
';'-separated list of:
  key NAME            xdotool key NAME (to the focused window)
  type TEXT           xdotool type TEXT
  click X Y [N] [R] [D]  button N (1) at window position X Y, R times (1) D ms apart (100)
  move X Y            moves the pointer to window position X Y
  press X Y [N]       moves the pointer to window position X Y and presses button N (1) there
  release [N]         releases button N (1) where the pointer is
  geometry            prints "geometry WxH", the window's size
  cursor              prints "cursor NAME": the glyph of the standard cursor font the pointer shows now
                      (such as xterm or hand2), "root" for the root window's own, else "unknown"
  shot NAME           screenshot of the window as OUTDIR/NAME.png
  probe X Y           prints "probe X Y #rrggbb" from the last screenshot
  same X1 Y1 X2 Y2 W H  prints "same X1 Y1 X2 Y2 W H yes" when the W x H areas at X1 Y1 and X2 Y2 of the
                      last screenshot hold the same pixels, else "... no"
  colours X Y W H     prints "colours X Y W H" and every colour of that area of the last screenshot, sorted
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
SCREEN = (640, 480)


def start_xvfb():
    read_end, write_end = os.pipe()
    # -noreset: a server whose last client leaves resets itself, refusing connections meanwhile, and the
    # program under test connects between the helper's own short-lived clients.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-noreset", "-screen", "0",
                             "%dx%dx24" % SCREEN, "-nolisten", "tcp"],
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

    def cursor_image(self):
        """The size, hot spot and pixels of the cursor the pointer shows, through XFixes."""
        image = ctypes.cast(self.xfixes.XFixesGetCursorImage(self.display), ctypes.POINTER(CursorImage))
        if not image:
            raise SystemExit("XFixesGetCursorImage failed")
        c = image.contents
        pixels = bytes(ctypes.cast(c.pixels, ctypes.POINTER(ctypes.c_char * (8 * c.width * c.height))).contents)
        found = (c.width, c.height, c.xhot, c.yhot, pixels)
        self.x.XFree(image)
        return found

    def cursor_glyphs(self):
        """The image of each glyph of CURSOR_GLYPHS, and of the root window's own cursor under "root": each
        is defined on the root window in turn while the pointer rests in the screen's far corner, where no
        control of the tests' forms lies (a window there shows the root's cursor as long as it has none)."""
        self.xfixes = ctypes.CDLL("libXfixes.so.3")
        self.xfixes.XFixesGetCursorImage.restype = ctypes.c_void_p
        self.xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XCreateFontCursor.restype = ctypes.c_ulong
        self.x.XCreateFontCursor.argtypes = [ctypes.c_void_p, ctypes.c_uint]
        self.x.XDefineCursor.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        self.x.XUndefineCursor.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XFreeCursor.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                        ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        root = self.x.XDefaultRootWindow(self.display)
        self.x.XWarpPointer(self.display, 0, root, 0, 0, 0, 0, SCREEN[0] - 1, SCREEN[1] - 1)
        self.x.XSync(self.display, 0)
        glyphs = {}
        for glyph, name in CURSOR_GLYPHS.items():
            cursor = self.x.XCreateFontCursor(self.display, glyph)
            self.x.XDefineCursor(self.display, root, cursor)
            self.x.XSync(self.display, 0)
            glyphs[self.cursor_image()] = name
            self.x.XUndefineCursor(self.display, root)
            self.x.XFreeCursor(self.display, cursor)
        self.x.XSync(self.display, 0)
        glyphs[self.cursor_image()] = "root"
        return glyphs

    def shut(self):
        self.x.XCloseDisplay(self.display)


class CursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort), ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.c_void_p)]


# The glyphs of the standard X cursor font a window may show, by their names in that font.
CURSOR_GLYPHS = {68: "left_ptr", 152: "xterm", 34: "crosshair", 60: "hand2", 108: "sb_h_double_arrow",
                 116: "sb_v_double_arrow", 52: "fleur", 150: "watch"}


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
        steps = [s.split() for s in steps.split(";") if s.strip()]
        # The cursor images to tell the glyphs apart, taken before the first step (they move the pointer).
        glyphs = display.cursor_glyphs() if window is not None and ["cursor"] in steps else None
        for step in steps:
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
                delay = step[5] if len(step) > 5 else "100"
                xdotool("mousemove", "--window", str(window), step[1], step[2])
                xdotool("click", "--repeat", repeat, "--delay", delay, button)
            elif verb == "move":
                xdotool("mousemove", "--window", str(window), step[1], step[2])
            elif verb == "press":
                xdotool("mousemove", "--window", str(window), step[1], step[2])
                xdotool("mousedown", step[3] if len(step) > 3 else "1")
            elif verb == "release":
                xdotool("mouseup", step[1] if len(step) > 1 else "1")
            elif verb == "geometry":
                shell = dict(line.split("=", 1) for line in
                             xdotool("getwindowgeometry", "--shell", str(window)).stdout.split())
                print("geometry %sx%s" % (shell["WIDTH"], shell["HEIGHT"]))
            elif verb == "cursor":
                # The program defined the cursor before it wrote the trace line awaited, but on a connection
                # of its own: the shape counts once two readings 100 ms apart agree.
                shown = [display.cursor_image()]
                def settled():
                    time.sleep(0.1)
                    shown.append(display.cursor_image())
                    return shown[-1] == shown[-2]
                wait_for(settled, "a settled cursor")
                print("cursor " + glyphs.get(shown[-1], "unknown"))
            elif verb == "shot":
                shot = subprocess.run(["xwd", "-silent", "-nobdrs", "-id", str(window)], env=environment,
                                      capture_output=True, timeout=LIMIT).stdout
                image = read_xwd(shot)
                image.save(os.path.join(outdir, step[1] + ".png"))
            elif verb == "probe":
                r, g, b = image.getpixel((int(step[1]), int(step[2])))
                print("probe %s %s #%02x%02x%02x" % (step[1], step[2], r, g, b))
            elif verb == "same":
                x1, y1, x2, y2, w, h = (int(v) for v in step[1:7])
                first, second = (image.crop((x, y, x + w, y + h)).tobytes() for x, y in ((x1, y1), (x2, y2)))
                alike = first == second
                print("same %s %s" % (" ".join(step[1:7]), "yes" if alike else "no"))
            elif verb == "colours":
                x, y, w, h = (int(v) for v in step[1:5])
                area = sorted({"#%02x%02x%02x" % p for p in image.crop((x, y, x + w, y + h)).getdata()})
                print("colours %s %s" % (" ".join(step[1:5]), " ".join(area)))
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
