"""The README as a new user takes it: its Python snippets run in order, in one interpreter, against a
fresh stand-in started and addressed as the README says, and they pass the type checkers.

A snippet that cannot run against the stand-in is marked in the README by an HTML comment on the
line before its fence, `<!-- not run: <why> -->`; each one is reported here as a skipped test with
that reason. Every other snippet must run: the first one that raises fails the test.
"""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

from standin.client import Standin

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
FENCE = re.compile(r"^(?P<indent>\s*)```(?P<lang>[^`\s]*)\s*$")
NOT_RUN = re.compile(r"<!-- not run: (?P<reason>[^>]+?) -->")
# Every fenced block must say what it holds, so no Python snippet hides under another name.
LANGUAGES = {"python", "yaml", "sh", "json"}


@dataclass
class Block:
    lang: str
    line: int  # README line of the block's first code line
    source: str
    not_run: str | None  # the README's reason for not running it


def fenced_blocks(text: str) -> list[Block]:
    lines = text.splitlines()
    blocks, i = [], 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent = opening["indent"]
        end = next((j for j in range(i + 1, len(lines)) if lines[j].strip() == "```"), None)
        assert end is not None, f"README.md:{i + 1}: code block without its closing fence"
        before = next((lines[j].strip() for j in range(i - 1, -1, -1) if lines[j].strip()), "")
        marker = NOT_RUN.fullmatch(before)
        body = [line[len(indent):] if line.startswith(indent) else line.lstrip() for line in lines[i + 1:end]]
        blocks.append(Block(opening["lang"], i + 2, "\n".join(body) + "\n", marker["reason"] if marker else None))
        i = end + 1
    return blocks


BLOCKS = fenced_blocks(README.read_text())
PYTHON = [b for b in BLOCKS if b.lang == "python"]
NOT_RUN_BLOCKS = [b for b in PYTHON if b.not_run]


def test_every_code_block_is_labelled_and_every_marker_precedes_a_python_block():
    assert PYTHON, "no Python snippets found in README.md"
    for block in BLOCKS:
        where = f"README.md:{block.line - 1}"
        assert block.lang in LANGUAGES, f"{where}: code block language {block.lang!r}"
        assert block.not_run is None or block.lang == "python", f"{where}: a not-run marker before {block.lang}"
    markers = len(NOT_RUN.findall(README.read_text()))
    assert markers == len(NOT_RUN_BLOCKS), "a `<!-- not run: ... -->` marker that is not right before a Python block"


@pytest.mark.parametrize("block", NOT_RUN_BLOCKS, ids=[f"README.md:{b.line}" for b in NOT_RUN_BLOCKS])
def test_marked_snippet_is_not_run(block):
    pytest.skip(f"README.md:{block.line}: not run: {block.not_run}")


def quick_start() -> tuple[list[str], dict[str, str]]:
    """The stand-in's command-line arguments and the environment that the README's quick start gives."""
    (shell,) = [b for b in BLOCKS if b.lang == "sh" and "tests/standin/server.py" in b.source]
    args, env = None, {}
    for line in shell.source.splitlines():
        words = shlex.split(line, comments=True)
        if "tests/standin/server.py" in words:
            args = [w for w in words[words.index("tests/standin/server.py") + 1:] if w != "&"]
        elif words[:1] == ["export"]:
            env.update(word.split("=", 1) for word in words[1:])
    assert args is not None and set(env) == {"MORVANE_API_ENDPOINT", "MORVANE_API_KEY"}, shell.source
    return args, env


# Runs the blocks in one namespace, each compiled under its README line numbers; one JSON line per block.
RUNNER = textwrap.dedent("""
    import json, sys, traceback
    namespace = {"__name__": "__main__"}
    for block in json.load(open(sys.argv[1])):
        code = compile("\\n" * (block["line"] - 1) + block["source"], "README.md", "exec")
        try:
            exec(code, namespace)
        except BaseException:
            print(json.dumps({"line": block["line"], "error": traceback.format_exc()}), flush=True)
            sys.exit(1)
        print(json.dumps({"line": block["line"], "error": None}), flush=True)
""")


