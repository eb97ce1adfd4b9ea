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
# nothing for an image of two files. Keep STATE_DIR's path short: podman
# refuses a run state whose path is longer than 50 characters or so. The
# settings are containers.conf beside this script, copied into STATE_DIR
# and given through CONTAINERS_CONF, with runc replaced by runtime.sh
# beside this script (runc, with each container's limits no higher than
# this machine's) and, where this machine's hard limits on open files or
# processes are below the limits that file asks for, those lowered to the
# machine's.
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
sed -e "$lowered" -e "s|^runtime = \"runc\"|runtime = \"$here/runtime.sh\"|" \
  "$conf" >"$state/containers.conf.new"
mv -f "$state/containers.conf.new" "$state/containers.conf"
conf=$state/containers.conf

export CONTAINERS_CONF=$conf
exec podman --root "$state/root" --runroot "$state/runroot" \
  --tmpdir "$state/tmp" --storage-driver vfs "$@"
