#!/usr/bin/env bash
# The container image end to end, with a real engine (podman and runc):
# builds it with misc/container/build-image.sh into BUILD, loads the OCI
# archive that writes into a podman state of the test's own, and checks
# what the image holds (the two programs only, its labels and settings, a
# size under 3 MB). Then runs the image as users have it: detached, as a
# user the image does not know, with the root file system read-only, no
# capability and no network, the store's folder mounted read-only and an
# output folder. The first export must equal what the host's certlift
# writes; then the store is renamed over and rewritten in place on the
# host, and each change must be exported within 2 s, touching only the
# files whose content changed (the others keep their inode and time); and
# `podman stop` must end the watcher with status 0 within 2 s.
#
#   test/container_check.sh BUILD SOURCE VERSION
#
# BUILD holds the host's certlift; the image's static build goes to
# BUILD/static and the archive beside it. Exits 77 (skipped) where podman
# is missing or no container can start at all (a chroot without control
# groups), saying why; under CI=true both fail instead.
set -uo pipefail
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd) version=$3
host_certlift=$build/certlift
uid=4711 gid=4712 # known to neither the host nor the image

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  if [[ ${CI:-} == true ]]; then
    fail "$* (a skip fails under CI=true)"
  fi
  echo "SKIP: $*"
  exit 77
}
now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }

for tool in podman runc; do
  command -v "$tool" >/dev/null ||
    skip "$tool is not installed (bash misc/install-deps.sh test installs it)"
done
[[ -x $host_certlift ]] || fail "no certlift in $build"

