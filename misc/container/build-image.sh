#!/usr/bin/env bash
# Builds certlift's container image from the Containerfile beside this
# script and writes it as an OCI archive beside the Debian package:
#
#   misc/container/build-image.sh [BUILD_DIR]     (default: build)
#
# In BUILD_DIR: static/ is a build of fully static, stripped programs
# (-DCERTLIFT_STATIC=ON), image/context/ what the image is made of, and
# image/podman/ the podman state that holds the image (see podman.sh);
# the archive is certlift-VERSION-ARCH.oci.tar. The image's time (its
# "created" label and the time of its files) is SOURCE_DATE_EPOCH when
# set, else the time of the commit checked out (without git, the newest of
# the image's files), so that the same sources give the same image. Prints
# the archive's path last.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=${1:-$source_dir/build}
mkdir -p "$build"
build=$(cd "$build" && pwd)
podman_here() { "$here/podman.sh" "$build/image/podman" "$@"; }

for tool in cmake podman; do
  command -v "$tool" >/dev/null || {
    echo "$0: $tool is not installed (bash misc/install-deps.sh test installs it)" >&2
    exit 1
  }
done

generator=()
[[ -f $build/static/CMakeCache.txt ]] || ! command -v ninja >/dev/null ||
  generator=(-G Ninja)
cmake -S "$source_dir" -B "$build/static" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DCERTLIFT_STATIC=ON -DCERTLIFT_TESTS=OFF >/dev/null
cmake --build "$build/static" --target certlift certlift-watch
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/static/CMakeCache.txt")

revision=unknown
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  revision=$(git -C "$source_dir" rev-parse HEAD)
  epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct)}
else
  # Without git, the newest of the image's own files: the same build gives
  # the same image.
  epoch=${SOURCE_DATE_EPOCH:-$(stat -c %Y "$here/Containerfile" \
    "$build/static/certlift" "$build/static/certlift-watch" | sort -n | tail -n 1)}
fi
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)

context=$build/image/context
rm -rf "$context"
mkdir -p "$context/out"
chmod 700 "$context/out"
cp "$here/Containerfile" "$build/static/certlift" "$build/static/certlift-watch" "$context/"

image=localhost/certlift:$version
podman_here build --quiet --network none --squash \
  --timestamp "$epoch" --build-arg "VERSION=$version" \
  --build-arg "CREATED=$created" --build-arg "REVISION=$revision" \
  -t "$image" "$context" >/dev/null
# The image this tag named before, if any, is left without a name.
podman_here image prune --force >/dev/null

arch=$(podman_here image inspect --format '{{.Architecture}}' "$image")
archive=$build/certlift-$version-$arch.oci.tar
rm -f "$archive"
podman_here save --quiet --format oci-archive -o "$archive" "$image"
size=$(podman_here image inspect --format '{{.Size}}' "$image")
echo "image $image: $size bytes; archive: $(stat -c %s "$archive") bytes" >&2
echo "$archive"
