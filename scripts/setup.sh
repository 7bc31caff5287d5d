#!/usr/bin/env bash
# Installs what building and testing morvane needs, then builds and installs the package into the
# current Python environment: a virtualenv when one is active, and the virtualenv .venv when the
# interpreter is externally managed, as Debian's own python3 is (scripts/python-env.sh). Safe to run
# again: installed Debian packages are skipped, apt-get update runs only when something is missing,
# and pip leaves satisfied requirements alone.
#
# Usage: scripts/setup.sh [--no-install]   (--no-install: dependencies only, no package build)
# Environment: PYTHON (default python3); MORVANE_SANITIZE=ON builds the package with ASan/UBSan.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/python-env.sh"
install_package=1
for arg in "$@"; do
  case $arg in
    --no-install) install_package=0 ;;
    *) echo "setup.sh: unknown argument: $arg" >&2; exit 2 ;;
  esac
done

apt_packages=(
  g++ binutils git pkg-config ca-certificates python3-dev python3-venv
  libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev libabsl-dev
  libpg-query-dev rapidjson-dev libsimdjson-dev libyaml-dev libzip-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev
  locales  # the sources from which the C++ tests make a locale the system lacks (localedef)
)
# pyarrow's major version is pinned by the build (cmake/arrow.cmake, pyproject.toml).
pip_packages=(
  "pyarrow==26.*" grpcio grpcio-tools pytest requests pyiceberg numpy "scikit-build-core>=0.10" ninja "cmake>=3.20"
  cryptography pyyaml  # the stand-in service: test certificates, run secrets, project files
  orjson httpx urllib3  # the reference clients of the benchmarks under bench/
  duckdb  # the stand-in runs query jobs on it; tests read result files back with it
  mypy pyright  # tests/test_readme.py type-checks the README's snippets (pyright: where `node` is on PATH)
)

missing=()
for pkg in "${apt_packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "setup: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# After the Debian packages: they bring python3 and the venv module that the choice may need.
choose_python setup
if ! "$python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))'; then
  echo "setup: $python is $("$python" -V 2>&1); morvane needs CPython 3.11" >&2
  exit 1
fi
"$python" -m pip install -q --disable-pip-version-check "${pip_packages[@]}"

if ((install_package)); then
  echo "setup: building and installing morvane into $("$python" -c 'import sys; print(sys.prefix)')"
  # The build directory (build/<wheel tag>) is kept, so a second run only rebuilds what changed.
  "$python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps "$here"
  if ! (cd / && "$python" -c 'import morvane, os; print("setup: installed morvane", morvane.__version__, "at", os.path.dirname(morvane.__file__))'); then
    echo "setup: warning: the installed package does not import (see above)" >&2
  fi
fi
