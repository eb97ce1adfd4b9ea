#!/usr/bin/env bash
# Runs podman with this repository's settings and a state of its own, so
# that the machine's podman images and containers are neither read nor
# changed, and nothing in /etc:
#
#   misc/container/podman.sh STATE_DIR PODMAN_ARGUMENTS...
#
# STATE_DIR holds the image store (root), the run state (runroot) and
# podman's scratch files (tmpdir); the vfs storage driver copies layers
# instead of mounting them, which works on any file system and costs
# nothing for an image of two files. The settings are containers.conf
# beside this script, given through CONTAINERS_CONF; where this machine's
# hard limits on open files or processes are below the limits that file
# asks for, a copy with them lowered to the machine's goes into STATE_DIR.
set -euo pipefail
if (($# < 1)); then
  echo "usage: $0 STATE_DIR PODMAN_ARGUMENTS..." >&2
  exit 2
fi
state=$1
shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$state"
state=$(cd "$state" && pwd)
conf=$here/containers.conf

# "name=soft:hard" for each limit, at most the machine's hard limit.
lowered=$(
  for limit in nofile:n nproc:u; do
    name=${limit%%:*}
    machine=$(ulimit -H"${limit#*:}")
    entry=$(grep -o "\"$name=[0-9]*:[0-9]*\"" "$conf")
    soft=${entry#*=} hard=${soft#*:} soft=${soft%%:*} hard=${hard%\"}
    if [[ $machine != unlimited ]] && ((hard > machine)); then
      ((soft > machine)) && soft=$machine
      echo "s/\"$name=[0-9]*:[0-9]*\"/\"$name=$soft:$machine\"/"
    fi
  done
)
if [[ -n $lowered ]]; then
  sed "$lowered" "$conf" >"$state/containers.conf"
  conf=$state/containers.conf
fi

export CONTAINERS_CONF=$conf
exec podman --root "$state/root" --runroot "$state/runroot" \
  --tmpdir "$state/tmp" --storage-driver vfs "$@"
