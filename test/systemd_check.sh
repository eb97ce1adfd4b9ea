#!/usr/bin/env bash
# Checks the service units that the build in $1 installs: `systemd-analyze
# verify` must report nothing on them (on the reload pair, once an instance
# has the drop-in that names its files) and `systemd-analyze security` must
# rate the service's exposure 0.5 or lower and the reload service's 0.7 or
# lower (as they are now). Then runs the service's command as systemd
# would, with its settings file pointing at the store $2 and an output
# folder, in a sandbox like the unit's where the system allows one: the
# file system read-only but for the output folder, no network, no
# capabilities. Exits 77 (skipped) where systemd-analyze cannot run at all,
# or where all that ran passed but a part could not run (no man, no
# sandbox).
set -uo pipefail
build=$1
store=$(realpath "$2")
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed"
  exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
skipped=0
fail() {
  echo "$*"
  failures=$((failures + 1))
}

# A unit without fault shows whether verify works here at all.
printf '[Service]\nType=oneshot\nExecStart=/bin/true\n' >"$root/probe.service"
if ! out=$(systemd-analyze verify "$root/probe.service" 2>&1) || [[ -n $out ]]; then
  echo "systemd-analyze verify cannot run here: $out"
  exit 77
fi

DESTDIR=$root/dest cmake --install "$build" --prefix /usr >/dev/null || exit 1
units=$root/dest/lib/systemd/system
# verify looks up the man: page that Documentation= names, with man.
man=(--man=yes)
if ! command -v man >/dev/null; then
  echo "man is not installed: the manual page named by the units was not looked up"
  man=(--man=no)
  skipped=1
