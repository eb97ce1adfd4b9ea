"""The container recipes of README.md and the examples they run, for
test/recipe_check.py, whose helpers come in as `h`: the image built and
loaded, run as README says with a key handed to a group, the compose file
with podman-compose and the Kubernetes example with podman kube play, each
with the first export landing where the consumer mounts it, a renewal
reaching it there, and a clean stop. The ACME client's and the mail
server's placeholder images are stand-ins: the certlift image under their
names (a watcher of a store that is not there, which waits and ends on
SIGTERM with status 0); the check plays the ACME client's part by putting
the store into its volume. Also the Windows task, parsed, and the manual
pages' examples."""
import os
import re
import shlex
import shutil
import time

import yaml

IMAGE_USER = 10001


def lines(block):
    return [line for line in block.split("\n") if line.strip()]


def mount_source(h, container, destination):
    for mount in h.json_of(h.podman("inspect", "--format", "{{json .Mounts}}", container)):
        if mount["Destination"] == destination:
            return mount["Source"]
    h.fail(f"{container} has no mount at {destination}")


def exit_codes(h, names):
    return {n: h.podman("inspect", "--format", "{{.State.ExitCode}}", n) for n in names}


def check_build(h, block):
    h.run("container-build", h.moved(block), timeout=1500)
    image = f"localhost/certlift:{h.VERSION}"
    if h.podman("image", "inspect", "--format", "{{.Config.User}}", image) != \
            f"{IMAGE_USER}:{IMAGE_USER}":
        h.fail("container-build: the image does not run as 10001:10001")
    for stand_in in ("registry.example.org/acme-client:1", "registry.example.org/mail-server:3"):
        h.podman("tag", image, stand_in)
    size = int(h.podman("image", "inspect", "--format", "{{.Size}}", image))
    said = re.search(r"no shell; about ([\d.]+) MB", open(os.path.join(h.SOURCE, "README.md"))
                     .read())
    if not said or abs(float(said.group(1)) - size / 1e6) > 0.1:
        h.fail(f"container-build: README says about {said and said.group(1)} MB, the image "
               f"is {size / 1e6:.2f} MB")
    h.saw("container-build", f"built and loaded {image}, whose user is 10001:10001, "
          f"{size / 1e6:.2f} MB as README says")


def plain_podman(h):
    """A PATH whose podman is the host's podman with its own settings (not
    this repository's, which lower the limits), only its state kept apart
    in the check's own folder."""
    folder = os.path.join(h.WORK, "plain")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "podman"), "w") as f:
        f.write(f'#!/bin/sh\nunset CONTAINERS_CONF\nexec {shutil.which("podman")} --root '
                f'{h.STATE}/root --runroot {h.STATE}/runroot --tmpdir {h.STATE}/tmp '
                '--storage-driver vfs "$@"\n')
    os.chmod(os.path.join(folder, "podman"), 0o755)
    return f"{folder}:{h.env()['PATH']}"


def check_run(h, block):
    """Run with the host's podman settings, as an operator runs it; the key
    handed to ssl-cert by key-for-group is replaced whole at each renewal."""
    start, stop = lines(h.moved(block))
    path = plain_podman(h)
    key = os.path.join(h.OUT, f"{h.MAIL}.key")
    h.put_store(h.STORE_DIR, 1)
    h.run("container-run", start, PATH=path)
    h.wait_for("container-run: first export", h.holds(h.OUT, 1))
    inodes = [os.stat(key).st_ino]
    for n in (2, 1, 2):
        h.put_store(h.STORE_DIR, n)
        h.wait_for(f"container-run: store {n} exported", h.holds(h.OUT, n))
        h.reads_key_as_user("container-run", n)
        inodes.append(os.stat(key).st_ino)
    # A freed inode may come back a renewal later: each differs from the last.
    if any(a == b for a, b in zip(inodes, inodes[1:])):
        h.fail(f"container-run: the key handed to ssl-cert was written in place: its "
               f"inodes across the renewals {inodes}")
    began = time.monotonic()
    h.run("container-run", stop, PATH=path)
    status = exit_codes(h, ["certlift"])["certlift"]
    if status != "0" or time.monotonic() - began > 5:
        h.fail(f"container-run: podman stop: status {status}")
    h.podman("rm", "certlift")
    h.saw("container-run", "with the host's podman settings, root without capabilities "
          "and with --group-add exported and replaced the key handed to ssl-cert whole at "
          f"each of three renewals (inodes {inodes}; root:ssl-cert 0640 kept, the second "
          "user read it); podman stop ended it with status 0")


