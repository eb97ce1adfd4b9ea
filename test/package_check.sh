#!/usr/bin/env bash
# Makes the Debian package of the build in BUILD with CPack, checks it with
# lintian, unpacks it into a temporary root and checks what it holds: the
# unpacked program exports the sample store as the built one does, and the
# manual page, documentation, service units (the reload pair too) and
# completions are where Debian and the shells look for them.
#
#   test/package_check.sh BUILD SOURCE VERSION
set -euo pipefail
build=$1 source=$2 version=$3

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for tool in cpack lintian dpkg-deb dpkg-shlibdeps gzip; do
  command -v "$tool" >/dev/null ||
    fail "$tool is not installed (bash misc/install-deps.sh test installs it)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$work/out/certlift_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || fail "no $(basename "$deb"); made: $(cd "$work/out" && echo *.deb)"
echo "== $(basename "$deb")"
dpkg-deb --contents "$deb"

# Every error and warning is fixed, none overridden; notes (such as a
# spelling check that reads a word cut out of the usage text) are shown.
echo "== lintian"
status=0
lintian --fail-on error,warning --display-info --show-overrides "$deb" >"$work/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
((status == 0)) || fail "lintian reports errors or warnings (status $status)"

root=$work/root
dpkg -x "$deb" "$root"
dpkg-deb --control "$deb" "$work/control"
[[ $(dpkg-deb --field "$deb" Version) == "$version" ]] ||
  fail "package version is not $version"

# Where each file belongs; /etc/default/certlift is a conffile.
for path in \
  usr/bin/certlift \
  usr/bin/certlift-watch \
  usr/share/man/man1/certlift.1.gz \
  usr/share/man/man1/certlift-watch.1.gz \
  usr/share/doc/certlift/README.md \
  usr/share/doc/certlift/copyright \
  usr/share/doc/certlift/changelog.gz \
  lib/systemd/system/certlift.service \
  lib/systemd/system/certlift.path \
  lib/systemd/system/certlift-reload@.path \
  lib/systemd/system/certlift-reload@.service \
  etc/default/certlift \
  usr/share/bash-completion/completions/certlift \
  usr/share/zsh/vendor-completions/_certlift \
  usr/share/fish/vendor_completions.d/certlift.fish \
  usr/share/bash-completion/completions/certlift-watch \
  usr/share/zsh/vendor-completions/_certlift-watch \
  usr/share/fish/vendor_completions.d/certlift-watch.fish; do
  [[ -f $root/$path && -s $root/$path ]] || fail "not in the package: /$path"
done
grep -qx /etc/default/certlift "$work/control/conffiles" 2>/dev/null ||
  fail "/etc/default/certlift is not a conffile"
# The service names the program and its settings where the package puts them.
service=$root/lib/systemd/system/certlift.service
named=$(grep -o '^EnvironmentFile=-\?/[^ ]*' "$service" | sed 's/^EnvironmentFile=-\?//' || true)
named+=" $(grep '^ExecStart' "$service" | grep -o '/[^ "'"'"']*/bin/certlift' || true)"
[[ $named == */etc/default/certlift*/usr/bin/certlift* ]] ||
  fail "certlift.service does not name /etc/default/certlift and /usr/bin/certlift: $named"
for path in $named; do
  [[ -f $root$path ]] || fail "certlift.service names $path, which the package lacks"
done
for page in certlift certlift-watch; do
  gzip -dc "$root/usr/share/man/man1/$page.1.gz" | cmp -s - "$source/doc/$page.1" ||
    fail "the packaged manual page $page.1 is not doc/$page.1"
done
gzip -dc "$root/usr/share/man/man1/certlift.1.gz" | head -n 1 | grep -qF "\"certlift $version\"" ||
  fail "the manual page's footer does not show certlift $version"
grep -q "^License: Apache-2.0" "$root/usr/share/doc/certlift/copyright" ||
  fail "the copyright file names no Apache-2.0 licence"

# The unpacked program, run on the sample store in a scratch folder, writes
# what the built program writes there, with the key files private.
mkdir "$work/packaged" "$work/built"
for side in packaged built; do
  cp "$source/examples/acme.json" "$work/$side/"
done
(cd "$work/packaged" && "$root/usr/bin/certlift" >../packaged.log 2>&1) ||
  { cat "$work/packaged.log"; fail "the unpacked certlift failed"; }
[[ ! -s $work/packaged.log ]] || { cat "$work/packaged.log"; fail "the unpacked certlift logged"; }
(cd "$work/built" && "$build/certlift" >/dev/null 2>&1) || fail "the built certlift failed"
diff -r "$work/packaged" "$work/built" || fail "the unpacked certlift wrote other files"
keys=("$work"/packaged/*.key)
[[ -f ${keys[0]} ]] || fail "the unpacked certlift wrote no key file"
for key in "${keys[@]}"; do
  [[ $(stat -c %a "$key") == 600 ]] || fail "$(basename "$key") is not private"
done
# The unpacked watcher exports as certlift does, then stops on SIGTERM
# with status 0.
mkdir "$work/watched"
(cd "$work/watched" && exec "$root/usr/bin/certlift-watch" -acme "$source/examples/acme.json" >../watched.log 2>&1) &
watcher=$!
for _ in $(seq 200); do
  [[ $(ls "$work/watched" | wc -l) == $(ls "$work/built" | grep -c -v '^acme.json$') ]] && break
  sleep 0.05
done
kill -TERM "$watcher"
status=0
wait "$watcher" || status=$?
((status == 0)) || { cat "$work/watched.log"; fail "the unpacked certlift-watch ended with status $status"; }
for file in "$work"/built/*.crt "$work"/built/*.key; do
  cmp -s "$file" "$work/watched/$(basename "$file")" ||
    fail "the unpacked certlift-watch did not write $(basename "$file") as certlift does"
done
echo "package check passed"
