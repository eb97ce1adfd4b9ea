#!/usr/bin/env bash
# Installs the Debian packages that a task needs and that are missing:
#
#   misc/install-deps.sh build|test|bench...
#
#   build  build the program
#   test   build and run the whole test suite (misc/test-all.sh)
#   bench  build and run the benchmarks (bench/run)
#
# As root it installs what is missing with apt-get; as another user it
# prints the apt-get line to run and fails. Prints nothing when all is there.
set -euo pipefail

# `cpack -G DEB` after the build lists the package's dependencies with
# dpkg-shlibdeps (from dpkg-dev), which reads the program with file.
build=(cmake ninja-build g++ dpkg-dev file)
# GoogleTest and openssl for the suites, groff for the manual page check,
# systemd-analyze and man for the unit check, zsh and fish for the
# completion check, clang and its runtimes for the sanitizer and fuzz
# builds, mingw-w64 and wine for the Windows program, lintian for the
# Debian package, e2fsprogs and strace for the tests of what reaches the
# disk (the small ext2 and ext4 file systems of the full-disk and
# failing-disk tests, and what a run syncs), podman with runc (the runtime
# it is set to use) for the container image, and for the recipe check
# (test/recipe_check.py): podman-compose and catatonit (the pause program
# of the pods that podman kube play and podman-compose make), python3 with
# its YAML module, ssl-cert (the group README hands keys to) and nginx (the
# server README's consumer recipe reloads).
test=("${build[@]}" libgtest-dev openssl groff-base systemd man-db zsh fish
  clang libclang-rt-14-dev g++-mingw-w64-x86-64-posix wine wine64 lintian
  e2fsprogs strace podman runc podman-compose catatonit python3
  python3-yaml ssl-cert nginx-light)
bench=("${build[@]}" openssl python3 hyperfine jq time libbenchmark-dev
  libsimdjson-dev)

if (($# == 0)); then
  echo "usage: $0 build|test|bench..." >&2
  exit 2
fi
wanted=()
for list in "$@"; do
  case $list in
    build) wanted+=("${build[@]}") ;;
    test) wanted+=("${test[@]}") ;;
    bench) wanted+=("${bench[@]}") ;;
    *)
      echo "$0: unknown list '$list' (build, test or bench)" >&2
      exit 2
      ;;
  esac
done

if ! command -v dpkg-query >/dev/null; then
  echo "$0: not a Debian system; install the equivalents of: ${wanted[*]}" >&2
  exit 1
fi
missing=()
for pkg in "${wanted[@]}"; do
  [[ " ${missing[*]} " == *" $pkg "* ]] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q " installed$" ||
    missing+=("$pkg")
done
((${#missing[@]})) || exit 0

if ((EUID != 0)); then
  echo "missing packages; as root, run:" >&2
  echo "apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Waits for another apt or dpkg that holds the lock instead of failing.
lock=(-o DPkg::Lock::Timeout=600)
apt-get "${lock[@]}" update -qq
apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
