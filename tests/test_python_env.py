"""scripts/python-env.sh, sourced as the scripts source it: which interpreter they take, and the
virtualenv .venv it makes for an externally managed one. Each case runs a copy of the script with a
temporary folder as the repository, so the repository's own .venv is never touched."""

import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DEBIAN_PYTHON = Path("/usr/bin/python3")
SYSTEM_PATH = "/usr/bin:/bin"

# Sources the script from the copy in `here` ($1), chooses, and prints what the choice left behind.
CHOOSE = """
here=$1
. "$here/scripts/python-env.sh"
choose_python case || exit 1
printf 'python=%s\\nPYTHON=%s\\nPATH=%s\\n' "$python" "$PYTHON" "$PATH"
"""


def debian_python_or_skip() -> None:
    """Skips the case where Debian's python3 is not here as the script expects it: externally
    managed, with the venv module that makes .venv."""
    if not DEBIAN_PYTHON.exists():
        pytest.skip(f"no {DEBIAN_PYTHON} here")
    managed = subprocess.run([str(DEBIAN_PYTHON), "-c", "import os, sys, sysconfig, venv, ensurepip\n"
                              "sys.exit(not os.path.exists(os.path.join(sysconfig.get_path('stdlib'), "
                              "'EXTERNALLY-MANAGED')))"], capture_output=True, timeout=60)
    if managed.returncode != 0:
        pytest.skip(f"{DEBIAN_PYTHON} is not externally managed or has no venv module (python3-venv)")


def outside_a_virtualenv(here: Path, tmp: Path) -> dict:
    """Debian's python3 as `python3` on PATH, no virtualenv active, no .venv yet."""
    return {}


def in_a_virtualenv(here: Path, tmp: Path) -> dict:
    """A virtualenv made from Debian's python3, activated (first on PATH, VIRTUAL_ENV set)."""
    venv = tmp / "made-elsewhere"
    subprocess.run([str(DEBIAN_PYTHON), "-m", "venv", "--without-pip", str(venv)], check=True, timeout=120)
    return {"PATH": f"{venv}/bin:{SYSTEM_PATH}", "VIRTUAL_ENV": str(venv)}


def venv_whose_interpreter_is_gone(here: Path, tmp: Path) -> dict:
    """.venv as a virtualenv is left when the interpreter it was made from was removed."""
    bin_folder = here / ".venv" / "bin"
    bin_folder.mkdir(parents=True)
    gone = tmp / "removed" / "python3"
    for name in ("python", "python3"):
        (bin_folder / name).symlink_to(gone)
    (here / ".venv" / "pyvenv.cfg").write_text(f"home = {gone.parent}\ninclude-system-site-packages = false\n")
    return {}


CASES = [
    # (id, what the case sets up, the interpreter chosen, whether .venv/bin leads PATH)
    ("debian-python3-makes-.venv", outside_a_virtualenv, "{here}/.venv/bin/python", True),
    ("a-virtualenv-is-used-as-it-is", in_a_virtualenv, "{tmp}/made-elsewhere/bin/python3", False),
    (".venv-whose-interpreter-is-gone-is-made-again", venv_whose_interpreter_is_gone, "{here}/.venv/bin/python", True),
]


@pytest.mark.parametrize("setup, chosen, venv_first", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_the_interpreter_the_scripts_choose(tmp_path, setup, chosen, venv_first):
    debian_python_or_skip()
    here = tmp_path / "repository"
    (here / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "python-env.sh", here / "scripts" / "python-env.sh")
    env = {"PATH": SYSTEM_PATH, "HOME": str(tmp_path), "LANG": "C.UTF-8"}
    env.update(setup(here, tmp_path))
    path_before = env["PATH"]
    done = subprocess.run(["bash", "-c", CHOOSE, "bash", str(here)], capture_output=True, text=True, env=env,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    said, _, left = done.stdout.partition("python=")
    chosen = chosen.format(here=here, tmp=tmp_path)
    if venv_first:
        assert said == "case: python3 is externally managed, so this uses the virtualenv .venv " \
                       "(afterwards: . .venv/bin/activate)\n"
        assert left.splitlines() == [chosen, f"PYTHON={chosen}", f"PATH={here}/.venv/bin:{path_before}"]
        # A working virtualenv of Debian's python3, which pip may install into.
        venv = here / ".venv"
        assert f"home = {DEBIAN_PYTHON.parent}" in (venv / "pyvenv.cfg").read_text().splitlines()
        assert subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "--version"], capture_output=True,
                              timeout=120).returncode == 0
    else:
        assert said == ""
        assert left.splitlines() == [chosen, f"PYTHON={chosen}", f"PATH={path_before}"]
        assert not (here / ".venv").exists()
