#!/usr/bin/env bash
# The container runtime that misc/container/podman.sh names to podman: runc,
# with each resource limit of a new container lowered to this machine's
# hard limit first. A pod's infra container (podman kube play,
# podman-compose) asks for 1048576 open files whatever containers.conf
# says, which runc cannot set where the machine's hard limit is lower
# ("error setting rlimits for ready process"), and which podman 4.3 gives
# its limits with soft and hard swapped.
#
# Every argument goes to runc unchanged; for `create` and `run`, the
# bundle's config.json is rewritten first.
set -euo pipefail
bundle=""
command=""
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    create | run) [[ -n $command ]] || command=${args[i]} ;;
    --bundle | -b) bundle=${args[i + 1]:-} ;;
    --bundle=*) bundle=${args[i]#*=} ;;
  esac
done
if [[ -n $bundle && -f $bundle/config.json && $command =~ ^(create|run)$ ]]; then
  python3 - "$bundle/config.json" <<'PY'
import json, resource, sys
path = sys.argv[1]
with open(path) as f:
    config = json.load(f)
changed = False
for limit in config.get("process", {}).get("rlimits", []):
    number = getattr(resource, limit.get("type", ""), None)
    if number is None:
        continue
    hard = resource.getrlimit(number)[1]
    if hard == resource.RLIM_INFINITY:
        continue
    for key in ("hard", "soft"):
        if limit.get(key, 0) > hard:
            limit[key] = hard
            changed = True
    # podman kube play gives the soft limit as the hard one and the other
    # way round; runc refuses a soft limit above the hard one.
    if limit.get("soft", 0) > limit.get("hard", 0):
        limit["soft"], limit["hard"] = limit["hard"], limit["soft"]
        changed = True
if changed:
    with open(path, "w") as f:
        json.dump(config, f)
PY
fi
exec runc "$@"
