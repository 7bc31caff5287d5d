"""REST faults end in the documented exception: never a crash or a hang."""

import os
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


def _gzip_answer(coding_header: str) -> bytes:
    """A whole answer whose body is a valid branch answer compressed by gzip, declared by
    `coding_header` (chunked-framed when that header names a transfer coding)."""
    import gzip
    import json
    body = gzip.compress(json.dumps({"data": {"name": "main", "hash": "h" * 64}, "metadata": {}}).encode())
    if coding_header.lower().startswith("transfer-encoding"):
        half = len(body) // 2
        body = b"".join(b"%x\r\n%s\r\n" % (len(part), part) for part in (body[:half], body[half:])) + b"0\r\n\r\n"
    else:
        coding_header += f"\r\ncontent-length: {len(body)}"
    head = f"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n{coding_header}\r\nconnection: close\r\n\r\n"
    return head.encode() + body


# The request asks for no coding: a content coding is left as it came (and is no JSON), and an
# answer in a transfer coding other than chunked is refused before anything of it is inflated.
@pytest.mark.parametrize("coding_header", ["Content-Encoding: gzip", "Transfer-Encoding: gzip, chunked"])
def test_answer_in_an_unasked_coding_is_invalid(client, fresh_standin, coding_header):
    fresh_standin.script("GET", "/catalog/v0/branches/main", raw=_gzip_answer(coding_header))
    with pytest.raises(E.MorvaneHTTPError) as info:
        client.get_branch("main")
    assert type(info.value) is E.MorvaneHTTPError
    assert info.value.args == (200, "", "Invalid response (200 OK)", None)


# ---- bounded answers and stray bytes ------------------------------------------------------------

CAP = 256 << 20


class _OversizeServer:
    """A bare HTTP server that answers every request with a body longer than the cap, either
    announced by content-length (and then never sent) or streamed in chunks without a length."""

    def __init__(self, announced: bool):
        import socket
        import threading
        self.announced = announced
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(30)
        self.endpoint = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                part = conn.recv(65536)
                if not part:
                    return
                data += part
            try:
                if self.announced:
                    conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                                 b"content-length: %d\r\n\r\n{\"data\": \"" % (4 * CAP))
                    conn.recv(1)  # until the client drops the connection
                    return
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                             b"transfer-encoding: chunked\r\n\r\n")
                chunk = b"a" * (1 << 20)
                framed = b"%x\r\n" % len(chunk) + chunk + b"\r\n"
                conn.sendall(b'b\r\n{"data": "a\r\n')
                for _ in range(CAP // len(chunk) + 16):
                    conn.sendall(framed)
                conn.sendall(b'2\r\n"}\r\n0\r\n\r\n')
            except OSError:
                pass

    def close(self):
        self.sock.close()
        self.thread.join(timeout=30)


@pytest.mark.parametrize("announced", [True, False], ids=["announced", "streamed"])
def test_body_beyond_the_cap_is_a_transport_failure_with_bounded_memory(announced, tmp_path):
    import subprocess
    import sys
    server = _OversizeServer(announced)
    script = (
        "import resource, morvane\nfrom morvane.exceptions import MorvaneError\n"
        "c = morvane.Client(api_key='k', client_timeout=60)\n"
        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)\n"
        "try:\n"
        "    c.get_branch('main')\n"
        "except MorvaneError as e:\n"
        "    print(type(e).__name__, e.args[0])\n"
        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)\n")
    try:
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                              env={**os.environ, "HOME": str(tmp_path), "MORVANE_API_ENDPOINT": server.endpoint})
    finally:
        server.close()
    assert done.returncode == 0, done.stderr
    before_mib, failure, peak_mib = done.stdout.splitlines()
    assert failure == "MorvaneError transport error: response body larger than 268435456 bytes"
    # The body is kept up to the cap and no further; nothing of it is decoded.
    assert int(peak_mib) - int(before_mib) < (32 if announced else 32 + 2 * (CAP >> 20))


def test_a_value_quoted_in_a_log_event_is_cut(client, fresh_standin):
    import logging
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)

    handler = Keep(level=logging.ERROR)
    logger = logging.getLogger("morvane")
    logger.addHandler(handler)
    old_level = logger.level
    logger.setLevel(logging.ERROR)
    try:
        fresh_standin.script("GET", "/catalog/v0/branches/main", json_body={
            "data": "é" + "x" * 4_000_000, "metadata": {}})
        with pytest.raises(E.MorvaneHTTPError):
            client.get_branch("main")
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
    assert len(records) == 1
    assert records[0].getMessage() == (
        'Failed to parse API response data: invalid type: string "é' + "x" * 1023 +
        '...", expected struct Branch')


def test_stray_bytes_after_bodiless_answers_never_reach_the_next_call(client, fresh_standin):
    # Each 204 carries a body whose bytes go out a moment after the head, once the client has
    # taken the answer; the healthy call that follows must never read them as its own answer.
    healthy = []
    for _ in range(20):
        fresh_standin.script("GET", "/catalog/v0/branches/main", status=204, body="stray bytes",
                             slow={"chunk": 64, "interval": 0.02})
        with pytest.raises(E.MorvaneHTTPError):
            client.get_branch("main")
        healthy.append(client.get_branch("main").name)
    assert healthy == ["main"] * 20
