#!/usr/bin/env bash
# Sets up, builds and installs morvane (scripts/setup.sh), then runs every test: the C++ tests
# under ctest from their own build in build/ctest, then the Python tests with pytest, whose
# summary line is the last line printed. Exits non-zero when anything fails or when no test ran.
#
# Usage: scripts/test.sh [pytest arguments...]     Environment: PYTHON (default python3).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

"$here/scripts/setup.sh" || { echo "test.sh: setup failed" >&2; exit 1; }
# The interpreter setup.sh installed into (it has said which, when that is .venv).
. "$here/scripts/python-env.sh"
choose_python test.sh >/dev/null || exit 1

status=0
ctest_dir="$here/build/ctest"
echo "== C++ tests (build/ctest)"
if cmake -S "$here" -B "$ctest_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_BUILD_TESTS=ON \
     -DPython3_EXECUTABLE="$python" >/dev/null &&
   cmake --build "$ctest_dir" -j"$(nproc)"; then
  ctest --test-dir "$ctest_dir" --output-on-failure --no-tests=error -j"$(nproc)" || status=1
else
  echo "test.sh: the C++ test build failed" >&2
  status=1
fi
[[ $status -eq 0 ]] && echo "== C++ tests passed" || echo "== C++ tests FAILED"

echo "== Python tests"
# pytest exits 5 when it collected nothing; that counts as a failure too.
"$python" -m pytest "$here/tests" "$@"
rc=$?
[[ $rc -ne 0 ]] && status=1
exit $status