def restricted(h, where, context):
    """The Pod Security "restricted" fields, and a read-only root."""
    wanted = {"allowPrivilegeEscalation": False, "readOnlyRootFilesystem": True}
    for field, value in wanted.items():
        if context.get(field) is not value:
            h.fail(f"kubernetes: {where}: securityContext.{field} is not {value}")
    if context.get("capabilities", {}).get("drop") != ["ALL"]:
        h.fail(f"kubernetes: {where}: capabilities.drop is not [ALL]")


def check_kubernetes_fields(h, deployment, claim):
    if deployment["kind"] != "Deployment" or claim["kind"] != "PersistentVolumeClaim":
        h.fail("kubernetes: expected a Deployment and a PersistentVolumeClaim")
    pod = deployment["spec"]["template"]["spec"]
    if pod.get("automountServiceAccountToken") is not False:
        h.fail("kubernetes: automountServiceAccountToken is not false")
    context = pod["securityContext"]
    if context.get("runAsNonRoot") is not True or context.get("runAsUser") != IMAGE_USER or \
            context.get("seccompProfile", {}).get("type") != "RuntimeDefault":
        h.fail(f"kubernetes: the pod's securityContext is {context}")
    volumes = {v["name"]: v for v in pod["volumes"]}
    if any("hostPath" in v for v in volumes.values()) or \
            volumes["acme"].get("persistentVolumeClaim", {}).get("claimName") != \
            claim["metadata"]["name"]:
        h.fail(f"kubernetes: volumes {volumes}")
    containers = pod.get("initContainers", []) + pod["containers"]
    for container in containers:
        restricted(h, container["name"], container.get("securityContext", {}))
        for kind in ("requests", "limits"):
            if set(container.get("resources", {}).get(kind, {})) != {"cpu", "memory"}:
                h.fail(f"kubernetes: {container['name']} has no cpu and memory {kind}")
    images = {c["image"] for c in containers if "certlift" in c["name"]}
    if images != {f"localhost/certlift:{h.VERSION}"}:
        h.fail(f"kubernetes: the certlift containers name {images}, README loads "
               f"localhost/certlift:{h.VERSION}")
    if not context.get("supplementalGroups"):
        h.fail("kubernetes: no supplementalGroups for a key handed to a group")
    first = pod.get("initContainers", [{}])[0]
    if "command" in first or first.get("args", [])[:1] != ["-once"]:
        h.fail("kubernetes: no init container makes the first export with -once")
    h.saw("kubernetes", "Pod Security restricted, field by field: runAsNonRoot true, "
          "runAsUser 10001, seccompProfile RuntimeDefault (pod); allowPrivilegeEscalation "
          "false, capabilities.drop [ALL], readOnlyRootFilesystem true, cpu and memory "
          f"requests and limits on all {len(containers)} containers; no hostPath; the store "
          "on a PersistentVolumeClaim; automountServiceAccountToken false; an init "
          "container exports first (the watcher's -once)")


def finish_init_container(h, failure):
    """podman 4.3 removes an init container as soon as it has seen it end,
    and fails the pod's start when its state does not yet say so ("failed
    to remove once init container"). Does what podman meant to: once the
    container is seen ended with status 0, removes it and starts the pod."""
    race = re.search(r"failed to remove once init container (\w+)", failure)
    if not race:
        raise h.RecipeFailed(failure)
    state = lambda: h.podman("inspect", "--format", "{{.State.Status}} {{.State.ExitCode}}",
                             race.group(1))
    h.wait_for("kubernetes: the init container seen ended", lambda: "running" not in state())
    if state().split()[1] != "0":
        h.fail(f"kubernetes: the init container ended with {state()}")
    # Its record may still say running, which a plain rm refuses; once it
    # says stopped, a forced rm may fail to kill it ("container state
    # improper"), and a plain rm removes what is left.
    h.podman("rm", "--force", "--time", "0", race.group(1), check=False)
    h.podman("rm", "--ignore", race.group(1))
    h.podman("pod", "start", h.podman("pod", "ps", "--format", "{{.Name}}"))
    h.saw("kubernetes", "podman 4.3 failed the pod's start on its race with the ended init "
          "container (status 0); the check removed it and started the pod, as podman meant to")


