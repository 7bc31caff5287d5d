"""Shared fixtures: the stand-in service, started once per session as its own process."""

import sys
import textwrap
from pathlib import Path

import pytest

# Loaded before any test can load grpcio-tools (the stand-in's job messages are compiled with its
# protoc in this process): its compiler module carries a protobuf of its own whose process-wide (GNU
# unique) statics the system protobuf under morvane._internal would bind to, so morvane refuses to
# be imported after it.
import morvane._internal  # noqa: E402,F401

sys.path.insert(0, str(Path(__file__).resolve().parent))

from standin.client import Standin  # noqa: E402


def _start(tmp_path_factory, *args: str) -> Standin:
    folder = tmp_path_factory.mktemp("standin")
    log = open(folder / "server.log", "wb")
    extra = []
    if "--tls" in args:
        extra = ["--tls-dir", str(folder / "tls"), "--ca-file", str(folder / "ca.pem")]
    server = Standin.start(*args, *extra, stderr=log)
    server.log_file = str(folder / "server.log")
    server._log = log
    return server


@pytest.fixture(scope="session")
def standin(tmp_path_factory):
    """The stand-in over plain TCP; `standin.endpoint` is the service URL for clients."""
    server = _start(tmp_path_factory)
    yield server
    server.stop()
    server._log.close()


@pytest.fixture(scope="session")
def standin_tls(tmp_path_factory):
    """The stand-in with TLS (started on first use); `standin_tls.ca_file` is its CA certificate."""
    server = _start(tmp_path_factory, "--tls")
    yield server
    server.stop()
    server._log.close()


@pytest.fixture
def fresh_standin(standin):
    """The plain stand-in, reset before the test."""
    standin.reset()
    return standin


@pytest.fixture
def fresh_standin_tls(standin_tls):
    """The TLS stand-in, reset before the test."""
    standin_tls.reset()
    return standin_tls


@pytest.fixture
def standin_env(fresh_standin, monkeypatch, tmp_path):
    """An empty HOME and the environment that points a Client at the reset stand-in."""
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("MORVANE_PROFILE", raising=False)
    for var, value in fresh_standin.client_env().items():
        monkeypatch.setenv(var, value)
    return fresh_standin


@pytest.fixture
def client(standin_env):
    """A Client of the reset stand-in."""
    import morvane

    return morvane.Client()


@pytest.fixture(params=["plain", "tls"])
def service(request, monkeypatch, tmp_path):
    """The reset stand-in, plain or with TLS (its CA through SSL_CERT_FILE), and the environment of
    a Client of it."""
    standin = request.getfixturevalue("standin" if request.param == "plain" else "standin_tls")
    standin.reset()
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("MORVANE_PROFILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    for var, value in standin.client_env().items():
        monkeypatch.setenv(var, value)
    return standin


_FORK_SCRIPT = """
import os, morvane
{parent}
pid = os.fork()
if pid == 0:
    calls = {calls}
    for call in calls:
        try:
            call()
            os._exit(3)
        except Exception:
            os._exit(4)
        except BaseException as e:
            if not str(e).startswith("Forked process detected"):
                os._exit(5)
    os._exit(0)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
"""


@pytest.fixture
def forked_child(tmp_path):
    """Runs a script that does `parent` (lines of Python; `os` and `morvane` are imported), forks,
    and in the child calls each of `calls` (a Python list of callables). Gives the finished process;
    its output is "0" when every call panicked with "Forked process detected", "3" when one
    returned, "4" when one raised an ordinary exception, "5" for any other panic."""
    import os
    import subprocess

    def run(parent: str, calls: str) -> subprocess.CompletedProcess:
        script = tmp_path / "fork.py"
        script.write_text(_FORK_SCRIPT.format(parent=textwrap.dedent(parent).strip(), calls=calls))
        return subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120,
                              env=dict(os.environ))

    return run

