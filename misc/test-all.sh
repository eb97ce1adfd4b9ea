#!/usr/bin/env bash
# Builds certlift and runs every test suite. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== native build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure --no-tests=error

# The same suites built with clang under sanitizers; the first report ends
# the process that made it, which fails its test.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1
for sanitize in address,undefined thread; do
  dir=build-$([[ $sanitize == thread ]] && echo tsan || echo asan)
  echo "== $sanitize sanitizer build and tests"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCERTLIFT_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error
done

# Each fuzz target runs for a minute from its corpus; new inputs go to a
# scratch folder, and a finding is kept in build-fuzz/findings and fails.
echo "== fuzzing"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCERTLIFT_FUZZ=ON -DCERTLIFT_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$jobs"
mkdir -p build-fuzz/findings
for target in acme base64 options; do
  scratch=$(mktemp -d)
  echo "-- ${target}_fuzzer"
  if ! build-fuzz/${target}_fuzzer -max_total_time=60 -timeout=10 \
      -artifact_prefix=build-fuzz/findings/${target}- -print_final_stats=1 \
      "$scratch" fuzz/corpus/$target 2>build-fuzz/${target}_fuzzer.log; then
    tail -n 60 build-fuzz/${target}_fuzzer.log
    rm -rf "$scratch"
    exit 1
  fi
  grep -E '^(stat::number_of_executed_units|Done)' build-fuzz/${target}_fuzzer.log || true
  rm -rf "$scratch"
done

echo "== Windows cross-build and tests under wine"
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release --no-warn-unused-cli >/dev/null
cmake --build build-win -j "$jobs"
# One fresh prefix per run, made before the tests so that none of them pays
# for it; quiet, no display, no prompt for the Mono and Gecko add-ons.
export WINEPREFIX="$PWD/build-win/wineprefix" WINEARCH=win64 WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Under the POSIX locale wine cannot name files with non-ASCII letters.
export LC_ALL=C.UTF-8
rm -rf "$WINEPREFIX"
trap 'wineserver -k 2>/dev/null || true' EXIT
# The time limits only stop a wine that hangs from holding up the run.
timeout 300 wineboot -i >/dev/null 2>&1 || { echo "wineboot failed"; exit 1; }
ctest --test-dir build-win --output-on-failure --no-tests=error --timeout 600