def check_kubernetes(h, block):
    files = {}
    for line in lines(block):
        name = line.split()[-1]
        files[name] = list(yaml.safe_load_all(open(os.path.join(h.SOURCE, name))))
    claim = files["examples/kubernetes-acme-claim.yaml"][0]
    check_kubernetes_fields(h, files["examples/kubernetes.yaml"][0], claim)
    make_claim, play, down = lines(h.moved(block))
    h.run("kubernetes", make_claim)
    volume = h.podman("volume", "inspect", "--format", "{{.Mountpoint}}",
                      claim["metadata"]["name"])
    h.put_store(volume, 1, owner=(IMAGE_USER, IMAGE_USER))  # the ACME client's part
    try:
        h.run("kubernetes", play)
    except h.RecipeFailed as failure:
        finish_init_container(h, str(failure))
    pod = h.podman("pod", "ps", "--format", "{{.Name}}")
    names = h.podman("ps", "-a", "--format", "{{.Names}}").split()
    mail = next(n for n in names if n.endswith("-mail"))
    certs = mount_source(h, mail, "/etc/ssl/certlift")
    h.wait_for("kubernetes: the first export in the mail server's mount", h.holds(certs, 1))
    h.put_store(volume, 2, owner=(IMAGE_USER, IMAGE_USER))
    h.wait_for("kubernetes: the renewal in the mail server's mount", h.holds(certs, 2))
    began = time.monotonic()
    h.podman("pod", "stop", "--time", "10", pod)
    took = time.monotonic() - began
    codes = exit_codes(h, [n for n in names if not n.endswith("-infra")])
    if any(code != "0" for code in codes.values()) or took > 10:
        h.fail(f"kubernetes: the pod stopped in {took:.1f} s with {codes}")
    h.run("kubernetes", down)
    if h.podman("pod", "ps", "-q"):
        h.fail("kubernetes: podman kube down left a pod")
    h.saw("kubernetes", f"podman kube play ran it: the first export (init container) in the "
          f"mail server's mount, the renewal there too; the pod stopped in {took:.1f} s with "
          f"{codes}; kube down removed it")


def check_compose_fields(h, services):
    for name, service in services.items():
        if service.get("user") != f"{IMAGE_USER}:{IMAGE_USER}" or \
                service.get("read_only") is not True or service.get("cap_drop") != ["ALL"] or \
                "no-new-privileges" not in service.get("security_opt", []) or \
                "mem_limit" not in service:
            h.fail(f"compose: {name} is not 10001:10001, read-only, without capabilities "
                   "and new privileges, with a memory limit")
    first = services["certlift-first-export"]
    if "entrypoint" in first or first.get("command", [])[:1] != ["-once"]:
        h.fail("compose: the first export is not the watcher's -once")
    order = services["mail"].get("depends_on", {})
    if order.get("certlift-first-export", {}).get("condition") != \
            "service_completed_successfully":
        h.fail("compose: the mail server does not wait for the first export")
    h.saw("compose", "every service runs as 10001:10001 (as in kubernetes.yaml), read-only, "
          "cap_drop ALL, no-new-privileges, with a memory limit; the mail server starts after "
          "the first export")


