#!/usr/bin/env bash
# Builds morvane with AddressSanitizer and UndefinedBehaviorSanitizer into build/asan (nothing is
# installed) and runs the C++ tests and the Python tests against that build.
#
# The interpreter itself is not instrumented, so the ASan runtime must be the first library of the
# process: it is preloaded with LD_PRELOAD, followed by libstdc++ (child processes of the tests
# inherit both, harmlessly).
# Leak detection is off because CPython keeps objects alive until exit by design.
#
# Usage: scripts/test-asan.sh [pytest arguments...]    (scripts/setup.sh --no-install first, once)
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-python3}
dir="$here/build/asan"
cd "$here"

BUILD_TYPE=RelWithDebInfo "$here/scripts/devbuild.sh" "$dir" -DMORVANE_SANITIZE=ON >/dev/null ||
  { echo "test-asan.sh: the sanitizer build failed" >&2; exit 1; }
asan_runtime=$(${CXX:-g++} -print-file-name=libasan.so)
[[ -e $asan_runtime ]] || { echo "test-asan.sh: libasan.so not found ($asan_runtime)" >&2; exit 1; }
# libstdc++ right after it: ASan resolves its __cxa_throw interceptor when it starts, and the
# interpreter does not link libstdc++, so without this the first C++ throw aborts.
preload="$asan_runtime $(${CXX:-g++} -print-file-name=libstdc++.so.6)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:strict_init_order=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
echo "== C++ tests (sanitized)"
ctest --test-dir "$dir/build" --output-on-failure --no-tests=error -j"$(nproc)" || status=1

echo "== Python tests (sanitized, LD_PRELOAD=$preload)"
PYTHONPATH="$dir/pkg" PYTHONMALLOC=malloc LD_PRELOAD="$preload" "$python" -m pytest "$here/tests" "$@" || status=1
exit $status
