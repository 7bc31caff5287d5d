"""The job methods against the stand-in's job service: each call on the wire (over TLS and plain
HTTP/2), the status texts, cancellation outcomes, the jobs pager over the stand-in's own job list,
client-side bounds on a service that stops answering, connecting again after failed connects, and the
fork guard."""

import base64
import datetime
import io
import json
import os
import socket
import struct
import subprocess
import sys
import time
import zipfile

import pytest

import morvane
from morvane.exceptions import MorvaneError
from morvane.schema import Job, JobKind, JobState

UTC = datetime.timezone.utc


def seed_running(standin, *ids):
    standin.seed_jobs(jobs=[{"id": i, "status": "RUNNING"} for i in ids])


# ----- each call on the wire ------------------------------------------------------------------------

CALLS = [
    # (method name on the wire, the Python call, the request the service receives, carries a deadline)
    ("GetJobs", lambda c: c.get_job("j-1"), {"filter_by_ids": ["j-1"], "all_users": True}, True),
    ("GetJobs", lambda c: list(c.get_jobs(limit=2)), {"limit": 2}, True),
    ("CancelJob", lambda c: c.cancel_job("j-1"), {"job": {"job_id": "j-1"}}, False),
    ("GetLogs", lambda c: c.get_job_logs("j-"), {"job_id": "j-"}, True),
    ("GetJobContext", lambda c: c.get_job_context("j-1"), {"job_ids": ["j-1"]}, True),
    ("GetJobContext", lambda c: c.get_job_contexts(["j-1", "j-1"], include_logs=True, include_snapshot=True),
     {"job_ids": ["j-1", "j-1"], "include_logs": True, "include_snapshot": True}, True),
    ("GetMorvaneInfo", lambda c: c.info(), {}, True),
]


@pytest.mark.parametrize("method, call, request_json, deadline", CALLS,
                         ids=["get_job", "get_jobs", "cancel_job", "get_job_logs", "get_job_context",
                              "get_job_contexts", "info"])
def test_each_call_on_the_wire(service, method, call, request_json, deadline):
    seed_running(service, "j-1")
    call(morvane.Client(client_timeout=20))
    calls = service.grpc_calls()
    assert [c["method"] for c in calls] == [method]
    sent = calls[0]
    assert sent["request"] == request_json
    metadata = dict(sent["metadata"])
    assert metadata["authorization"] == "Bearer test-key"
    assert metadata["user-agent"].startswith("morvane-pysdk/0.1.3 ")
    if deadline:
        assert 15 < sent["deadline"] <= 20 * 1.02
    else:
        assert sent["deadline"] is None


@pytest.mark.parametrize("client_timeout, sent", [(None, 30), (5, 5), (1000, 1000)])
def test_info_deadline(standin_env, client_timeout, sent):
    morvane.Client().info(client_timeout=client_timeout)
    left = standin_env.grpc_calls("GetMorvaneInfo")[-1]["deadline"]
    assert sent - 5 < left <= sent * 1.02


def test_info_with_a_longer_timeout_is_still_cut_off_at_the_client_timeout(standin_env):
    standin_env.script_grpc("GetMorvaneInfo", {}, delay=30)
    start = time.monotonic()
    with pytest.raises(MorvaneError) as e:
        morvane.Client(client_timeout=1).info(client_timeout=60)
    assert 0.9 <= time.monotonic() - start < 5
    assert e.value.args == ("status: 'The operation was cancelled', self: \"Timeout expired\"",)
    assert 55 < standin_env.grpc_calls("GetMorvaneInfo")[-1]["deadline"] <= 60 * 1.02


def test_info_with_zero_timeout_times_out_at_once(client, standin_env):
    with pytest.raises(MorvaneError) as e:
        client.info(client_timeout=0)
    assert e.value.args == ("status: 'The operation was cancelled', self: \"Timeout expired\"",)


class InterruptedSequence:
    """A sequence whose items cannot be read without an interrupt (Ctrl-C while they are read)."""

    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise KeyboardInterrupt


