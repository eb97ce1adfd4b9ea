#!/usr/bin/python3
"""Runs the operator's recipes as README.md and the manual pages write them.

    test/recipe_check.py BUILD SOURCE VERSION

Each command block of README.md that an operator runs is marked
`<!-- recipe: NAME -->` and fenced (sh or bat); the manual pages' blocks are
those of their EXAMPLES sections. This check reads them from those files,
replaces only paths (/etc, /srv, /var, /run, /usr and C:\\ paths move below
a scratch root, which is also the install's DESTDIR; `build` is BUILD) and
runs them: the set-up, the install for /usr/local and /usr, the package,
a run, a key handed to a group and renewed by the service's command under
the unit's sandbox, the systemd steps, the watcher with its reload hook,
the OpenRC service, the container image, the compose file with
podman-compose and the Kubernetes example with podman kube play.

Programs that cannot run here (systemctl without a running systemd,
apt-get, OpenRC's rc-service and rc-update, Windows' schtasks and
powershell, scp to another host) are stand-ins that record what they were given, and the check
says so; an unmarked sh block, a marked block without a check, or a check
whose block is gone fails. Exits 77 (skipped) when not root or a tool is
missing; under CI=true that fails instead.
"""
import json
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

BUILD, SOURCE, VERSION = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
CHECKED = []  # (recipe, what the check saw)


class RecipeFailed(Exception):
    """A recipe's command failed; the check fails unless it handles this."""


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def skip(message):
    if os.environ.get("CI") == "true":
        fail(f"{message} (a skip fails under CI=true)")
    print(f"SKIP: {message}")
    sys.exit(77)


def saw(recipe, what):
    CHECKED.append((recipe, what))
    print(f"{recipe}: {what}", flush=True)


# --- reading the recipes --------------------------------------------------
def readme_recipes():
    text = open(os.path.join(SOURCE, "README.md")).read()
    recipes = {}
    for match in re.finditer(r"^```(\w+)\n(.*?)^```$", text, re.M | re.S):
        before = text[:match.start()].rstrip("\n").rsplit("\n", 1)[-1]
        marker = re.fullmatch(r"<!-- recipe: (\S+) -->", before)
        if match.group(1) in ("sh", "bat") and not marker:
            fail(f"README.md: a {match.group(1)} block without a recipe marker: "
                 f"{match.group(2)[:60]!r}")
        if marker:
            recipes[marker.group(1)] = match.group(2)
    return recipes


def man_examples(page):
    text = open(os.path.join(SOURCE, "doc", page)).read()
    section = re.search(r'^\.SH EXAMPLES\n(.*?)(?=^\.SH )', text, re.M | re.S)
    if not section:
        fail(f"doc/{page} has no EXAMPLES section")
    blocks = []
    for block in re.findall(r"^\.EX\n(.*?)^\.EE$", section.group(1), re.M | re.S):
        block = block.replace("\\-", "-").replace("\\(aq", "'")
        block = re.sub(r"\\e\n\s*", " ", block).replace("\\e", "\\")
        blocks.append(block.strip())
    return blocks


# --- the scratch machine ------------------------------------------------
WORK = tempfile.mkdtemp(prefix="cr", dir="/tmp")
os.chmod(WORK, 0o755)  # the second user passes through to the output folder
ROOT = os.path.join(WORK, "r")  # the DESTDIR and where absolute paths go
BIN = os.path.join(WORK, "bin")
CALLS = os.path.join(WORK, "calls")
STATE = os.path.join(WORK, "p")  # podman's, short for its run state
REAL_PATH = os.environ["PATH"]
USER = f"crtest{os.getpid() % 100000}"


def moved(text):
    """The recipe with its absolute paths below ROOT and BUILD for build."""
    text = re.sub(r"(?<![\w./$-])/(srv|etc|var|run|usr)(?=/)", ROOT + r"/\1", text)
    if BUILD != os.path.join(SOURCE, "build"):
        text = text.replace("$OLDPWD/build", BUILD)
        text = re.sub(r"(-B |--build |--install |cd |-i )build\b", r"\1" + BUILD, text)
    return text


RECORDER = """#!/usr/bin/python3
import json, os, sys
record = {"name": os.environ.get("RECORD_AS") or os.path.basename(sys.argv[0]), "argv": sys.argv[1:],
          "cwd": os.getcwd(), "stdin": sys.stdin.read() if not sys.stdin.isatty() else "",
          "env": {k: v for k, v in os.environ.items() if k.startswith("CERTLIFT_")}}
with open(%r, "a") as f:
    f.write(json.dumps(record) + "\\n")
""" % CALLS

