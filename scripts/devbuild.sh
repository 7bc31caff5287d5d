#!/usr/bin/env bash
# Builds the native code into DIR/build and lays out an importable package in DIR/pkg, so that
# several people can work side by side without installing: PYTHONPATH=DIR/pkg python -c 'import morvane'.
# Usage: scripts/devbuild.sh DIR [extra cmake -D options...]     JOBS=N: build with N jobs (default: all cores)
#        BUILD_TYPE=T sets CMAKE_BUILD_TYPE: by default Release, and RelWithDebInfo for a sanitizer build
#        (-DMORVANE_SANITIZE=ON), whose reports need file:line; scripts/test-asan.sh builds with the
#        same default, so a build by hand into its folder is the same build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/python-env.sh"
dir=${1:?usage: devbuild.sh DIR [cmake options]}
shift
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
choose_python devbuild
build_type=Release
for option in "$@"; do  # the last setting of the option wins, as in CMake
  case ${option^^} in
    -DMORVANE_SANITIZE=ON | -DMORVANE_SANITIZE:BOOL=ON) build_type=RelWithDebInfo ;;
    -DMORVANE_SANITIZE=* | -DMORVANE_SANITIZE:BOOL=*) build_type=Release ;;
  esac
done
cmake -S "$here" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-$build_type} \
  -DPython3_EXECUTABLE="$python" -DMORVANE_BUILD_TESTS=ON "$@" >/dev/null
cmake --build "$dir/build" -j"${JOBS:-$(nproc)}"
rm -rf "$dir/pkg" && mkdir -p "$dir/pkg/morvane"
for f in "$here"/python/morvane/*; do ln -s "$f" "$dir/pkg/morvane/"; done
find "$dir/build" -maxdepth 1 -name '_*.so' -exec ln -s {} "$dir/pkg/morvane/" \;
echo "PYTHONPATH=$dir/pkg"
