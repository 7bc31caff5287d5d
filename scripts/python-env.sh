# The one choice of Python interpreter that setup.sh, test.sh, demo.sh, test-asan.sh and devbuild.sh
# share; sourced, with `here` set to the top folder of the repository.
#
# PYTHON (default python3) names the interpreter. Debian's own python3 is externally managed: pip
# refuses to install into it. Outside a virtualenv such an interpreter makes the virtualenv .venv in
# the repository, and the scripts install into and run that one; a later run reuses it. Exporting
# the choice as PYTHON lets a script that another one calls (setup.sh from test.sh, devbuild.sh
# from test-asan.sh) take the same interpreter without saying so again.

# choose_python NAME: sets and exports `python` (and PYTHON) to the interpreter's full path, with
# .venv/bin first on PATH when that is the one; NAME starts the line that says so. Returns non-zero,
# having said why, when the interpreter is missing or no virtualenv can be made.
choose_python() {
  local name=$1 base=${PYTHON:-python3} venv="$here/.venv"
  if ! command -v "$base" >/dev/null; then
    echo "$name: no Python interpreter $base (PYTHON names another; scripts/setup.sh installs Debian's)" >&2
    return 1
  fi
  # PEP 668's marker in the standard library's folder, for the interpreter itself and not a virtualenv.
  if "$base" -c 'import os, sys, sysconfig
sys.exit(sys.prefix != sys.base_prefix
         or not os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")))'; then
    if ! "$venv/bin/python" -c '' 2>/dev/null; then  # none yet, or one whose interpreter is gone
      "$base" -m venv --clear "$venv" >&2 ||
        { echo "$name: cannot make the virtualenv $venv with $base (Debian: apt-get install python3-venv)" >&2
          return 1; }
    fi
    echo "$name: $base is externally managed, so this uses the virtualenv .venv (afterwards: . .venv/bin/activate)"
    base=$venv/bin/python
    export PATH="$venv/bin:$PATH"  # as activating it does: the cmake, ctest and ninja that pip installs there
  fi
  python=$("$base" -c 'import sys; print(sys.executable)') || return 1
  export PYTHON=$python
}
