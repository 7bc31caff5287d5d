"""A query-family call in a child process of its own, so that a crash, or a call that never ends, fails
the case rather than the test run."""

import os
import subprocess
import sys

# `client` is a Client, `target` the path given; a writer that never ends stops at 8 GiB ("File too
# large") instead of filling the disk.
_CHILD = """
import resource, sys, morvane
from morvane.exceptions import MorvaneQueryError
resource.setrlimit(resource.RLIMIT_FSIZE, (8 << 30, 8 << 30))
client, target = morvane.Client({client_options}), sys.argv[1]
try:
    {call}
except MorvaneQueryError as e:
    print("MorvaneQueryError:", e)
else:
    print("returned")
"""


def run_in_child(call: str, target, client_options: str = "", env: dict | None = None) -> str:
    """What the child printed: "MorvaneQueryError: <text>" or "returned" after the call's own output.
    `target` (a str, bytes or a path) reaches the child as its bytes; `env` adds to the environment."""
    child = subprocess.run([sys.executable, "-c", _CHILD.format(call=call, client_options=client_options),
                            os.fsencode(target)], capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, **(env or {})))
    assert child.returncode == 0, child.stderr[-2000:]
    return child.stdout