APT_GET = """#!/bin/sh
# The package's files go below the scratch root instead of the system's.
RECORD_AS=apt-get %s/bin/record "$@" </dev/null && [ "$1" = install ] && [ -f "$2" ] && exec dpkg-deb -x "$2" %s
"""


def make_bin():
    os.makedirs(BIN)
    with open(os.path.join(BIN, "record"), "w") as f:
        f.write(RECORDER)
    for name in ("systemctl", "rc-service", "rc-update", "schtasks", "powershell", "scp"):
        os.symlink("record", os.path.join(BIN, name))
    with open(os.path.join(BIN, "apt-get"), "w") as f:
        f.write(APT_GET % (WORK, ROOT))
    with open(os.path.join(BIN, "podman"), "w") as f:
        f.write(f'#!/bin/sh\nPATH={shlex.quote(REAL_PATH)}\nexec '
                f'{SOURCE}/misc/container/podman.sh {STATE} "$@"\n')
    for name in os.listdir(BIN):
        os.chmod(os.path.join(BIN, name), 0o755)


def calls(name=None):
    if not os.path.exists(CALLS):
        return []
    found = [json.loads(line) for line in open(CALLS)]
    return [c for c in found if name is None or c["name"] == name]


def clear_calls():
    if os.path.exists(CALLS):
        os.remove(CALLS)


def env():
    path = f"{BIN}:{ROOT}/usr/local/bin:{REAL_PATH}"
    return dict(os.environ, PATH=path, DESTDIR="")


