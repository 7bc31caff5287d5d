#!/usr/bin/env bash
# Builds the native code into DIR/build and lays out an importable package in DIR/pkg, so that
# several people can work side by side without installing: PYTHONPATH=DIR/pkg python -c 'import morvane'.
# Usage: scripts/devbuild.sh DIR [extra cmake -D options...]     JOBS=N: build with N jobs (default: all cores)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: devbuild.sh DIR [cmake options]}
shift
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
cmake -S "$here" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} \
  -DPython3_EXECUTABLE="$(command -v python3)" -DMORVANE_BUILD_TESTS=ON "$@" >/dev/null
cmake --build "$dir/build" -j"${JOBS:-$(nproc)}"
rm -rf "$dir/pkg" && mkdir -p "$dir/pkg/morvane"
for f in "$here"/python/morvane/*; do ln -s "$f" "$dir/pkg/morvane/"; done
find "$dir/build" -maxdepth 1 -name '_*.so' -exec ln -s {} "$dir/pkg/morvane/" \;
echo "PYTHONPATH=$dir/pkg"
