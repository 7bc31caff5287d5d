#!/usr/bin/env bash
# Builds morvane with AddressSanitizer and UndefinedBehaviorSanitizer into build/asan (nothing is
# installed) and runs the C++ tests and the Python tests against that build.
#
# The interpreter itself is not instrumented, so the ASan runtime must be the first library of the
# process: it is preloaded with LD_PRELOAD, followed by libstdc++ (child processes of the tests
# inherit both, harmlessly).
# Leak detection is on for the C++ tests, whose binaries are instrumented whole, and off for pytest,
# because CPython keeps objects alive until exit by design. The C++ tests unwind the stack of every
# allocation fully: the code of the pyarrow wheel has no frame pointers, so the fast unwinder stops
# inside it, and scripts/lsan-suppressions.txt names a function deeper down.
# ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS given by the caller replace these defaults.
#
# Usage: scripts/test-asan.sh [pytest arguments...]    (scripts/setup.sh --no-install first, once)
#        JOBS=N sets the build's and ctest's parallelism (default: the number of cores).
#        The build's output is kept in build/asan/build.log.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir="$here/build/asan"
cd "$here"
. "$here/scripts/python-env.sh"
choose_python test-asan.sh || exit 1

jobs=${JOBS:-$(nproc)}
# The build type is devbuild.sh's default for a sanitizer build (RelWithDebInfo), whatever BUILD_TYPE
# the caller's environment holds, so `scripts/devbuild.sh build/asan -DMORVANE_SANITIZE=ON` by hand
# is the same build. Its output goes to a log; on failure the end of it shows the compiler's errors,
# without ninja's progress lines.
mkdir -p "$dir"
log="$dir/build.log"
if ! JOBS=$jobs BUILD_TYPE= "$here/scripts/devbuild.sh" "$dir" -DMORVANE_SANITIZE=ON >"$log" 2>&1; then
  echo "test-asan.sh: the sanitizer build failed; the end of its output (all of it in $log):" >&2
  grep -v '^\[[0-9]*/[0-9]*\] ' "$log" | tail -n 60 >&2
  exit 1
fi
asan_runtime=$(${CXX:-g++} -print-file-name=libasan.so)
[[ -e $asan_runtime ]] || { echo "test-asan.sh: libasan.so not found ($asan_runtime)" >&2; exit 1; }
# libstdc++ right after it: ASan resolves its __cxa_throw interceptor when it starts, and the
# interpreter does not link libstdc++, so without this the first C++ throw aborts.
preload="$asan_runtime $(${CXX:-g++} -print-file-name=libstdc++.so.6)"
init_order="strict_init_order=1:check_initialization_order=1"
cpp_asan=${ASAN_OPTIONS:-detect_leaks=1:fast_unwind_on_malloc=0:$init_order}
python_asan=${ASAN_OPTIONS:-detect_leaks=0:$init_order}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/scripts/lsan-suppressions.txt}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
echo "== C++ tests (sanitized, ASAN_OPTIONS=$cpp_asan)"
ASAN_OPTIONS=$cpp_asan ctest --test-dir "$dir/build" --output-on-failure --no-tests=error -j"$jobs" || status=1

echo "== Python tests (sanitized, ASAN_OPTIONS=$python_asan, LD_PRELOAD=$preload)"
ASAN_OPTIONS=$python_asan PYTHONPATH="$dir/pkg" PYTHONMALLOC=malloc LD_PRELOAD="$preload" \
  "$python" -m pytest "$here/tests" "$@" || status=1
exit $status
