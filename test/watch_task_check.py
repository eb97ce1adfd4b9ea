#!/usr/bin/python3
"""Runs README's recipe that keeps certlift-watch.exe running on Windows,
read from README.md, under wine's cmd.exe:

    test/watch_task_check.py BUILD SOURCE RECORD_CALL EMULATOR...

The recipe's C:\\ paths move below a scratch folder (the build's script,
certlift.exe and certlift-watch.exe in C:\\certlift, the sample store in
C:\\acme). Wine's schtasks keeps neither a task's triggers nor its action,
and cannot run one, so schtasks.exe and net.exe are RECORD_CALL (which
appends its arguments to calls.txt in its working folder), first in PATH.
Checked: the task is registered from the file the script wrote, that file
starts the watcher at start-up and every five minutes (ignored while it
runs) as SYSTEM without a time limit; its action, started as Task
Scheduler starts it, exports the sample store into the output folder and
restarts the service.
"""
import os
import re
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

BUILD, SOURCE, RECORD_CALL = sys.argv[1:4]
EMULATOR = sys.argv[4:]
WORK = os.path.join(BUILD, "watch-task-test")
ROOT = os.path.join(WORK, "c")  # what C:\ stands for
NS = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
PATIENCE = 120  # seconds; wine starts slowly on a busy machine


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def windows(path):
    return "Z:" + path.replace("/", "\\")


def unix(path):
    if not path.startswith("Z:"):
        fail(f"{path} is not below the scratch folder")
    return path[2:].replace("\\", "/")


def recipe():
    text = open(os.path.join(SOURCE, "README.md")).read()
    block = re.search(r"^<!-- recipe: windows-watch-task -->\n```bat\n(.*?)^```$",
                      text, re.M | re.S)
    if not block:
        fail("README.md has no windows-watch-task recipe")
    # C:\X becomes the scratch folder's X.
    return [re.sub(r"\bC:\\", lambda _: windows(ROOT) + "\\", line)
            for line in block.group(1).splitlines() if line.strip()]


def check_archive_readme(lines):
    """The archive's README.txt gives the same commands."""
    text = open(os.path.join(SOURCE, "misc/windows/README.txt.in")).read()
    given = [line.strip() for line in text.splitlines()]
    for line in lines:
        original = line.replace(windows(ROOT) + "\\", "C:\\")
        if original not in given:
            fail(f"README.txt does not give '{original}'")


def wine(args, cwd, **kwargs):
    env = dict(os.environ, WINEPATH=windows(os.path.join(WORK, "bin")))
    return subprocess.Popen([*EMULATOR, *args], cwd=cwd, env=env,
                            stdin=subprocess.DEVNULL, **kwargs)


def read(path):
    return open(path, encoding="utf-8", errors="replace").read() \
        if os.path.exists(path) else ""


def set_up():
    shutil.rmtree(WORK, ignore_errors=True)
    for folder in ("certlift", "acme", "certs", "../bin"):
        os.makedirs(os.path.join(ROOT, folder))
    for name in ("certlift-task.cmd", "certlift.exe", "certlift-watch.exe"):
        shutil.copy(os.path.join(BUILD, name), os.path.join(ROOT, "certlift"))
    shutil.copy(os.path.join(SOURCE, "examples", "acme.json"),
                os.path.join(ROOT, "acme"))
    for name in ("schtasks.exe", "net.exe"):
        shutil.copy(RECORD_CALL, os.path.join(WORK, "bin", name))


def registered_task(lines):
    for line in lines:
        run = wine(["cmd", "/c", line], WORK, stdout=subprocess.PIPE,
                   stderr=subprocess.STDOUT)
        out = run.communicate(timeout=PATIENCE)[0].decode(errors="replace")
        if run.returncode != 0:
            fail(f"'{line}' ended with {run.returncode}: {out}")
    calls = read(os.path.join(WORK, "calls.txt")).splitlines()
    xml = windows(os.path.join(ROOT, "certlift", "certlift-watch-task.xml"))
    wanted = [f"args:/Create|/TN|certlift-watch|/XML|{xml}|/F",
              "args:/Run|/TN|certlift-watch"]
    if [c.split(" env:")[0] for c in calls] != wanted:
        fail(f"schtasks (a stand-in) was run as {calls}, not {wanted}")
    return ET.parse(unix(xml)).getroot()


def check_task(task):
    def text(path):
        found = task.find(path, NS)
        return None if found is None else found.text

    wanted = {
        "t:Triggers/t:BootTrigger/t:Enabled": "true",
        "t:Triggers/t:TimeTrigger/t:Repetition/t:Interval": "PT5M",
        "t:Principals/t:Principal/t:UserId": "S-1-5-18",
        "t:Settings/t:MultipleInstancesPolicy": "IgnoreNew",
        "t:Settings/t:ExecutionTimeLimit": "PT0S",
        "t:Settings/t:DisallowStartIfOnBatteries": "false",
        "t:Settings/t:StopIfGoingOnBatteries": "false",
    }
    got = {path: text(path) for path in wanted}
    if got != wanted:
        fail(f"the task's file holds {got}, not {wanted}")
    return (text("t:Actions/t:Exec/t:Command"),
            text("t:Actions/t:Exec/t:Arguments"),
            text("t:Actions/t:Exec/t:WorkingDirectory"))


def watcher_pids():
    """The certlift-watch.exe processes started from the scratch folder."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            line = open(f"/proc/{pid}/cmdline", "rb").read().decode(errors="replace")
        except OSError:
            continue
        if "certlift-watch.exe" in line and "watch-task-test" in line:
            pids.append(int(pid))
    return pids


def run_action(command, arguments, folder, service, domain):
    # Task Scheduler starts the command with its arguments in the folder.
    args = [a or b for a, b in re.findall(r'"([^"]*)"|(\S+)', arguments)]
    certs = unix(folder)
    action = wine(["cmd", "/c", command, *args], certs,
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    crt = os.path.join(certs, f"{domain}.crt")
    calls = os.path.join(certs, "calls.txt")
    restarted = (f"args:stop|{service} ", f"args:start|{service} ")
    until = time.monotonic() + PATIENCE
    try:
        while not (os.path.exists(crt) and
                   all(r in read(calls) for r in restarted)):
            if time.monotonic() > until or action.poll() is not None:
                fail(f"the task's action wrote {sorted(os.listdir(certs))}, "
                     f"ran net as {read(calls)!r}, logged "
                     f"{read(os.path.join(certs, 'certlift-watch.log'))!r}")
            time.sleep(0.2)
        if action.poll() is not None:
            fail("the watcher ended")
    finally:
        for pid in watcher_pids():
            os.kill(pid, 9)
        try:
            action.wait(timeout=30)
        except subprocess.TimeoutExpired:
            action.kill()
    written = sorted(x for x in os.listdir(certs) if x.endswith((".crt", ".key")))
    if written != [f"{domain}.crt", f"{domain}.key"]:
        fail(f"the watcher wrote {written}")
    log = read(os.path.join(certs, "certlift-watch.log"))
    if "exported 2 changed files" not in log:
        fail(f"certlift-watch.log holds {log!r}")
    return written


def main():
    set_up()
    lines = recipe()
    check_archive_readme(lines)
    task = registered_task(lines)
    command, arguments, folder = check_task(task)
    # certlift-task.cmd /watch STORE FOLDER SERVICE DOMAIN
    service, domain = lines[0].split()[4:6]
    written = run_action(command, arguments, folder, service, domain)
    print(f"registered: {command} {arguments} in {folder}; it wrote {written} "
          f"and restarted the service")
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