def check_compose(h, block):
    check_compose_fields(h, yaml.safe_load(open(os.path.join(
        h.SOURCE, "examples/compose.yaml")))["services"])
    up, inspect, down = lines(h.moved(block))
    # An image that cannot be pulled: up -d still ends with 0, the recipe
    # must not.
    missing = os.path.join(h.WORK, "missing", "examples")
    os.makedirs(missing)
    with open(os.path.join(h.SOURCE, "examples/compose.yaml")) as f:
        text = f.read().replace("registry.example.org/mail-server:3",
                                "localhost/certlift-missing-mail-server:3")
    with open(os.path.join(missing, "compose.yaml"), "w") as f:
        f.write(text)
    try:
        h.run("compose", f"{up}\n{inspect}", cwd=os.path.dirname(missing))
        h.fail("compose: with the mail server's image missing, up and inspect ended with 0")
    except h.RecipeFailed as failure:
        if "no such" not in str(failure).lower():
            h.fail(f"compose: with an image missing: {failure}")
    h.run("compose", down, cwd=os.path.dirname(missing))
    h.podman("volume", "prune", "--force")
    h.saw("compose", "with the mail server's image missing, up -d ended with 0 and the "
          "recipe's podman inspect failed (no such object)")
    h.run("compose", up)
    states = h.run("compose", inspect).split("\n")
    if [x.split(": ")[-1] for x in states if x] != ["running", "running"]:
        h.fail(f"compose: podman inspect showed {states}")
    names = h.podman("ps", "-a", "--format", "{{.Names}}").split()
    find = {s: next((n for n in names if re.search(rf"_{s}_\d+$", n)), None)
            for s in ("certlift", "certlift-first-export", "mail", "acme-client")}
    if None in find.values():
        h.fail(f"compose: containers {names}")
    acme = mount_source(h, find["certlift"], "/acme")
    h.put_store(acme, 1, owner=(IMAGE_USER, IMAGE_USER))  # the ACME client's part
    certs = mount_source(h, find["mail"], "/etc/ssl/certlift")
    h.wait_for("compose: the first export in the mail server's mount", h.holds(certs, 1), 40)
    h.wait_for("compose: the first export's container ended", lambda: exit_codes(
        h, [find["certlift-first-export"]])[find["certlift-first-export"]] == "0", 20)
    h.put_store(acme, 2, owner=(IMAGE_USER, IMAGE_USER))
    h.wait_for("compose: the renewal in the mail server's mount", h.holds(certs, 2))
    h.podman("stop", "--time", "10", find["certlift"])
    if exit_codes(h, [find["certlift"]])[find["certlift"]] != "0":
        h.fail("compose: the watcher did not end with status 0")
    h.run("compose", down)
    if h.podman("ps", "-a", "-q"):
        h.fail("compose: down left containers")
    h.saw("compose", f"podman inspect showed {states[:2]}; podman-compose ran it: the first export (a container that ended with "
          "0, retried until the store was there) in the mail server's mount, the renewal "
          "there too; the watcher stopped with 0; down removed everything")


def check_windows(h, block):
    """No Windows and no cmd.exe here: the task is parsed, and what its script
    relies on is run with the Linux certlift: a run writes the files (so
    Windows would mark them for archiving) only when their content changed."""
    create, run_now = lines(block)
    words = shlex.split(create.replace("\\", "\\\\"))  # cmd keeps backslashes
    options = {word: value for word, value in zip(words[1:], words[2:] + [""])
               if word.startswith("/") and not value.startswith("/")}
    if words[0] != "schtasks" or options.get("/SC") != "MINUTE" or \
            options.get("/RU") != "SYSTEM" or run_now.split() != \
            ["schtasks", "/Run", "/TN", options.get("/TN")]:
        h.fail(f"windows-task: {create} / {run_now}")
    task = options["/TR"].split()
    script = open(os.path.join(h.SOURCE, "misc/windows", task[0].split("\\")[-1])).read()
    if len(task) != 5 or '"%~dp0certlift.exe" -acme "%~1" -domain "%~4"' not in script or \
            'cd /d "%~2"' not in script or 'net start "%~3"' not in script:
        h.fail(f"windows-task: the task runs {task}, which its script does not take so")
    store, folder, domain = os.path.join(h.STORE_DIR, "acme.json"), h.OUT, task[4]
    runs = []
    for n in (1, 2, 2):
        time.sleep(0.05)  # beyond the file system's clock tick
        h.put_store(h.STORE_DIR, n)
        h.run("windows-task", f"certlift -acme {store} -domain {domain}", cwd=folder)
        if not h.holds(folder, n)():
            h.fail(f"windows-task: store {n} was not exported")
        runs.append({x: os.stat(os.path.join(folder, x)).st_mtime_ns
                     for x in os.listdir(folder) if domain in x})
    if runs[1] == runs[0] or runs[2] != runs[1]:
        h.fail(f"windows-task: the files' times after stores 1, 2, 2: {runs}")
    h.saw("windows-task", "no Windows here: the task was parsed (every ten minutes, as "
          "SYSTEM, the script with store, folder, service and filter in the order the "
          "script takes them); certlift run so wrote the files after a renewal and left "
          "them untouched when nothing changed, which the script's archive marks rely on")


