#!/usr/bin/env python3
"""Runs a program on a fresh pseudo-terminal and plays a script against it, printing the transcript.

Usage: prompt_pty.py [--background] ZIRUZED MODULE STEP...
Each STEP is one of:
  expect=TEXT   wait (10 s at most) until the terminal has shown TEXT since the previous expect
  send=TEXT     type TEXT (Python escapes: \\n is Enter, \\x03 the interrupt key, \\x04 end of file)
  echo          note in the transcript whether the terminal echoes input now: [echo on] or [echo off]
The program runs as the foreground process of its own session on the terminal, or with --background in
a process group of its own behind a foreground one that waits for it. When the steps are done, the output
up to the program's end follows, then whether the terminal echoes now and [status N]. Line ends are shown
as "\\n". The parent keeps the terminal's own end open, so that its settings can be read while and after
the program runs.
"""
import codecs
import os
import select
import sys
import termios
import time

TIMEOUT_SECONDS = 10


def start(ziruzed, module, terminal, background):
    os.login_tty(terminal)  # new session, controlling terminal, standard streams
    if background:
        child = os.fork()
        if child != 0:
            _, code = os.waitpid(child, 0)
            os._exit(os.waitstatus_to_exitcode(code))
        os.setpgid(0, 0)
    os.execv(ziruzed, [ziruzed, module])


def echo_note(terminal):
    return b"[echo on]" if termios.tcgetattr(terminal)[3] & termios.ECHO else b"[echo off]"


def main():
    arguments = sys.argv[1:]
    background = arguments[0] == "--background"
    if background:
        arguments = arguments[1:]
    ziruzed, module, steps = arguments[0], arguments[1], arguments[2:]
    master, terminal = os.openpty()
    pid = os.fork()
    if pid == 0:
        os.close(master)
        start(ziruzed, module, terminal, background)

    transcript = bytearray()
    seen = 0  # where the next expect starts looking

    def read_some(timeout):
        ready, _, _ = select.select([master], [], [], timeout)
        if not ready:
            return False
        try:
            transcript.extend(os.read(master, 4096))
        except OSError:
            return False
        return True

    for step in steps:
        if step == "echo":
            transcript.extend(echo_note(terminal))
            seen = len(transcript)
        elif step.startswith("send="):
            os.write(master, codecs.decode(step[5:], "unicode_escape").encode("latin-1"))
        elif step.startswith("expect="):
            wanted = codecs.decode(step[7:], "unicode_escape").encode("latin-1")
            deadline = time.monotonic() + TIMEOUT_SECONDS
            while transcript.find(wanted, seen) < 0:
                if time.monotonic() > deadline:
                    transcript.extend(b"[timed out waiting for " + wanted + b"]")
                    break
                read_some(0.1)
            found = transcript.find(wanted, seen)
            seen = found + len(wanted) if found >= 0 else len(transcript)
        else:
            sys.exit("unknown step " + step)

    deadline = time.monotonic() + TIMEOUT_SECONDS
    status = None
    while status is None and time.monotonic() < deadline:
        read_some(0.05)
        done, code = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(code)
    if status is None:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        status = "killed"
    while read_some(0.05):
        pass
    transcript.extend(echo_note(terminal) + b"\n")
    sys.stdout.write(transcript.replace(b"\r\n", b"\n").decode("utf-8", "replace"))
    sys.stdout.write("[status %s]\n" % status)


main()
