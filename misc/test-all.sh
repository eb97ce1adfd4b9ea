#!/usr/bin/env bash
# Builds certlift and runs every test suite. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== native build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure

echo "== Windows cross-build and tests under wine"
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release --no-warn-unused-cli >/dev/null
cmake --build build-win -j "$jobs"
# One fresh prefix per run, made before the tests so that none of them pays
# for it; quiet, no display, no prompt for the Mono and Gecko add-ons.
export WINEPREFIX="$PWD/build-win/wineprefix" WINEARCH=win64 WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
trap 'wineserver -k 2>/dev/null || true' EXIT
# The time limits only stop a wine that hangs from holding up the run.
timeout 300 wineboot -i >/dev/null 2>&1 || { echo "wineboot failed"; exit 1; }
ctest --test-dir build-win --output-on-failure --timeout 600