def check_windows_watch(h, block):
    """Run under wine's cmd.exe by the Windows build's check windows_watch_task
    (test/watch_task_check.py); here only its shape and the script it names."""
    register, run_now = lines(block)
    words = register.split()
    script = open(os.path.join(h.SOURCE, "misc/windows", words[0].split("\\")[-1])).read()
    if len(words) not in (5, 6) or words[1] != "/watch" or \
            'if /i "%~1"=="/watch" goto register' not in script or \
            "schtasks /Create /TN certlift-watch " not in script or \
            run_now.split() != ["schtasks", "/Run", "/TN", "certlift-watch"]:
        h.fail(f"windows-watch-task: {register} / {run_now}")
    h.saw("windows-watch-task", "no Windows here: the script's /watch mode registers the "
          "task the recipe then runs (the Windows build runs both under wine)")


def check_man_examples(h):
    for page in ("certlift.1", "certlift-watch.1"):
        for n, block in enumerate(h.man_examples(page), 1):
            recipe = f"{page} example {n}"
            folder = re.match(r"cd (\S+) && ", block)
            folder = h.moved(folder.group(1)) if folder else os.path.join(h.WORK, f"man{page}{n}")
            shutil.rmtree(folder, ignore_errors=True)  # each example starts afresh
            os.makedirs(folder)
            store = re.search(r"-acme[ =](\S+)", block)
            store = h.moved(store.group(1)) if store else os.path.join(folder, "acme.json")
            os.makedirs(os.path.dirname(store), exist_ok=True)
            shutil.copyfile(os.path.join(h.WORK, "store1.json"), store)
            domain = re.search(r"-domain[ =](\S+)", block)
            names = sorted(x for x in os.listdir(os.path.join(h.WORK, "expected1"))
                           if not domain or domain.group(1) in x)
            if "-exec" in block:
                h.clear_calls()
                once = re.search(r"\s-once\s", block)
                if once:  # ends by itself once the program has
                    h.run(recipe, h.moved(block), cwd=folder, timeout=60)
                else:
                    process = h.start_watch(recipe, h.moved(block), cwd=folder)
                h.wait_for(f"{recipe}: first export", h.holds(folder, 1, names))
                hook = shlex.split(h.moved(block).split("-exec", 1)[1])
                # {} stands for the changed files' names, as ./NAME.
                argv = [a for x in hook[1:] for a in ([f"./{n}" for n in names]
                                                      if x == "{}" else [x])]
                h.expect_hook(recipe, hook[0], argv, names, folder)
                if once:
                    h.run(recipe, h.moved(block), cwd=folder, timeout=60)
                    if h.calls():
                        h.fail(f"{recipe}: a second run, which changed nothing, ran "
                               f"{h.calls()}")
                    h.saw(recipe, f"exported once, ran {hook[0]} (a stand-in) with {argv} "
                          "and ended with 0; run again, changed nothing, ran nothing")
                    continue
                h.stop_watch(recipe, process)
                h.saw(recipe, f"the watcher exported and ran {hook[0]} (a stand-in) with "
                      f"{argv}")
                continue
            h.run(recipe, h.moved(block), cwd=folder)
            written = sorted(os.listdir(folder))
            if not any(x.endswith(".key") for x in written) or \
                    not h.holds(folder, 1, [x for x in written if x != "acme.json"])():
                h.fail(f"{recipe}: wrote {written}")
            h.saw(recipe, f"ran as written and wrote {written}")