work=$(mktemp -d)
state=$work/podman
podman_t() { "$source/misc/container/podman.sh" "$state" "$@"; }
cleanup() {
  if [[ -d $state ]]; then
    podman_t rm --all --force --time 0 >/dev/null 2>&1
    podman_t rmi --all --force >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- whether images can be built here at all ---
# A folder that is not a mount point as its root (a chroot) lets podman
# neither unpack a layer nor start a container: a one-file image from
# scratch tells that apart from a fault of the image's own build.
mkdir "$work/probe"
printf 'FROM scratch\nCOPY probe /probe\n' >"$work/probe/Containerfile"
: >"$work/probe/probe"
if ! log=$(podman_t build --network none -q -t localhost/certlift-probe \
  -f "$work/probe/Containerfile" "$work/probe" 2>&1); then
  skip "no image can be built here (podman build of a one-file image): $log"
fi
podman_t rmi --force localhost/certlift-probe >/dev/null 2>&1 || true

# --- the image and its archive ---
start=$(now_ms)
archive=$(bash "$source/misc/container/build-image.sh" "$build" 2>"$work/build.log" | tail -n 1) ||
  { cat "$work/build.log"; fail "misc/container/build-image.sh failed"; }
built=$(now_ms)
echo "image built in $((built - start)) ms: $(tail -n 1 "$work/build.log")"
[[ -f $archive && $archive == "$build/certlift-$version-"*.oci.tar ]] ||
  fail "no OCI archive certlift-$version-ARCH.oci.tar in $build: '$archive'"

loaded=$(podman_t load --input "$archive" 2>&1) || fail "podman load: $loaded"
image=localhost/certlift:$version
[[ $loaded == *"$image"* ]] || fail "the archive does not hold $image: $loaded"

# Exactly the two programs, in one layer, and the output folder.
mkdir "$work/oci"
tar -xf "$archive" -C "$work/oci" || fail "the archive is no tar file"
[[ -f $work/oci/oci-layout && -f $work/oci/index.json ]] ||
  fail "the archive is not in the OCI layout"
layers=0
for blob in "$work"/oci/blobs/sha256/*; do
  listing=$(tar -tzf "$blob" 2>/dev/null) || continue
  layers=$((layers + 1))
  [[ $(sort <<<"$listing" | tr '\n' ' ') == "bin/ bin/certlift bin/certlift-watch out/ " ]] ||
    fail "the image's layer holds more or less than the two programs: $listing"
done
((layers == 1)) || fail "the image has $layers layers, expected 1"

# The same sources give the same image: a second build's manifest, which
# names the configuration and the layer by digest, is the first's.
manifest() { tar -xOf "$archive" index.json | grep -o '"digest":"sha256:[0-9a-f]*"'; }
first=$(manifest)
bash "$source/misc/container/build-image.sh" "$build" >/dev/null 2>"$work/build.log" ||
  { cat "$work/build.log"; fail "misc/container/build-image.sh failed the second time"; }
[[ -n $first && $(manifest) == "$first" ]] ||
  fail "a second build made another image: $first, then $(manifest)"

size=$(podman_t image inspect --format '{{.Size}}' "$image")
echo "image size $size bytes, archive $(stat -c %s "$archive") bytes"
((size < 3000000)) || fail "the image takes $size bytes, 3 MB or more"

inspect() { podman_t image inspect --format "$1" "$image"; }
label() { inspect "{{index .Labels \"org.opencontainers.image.$1\"}}"; }
commit_time=$(git -C "$source" log -1 --format=%ct 2>/dev/null) ||
  commit_time=${SOURCE_DATE_EPOCH:-}
expected=(
  "title=certlift"
  "version=$version"
  "licenses=Apache-2.0"
)
[[ -n $commit_time && -z ${SOURCE_DATE_EPOCH:-} ]] &&
  expected+=("created=$(date -u -d "@$commit_time" +%Y-%m-%dT%H:%M:%SZ)")
for pair in "${expected[@]}"; do
  got=$(label "${pair%%=*}")
  [[ $got == "${pair#*=}" ]] ||
    fail "label org.opencontainers.image.${pair%%=*} is '$got', expected '${pair#*=}'"
done
[[ -n $(label description) ]] || fail "no label org.opencontainers.image.description"
settings=$(inspect '{{json .Config.Entrypoint}} {{json .Config.Cmd}} {{.Config.WorkingDir}}')
[[ $settings == '["/bin/certlift-watch"] ["-acme","/acme/acme.json"] /out' ]] ||
  fail "entry point, command or working folder: $settings"
user=$(inspect '{{.Config.User}}')
[[ $user =~ ^[1-9][0-9]*:[1-9][0-9]*$ ]] || fail "default user is not a non-root UID:GID: '$user'"

# --- stores and what the host's certlift writes from them ---
# The sample store, then with mail.example.org's certificate taken from
# proxy.example.net, then with db.example.org's key taken from it too.
store_dir=$work/acme out=$work/out
mkdir "$store_dir" "$out" "$work/stores"
take_field() { # FILE FIELD TO FROM: entry TO's field gets entry FROM's value
  awk -v field="\"$2\":" -v to="$3" -v from="$4" '
    NR == FNR { if (index($0, field) && ++seen == from) value = $0; next }
    index($0, field) && ++n == to { if (value == "") exit 1; $0 = value }
    { print }' "$1" "$1"
}
cp "$source/examples/acme.json" "$work/stores/1.json"
take_field "$work/stores/1.json" certificate 1 3 >"$work/stores/2.json" || fail "making store 2"
take_field "$work/stores/2.json" key 2 3 >"$work/stores/3.json" || fail "making store 3"
for n in 1 2 3; do
  mkdir "$work/expected$n"
  (cd "$work/expected$n" && "$host_certlift" -acme "$work/stores/$n.json") ||
    fail "the host's certlift failed on store $n"
done
cmp -s "$work/expected1/mail.example.org.crt" "$work/expected2/mail.example.org.crt" &&
  fail "store 2 does not change mail.example.org.crt"
cmp -s "$work/expected2/db.example.org.key" "$work/expected3/db.example.org.key" &&
  fail "store 3 does not change db.example.org.key"
cp "$work/stores/1.json" "$store_dir/acme.json"
chmod 644 "$store_dir/acme.json"
chown "$uid:$gid" "$out"
chmod 700 "$out"

# Waits until DIR holds exactly what expectedN holds, up to LIMIT ms after
# START; sets waited to the ms from START.
wait_equal() { # DIR N START LIMIT
  local now
  while :; do
    now=$(now_ms)
    waited=$((now - $3))
    diff -r -q "$1" "$work/expected$2" >/dev/null 2>&1 && return 0
    ((waited > $4)) && return 1
    sleep 0.01
  done
}

# --- a container at all: the image's certlift, once ---
mkdir "$work/once"
chown 10001:10001 "$work/once" # the image's user
log=$(podman_t run --rm --read-only --cap-drop ALL --network none \
  -v "$store_dir:/acme:ro" -v "$work/once:/out" --entrypoint /bin/certlift \
  "$image" -acme /acme/acme.json 2>&1)
status=$?
if ((status != 0)); then
  # Failures of podman itself or of the runtime setting the container up
  # (125 to 127; without control groups runc reports 127) that do not
  # name the program mean that no container starts here.
  if ((status >= 125 && status <= 127)) && [[ $log != *"/bin/certlift"* ]]; then
    skip "no container can start here (podman run: status $status): $log"
  fi
  fail "the image's certlift failed (status $status): $log"
fi
[[ -z $log ]] || fail "the image's certlift logged: $log"
wait_equal "$work/once" 1 0 0 || fail "the image's certlift wrote other files than the host's"

# --- the watcher ---
name=certlift-check-$$
start=$(now_ms)
podman_t run --detach --name "$name" --read-only --cap-drop ALL --network none \
  --user "$uid:$gid" -v "$store_dir:/acme:ro" -v "$out:/out" "$image" \
  >"$work/run.log" 2>&1 || fail "podman run --detach: $(cat "$work/run.log")"
logs() { podman_t logs "$name" 2>&1 | sed 's/^/  | /'; }
wait_equal "$out" 1 "$start" 10000 ||
  { logs; diff -r -q "$out" "$work/expected1"; fail "no first export within 10 s"; }
echo "first export $waited ms after podman run"
owners=$(stat -c %u:%g "$out"/* | sort -u)
[[ $owners == "$uid:$gid" ]] || fail "files owned by $owners, not by the container's $uid:$gid"

# Applies store N by WAY, then checks that it is exported within 2 s and
# that the files whose content stayed kept their inode and time.
change() { # N WAY
  local before after file
  before=$(cd "$out" && stat -c '%n %i %y' -- *)
  case $2 in
    rename) # as ACME clients save: a new file renamed over the old one
      cp "$work/stores/$1.json" "$store_dir/.acme.json.new"
      start=$(now_ms)
      mv -f "$store_dir/.acme.json.new" "$store_dir/acme.json"
      ;;
    in-place) # cut to nothing, then written whole
      start=$(now_ms)
      cat "$work/stores/$1.json" >"$store_dir/acme.json"
      ;;
  esac
  wait_equal "$out" "$1" "$start" 2000 ||
    { logs; diff -r -q "$out" "$work/expected$1"; fail "store $1 ($2) not exported within 2 s"; }
  echo "store $1 ($2) exported $waited ms after the change"
  after=$(cd "$out" && stat -c '%n %i %y' -- *)
  for file in "$out"/*; do
    file=${file##*/}
    cmp -s "$work/expected$(($1 - 1))/$file" "$work/expected$1/$file" || continue
    [[ $(grep "^$file " <<<"$before") == $(grep "^$file " <<<"$after") ]] ||
      fail "store $1 ($2): $file did not change, yet its inode or time did"
  done
}
change 2 rename
change 3 in-place

start=$(now_ms)
podman_t stop --time 10 "$name" >/dev/null 2>&1 || fail "podman stop failed"
stopped=$(now_ms)
status=$(podman_t inspect --format '{{.State.ExitCode}}' "$name")
echo "podman stop took $((stopped - start)) ms; exit status $status"
((status == 0)) || { logs; fail "the watcher ended with status $status, not 0"; }
((stopped - start <= 2000)) || fail "podman stop took $((stopped - start)) ms, over 2 s"
wait_equal "$out" 3 0 0 || fail "the files changed when the watcher stopped"
echo "container check passed"
