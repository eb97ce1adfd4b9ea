#!/usr/bin/python3
"""Ctrl-C typed in certlift-watch.exe's console ends the watch with status 0:

    test/watch_console_check.py WATCH RECORD_CALL EMULATOR...

The watcher runs under wine in a pseudo-terminal, which wine's console
host reads as its keyboard: the byte Ctrl-C sends there becomes the
console's CTRL_C_EVENT, as on Windows. It is typed once the first export
is done, while the program of -exec hangs. The program, in a process group
of its own, is not reached by it; the watcher's handler winds the watch
down, says the program was left running and exits with 0 (wine's own
handler, were the event not caught, would end the process with 0 too, but
without that line; a program that Ctrl-C ended would not be left running).
"""
import os
import pty
import re
import select
import shutil
import signal
import sys
import tempfile
import time

WATCH, RECORD_CALL = sys.argv[1:3]
EMULATOR = sys.argv[3:]
PATIENCE = 120  # seconds; wine starts slowly on a busy machine
STORE = """{"myresolver": {"Certificates": [{"domain": {"main": "a.test"},
  "certificate": "Q0VSVA==", "key": "S0VZ", "Store": "default"}]}}"""


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def end_left_behind(work):
    """Ends the processes that still run in `work` (the hanging program)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/cwd") == work:
                os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass


def main():
    work = tempfile.mkdtemp(prefix="console-check")
    with open(os.path.join(work, "acme.json"), "w") as f:
        f.write(STORE)
    open(os.path.join(work, "hang"), "w").close()  # RECORD_CALL then hangs
    pid, terminal = pty.fork()
    if pid == 0:
        os.chdir(work)
        os.execvp(EMULATOR[0], [*EMULATOR, WATCH, "-acme", "acme.json", "-exec",
                                RECORD_CALL, "{}"])
    shown = b""

    def read_for(seconds):
        nonlocal shown
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            if select.select([terminal], [], [], 0.1)[0]:
                try:
                    shown += os.read(terminal, 4096)
                except OSError:
                    return

    reaped = []

    def ended():
        if not reaped:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                reaped.append(status)
        return reaped[0] if reaped else None

    try:
        calls = os.path.join(work, "calls.txt")
        until = time.monotonic() + PATIENCE
        while not (os.path.exists(os.path.join(work, "a.test.key")) and
                   os.path.exists(calls)):
            if time.monotonic() > until or ended() is not None:
                fail(f"no first export: {sorted(os.listdir(work))}, the console showed {shown!r}")
            read_for(0.2)
        read_for(1)
        if ended() is not None:
            fail(f"the watcher ended before Ctrl-C: {shown!r}")
        os.write(terminal, b"\x03")
        until = time.monotonic() + 60
        status = None
        while status is None and time.monotonic() < until:
            read_for(0.2)
            status = ended()
        read_for(1)  # what it wrote last
        if status is None:
            fail(f"the watcher still runs a minute after Ctrl-C: {shown!r}")
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            fail(f"after Ctrl-C the watcher ended with {status:#x} (wait status): {shown!r}")
        # The console wraps lines at its width and adds cursor controls.
        text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\r\r\n", b"", shown)
        if b"left running: the watch was stopped" not in text:
            fail(f"Ctrl-C did not wind the watch down with the program left running: "
                 f"{shown!r}")
        print("Ctrl-C in the console ended the watch with status 0")
    finally:
        if ended() is None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)  # wine's process is the watcher's
        os.close(terminal)
        end_left_behind(work)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