def run(recipe, command, cwd=SOURCE, timeout=300, **extra):
    environment = env()
    environment.update(extra)
    try:
        done = subprocess.run(["bash", "-ec", command], cwd=cwd, env=environment,
                              stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        fail(f"{recipe}: did not end within {timeout} s: {command}")
    if done.returncode != 0:
        raise RecipeFailed(f"{recipe}: status {done.returncode}: {command}\n"
                           f"{done.stdout}{done.stderr}")
    return done.stdout


def podman(*args, check=True):
    done = subprocess.run([os.path.join(BIN, "podman"), *args], capture_output=True,
                          text=True, timeout=300)
    if check and done.returncode != 0:
        fail(f"podman {' '.join(args)}: {done.stderr}")
    return done.stdout.strip()


# --- stores and what certlift writes from them --------------------------
def make_stores():
    """1: the sample; 2: mail.example.org renewed (another certificate and
    key); 3: db.example.org's key renewed, mail.example.org as in 2."""
    sample = json.load(open(os.path.join(SOURCE, "examples/acme.json")))
    entries = sample["myresolver"]["Certificates"]
    stores = [json.loads(json.dumps(sample)) for _ in range(3)]
    for store in stores[1:]:
        for field in ("certificate", "key"):
            store["myresolver"]["Certificates"][0][field] = entries[2][field]
    stores[2]["myresolver"]["Certificates"][1]["key"] = entries[0]["key"]
    for n, store in enumerate(stores, 1):
        folder = os.path.join(WORK, f"expected{n}")
        os.makedirs(folder)
        with open(os.path.join(WORK, f"store{n}.json"), "w") as f:
            json.dump(store, f, indent=2)
        subprocess.run([os.path.join(BUILD, "certlift"), "-acme", f"../store{n}.json"],
                       cwd=folder, check=True)


def expected(n, name):
    return open(os.path.join(WORK, f"expected{n}", name), "rb").read()


def put_store(folder, n, owner=(0, 0)):
    """Store n into folder as ACME clients save it: renamed into place."""
    os.makedirs(folder, exist_ok=True)
    new = os.path.join(folder, ".acme.json.new")
    shutil.copyfile(os.path.join(WORK, f"store{n}.json"), new)
    os.chown(new, *owner)
    os.chmod(new, 0o600)
    os.rename(new, os.path.join(folder, "acme.json"))


def wait_for(what, test, limit=20.0):
    end = time.monotonic() + limit
    while not test():
        if time.monotonic() > end:
            fail(f"{what}: not within {limit:.0f} s")
        time.sleep(0.05)


def holds(folder, n, names=("mail.example.org.crt", "mail.example.org.key")):
    def test():
        try:
            return all(open(os.path.join(folder, x), "rb").read() == expected(n, x)
                       for x in names)
        except OSError:
            return False
    return test


MAIL = "mail.example.org"
OUT = os.path.join(ROOT, "var/lib/certlift")
STORE_DIR = os.path.join(ROOT, "srv/acme")


# --- set-up, install, package ---------------------------------------------
def check_set_up(block):
    out = run("set-up", block, timeout=1500)
    names = [f"{n}.{e}" for n in (MAIL, "db.example.org", "proxy.example.net")
             for e in ("crt", "key")]
    if "exit status 0" not in out or not all(n in out for n in names):
        fail(f"set-up: expected exit status 0 and six files, got:\n{out}")
    for target in ("certlift", "certlift-watch"):
        if not os.access(os.path.join(BUILD, target), os.X_OK):
            fail(f"set-up: {target}, which the install step installs, was not built")
    saw("set-up", "built certlift and certlift-watch; the run wrote the six files, status 0")


def check_test_suite(block):
    ci = open(os.path.join(SOURCE, ".ci/run")).read()
    if "recipe: test-suite" not in ci or "misc/test-all.sh" not in block:
        fail(".ci/run does not run README's test-suite block")
    saw("test-suite", ".ci/run reads and runs this block (the run this check is part of)")


def unit_settings(unit):
    text = open(unit).read()
    return (re.search(r"^EnvironmentFile=(.*)$", text, re.M).group(1),
            re.search(r"^ExecStart=(.*)$", text, re.M).group(1),
            re.search(r"^UMask=(.*)$", text, re.M).group(1))


def check_install(block, settings_path):
    for prefix, root, zsh, units in (
            ("/usr/local", ROOT, "usr/local/share/zsh/site-functions", "usr/local/lib/systemd/system"),
            ("/usr", os.path.join(WORK, "u"), "usr/share/zsh/vendor-completions", "lib/systemd/system")):
        run("install", block.replace("/usr/local", prefix), DESTDIR=root)
        bindir = f"{prefix}/bin"
        for path in (f"{bindir}/certlift", f"{bindir}/certlift-watch", f"{zsh}/_certlift",
                     f"{zsh}/_certlift-watch", settings_path, f"{units}/certlift.path"):
            if not os.path.exists(os.path.join(root, path.lstrip("/"))):
                fail(f"install --prefix {prefix}: {path} not installed")
        settings, command, _ = unit_settings(os.path.join(root, units, "certlift.service"))
        if settings != settings_path or f"{bindir}/certlift " not in command:
            fail(f"install --prefix {prefix}: the unit names {settings} and {command}")
        saw("install", f"--prefix {prefix}: the settings file README names ({settings_path}) "
            f"is installed and named by the unit; zsh completions in {zsh}")
    mine = os.path.join(ROOT, settings_path.lstrip("/"))
    with open(mine, "a") as f:
        f.write("# the operator's\n")
    run("install", block, DESTDIR=ROOT)
    if not open(mine).read().endswith("# the operator's\n"):
        fail("install: installing again replaced the operator's settings file")
    saw("install", "installing again kept the edited settings file")


def check_package(block):
    run("package", block)
    deb = f"certlift_{VERSION}_amd64.deb"
    got = calls("apt-get")
    if [c["argv"] for c in got] != [["install", f"./{deb}"]] or \
            not os.path.exists(os.path.join(got[0]["cwd"], deb)):
        fail(f"package: apt-get was given {got}")
    for path in ("usr/bin/certlift", "usr/bin/certlift-watch", "etc/default/certlift",
                 "lib/systemd/system/certlift.service",
                 "usr/share/zsh/vendor-completions/_certlift"):
        if not os.path.exists(os.path.join(ROOT, path)):
            fail(f"package: the package lacks /{path}")
    saw("package", f"cpack made {deb}; apt-get (a stand-in here, which unpacks it into "
        "the scratch root) got 'install ./" + deb + "'; it holds the programs, units, "
        "settings file and completions")


# --- running once, a key for a group, systemd ---------------------------
def check_run_once(block):
    if os.path.exists(OUT):
        fail(f"run-once: {OUT} is there before the recipe, which must make it")
    put_store(STORE_DIR, 1)
    run("run-once", moved(block))
    if sorted(os.listdir(OUT)) != [f"{MAIL}.crt", f"{MAIL}.key"] or not holds(OUT, 1)():
        fail(f"run-once: the output folder holds {os.listdir(OUT)}")
    if stat.S_IMODE(os.stat(OUT).st_mode) != 0o755:
        fail(f"run-once: the folder made has mode {oct(os.stat(OUT).st_mode)}")
    saw("run-once", "made the folder (0755); the installed certlift wrote mail.example.org's "
        "pair, nothing else")


def check_key_for_group(block):
    subprocess.run(["useradd", "--system", "--no-create-home", "--shell",
                    "/usr/sbin/nologin", USER], check=True)
    placeholder = re.search(r"^service_user=(\S+)$", block, re.M)
    if not placeholder or subprocess.run(["getent", "passwd", placeholder.group(1)],
                                         capture_output=True).returncode:
        fail("key-for-group: no service_user= line naming a user every Debian host has")
    run("key-for-group", moved(block.replace(placeholder.group(0), f"service_user={USER}")))
    key = os.stat(os.path.join(OUT, f"{MAIL}.key"))
    group = subprocess.run(["getent", "group", "ssl-cert"], capture_output=True,
                           text=True).stdout.split(":")
    if key.st_uid != 0 or key.st_gid != int(group[2]) or stat.S_IMODE(key.st_mode) != 0o640:
        fail("key-for-group: the key is not root:ssl-cert 0640")
    saw("key-for-group", f"the key is root:ssl-cert 0640, a second user ({USER}, "
        f"standing for {placeholder.group(1)}, which this host has) is in ssl-cert")


def reads_key_as_user(recipe, n):
    """The second user, in ssl-cert by the recipe, reads the key of store n."""
    done = subprocess.run(["setpriv", "--reuid", USER, "--regid", "nogroup",
                           "--init-groups", "cat", os.path.join(OUT, f"{MAIL}.key")],
                          capture_output=True)
    if done.returncode != 0 or done.stdout != expected(n, f"{MAIL}.key"):
        fail(f"{recipe}: {USER} cannot read the renewed key: {done.stderr}")
    key = os.stat(os.path.join(OUT, f"{MAIL}.key"))
    if key.st_uid != 0 or stat.S_IMODE(key.st_mode) != 0o640:
        fail(f"{recipe}: the renewal changed the key's owner or mode")


def check_systemd_settings(block, settings_path):
    settings = os.path.join(ROOT, settings_path.lstrip("/"))
    text = open(settings).read()  # the operator's edit, with moved paths
    for name, value in (("STORE", f"{STORE_DIR}/acme.json"), ("DIR", OUT), ("DOMAIN", MAIL)):
        text = re.sub(rf"^CERTLIFT_{name}=.*$", f"CERTLIFT_{name}={value}", text, flags=re.M)
    open(settings, "w").write(text)
    run("systemd-settings", moved(block))
    dropins = os.path.join(ROOT, "etc/systemd/system")
    path = open(f"{dropins}/certlift.path.d/store.conf").read()
    service = open(f"{dropins}/certlift.service.d/folder.conf").read()
    if path != f"[Path]\nPathChanged=\nPathChanged={STORE_DIR}/acme.json\n" or \
            service != f"[Service]\nReadWritePaths={OUT}\n":
        fail(f"systemd-settings: drop-ins hold {path!r} and {service!r}")
    saw("systemd-settings", "the drop-ins name the store and the output folder of the settings")
    key = os.path.join(OUT, f"{MAIL}.key")
    before = os.stat(key).st_ino
    how = run_service("systemd-settings", settings_path, 2)
    if how and os.stat(key).st_ino != before:
        fail("systemd-settings: the key handed to ssl-cert was replaced by a service that "
             "cannot give a new file that group")
    saw("systemd-settings", f"the service's command, {how or 'run plain'}, renewed the key "
        "handed to ssl-cert in place (same inode), as README says it does without the group")


def service_settings():
    """The [Service] settings of the installed unit with the drop-ins the
    recipes made, the last of each name winning."""
    found = {}
    unit = os.path.join(ROOT, "usr/local/lib/systemd/system/certlift.service")
    folder = os.path.join(ROOT, "etc/systemd/system/certlift.service.d")
    dropins = sorted(os.path.join(folder, x) for x in os.listdir(folder)
                     if x.endswith(".conf")) if os.path.isdir(folder) else []
    for path in [unit] + dropins:
        for name, value in re.findall(r"^(\w+)=(.*)$", open(path).read(), re.M):
            found[name] = value
    return found


def run_service(recipe, settings_path, n):
    """Puts store n in place and runs the service's command as systemd runs
    it: its settings file, umask, folder and groups, in a sandbox like the
    unit's: the file system read-only but for the output folder, no
    network, no capability, no new privileges, and a user namespace that
    maps root alone where PrivateUsers= says so. Returns how it ran, or
    "" where no sandbox could be made."""
    unit = service_settings()
    settings = os.path.join(ROOT, settings_path.lstrip("/"))
    command = unit["ExecStart"].replace("$$", "$").replace(
        "/usr/local/bin/", f"{ROOT}/usr/local/bin/")
    command = re.sub(r"^/bin/sh -c '(.*)'$", r"\1", command)
    put_store(STORE_DIR, n)
    service = ["sh", "-c", f"umask {unit['UMask']}; set -a; . {settings}; set +a; "
               f"cd / && {command}"]
    private_users = unit.get("PrivateUsers") == "yes"
    groups = unit.get("SupplementaryGroups", "")
    if private_users and groups:
        fail(f"{recipe}: SupplementaryGroups= beside PrivateUsers=yes, which maps no group")
    user_ns = ["--user", "--map-root-user"] if private_users else []
    # systemd sets the groups to SupplementaryGroups= alone; in a user
    # namespace of root alone no group can be set.
    group_set = [] if private_users else \
        [f"--groups={groups.replace(' ', ',')}" if groups else "--clear-groups"]
    sandbox = ["unshare", *user_ns, "--mount", "--net", "--propagation", "private", "sh", "-c",
               'mount --bind "$1" "$1" && mount -o remount,bind,ro / && shift && exec "$@"',
               "sandbox", OUT, "setpriv", "--no-new-privs", *group_set, "--bounding-set=-all",
               "--inh-caps=-all"] + service
    # A chrooted process may make no namespace (the kernel refuses it):
    # there the command runs plain, and only under CI does that fail.
    probe = subprocess.run(["unshare", *user_ns, "--mount", "true"],
                           capture_output=True, text=True, timeout=60)
    how = ("sandboxed as the unit (root without capabilities, "
           + ("root alone mapped" if private_users else f"groups {groups or 'none'}") + ")")
    if probe.returncode != 0:
        if os.environ.get("CI") == "true":
            fail(f"no namespace for the unit's sandbox: {probe.stderr.strip()} "
                 "(a skip fails under CI=true)")
        print(f"{recipe}: no sandbox here ({probe.stderr.strip()}): the service's "
              "command runs plain", flush=True)
        sandbox, how = service, ""
    done = subprocess.run(sandbox, capture_output=True, text=True, timeout=60)
    if done.returncode != 0 or done.stdout or done.stderr:
        fail(f"{recipe}: the service's command: status {done.returncode}: "
             f"{done.stdout}{done.stderr}")
    if not holds(OUT, n)():
        fail(f"{recipe}: the service's command did not export store {n}")
    reads_key_as_user(recipe, n)
    return how


def check_systemd_group(block, settings_path):
    run("systemd-group", moved(block))
    if "SupplementaryGroups" not in service_settings():
        fail("systemd-group: no SupplementaryGroups= in the service's settings")
    key = os.path.join(OUT, f"{MAIL}.key")
    inodes = [os.stat(key).st_ino]
    for n in (1, 2):
        how = run_service("systemd-group", settings_path, n)
        inodes.append(os.stat(key).st_ino)
    # A freed inode may come back a renewal later: each differs from the last.
    if how and any(a == b for a, b in zip(inodes, inodes[1:])):
        fail(f"systemd-group: the key handed to ssl-cert was written in place under the "
             f"unit's settings with the drop-in: inodes {inodes}")
    saw("systemd-group", f"the service's command, {how or 'run plain'}, replaced the key "
        f"handed to ssl-cert whole at each of two renewals: inodes {inodes}; it stayed "
        f"root:ssl-cert 0640 and {USER} read each new key")


def check_systemctl(recipe, block, wanted):
    clear_calls()
    run(recipe, moved(block))
    got = [c["argv"] for c in calls("systemctl")]
    if got != wanted:
        fail(f"{recipe}: systemctl got {got}, expected {wanted}")
    saw(recipe, f"systemctl (a stand-in: no systemd runs here) got {got}")


def check_systemd_reload(block):
    check_systemctl("systemd-reload", block,
                    [["daemon-reload"], ["enable", "--now", "certlift-reload@postfix.path"]])
    files = open(os.path.join(ROOT, "etc/systemd/system/certlift-reload@postfix.path.d/"
                              "files.conf")).read()
    if files != f"[Path]\nPathChanged={OUT}/{MAIL}.crt\nPathChanged={OUT}/{MAIL}.key\n":
        fail(f"systemd-reload: the drop-in holds {files!r}")
    saw("systemd-reload", "the drop-in names the pair of mail.example.org")


# --- certlift-watch and its hook ----------------------------------------
def start_watch(recipe, argv_or_command, cwd=SOURCE):
    if isinstance(argv_or_command, str):
        argv_or_command = ["bash", "-ec", argv_or_command]
    return subprocess.Popen(argv_or_command, cwd=cwd, env=env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True, text=True)


def stop_watch(recipe, process):
    # The watcher itself, a child of the shell that runs the recipe, or the
    # process started.
    children = subprocess.run(["pgrep", "-P", str(process.pid)], capture_output=True,
                              text=True).stdout.split()
    os.kill(int(children[0]) if children else process.pid, signal.SIGTERM)
    try:
        log, _ = process.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        fail(f"{recipe}: the watcher did not end within 10 s of SIGTERM")
    if process.returncode != 0:
        fail(f"{recipe}: the watcher ended with status {process.returncode}: {log}")


def expect_hook(recipe, name, argv, changed, folder):
    """Waits for one call of the hook NAME with ARGV after an export that
    changed CHANGED in FOLDER, given as the watcher's contract says."""
    wait_for(f"{recipe}: {name} after the export", lambda: calls(name))
    got = calls(name)
    if len(got) != 1:
        fail(f"{recipe}: {name} ran {len(got)} times: {got}")
    call = got[0]
    real = os.path.realpath(folder)
    lines = "".join(f"{n}\n" for n in changed)
    problems = [what for what, bad in (
        (f"arguments {call['argv']}, expected {argv}", call["argv"] != argv),
        (f"folder {call['cwd']}", os.path.realpath(call["cwd"]) != real),
        (f"CERTLIFT_CHANGED {call['env'].get('CERTLIFT_CHANGED')!r}",
         call["env"].get("CERTLIFT_CHANGED", "").rstrip("\n") != lines.rstrip("\n")),
        (f"CERTLIFT_CHANGED_COUNT {call['env'].get('CERTLIFT_CHANGED_COUNT')}",
         call["env"].get("CERTLIFT_CHANGED_COUNT") != str(len(changed))),
        (f"CERTLIFT_OUTPUT_DIR {call['env'].get('CERTLIFT_OUTPUT_DIR')}",
         call["env"].get("CERTLIFT_OUTPUT_DIR") != real),
        (f"standard input {call['stdin']!r}", call["stdin"] != lines)) if bad]
    if problems:
        fail(f"{recipe}: {name} was run with " + "; ".join(problems))
    clear_calls()


def watch_renewals(recipe, start, hook, argv, folder, domain=MAIL):
    """Store 1 is put in place and the watcher started: the hook runs once
    for the files that changed; then store 2 (mail.example.org renewed), store 3
    (db.example.org's key) and store 3 again (nothing changes): the hook
    runs after each export that changed a file of the entries selected,
    and only then."""
    def changed(n, before):
        return sorted(x for x in os.listdir(os.path.join(WORK, f"expected{n}"))
                      if domain in x and expected(n, x) != before.get(x))
    def now():
        return {x: open(os.path.join(folder, x), "rb").read() for x in os.listdir(folder)}
    clear_calls()
    before = now()
    put_store(STORE_DIR, 1)
    process = start()
    for n in (1, 2, 3, 3):
        if n > 1:
            put_store(STORE_DIR, n)
        names = changed(n, before)
        wait_for(f"{recipe}: store {n} exported", holds(folder, n, names or [f"{MAIL}.crt"]))
        if names:
            expect_hook(recipe, hook, argv, names, folder)
        else:
            time.sleep(1.5)  # the watcher's settle time is 150 ms
            if calls(hook):
                fail(f"{recipe}: {hook} ran after an export that changed nothing: {calls(hook)}")
        before = now()
    stop_watch(recipe, process)
    saw(recipe, f"{hook} (a stand-in that records) got exactly {argv} once per export "
        "that changed files, with their names in CERTLIFT_CHANGED, their count, the folder "
        "and on standard input; not after an export that changed nothing; SIGTERM ended "
        "it with 0")


def check_watch(block):
    watch_renewals("watch", lambda: start_watch("watch", moved(block)), "rc-service",
                   ["postfix", "reload"], OUT)
    reads_key_as_user("watch", 2)


def check_watch_once(block):
    """Runs for real (its program is sh): the first run exports the renewal
    and says what changed, the second changes nothing and runs nothing."""
    logs = []
    for n in (1, 1):
        put_store(STORE_DIR, n)
        logs.append(run("watch-once", moved(block), timeout=60))
        if not holds(OUT, n)():
            fail(f"watch-once: store {n} was not exported")
    if not re.search(r"^\[INFO\] .* exec: changed: 2 files$", logs[0], re.M) or \
            "exec:" in logs[1]:
        fail(f"watch-once: the two runs logged {logs}")
    saw("watch-once", f"ran for real twice, each ending with 0: the renewal's run logged "
        f"{logs[0].splitlines()[-1][24:]!r}, the next one, with nothing renewed, ran no program")


NGINX_CONF = """pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {out}/{mail}.crt;
    ssl_certificate_key {out}/{mail}.key;
    return 204;
  }}
}}
"""


def served_serial(port):
    done = subprocess.run(f"openssl s_client -connect 127.0.0.1:{port} -servername {MAIL} "
                          "</dev/null 2>/dev/null | openssl x509 -noout -serial",
                          shell=True, capture_output=True, text=True, timeout=20)
    return done.stdout.strip()


def check_nginx(block):
    """A real nginx, its configuration in a private /etc/nginx (a mount
    namespace of the check's own), serves the pair; the recipe runs as
    written, `nginx -s reload` included, and each renewal's certificate is
    then served, never a pair nginx refused."""
    import socket
    # A chrooted process may make no namespace (the kernel refuses it), and
    # the host's /etc/nginx is not the check's to change: there nginx is not
    # tried, and only under CI does that fail.
    unshare = subprocess.run(["unshare", "--mount", "true"], capture_output=True, text=True,
                             timeout=60)
    if unshare.returncode != 0:
        if os.environ.get("CI") == "true":
            fail(f"nginx: no mount namespace for nginx's own /etc/nginx: "
                 f"{unshare.stderr.strip()} (a skip fails under CI=true)")
        print(f"nginx: no mount namespace here ({unshare.stderr.strip()}): not tried",
              flush=True)
        return
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    serials = {n: subprocess.run(["openssl", "x509", "-noout", "-serial"],
                                 input=expected(n, f"{MAIL}.crt"), capture_output=True,
                                 check=True).stdout.decode().strip() for n in (1, 2)}
    conf = NGINX_CONF.format(work=WORK, port=port, out=OUT, mail=MAIL)
    put_store(STORE_DIR, 1)
    run("nginx", f"cd {OUT} && certlift -acme {STORE_DIR}/acme.json -domain {MAIL}")
    script = ('mount -t tmpfs tmpfs /etc/nginx && printf %s "$1" >/etc/nginx/nginx.conf && '
              'nginx && trap "nginx -s quit" EXIT && ' + moved(block))
    process = start_watch("nginx", ["unshare", "--mount", "--propagation", "private",
                                    "bash", "-ec", script, "nginx", conf])
    wait_for("nginx: the first certificate served", lambda: served_serial(port) == serials[1])
    for n in (2, 1, 2):
        put_store(STORE_DIR, n)
        wait_for(f"nginx: store {n}'s certificate served", lambda: served_serial(port) ==
                 serials[n])
    stop_watch("nginx", process)
    errors = open(os.path.join(WORK, "nginx-error.log")).read()
    if "emerg" in errors or "mismatch" in errors:
        fail(f"nginx: its log holds {errors}")
    saw("nginx", f"a real nginx, reloaded by the recipe's -exec nginx -s reload, served each "
        f"renewal's certificate ({serials[2]}, {serials[1]}, {serials[2]}); its log holds no "
        "refused pair")


def check_openrc(service, enable):
    script = os.path.join(ROOT, "etc/init.d/certlift-watch")
    os.makedirs(os.path.dirname(script))
    open(script, "w").write(moved(service) + "\n")
    # openrc-run sources the script and starts `command command_args` in
    # `directory`, the arguments split as the shell splits them.
    got = subprocess.run(["bash", "-c", '. "$1" && printf "%s\\0" "$command" "$directory" '
                          '&& eval "set -- $command_args" && printf "%s\\0" "$@"', "x", script],
                         capture_output=True, text=True, check=True).stdout.split("\0")[:-1]
    command, directory, args = got[0], got[1], got[2:]
    watch_renewals("openrc-service", lambda: start_watch("openrc-service", [command, *args],
                   cwd=directory), "rc-service", ["postfix", "reload"], directory)
    saw("openrc-service", "no OpenRC here: the script's command, arguments and folder ran "
        "as openrc-run starts them")
    run("openrc-enable", moved(enable))
    got = [[c["name"], *c["argv"]] for c in calls()]
    wanted = [["rc-update", "add", "certlift-watch", "default"],
              ["rc-service", "certlift-watch", "start"]]
    if got != wanted or not os.access(script, os.X_OK):
        fail(f"openrc-enable: got {got}")
    clear_calls()
    saw("openrc-enable", f"the script is executable; rc-update and rc-service (stand-ins) got {got}")


# --- all of them ----------------------------------------------------------
def json_of(text):
    return json.loads(text or "null") or []


def check_figures():
    """README's figures are the last first-export benchmark's."""
    bench = open(os.path.join(SOURCE, "doc/performance.md")).read()
    section = bench[bench.rindex("### First exports"):]
    seconds = float(re.search(r"^\| 20,000 \| \d+ \| ([\d.]+) s", section, re.M).group(1))
    memory = float(re.search(r"Peak memory: ([\d.]+) MB at 20,000 entries", section).group(1))
    readme = open(os.path.join(SOURCE, "README.md")).read()
    said = re.search(r"20,000 entries, every file on disk, in about\s+([\d.]+) s on 2 cores,"
                     r"\s+with (\d+) MB of memory", readme)
    if not said or float(said.group(1)) != round(seconds, 1) or \
            int(said.group(2)) != round(memory):
        fail(f"README's figures {said and said.groups()} are not the benchmark's: "
             f"{seconds} s, {memory} MB")
    saw("figures", f"README's {said.group(1)} s and {said.group(2)} MB are doc/performance.md's "
        f"last first export of 20,000 entries ({seconds} s, {memory} MB)")


def check_all(recipes):
    import recipe_containers as containers
    me = sys.modules[__name__]
    settings_path = re.match(r"\. (\S+)", recipes["systemd-settings"]).group(1)
    checks = {
        "set-up": check_set_up,
        "test-suite": check_test_suite,
        "install": lambda b: check_install(b, settings_path),
        "package": check_package,
        "run-once": check_run_once,
        "key-for-group": check_key_for_group,
        "systemd-settings": lambda b: check_systemd_settings(b, settings_path),
        "systemd-group": lambda b: check_systemd_group(b, settings_path),
        "systemd-reload": check_systemd_reload,
        "systemd-start": lambda b: check_systemctl("systemd-start", b, [
            ["daemon-reload"], ["enable", "--now", "certlift.path", "certlift.service"]]),
        "watch": check_watch,
        "watch-once": check_watch_once,
        "nginx": check_nginx,
        "openrc-service": lambda b: check_openrc(b, recipes["openrc-enable"]),
        "openrc-enable": lambda b: None,  # with openrc-service
        "windows-task": lambda b: containers.check_windows(me, b),
        "windows-watch-task": lambda b: containers.check_windows_watch(me, b),
        "container-build": lambda b: containers.check_build(me, b),
        "container-run": lambda b: containers.check_run(me, b),
        "compose": lambda b: containers.check_compose(me, b),
        "kubernetes": lambda b: containers.check_kubernetes(me, b),
    }
    if set(checks) != set(recipes):
        fail(f"README's recipes {sorted(recipes)} and this check's {sorted(checks)} differ")
    check_figures()
    for name, check in checks.items():
        if name == "windows-task":
            containers.check_man_examples(me)
        check(recipes[name])


def main():
    recipes = readme_recipes()
    if os.geteuid() != 0:
        skip("not root: the recipes install, add a user and run containers as root")
    for tool in ("podman", "podman-compose", "runc", "catatonit", "useradd", "setpriv",
                 "unshare", "dpkg-deb", "cpack", "nginx", "openssl"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed (bash misc/install-deps.sh test installs it)")
    if subprocess.run(["getent", "group", "ssl-cert"], capture_output=True).returncode:
        skip("no group ssl-cert (bash misc/install-deps.sh test installs ssl-cert)")
    make_bin()
    make_stores()
    try:
        check_all(recipes)
    except RecipeFailed as failure:
        fail(str(failure))
    finally:
        if os.path.isdir(STATE):
            subprocess.run([os.path.join(BIN, "podman"), "pod", "rm", "--all", "--force"],
                           capture_output=True)
            subprocess.run([os.path.join(BIN, "podman"), "rm", "--all", "--force",
                            "--time", "0"], capture_output=True)
            subprocess.run([os.path.join(BIN, "podman"), "system", "reset", "--force"],
                           capture_output=True)
        subprocess.run(["userdel", USER], capture_output=True)
        shutil.rmtree(WORK, ignore_errors=True)
    print("every recipe ran as written")


if __name__ == "__main__":
    main()