@pytest.mark.parametrize("call, exc, text", [
    (lambda c: c.info(client_timeout=-1), OverflowError, None),
    (lambda c: c.info(client_timeout=2**64), OverflowError, None),
    (lambda c: c.info(client_timeout="5"), TypeError, "argument 'client_timeout': "),
    (lambda c: c.get_job(7), TypeError, "argument 'job_id': "),
    (lambda c: c.get_job_logs(7), TypeError, "argument 'job': "),
    (lambda c: c.get_job_context("j", include_logs=1), TypeError, "argument 'include_logs': "),
    (lambda c: c.get_job_contexts(["j"], include_snapshot="yes"), TypeError, "argument 'include_snapshot': "),
    (lambda c: c.get_job_contexts(InterruptedSequence()), KeyboardInterrupt, None),
])
def test_argument_errors_send_nothing(client, standin_env, call, exc, text):
    with pytest.raises(exc) as e:
        call(client)
    if text:
        assert str(e.value).startswith(text)
    assert standin_env.grpc_calls() == []


def test_positional_only_job_id(client, standin_env):
    for method in (client.get_job, client.cancel_job):
        with pytest.raises(TypeError, match="positional-only"):
            method(job_id="j")
    with pytest.raises(TypeError, match="argument 'job_id'"):
        client.cancel_job(7)
    assert standin_env.grpc_calls() == []