def test_the_readme_runs_top_to_bottom_on_a_fresh_standin(tmp_path):
    args, exports = quick_start()
    assert not {"--no-grpc", "--no-flight"} & set(args), "the quick start must serve queries and jobs"
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    shutil.copytree(ROOT / "examples", work / "examples")  # the README runs from the repository's top folder
    runnable = [b for b in PYTHON if not b.not_run]
    (tmp_path / "blocks.json").write_text(json.dumps([b.__dict__ for b in runnable]))

    with open(tmp_path / "standin.log", "wb") as log:
        standin = Standin.start(*args, stderr=log)
    try:
        assert standin.grpc_available and standin.flight_endpoint
        env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")}
        env.update({k: v.replace("http://127.0.0.1:PORT", standin.endpoint) for k, v in exports.items()})
        assert env["MORVANE_API_ENDPOINT"] == standin.endpoint
        env["HOME"] = str(home)
        out = subprocess.run([sys.executable, "-c", RUNNER, str(tmp_path / "blocks.json")], cwd=work, env=env,
                             capture_output=True, text=True, timeout=600)
        jobs = standin.jobs()
    finally:
        standin.stop()

    results = [json.loads(line) for line in out.stdout.splitlines() if line.startswith('{"line": ')]
    failed = [r for r in results if r["error"]]
    assert not failed, f"README.md:{failed[0]['line']}: the snippet failed:\n{failed[0]['error']}\n{out.stderr}"
    assert [r["line"] for r in results] == [b.line for b in runnable], out.stderr
    # The Logging snippet's comment says what its Client logs on the quick start (no profiles file).
    assert "morvane.config DEBUG no config file found" in out.stderr.splitlines(), out.stderr
    # Every job it starts succeeds, also one that a snippet detaches from and only glances at.
    assert [j["id"] for j in jobs if j["status"] != 3] == [], [(j["id"], j["status"], j["events"]) for j in jobs]
    print(f"README: {len(runnable)} Python snippets ran, {len(NOT_RUN_BLOCKS)} marked as not run")


def snippets_as_one_module(path: Path) -> Path:
    """All Python snippets (marked ones too) in one file whose line numbers are the README's."""
    lines = [""] * len(README.read_text().splitlines())
    for block in PYTHON:
        for offset, line in enumerate(block.source.splitlines()):
            lines[block.line - 1 + offset] = line
    path.write_text("\n".join(lines) + "\n")
    return path


def test_the_snippets_pass_mypy_strict(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (scripts/setup.sh installs it)")
    module = snippets_as_one_module(tmp_path / "README.py")
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                          module.name], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stdout.replace("README.py", "README.md") + out.stderr


def test_the_snippets_pass_pyright(tmp_path):
    pytest.importorskip("pyright", reason="pyright is not installed (scripts/setup.sh installs it)")
    if shutil.which("node") is None:
        pytest.skip("pyright needs Node.js (`node`) on PATH; it is not there")
    module = snippets_as_one_module(tmp_path / "README.py")
    env = {**os.environ, "PYRIGHT_PYTHON_GLOBAL_NODE": "1"}
    out = subprocess.run([sys.executable, "-m", "pyright", "--pythonpath", sys.executable, module.name],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stdout.replace("README.py", "README.md") + out.stderr


def test_the_dependencies_list_what_setup_installs():
    """A new user who installs exactly the listed packages can build, test and run the stand-in."""
    script = (ROOT / "scripts" / "setup.sh").read_text()

    def array(name: str) -> set[str]:
        body = re.search(rf"^{name}=\((.*?)^\)", script, re.S | re.M)[1]
        return {w for line in body.splitlines() for w in shlex.split(line, comments=True)}

    section = README.read_text().split("\n## Dependencies\n", 1)[1].split("\n## ", 1)[0]
    listed = {w for quoted in re.findall(r"`([^`]+)`", section) for w in shlex.split(quoted)}
    assert array("apt_packages") - listed == set()
    assert array("pip_packages") - listed == set()
