#!/usr/bin/env bash
# Renders the manual page given as $1 and fails on any warning. Exits 77
# (skipped) where groff or man is not installed.
set -euo pipefail
page=$1
if ! command -v groff >/dev/null; then
  echo "groff is not installed"
  exit 77
fi
status=0
check() {
  local what=$1
  shift
  local out warnings
  out=$(mktemp)
  warnings=$("$@" 2>&1 >"$out") || warnings+=" (exit status $?)"
  if [[ -n $warnings ]]; then
    echo "$what: $warnings"
    status=1
  elif ! grep -q "certlift" "$out"; then
    echo "$what: rendered nothing"
    status=1
  fi
  rm -f "$out"
}
for width in 60 80; do
  check "groff at width $width" groff -man -Tutf8 -ww -rLL=${width}n "$page"
done
if command -v man >/dev/null; then
  check "man" env MANWIDTH=80 man --warnings -l "$page"
else
  echo "man is not installed: the page was not read through it"
  ((status != 0)) || status=77
fi
exit $status