@pytest.mark.parametrize("name, signature, doc_start", [
    ("get_job", "($self, job_id, /)", "EXPERIMENTAL: Get a job by ID or ID prefix.\n\nParameters:\n    job_id: A job ID"),
    ("get_jobs", "($self, *, all_users=False, filter_by_ids=None, filter_by_users=None, filter_by_kinds=None, "
                 "filter_by_statuses=None, filter_by_created_after=None, filter_by_created_before=None, limit=None)",
     "Get jobs with optional filtering."),
    ("cancel_job", "($self, job_id, /)", "EXPERIMENTAL: Cancel a job by ID.\n\nParameters:\n    job_id: A job ID"),
    ("get_job_logs", "($self, job)", "EXPERIMENTAL: Get logs for a job.\n\nParameters:\n    job: Union[str, Job]: "
                                      "A job ID, prefix of a job ID, or a Job instance."),
    ("get_job_context", "($self, job, *, include_logs=False, include_snapshot=False)",
     "EXPERIMENTAL: Get context for a job by ID.\n\nParameters:\n"),
    ("get_job_contexts", "($self, jobs, *, include_logs=False, include_snapshot=False)",
     "EXPERIMENTAL: Get context for multiple jobs.\n\nParameters:\n"),
    ("info", "($self, *, client_timeout=None)", "Fetch organization & account information.\n\n```python\n"),
])
def test_signatures_and_docs(name, signature, doc_start):
    method = getattr(morvane.Client, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.startswith(doc_start)


# ----- status texts ---------------------------------------------------------------------------------

@pytest.mark.parametrize("status, details, metadata, text", [
    ("NOT_FOUND", "no job j", None, "status: 'Some requested entity was not found', self: \"no job j\""),
    ("UNKNOWN", "", None, "status: 'Unknown error'"),
    ("PERMISSION_DENIED", 'say "no"\\', None,
     "status: 'The caller does not have permission to execute the specified operation', self: \"say \\\"no\\\"\\\\\""),
    # The gRPC library hands trailing metadata over ordered by name, not in arrival order.
    ("UNAVAILABLE", "down", [["x-trace", "t1"], ["x-reason", "a\"b"]],
     "status: 'The service is currently unavailable', self: \"down\", "
     "metadata: {\"x-reason\": \"a\\\"b\", \"x-trace\": \"t1\"}"),
    ("UNAUTHENTICATED", "", [["x-k", "v"]],
     "status: 'The request does not have valid authentication credentials', metadata: {\"x-k\": \"v\"}"),
    ("INTERNAL", "line\nbreak", None, "status: 'Internal error', self: \"line\\nbreak\""),
])
def test_status_texts(client, standin_env, status, details, metadata, text):
    for call in (lambda: client.get_job("j"), lambda: client.get_job_logs("j"), lambda: client.info()):
        for method in ("GetJobs", "GetLogs", "GetMorvaneInfo"):
            standin_env.script_grpc(method, status=status, details=details, trailing_metadata=metadata)
        with pytest.raises(MorvaneError) as e:
            call()
        assert e.value.args == (text,)


@pytest.mark.parametrize("http_status, description", [
    (400, "Internal error"),
    (401, "The request does not have valid authentication credentials"),
    (403, "The caller does not have permission to execute the specified operation"),
    (404, "Operation is not implemented or not supported"),
    (429, "The service is currently unavailable"),
    (502, "The service is currently unavailable"),
    (503, "The service is currently unavailable"),
    (504, "The service is currently unavailable"),
    (418, "Unknown error"),
    (500, "Unknown error"),
])
@pytest.mark.parametrize("body", [None, "<html>proxy error</html>"])
def test_answer_without_grpc_status_is_mapped_from_the_http_status(standin_env, http_status, description, body):
    """A proxy or load balancer in front of the service answers with an HTTP status and no gRPC status."""
    standin_env.script_http2(http_status, body=body)
    client = morvane.Client()  # its own connection, which the scripted front answers
    text = f"status: '{description}', self: \"grpc-status header missing, mapped from HTTP status code {http_status}\""
    for call, prefix in ((lambda: client.get_job("j"), ""), (lambda: client.info(), ""),
                         (lambda: client.cancel_job("j"), "transport error: ")):
        with pytest.raises(MorvaneError) as e:
            call()
        assert e.value.args == (prefix + text,)
    assert standin_env.grpc_calls() == []  # nothing reached the service


# ----- cancellation ---------------------------------------------------------------------------------

def test_cancel_outcomes(client, standin_env):
    standin_env.seed_jobs(jobs=[{"id": "running", "status": "RUNNING"}, {"id": "done", "status": "COMPLETE"}])
    assert client.cancel_job("running") is None
    assert next(j for j in standin_env.jobs() if j["id"] == "running")["status"] == 4  # ABORT
    cases = [
        ("done", None, "failed to cancel job: job already finished: done"),
        ("nobody", None, "failed to cancel job: job not found: nobody"),
        ("x", {"status": 0}, "unexpected cancel status: "),
        ("x", {"status": 3, "message": "odd"}, "unexpected cancel status: odd"),
        ("x", {"status": 2, "message": "refused"}, "failed to cancel job: refused"),
    ]
    for job_id, scripted, text in cases:
        if scripted is not None:
            standin_env.script_grpc("CancelJob", scripted)
        with pytest.raises(MorvaneError) as e:
            client.cancel_job(job_id)
        assert e.value.args == (text,)
    standin_env.script_grpc("CancelJob", {"status": 1, "message": "not shown"})
    assert client.cancel_job("x") is None
    standin_env.script_grpc("CancelJob", status="NOT_FOUND", details="gone", trailing_metadata=[["k", "v"]])
    with pytest.raises(MorvaneError) as e:
        client.cancel_job("x")
    assert e.value.args == ("transport error: status: 'Some requested entity was not found', self: \"gone\", "
                            "metadata: {\"k\": \"v\"}",)


# ----- lookups and listings over the stand-in's jobs -----------------------------------------------

def test_get_job_matches_a_prefix_across_users(client, standin_env):
    standin_env.seed_jobs(jobs=[{"id": "abc-1", "user": "bob", "kind": "QUERY", "status": "FAIL"},
                                {"id": "abc-2"}])
    j = client.get_job("abc")
    assert (j.id, j.user, j.kind, j.status) == ("abc-1", "bob", JobKind.QUERY, JobState.FAIL)
    with pytest.raises(MorvaneError) as e:
        client.get_job("zzz")
    assert e.value.args == ("job not found: zzz",)


def test_pager_walks_every_page_in_order(client, standin_env):
    standin_env.seed_jobs(count=250, default_page_size=100)
    ids = [j.id for j in client.get_jobs()]
    assert ids == [j["id"] for j in standin_env.jobs()]
    requests = [c["request"] for c in standin_env.grpc_calls("GetJobs")]
    assert len(requests) == 3
    assert all("limit" not in r for r in requests)
    assert "pagination_token" not in requests[0] and requests[1]["pagination_token"]


@pytest.mark.parametrize("limit, sizes, count", [
    (25, [25, 15, 5], 25),
    (3, [3], 3),
    (0, [0], 0),
    (2**32 + 5, [2**31 - 1, 2**31 - 1, 2**31 - 1], 30),
])
def test_pager_limit_and_page_sizes(client, standin_env, limit, sizes, count):
    standin_env.seed_jobs(count=30, max_page_size=10)
    assert len(list(client.get_jobs(limit=limit))) == count
    assert [c["request"].get("limit", 0) for c in standin_env.grpc_calls("GetJobs")] == sizes


def test_pager_error_on_a_later_page_then_ends(client, standin_env):
    standin_env.seed_jobs(count=30, max_page_size=10)
    pager = client.get_jobs()
    got = [next(pager).id for _ in range(20)]
    token = standin_env.grpc_calls("GetJobs")[-1]["request"]["pagination_token"]
    standin_env.script_grpc("GetJobs", status="UNAVAILABLE", details="page 3 lost")
    with pytest.raises(MorvaneError) as e:
        next(pager)
    assert e.value.args == ("status: 'The service is currently unavailable', self: \"page 3 lost\"",)
    assert list(pager) == []
    assert len(got) == 20 and token
    assert len(standin_env.grpc_calls("GetJobs")) == 3


def test_pager_outlives_its_client(standin_env):
    standin_env.seed_jobs(count=5, max_page_size=2)
    pager = morvane.Client().get_jobs()
    assert len(list(pager)) == 5


def test_filters_select_from_the_service_jobs(client, standin_env):
    # Cycles of different lengths, so that every combination occurs.
    standin_env.seed_jobs(count=60, users=["standin-user", "ada", "bob"], kinds=[1, 2, 7, 2], states=[2, 3, 5, 2, 4])
    jobs = standin_env.jobs()
    after = datetime.datetime(2024, 1, 1, 0, 10, tzinfo=UTC)
    before = datetime.datetime(2024, 1, 1, 0, 50, tzinfo=UTC)
    got = [j.id for j in client.get_jobs(filter_by_users=["ada", "bob"], filter_by_kinds=["run", "Query"],
                                         filter_by_statuses="RUNNING", filter_by_created_after=after,
                                         filter_by_created_before=before)]

    def created(j):
        return datetime.datetime.fromisoformat(j["created_at"].replace("Z", "+00:00"))

    expected = [j["id"] for j in jobs if j["user"] in ("ada", "bob") and j["kind"] in (1, 2) and j["status"] == 2
                and after < created(j) < before]
    assert got == expected and got
    # Without all_users only the caller's own jobs come back.
    mine = [j.id for j in client.get_jobs()]
    assert mine == [j["id"] for j in jobs if j["user"] == "standin-user"]
    assert len(list(client.get_jobs(all_users=True))) == 60


def test_logs_and_contexts_from_the_service_jobs(client, standin_env, capfd):
    line = {"runtime_user_log": {"msg": "hello", "level": 4, "output_stream": 1, "type": 2}}
    standin_env.seed_jobs(jobs=[{"id": "ctx-1", "events": [{"task_start": {"task_id": "t"}}, line],
                                 "context": {"project_name": "p", "ref": ""}}])
    assert [e.message for e in client.get_job_logs("ctx")] == ["hello"]
    context = client.get_job_context("ctx-1", include_logs=True)
    assert (context.id, context.project_name, context.ref) == ("ctx-1", "p", None)
    assert [e.message for e in context.logs] == ["hello"]
    with pytest.raises(MorvaneError) as e:
        client.get_job_context("nope")
    assert e.value.args == ("job context error for nope: job not found",)
    contexts = client.get_job_contexts(["nope", "ctx-1", "gone"])
    assert [c.id for c in contexts] == ["ctx-1"]
    assert capfd.readouterr().err == ("Warning: job context error for nope: job not found\n"
                                      "Warning: job context error for gone: job not found\n")


def _declared_but_absent() -> bytes:
    """A zip of about a hundred bytes whose one stored entry declares 256 MiB - 1 bytes."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as z:
        z.writestr("big.py", "print('x')\n")
    data = bytearray(buffer.getvalue())
    for signature, offset in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):  # uncompressed size fields
        at = data.index(signature)
        struct.pack_into("<I", data, at + offset, 256 * 2**20 - 1)
    return bytes(data)


def _one_block_many_names(count: int, block: int) -> bytes:
    """A zip whose `count` central-directory entries all point at one deflated block of `block`
    bytes, each under its own name."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("f0", b"a" * block)
    data = buffer.getvalue()
    central_at = data.index(b"PK\x01\x02")
    entry = data[central_at:data.index(b"PK\x05\x06")]
    assert entry.endswith(b"f0")
    central = b"".join(entry[:28] + struct.pack("<H", len(f"f{i}")) + entry[30:46] + f"f{i}".encode()
                       for i in range(count))
    end = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, count, count, len(central), central_at, 0)
    return data[:central_at] + central + end


