"""REST faults end in the documented exception: never a crash or a hang."""

import time

import pytest

import morvane
from morvane import exceptions as E


@pytest.fixture
def client(standin_env):
    return morvane.Client(client_timeout=2)


def test_connection_refused(monkeypatch):
    monkeypatch.setenv("MORVANE_API_ENDPOINT", "http://127.0.0.1:9")
    client = morvane.Client(api_key="k")
    with pytest.raises(E.MorvaneError) as info:
        client.get_branch("main")
    assert type(info.value) is E.MorvaneError
    assert info.value.args[0].startswith("transport error: ")


def test_connection_dropped_mid_body(client, fresh_standin):
    fresh_standin.script("GET", "/catalog/v0/branches/main", json_body={
        "data": {"name": "main", "hash": "h" * 200}, "metadata": {}}, drop_after=20)
    with pytest.raises(E.MorvaneHTTPError) as info:
        client.get_branch("main")
    assert info.value.args == (200, "", "Invalid response (200 OK)", None)


def test_server_slower_than_the_time_limit(client, fresh_standin):
    fresh_standin.script("GET", "/catalog/v0/branches/main", delay=5, json_body={
        "data": {"name": "main", "hash": "h"}, "metadata": {}})
    start = time.monotonic()
    with pytest.raises(E.MorvaneError) as info:
        client.get_branch("main")
    assert time.monotonic() - start < 4.5
    assert info.value.args[0].startswith("transport error: ")


def test_twenty_megabyte_body(client, fresh_standin):
    names = [{"name": f"b{i:07d}", "hash": "0" * 64} for i in range(200_000)]
    fresh_standin.script("GET", "/catalog/v0/branches", json_body={"data": names, "metadata": {}})
    assert len(list(morvane.Client(client_timeout=60).get_branches())) == 200_000


def test_deeply_nested_body(client, fresh_standin):
    body = '{"data": ' + "[" * 200 + "]" * 200 + ', "metadata": {}}'
    fresh_standin.script("GET", "/catalog/v0/branches/main", body=body)
    with pytest.raises(E.MorvaneHTTPError) as info:
        client.get_branch("main")
    assert info.value.args[2] == "Invalid response (200 OK)"
