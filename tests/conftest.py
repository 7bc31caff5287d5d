"""Shared fixtures: the stand-in service, started once per session as its own process."""

import sys
from pathlib import Path

import pytest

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
