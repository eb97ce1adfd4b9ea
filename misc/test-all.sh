#!/usr/bin/env bash
# Builds certlift and runs every test suite. Exits non-zero on any failure.
#
# A test that cannot run on this machine (no root for mounts, a tool not
# installed) ends as skipped, and each stage names its skipped tests and
# why. Under CI (CI=true), where misc/install-deps.sh has installed all the
# suites need, a skipped test fails the stage; elsewhere (a bare chroot,
# say) skips are allowed. Each stage's time is printed at its end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

stage_name=""
stage_start=$SECONDS
# Starts the stage $1, ending the one before.
stage() {
  end_stage
  stage_name=$1
  stage_start=$SECONDS
  echo "== $stage_name"
}
end_stage() {
  [[ -z $stage_name ]] ||
    echo "-- $stage_name: $((SECONDS - stage_start)) s"
  stage_name=""
}

# Runs the tests of the build folder $1; further arguments go to ctest.
run_tests() {
  local dir=$1 log skipped name
  shift
  log=$(mktemp)
  ctest --test-dir "$dir" --output-on-failure --no-tests=error "$@" | tee "$log"
  skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log")
  rm -f "$log"
  [[ -n $skipped ]] || return 0
  for name in $skipped; do
    echo "-- skipped: $name, which said:"
    # Its output, from ctest's record of the run.
    awk -v name="$name" '
      $0 ~ "^[0-9]+/[0-9]+ Test: " name "$" { mine = 1 }
      mine && /^Output:/ { show = 1; getline; next }
      show && /^<end of output>/ { exit }
      show { print "   " $0 }
    ' "$dir/Testing/Temporary/LastTest.log" | grep -v '^   \[ *\(RUN\|OK\) ' |
      grep -v '^   \[-*\]' || true
  done
  if [[ ${CI:-} == true ]]; then
    echo "skipped tests fail under CI, where everything they need is installed"
    return 1
  fi
}

stage "native build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
run_tests build

# The same suites built with clang under sanitizers; the first report ends
# the process that made it, which fails its test. The fuzz targets are
# built in the tree of the address sanitizer, beside the tests.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1
stage "address,undefined sanitizer build and tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCERTLIFT_SANITIZE=address,undefined \
  -DCERTLIFT_FUZZ=ON >/dev/null
cmake --build build-asan -j "$jobs"
run_tests build-asan

# Each fuzz target runs for a short while from its corpus, which the
# repository keeps (fuzz/corpus; doc/hacking.md says how to grow it); new
# inputs go to a scratch folder, and a finding is kept in
# build-asan/findings and fails.
stage "fuzzing"
mkdir -p build-asan/findings
for target in acme base64 options; do
  scratch=$(mktemp -d)
  echo "-- ${target}_fuzzer"
  if ! build-asan/${target}_fuzzer -max_total_time=15 -timeout=10 \
      -artifact_prefix=build-asan/findings/${target}- -print_final_stats=1 \
      "$scratch" fuzz/corpus/$target 2>build-asan/${target}_fuzzer.log; then
    tail -n 60 build-asan/${target}_fuzzer.log
    rm -rf "$scratch"
    exit 1
  fi
  grep -E '^(stat::number_of_executed_units|Done)' build-asan/${target}_fuzzer.log || true
  rm -rf "$scratch"
done

stage "thread sanitizer build and tests"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCERTLIFT_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs"
run_tests build-tsan

stage "Windows cross-build and tests under wine"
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
run_tests build-win --timeout 600
end_stage