SNAPSHOT_CHILD = """
import json, resource, morvane
client = morvane.Client()
client.info()  # the channel and its threads exist before the measure starts
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
lies = client.get_job_contexts(["lie"], include_snapshot=True)
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
repeats = client.get_job_contexts(["repeat"], include_snapshot=True)
print(json.dumps({"lies": [len(c.snapshot_dict) for c in lies], "grown_kib": grown,
                  "repeats": [len(c.snapshot_dict) for c in repeats]}))
"""


def test_snapshots_cost_what_they_inflate_within_one_bound_per_answer(standin_env):
    # Eight contexts whose snapshots declare 256 MiB - 1 each but hold eleven bytes, then eight whose
    # 64 entries inflate one 1 MiB block each: 512 MiB asked, 256 MiB allowed for the answer.
    lie = base64.b64encode(_declared_but_absent()).decode()
    repeat = base64.b64encode(_one_block_many_names(64, 2**20)).decode()
    assert len(lie) < 200 and len(repeat) < 8000
    standin_env.script_grpc("GetJobContext", {"job_contexts": [{"job_id": f"l{i}", "code_snapshot": lie}
                                                                for i in range(8)]}, match={"job_ids": ["lie"]})
    standin_env.script_grpc("GetJobContext", {"job_contexts": [{"job_id": f"r{i}", "code_snapshot": repeat}
                                                                for i in range(8)]}, match={"job_ids": ["repeat"]})
    out = subprocess.run([sys.executable, "-c", SNAPSHOT_CHILD], capture_output=True, text=True, timeout=300,
                         env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert result["lies"] == [0] * 8
    assert 0 <= result["grown_kib"] < 64 * 1024
    assert result["repeats"] == [64, 64, 64, 64, 0, 0, 0, 0]


# ----- compressed answers ------------------------------------------------------------------------------

COMPRESSED_CHILD = """
import json, morvane
from morvane.exceptions import MorvaneError

def peak_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

client = morvane.Client()
try:
    client.info()  # a small answer, compressed too: the channel and its threads exist before the measure
except MorvaneError:
    pass
before = peak_kib()
try:
    client.info()
    outcome = None
except MorvaneError as e:
    outcome = [type(e).__name__, *e.args]
print(json.dumps({"grown_kib": peak_kib() - before, "outcome": outcome}))
"""


@pytest.mark.parametrize("algorithm, size", [("gzip", 64 << 20), ("deflate", 64 << 20), ("gzip", 1 << 20)])
def test_a_compressed_answer_is_refused_before_it_is_inflated(standin_env, algorithm, size):
    # 64 MiB of one letter: some 64 KiB on the wire, which inflated would be held whole before the
    # size limit could refuse it. 1 MiB: about 1 KiB, which arrives whole with the answer's end,
    # before the library looks at how it is coded.
    standin_env.seed_jobs(info={"organization_info": {"id": "o", "name": "x" * size}})
    standin_env.script_grpc("GetMorvaneInfo", {})
    standin_env.configure(grpc_compression=algorithm)
    out = subprocess.run([sys.executable, "-c", COMPRESSED_CHILD], capture_output=True, text=True, timeout=300,
                         env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert result["outcome"] == ["MorvaneError", "status: 'Operation is not implemented or not supported', "
                                                 f"self: \"Compression algorithm '{algorithm}' is disabled.\""]
    assert 0 <= result["grown_kib"] < 24 * 1024
    assert out.stderr == ""  # the library's own line on it became a log event


# ----- a service that stops answering ----------------------------------------------------------------

@pytest.mark.parametrize("method, call", [
    ("GetJobs", lambda c: c.get_job("j")),
    ("GetJobs", lambda c: list(c.get_jobs())),
    ("CancelJob", lambda c: c.cancel_job("j")),
    ("GetLogs", lambda c: c.get_job_logs("j")),
    ("GetJobContext", lambda c: c.get_job_context("j")),
    ("GetMorvaneInfo", lambda c: c.info()),
])
def test_stalled_service_never_holds_the_caller_past_the_timeout(standin_env, method, call):
    standin_env.script_grpc(method, {}, delay=30)
    client = morvane.Client(client_timeout=1)
    start = time.monotonic()
    with pytest.raises(MorvaneError) as e:
        call(client)
    took = time.monotonic() - start
    assert 0.9 <= took < 5
    text = "status: 'The operation was cancelled', self: \"Timeout expired\""
    assert e.value.args == (("transport error: " + text) if method == "CancelJob" else text,)


def test_stalled_later_page_is_bounded_too(standin_env):
    standin_env.seed_jobs(count=4, max_page_size=2)
    pager = morvane.Client(client_timeout=1).get_jobs()
    assert [next(pager).id for _ in range(2)]
    standin_env.script_grpc("GetJobs", {}, delay=30)
    start = time.monotonic()
    with pytest.raises(MorvaneError):
        next(pager)
    assert time.monotonic() - start < 5


# ----- connecting again after a failure --------------------------------------------------------------

@pytest.mark.parametrize("method, call", [
    ("GetMorvaneInfo", lambda c: c.info()),  # bounded by its deadline
    ("CancelJob", lambda c: c.cancel_job("j-1")),  # bounded by a timer
])
def test_the_call_after_a_failed_connect_tries_to_connect_again(monkeypatch, tmp_path, method, call):
    """After failed connects the library would wait out a backoff (1 s and growing) before it tried
    again, failing every call meanwhile at once; each call tries again itself instead, so the first
    call after the service comes back reaches it."""
    from standin.client import Standin

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("MORVANE_PROFILE", raising=False)
    monkeypatch.setenv("MORVANE_API_ENDPOINT", f"http://127.0.0.1:{port}")
    monkeypatch.setenv("MORVANE_API_KEY", "test-key")
    client = morvane.Client(client_timeout=20)
    # Spread over more than the library's first backoff, so that the next one has grown past it.
    for _ in range(4):
        with pytest.raises(MorvaneError) as e:
            client.info()
        assert type(e.value) is MorvaneError
        assert e.value.args[0].startswith(
            "status: 'The service is currently unavailable', self: \"failed to connect to all addresses")
        assert "Connection refused" in e.value.args[0]
        time.sleep(0.4)
    with open(tmp_path / "server.log", "wb") as log:
        server = Standin.start("--port", str(port), "--no-flight", stderr=log)
        try:
            seed_running(server, "j-1")
            call(client)
            assert [c["method"] for c in server.grpc_calls()] == [method]
        finally:
            server.stop()


# ----- fork ------------------------------------------------------------------------------------------

def test_job_methods_in_a_forked_child_panic_and_send_nothing(standin_env, forked_child):
    standin_env.seed_jobs(count=4, max_page_size=1)
    out = forked_child("""
        client = morvane.Client()
        pager = client.get_jobs()
        next(pager)  # the first page was fetched in the parent; the next needs a request
    """, """[lambda: client.get_job("j"), lambda: client.get_jobs(), lambda: client.cancel_job("j"),
             lambda: client.get_job_logs("j"), lambda: client.get_job_context("j"),
             lambda: client.get_job_contexts(["j"]), lambda: client.info(), lambda: next(pager)]""")
    assert out.stdout.strip() == "0", out.stderr
    # Only the parent's first page reached the service.
    assert len(standin_env.grpc_calls()) == 1