fi
# The units are looked up in the installed folder and the system's own
# (for the targets they name), never in /etc or /run: a host that
# followed README's systemd recipe has drop-ins for them in
# /etc/systemd/system, which must not change what is checked here.
host=()
if ((EUID == 0)) && unshare --mount --propagation private true 2>/dev/null; then
  # Checked as on such a host: README's drop-in for the reload pair in a
  # private /etc/systemd/system.
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  host=(unshare --mount --propagation private sh -c '
    mount -t tmpfs tmpfs /etc/systemd/system &&
    mkdir /etc/systemd/system/certlift-reload@postfix.path.d &&
    printf "[Path]\nPathChanged=/var/lib/certlift/mail.example.org.crt\n" \
      >/etc/systemd/system/certlift-reload@postfix.path.d/files.conf &&
    exec "$@"' host)
else
  echo "not root or no mount namespace: not checked beside a host's drop-ins"
  skipped=1
fi
unit_path=$units:/usr/lib/systemd/system:/lib/systemd/system
verify() {
  "${host[@]}" env SYSTEMD_UNIT_PATH="$unit_path" MANPATH="$root/dest/usr/share/man" \
    systemd-analyze verify "${man[@]}" "$@" 2>&1
}
check_verify() {  # units...
  local out
  out=$(verify "$@") || fail "systemd-analyze verify failed on ${*##*/}"
  if [[ -n $out ]]; then
    fail "systemd-analyze verify reported on ${*##*/}: $out"
  else
    echo "systemd-analyze verify ${*##*/}: no report"
  fi
}
check_verify "$units/certlift.service" "$units/certlift.path"
# The reload pair as README sets it up for a mail server: the instance
# names the unit to reload, a drop-in the files to watch. An instance
# without that drop-in has nothing to watch and is refused, loudly.
out=$(verify "$units/certlift-reload@postfix.path")
[[ $out == *"lacks path setting"* ]] ||
  fail "certlift-reload@postfix.path without files to watch was not refused: $out"
mkdir "$units/certlift-reload@postfix.path.d"
printf '[Path]\nPathChanged=%s\nPathChanged=%s\n' \
  /var/lib/certlift/mail.example.org.crt /var/lib/certlift/mail.example.org.key \
  >"$units/certlift-reload@postfix.path.d/files.conf"
check_verify "$units/certlift-reload@postfix.path" \
  "$units/certlift-reload@postfix.service" "$units/certlift-reload@.service"
# --threshold counts in tenths of the level shown.
out=$(SYSTEMD_UNIT_PATH=$unit_path systemd-analyze security --offline=true --threshold=5 \
  "$units/certlift.service" 2>&1) || fail "exposure above 0.5"
grep 'Overall exposure level' <<<"$out" || fail "systemd-analyze security: $out"
# The reload service only asks systemd to reload a unit: 0.7 or lower.
out=$(SYSTEMD_UNIT_PATH=$unit_path systemd-analyze security --offline=true --threshold=7 \
  "$units/certlift-reload@postfix.service" 2>&1) || fail "reload service's exposure above 0.7"
grep 'Overall exposure level' <<<"$out" || fail "systemd-analyze security: $out"

# With README's drop-in that hands the service a key's group (it turns
# PrivateUsers= off): still no report, exposure 0.7 or lower.
readme=$(dirname "$0")/../README.md
dropin=$(sed -n '/<!-- recipe: systemd-group -->/,/^```$/s|^printf \(.*\) >/etc/systemd/system/certlift.service.d/group.conf$|\1|p' "$readme")
if [[ -z $dropin ]]; then
  fail "README has no systemd-group recipe writing certlift.service.d/group.conf"
else
  mkdir "$units/certlift.service.d"
  eval "printf $dropin" >"$units/certlift.service.d/group.conf"
  check_verify "$units/certlift.service"
  out=$(SYSTEMD_UNIT_PATH=$unit_path systemd-analyze security --offline=true --threshold=7 \
    "$units/certlift.service" 2>&1) || fail "exposure with the group drop-in above 0.7"
  grep 'Overall exposure level' <<<"$out" || fail "systemd-analyze security: $out"
  rm -r "$units/certlift.service.d"
fi

# The service's command, installed for a prefix of its own, names the
# program and the settings file installed there.
prefix=$root/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null || exit 1
unit=$prefix/lib/systemd/system/certlift.service
settings=$(sed -n 's/^EnvironmentFile=//p' "$unit")
command=$(sed -n 's/^ExecStart=//p' "$unit")
umask_value=$(sed -n 's/^UMask=//p' "$unit")
mkdir "$root/out" "$root/store"
cp "$store" "$root/store/acme.json"
sed -i -e "s|^CERTLIFT_STORE=.*|CERTLIFT_STORE=$root/store/acme.json|" \
  -e "s|^CERTLIFT_DIR=.*|CERTLIFT_DIR=$root/out|" "$settings"

sandbox=()
if unshare --mount --net --propagation private true 2>/dev/null &&
  setpriv --no-new-privs --bounding-set=-all --inh-caps=-all true 2>/dev/null; then
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  sandbox=(unshare --mount --net --propagation private sh -c
    'mount --bind "$1" "$1" && mount -o remount,bind,ro / && shift &&
     exec setpriv --no-new-privs --bounding-set=-all --inh-caps=-all "$@"'
    sandbox "$root/out")
else
  echo "no sandbox here (unshare or setpriv refused): the command runs plain"
  skipped=1
fi
# systemd passes "$$" on as "$"; the shell in the command expands the rest.
log=$(
  set -a
  # shellcheck source=/dev/null
  . "$settings"
  set +a
  umask "$umask_value"
  cd /
  eval "${sandbox[*]@Q} ${command//\$\$/\$}" 2>&1
) || fail "the service's command failed: $log"
[[ -z $log ]] || fail "the service's command logged: $log"
for name in mail.example.org db.example.org proxy.example.net; do
  for ext in crt key; do
    file=$root/out/$name.$ext
    if [[ ! -s $file ]]; then
      fail "not written: $name.$ext"
    elif [[ $(stat -c %a "$file") != 600 ]]; then
      fail "$name.$ext has mode $(stat -c %a "$file"), expected 600"
    fi
  done
done
((failures == 0)) || exit 1
((skipped == 0)) || exit 77
