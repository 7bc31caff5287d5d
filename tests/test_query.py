"""The query family against the stand-in: query jobs run their SQL on DuckDB and serve the result from
a real Arrow Flight server; scripted jobs and Flight results cover announcements, outcomes, the
deadline, endpoint forms, row limits, several endpoints, failing streams and the result files."""

import base64
import errno
import json
import logging
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import textwrap
import time

import duckdb
import pyarrow as pa
import pyarrow.csv  # noqa: F401
import pyarrow.parquet as pq
import pytest

import morvane
from morvane.exceptions import MorvaneError, MorvaneJobError, MorvaneQueryError
from query_child import run_in_child

DEMO = duckdb.connect()
DEMO.execute(__import__("standin.query_engine", fromlist=["DEMO_TABLES"]).DEMO_TABLES)


def duck(sql: str) -> pa.Table:
    """What DuckDB itself computes over the stand-in's demo tables."""
    return DEMO.sql(sql).to_arrow_table()


def query_runs(standin) -> list[dict]:
    return [c["request"] for c in standin.grpc_calls("QueryRun")]


def flight_calls(standin, method) -> list[dict]:
    return [c for c in standin.flight_calls() if c["method"] == method]


# ----- real results: DuckDB behind the job, pyarrow.flight in front ------------------------------------

RESULT_CALLS = [
    # (SQL, how the result reaches Python, as a table)
    ("SELECT * FROM cities ORDER BY name", lambda c, sql, p: c.query(sql)),
    ("SELECT * FROM sales.orders ORDER BY id", lambda c, sql, p: c.query(sql, max_rows=1000)),
    ("SELECT * FROM sales.orders ORDER BY id",
     lambda c, sql, p: pa.Table.from_pylist(list(c.query_to_generator(sql)), schema=duck(sql).schema)),
    ("SELECT * FROM cities ORDER BY name", lambda c, sql, p: pq.read_table(c.query_to_parquet_file(p, sql))),
]


@pytest.mark.parametrize("sql, fetch", RESULT_CALLS, ids=["query", "max_rows", "generator", "parquet"])
def test_results_are_what_duckdb_computes(service, tmp_path, sql, fetch):
    client = morvane.Client(client_timeout=20)
    got = fetch(client, sql, tmp_path / "out.parquet")
    assert got.equals(duck(sql))
    assert query_runs(service)[0]["sql_query"] == sql
    # The token the job announced travels with every Flight call, and nothing else is listed.
    calls = service.flight_calls()
    assert [c["method"] for c in calls] == ["ListFlights", "DoGet"]
    tokens = {tuple(c["headers"]["authorization"]) for c in calls}
    assert len(tokens) == 1 and next(iter(tokens))[0].startswith("Bearer ")


def test_a_failing_sql_statement_is_the_jobs_failure(service):
    with pytest.raises(MorvaneQueryError) as caught:
        morvane.Client().query("SELECT * FROM no_such_table")
    assert str(caught.value).startswith("job failed: Catalog Error: Table with name no_such_table does not exist")
    assert str(caught.value).endswith("(RuntimeTaskUserError)")
    assert type(caught.value) is MorvaneQueryError and isinstance(caught.value, MorvaneJobError)


# ----- the request on the wire, and the checks that send nothing ---------------------------------------

def test_query_run_request_fields(fresh_standin, client):
    from morvane.schema import Branch

    branch = next(b for b in client.get_branches() if b.name == "main")
    client.query("SELECT 1 AS one", ref=branch, namespace="sales", cache="off", args={"a": "1"}, priority=10)
    client.query("SELECT 2 AS two", ref="")
    client.query("SELECT 3 AS three")
    first, second, third = query_runs(fresh_standin)
    assert first["ref"] == f"main@{branch.hash}" and isinstance(branch, Branch)
    assert first["namespace"] == "sales" and first["cache"] == "off"
    assert first["job_request_common"]["args"] == {"a": "1"}
    assert first["job_request_common"]["priority"] == 10
    assert second["ref"] == "" and "namespace" not in second and "cache" not in second
    assert "ref" not in third and "priority" not in third["job_request_common"]
    # The subscription carries the client's timeout (30 s) as its deadline.
    subscribe = fresh_standin.grpc_calls("SubscribeLogs")
    assert all(25 < c["deadline"] <= 30.1 for c in subscribe)


@pytest.mark.parametrize("args, entries", [
    ({"a": ""}, [b"\x1a\x03\x0a\x01a"]),
    ({"": "x"}, [b"\x1a\x03\x12\x01x"]),
    ({"": ""}, [b"\x1a\x00"]),
    ({"k": "v", "a": ""}, [b"\x1a\x06\x0a\x01k\x12\x01v", b"\x1a\x03\x0a\x01a"]),
])
def test_args_entries_leave_out_an_empty_key_or_value(fresh_standin, client, args, entries):
    client.query("SELECT 1 AS one", args=args, priority=3)
    raw = base64.b64decode(fresh_standin.grpc_calls("QueryRun")[0]["request_b64"])
    assert raw[0] == 0x0A and raw[1] < 0x80  # field 1, the common part, comes first
    common = raw[2:2 + raw[1]]
    host = os.uname().nodename.encode()
    head = b"\x0a\x050.1.3" + (b"\x12" + bytes([len(host)]) + host if host else b"")
    assert common.startswith(head) and common.endswith(b"\x28\x03")
    found = common[len(head):-2]
    assert sorted(found[i:i + 2 + found[i + 1]] for i in _entry_starts(found)) == sorted(entries)


def _entry_starts(fields: bytes) -> list[int]:
    starts, i = [], 0
    while i < len(fields):
        assert fields[i] == 0x1A
        starts.append(i)
        i += 2 + fields[i + 1]
    return starts


class InterruptedPath:
    """A path object whose __fspath__ is interrupted (Ctrl-C while it runs)."""

    def __fspath__(self):
        raise KeyboardInterrupt


REFUSED = [
    (lambda c, p: c.query("SELECT 1", priority=0), ValueError, "priority must be between 1 and 10"),
    (lambda c, p: c.query("SELECT 1", priority=11, cache="bad"), ValueError, "priority must be between 1 and 10"),
    (lambda c, p: c.query("SELECT 1", priority=10, cache="ON"), ValueError, "cache must be 'on' or 'off'"),
    (lambda c, p: c.query("SELECT 1", cache=" on"), ValueError, "cache must be 'on' or 'off'"),
    (lambda c, p: c.query("SELECT 1", priority=-1), OverflowError, None),
    (lambda c, p: c.query("SELECT 1", client_timeout=-1), OverflowError, None),
    (lambda c, p: c.query("SELECT 1", max_rows=2**64), OverflowError, None),
    (lambda c, p: c.query("SELECT 1", ref=1), TypeError, "argument 'ref': expected str or Ref"),
    (lambda c, p: c.query("SELECT 1", namespace=1), TypeError, "argument 'namespace': expected str or Namespace"),
    (lambda c, p: c.query("SELECT 1", args={"a": 1}), TypeError, None),
    (lambda c, p: c.query(b"SELECT 1"), TypeError, None),
    (lambda c, p: c.query_to_json_file(p, "SELECT 1", file_format="JSON"), ValueError,
     "file_format must be 'json' or 'jsonl', got 'JSON'"),
    (lambda c, p: c.query_to_json_file(p, "SELECT 1", file_format=None), TypeError, None),
    (lambda c, p: c.query_to_csv_file(1, "SELECT 1"), TypeError, None),
    (lambda c, p: c.query_to_csv_file(InterruptedPath(), "SELECT 1"), KeyboardInterrupt, None),
    (lambda c, p: c.scan("cities", columns=[]), ValueError, "Empty column list"),
    (lambda c, p: c.scan("cities", columns=[], filters="a;"), ValueError, "Empty column list"),
    (lambda c, p: c.scan("cities", columns="name"), TypeError, "argument 'columns': expected a sequence of str, not str"),
    (lambda c, p: c.scan("cities", columns=5), TypeError, "argument 'columns': expected a sequence of str, not int"),
    (lambda c, p: c.scan("cities", columns={"id"}), TypeError, "argument 'columns': expected a sequence of str, not set"),
    (lambda c, p: c.scan("cities", columns=("id", 1)), TypeError,
     "argument 'columns': 'int' object is not an instance of 'str'"),
    (lambda c, p: c.scan("cities", filters="1 = 1; DROP TABLE cities"), ValueError, "Invalid SQL filter"),
    (lambda c, p: c.scan("cities", filters="a FROM cities"), ValueError, "Invalid SQL filter"),
    (lambda c, p: c.scan("cities", filters=""), ValueError, "Invalid SQL filter"),
    # No rendering reads back as these: the parser keeps $-2072745074; our own rendering writes no
    # subquery; nesting this deep would overflow the SQL library's stack.
    (lambda c, p: c.scan("orders", namespace="sales", filters="$2222222222"), ValueError, "Invalid SQL filter"),
    (lambda c, p: c.scan("orders", namespace="sales", filters="(paid OR id IN (SELECT 1)) IS NULL"), ValueError,
     "Invalid SQL filter"),
    (lambda c, p: c.scan("orders", namespace="sales", filters="NOT " * 5000 + "paid"), ValueError,
     "Invalid SQL filter"),
]


@pytest.mark.parametrize("call, error, text", REFUSED)
def test_bad_arguments_send_nothing_and_touch_no_file(fresh_standin, client, tmp_path, call, error, text):
    target = tmp_path / "out.json"
    target.write_text("old")
    with pytest.raises(error) as caught:
        call(client, target)
    if text is not None:
        assert str(caught.value) == text
    assert fresh_standin.grpc_calls() == []
    assert target.read_text() == "old"


def test_missing_pyarrow_is_an_import_error_before_any_request(fresh_standin, tmp_path):
    script = textwrap.dedent("""
        import sys
        sys.modules["pyarrow"] = None
        import morvane
        client = morvane.Client()
        for call in (lambda: client.query("SELECT 1"), lambda: client.query_to_csv_file("x.csv", "SELECT 1"),
                     lambda: client.scan("cities")):
            try:
                call()
            except ImportError:
                print("ImportError")
    """)
    env = {**os.environ, **fresh_standin.client_env(), "HOME": str(tmp_path)}
    out = subprocess.run([sys.executable, "-c", script], env=env, cwd=tmp_path, capture_output=True, text=True,
                         timeout=60)
    assert out.stdout.split() == ["ImportError"] * 3, out.stderr
    assert fresh_standin.grpc_calls() == []
    assert not (tmp_path / "x.csv").exists()


# ----- scan: statements as sent, and each of them runs --------------------------------------------------

SCANS = [
    (dict(table="cities"), "SELECT * FROM cities"),
    (dict(table="orders", namespace="sales", columns=["id", "amount"], filters="amount > 50", limit=5),
     "SELECT id, amount FROM sales.orders WHERE amount > 50 LIMIT 5"),
    (dict(table="cities", columns=["*"], limit=0), "SELECT * FROM cities LIMIT 0"),
    (dict(table="cities", columns=["cities.name"], filters="Capital AND population > 200000"),
     "SELECT cities.name FROM cities WHERE capital AND population > 200000"),
    (dict(table="cities", columns=["name", "country"], filters="name = 'O''Brien'; '"), None),
    (dict(table='cit"ies', columns=['na"me', "x.y.z"]), 'SELECT "na""me", "x.y".z FROM "cit""ies"'),
    (dict(table="cities; DROP TABLE cities", namespace="main"), 'SELECT * FROM main."cities; DROP TABLE cities"'),
    (dict(table="cities", namespace="default"), 'SELECT * FROM "default".cities'),
]


@pytest.mark.parametrize("options, statement", SCANS)
def test_scan_statements_as_sent(fresh_standin, client, options, statement):
    options = dict(options)
    table = options.pop("table")
    if statement is None:
        with pytest.raises(ValueError, match="^Invalid SQL filter$"):
            client.scan(table, **options)
        assert fresh_standin.grpc_calls() == []
        return
    try:
        got = client.scan(table, **options)
    except MorvaneQueryError as error:  # a hostile name is a name that does not exist, nothing more
        assert "does not exist" in str(error)
        got = None
    sent = query_runs(fresh_standin)[0]
    assert sent["sql_query"] == statement
    if got is not None:
        assert got.equals(duck(statement))
    if "namespace" in options:
        assert sent["namespace"] == options["namespace"]
    assert duck("SELECT count(*) AS n FROM cities")["n"][0].as_py() == 6  # nothing was dropped


def test_scan_names_that_are_keywords(fresh_standin, client):
    """A table, namespace or column named like a keyword the grammar does not take bare is quoted and read."""
    client.query('CREATE TABLE "default"."order" AS SELECT id, amount AS "default", paid AS "user" FROM sales.orders')
    got = client.scan("order", namespace="default", columns=["id", "default", "order.user"], filters="id <= 3")
    assert query_runs(fresh_standin)[1]["sql_query"] == \
        'SELECT id, "default", "order"."user" FROM "default"."order" WHERE id <= 3'
    assert got.equals(duck('SELECT id, amount AS "default", paid AS "user" FROM sales.orders WHERE id <= 3'))


# The filter means on the server what it means to the caller: parentheses the tree needs are kept.
FILTERS_KEPT = [
    # (filter, condition sent, rows DuckDB finds for the filter as written)
    ("(paid OR amount > 50) IS FALSE", "(paid OR amount > 50) IS FALSE", 21),
    ("(NOT paid) IS NULL", "(NOT paid) IS NULL", 20),
    ("(paid AND amount > 50) IS NULL", "(paid AND amount > 50) IS NULL", 10),
    ("(paid OR amount > 50) IS NOT TRUE", "(paid OR amount > 50) IS NOT TRUE", 31),
    ("(paid AND amount > 50) IS UNKNOWN", "(paid AND amount > 50) IS UNKNOWN", 10),
    ("(paid OR amount < 20) NOTNULL", "(paid OR amount < 20) IS NOT NULL", 84),
    ("(amount > 50) IN (paid)", "(amount > 50) IN (paid)", 40),
    ("(paid OR amount > 90) NOT IN (false)", "(paid OR amount > 90) NOT IN (FALSE)", 46),
    ("(amount > 50) BETWEEN paid AND true", "(amount > 50) BETWEEN paid AND TRUE", 59),
    ("CAST(paid OR amount > 50 AS int) = 0", "(paid OR amount > 50)::int = 0", 21),
]


@pytest.mark.parametrize("condition, sent, rows", FILTERS_KEPT)
def test_scan_sends_the_filter_it_was_given(fresh_standin, client, condition, sent, rows):
    got = client.scan("orders", namespace="sales", columns=["id"], filters=condition)
    assert query_runs(fresh_standin)[0]["sql_query"] == f"SELECT id FROM sales.orders WHERE {sent}"
    expected = duck(f"SELECT id FROM sales.orders WHERE {condition}")["id"].to_pylist()
    assert sorted(got["id"].to_pylist()) == sorted(expected)
    assert got.num_rows == rows


# ----- outcomes of the job, announcements, the deadline --------------------------------------------------

OUTCOMES = [
    ({"failure": {"error_message": "boom", "error_code": 7}}, "job failed: boom (Unspecified)"),
    ({"failure": {"error_message": "bad sql", "error_code": 1}}, "job failed: bad sql (RuntimeTaskUserError)"),
    ({"cancellation": {"reason": "r"}}, "job cancelled"),
    ({"timeout": {"msg": "m"}}, "job hit server timeout"),
    ({"rejected": {"reason": "full"}}, "job rejected: full"),
    ({"heartbeat_failure": {}}, "internal server error"),
    ({}, "empty outcome"),
]


@pytest.mark.parametrize("completion, text", OUTCOMES)
def test_job_outcomes(fresh_standin, client, completion, text):
    fresh_standin.script_query_job("q-1", {"a": [1]}, completion=completion or {"job_id": "q-1"})
    with pytest.raises(MorvaneQueryError) as caught:
        client.query("SELECT 1")
    assert caught.value.args == (text,)
    assert fresh_standin.flight_calls() == [] and fresh_standin.grpc_calls("CancelJob") == []


def flight_start(standin, endpoint=None, token="tok", job_id="q-1"):
    return {"job_id": job_id, "runner_event": {"flight_server_start": {
        "endpoint": endpoint or standin.flight_endpoint, "job_id": job_id, "magic_token": token}}}


def completion(job_id="q-1", outcome=None):
    return {"job_id": job_id, "runner_event": {"job_completion": {"job_id": job_id, **(outcome or {"success": {}})}}}


def scripted_job(standin, events, *, job_id="q-1", **stream):
    standin.script_grpc("QueryRun", {"job_response_common": {"job_id": job_id}})
    standin.script_stream(events, **stream)


def test_the_last_announcement_wins(fresh_standin, client):
    fresh_standin.flight_result("q-1", {"a": [1, 2]}, token="second")
    scripted_job(fresh_standin, [flight_start(fresh_standin, "http://127.0.0.1:1", "first"),
                                 {"job_id": "q-1", "runner_event": {"global_liveliness_heartbeat": {}}},
                                 flight_start(fresh_standin, token="second"), completion()])
    assert client.query("SELECT").to_pydict() == {"a": [1, 2]}
    assert {tuple(c["headers"]["authorization"]) for c in fresh_standin.flight_calls()} == {("Bearer second",)}


def test_announcement_after_success_is_never_read(fresh_standin, client):
    fresh_standin.flight_result("q-1", {"a": [1]}, token="tok")
    scripted_job(fresh_standin, [completion(), flight_start(fresh_standin)])
    with pytest.raises(MorvaneError) as caught:
        client.query("SELECT 1")
    assert type(caught.value) is MorvaneError
    assert caught.value.args == ("query completed, but no results available",)


def test_stream_end_after_the_announcement_fetches(fresh_standin, client):
    fresh_standin.flight_result("q-1", {"a": [7]}, token="tok")
    scripted_job(fresh_standin, [flight_start(fresh_standin)])
    assert client.query("SELECT 1").to_pydict() == {"a": [7]}


def test_response_without_job_id_and_empty_job_id(fresh_standin, client):
    fresh_standin.script_grpc("QueryRun", {})
    with pytest.raises(MorvaneQueryError, match="^response missing job ID$"):
        client.query("SELECT 1")
    fresh_standin.flight_result("r", {"a": [1]}, token="tok")
    scripted_job(fresh_standin, [flight_start(fresh_standin, job_id=""), completion("")], job_id="")
    assert client.query("SELECT 1").num_rows == 1
    assert fresh_standin.grpc_calls("SubscribeLogs")[-1]["request"] == {}


def test_deadline_cancels_the_job(fresh_standin, client, caplog):
    scripted_job(fresh_standin, [], hold=True)
    fresh_standin.script_grpc("CancelJob", {"status": 1})
    with caplog.at_level(logging.INFO, logger="morvane"):
        with pytest.raises(MorvaneQueryError) as caught:
            client.query("SELECT 1", client_timeout=1)
    assert caught.value.args == ("query execution timed out",)
    assert [c["request"] for c in fresh_standin.grpc_calls("CancelJob")] == [{"job": {"job_id": "q-1"}}]
    assert 0 < fresh_standin.grpc_calls("SubscribeLogs")[0]["deadline"] <= 1.1
    messages = [(r.name, r.levelname, r.getMessage()) for r in caplog.records if r.name == "morvane.python.query"]
    assert [m[:2] for m in messages] == [("morvane.python.query", "INFO"), ("morvane.python.query", "ERROR")]
    assert messages[0][2].startswith("successfully planned query") and "job_id=q-1" in messages[0][2]
    assert messages[1][2].startswith("query timed out, cancelling execution")


def test_deadline_with_a_failed_cancellation(fresh_standin, client, caplog):
    scripted_job(fresh_standin, [], hold=True)
    fresh_standin.script_grpc("CancelJob", {"status": 2, "message": "too late"})
    with caplog.at_level(logging.ERROR, logger="morvane"):
        with pytest.raises(MorvaneQueryError) as caught:
            client.query("SELECT 1", client_timeout=1)
    assert caught.value.args == ("failed to cancel job: too late",)
    errors = [r.getMessage() for r in caplog.records if r.name == "morvane.python.query"]
    assert errors[0].startswith("query timed out, cancelling execution")
    assert errors[1].startswith("failed to cancel timed out query") and "too late" in errors[1]


@pytest.mark.parametrize("status", ["UNAVAILABLE", "CANCELLED"])
def test_stream_status_before_the_deadline_is_reported_and_cancels_nothing(fresh_standin, client, status):
    scripted_job(fresh_standin, [], status=status, details="went away")
    with pytest.raises(MorvaneQueryError, match="went away"):
        client.query("SELECT 1", client_timeout=20)
    assert fresh_standin.grpc_calls("CancelJob") == []


def test_submission_status_is_a_query_error(fresh_standin, client):
    fresh_standin.script_grpc("QueryRun", status="PERMISSION_DENIED", details="no queries for you")
    with pytest.raises(MorvaneQueryError, match="no queries for you"):
        client.query("SELECT 1")
    assert fresh_standin.grpc_calls("SubscribeLogs") == []


# ----- the Flight side: endpoints, criteria, limits, several endpoints, failures -------------------------

def test_endpoint_forms(fresh_standin, client):
    port = fresh_standin.flight_endpoint.rsplit(":", 1)[1]
    cases = [
        (f"127.0.0.1:{port}", MorvaneQueryError, "failed to fetch query results"),  # https in front: TLS fails
        (f"HTTP://127.0.0.1:{port}", MorvaneQueryError, "failed to fetch query results"),
        ("has space:1", MorvaneError, "invalid flight endpoint: https://has space:1"),
    ]
    fresh_standin.flight_result("q-1", {"a": [1]}, token="tok")
    for endpoint, error, text in cases:
        scripted_job(fresh_standin, [flight_start(fresh_standin, endpoint), completion()])
        with pytest.raises(error) as caught:
            client.query("SELECT 1", client_timeout=5)
        assert type(caught.value) is error and caught.value.args == (text,)
    # A token that is no valid metadata value.
    scripted_job(fresh_standin, [flight_start(fresh_standin, token="a\nb"), completion()])
    with pytest.raises(MorvaneQueryError) as caught:
        client.query("SELECT 1", client_timeout=5)
    assert caught.value.args == ("failed to fetch query results",)
    assert "a\nb" not in str(caught.value)


@pytest.mark.parametrize("max_rows, batches, rows, criteria", [
    (None, [2, 2, 2], 6, '{"max_rows":null}'),
    (3, [2, 2, 2], 3, '{"max_rows":3}'),
    (0, [2, 2], 0, '{"max_rows":0}'),
    (None, [5, 0, 5], 10, '{"max_rows":null}'),
    (2**63, [1, 1], 2, '{"max_rows":9223372036854775808}'),
])
def test_row_limits_and_criteria(fresh_standin, client, max_rows, batches, rows, criteria):
    fresh_standin.script_query_job("q-1", {"a": list(range(sum(batches)))}, batches=batches)
    got = client.query("SELECT", max_rows=max_rows)
    assert got.num_rows == rows and got.schema == pa.schema([("a", pa.int64())])
    assert got.column("a").to_pylist() == list(range(rows))
    assert flight_calls(fresh_standin, "ListFlights")[0]["criteria"] == criteria


def test_two_endpoints_in_flight_never_interleaved(fresh_standin, client):
    for name, start in (("A", 0), ("B", 100), ("C", 200)):
        fresh_standin.flight_result(name, {"a": list(range(start, start + 6))}, token="tok", batches=[2, 2, 2],
                                    batch_delay=0.2)
    fresh_standin.flight_listing([{"tickets": ["A", "B"]}, {"tickets": [None, "C"]}])
    scripted_job(fresh_standin, [flight_start(fresh_standin), completion()])
    values = client.query("SELECT").column("a").to_pylist()
    runs = [values[i:i + 6] for i in range(0, 18, 6)]
    assert sorted(r[0] for r in runs) == [0, 100, 200]
    assert all(r == list(range(r[0], r[0] + 6)) for r in runs)
    gets = flight_calls(fresh_standin, "DoGet")
    assert sorted(g["ticket"] for g in gets) == ["A", "B", "C"]
    first_two = [g for g in gets if g["ticket"] in ("A", "B")]
    later = next(g for g in gets if g["ticket"] == "C")
    assert later["time"] >= min(g["finished"] for g in first_two) - 0.05
    # A and B overlapped: the second started before the first had finished.
    assert max(g["time"] for g in first_two) < min(g["finished"] for g in first_two)


FAILING_METHODS = [
    ("query", lambda c, p: c.query("SELECT")),
    ("csv", lambda c, p: c.query_to_csv_file(p, "SELECT")),
    ("json", lambda c, p: c.query_to_json_file(p, "SELECT")),
    ("jsonl", lambda c, p: c.query_to_json_file(p, "SELECT", file_format="jsonl")),
    ("parquet", lambda c, p: c.query_to_parquet_file(p, "SELECT")),
]


@pytest.mark.parametrize("name, call", FAILING_METHODS, ids=[m[0] for m in FAILING_METHODS])
def test_an_endpoint_failing_mid_stream(fresh_standin, client, tmp_path, name, call):
    fresh_standin.script_query_job("q-1", {"a": [1, 2, 3, 4]}, batches=[2, 2])
    fresh_standin.flight_result("q-1", {"a": [1, 2, 3, 4]}, token="token-q-1", batches=[2, 2], fail_after=1,
                                error={"code": "internal", "message": "disk on fire"})
    target = tmp_path / "out"
    target.write_bytes(b"old")
    with pytest.raises(MorvaneQueryError, match="disk on fire"):
        call(client, target)
    assert target.read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["out"]  # no temporary file is left


# A Flight server that takes the connection and then stalls at one step of the fetch: each step is
# bounded by the query's timeout, far below the stall.
FLIGHT_STALLS = [
    # (what stalls, how the stand-in is told, the error)
    ("listing", lambda s: s.flight_listing(None, delay=30), "failed to fetch query results"),
    ("first answer", lambda s: s.flight_result("q-1", {"a": [1, 2]}, token="token-q-1", delay=30),
     "IOError: DoGet: no answer from the Flight server within the timeout"),
    ("stream", lambda s: s.flight_result("q-1", {"a": [1, 2]}, token="token-q-1", batches=[1, 1], batch_delay=30),
     "IOError: DoGet: the Flight server sent nothing within the timeout"),
]


@pytest.mark.parametrize("name, stall, text", FLIGHT_STALLS, ids=[s[0] for s in FLIGHT_STALLS])
def test_a_stalled_flight_server_ends_at_the_timeout(fresh_standin, client, name, stall, text):
    fresh_standin.script_query_job("q-1", {"a": [1, 2]})
    stall(fresh_standin)
    start = time.monotonic()
    with pytest.raises(MorvaneQueryError) as caught:
        client.query("SELECT", client_timeout=2)
    assert caught.value.args == (text,)
    assert time.monotonic() - start < 20


COMPRESSED_CHILD = """
import json, sys, morvane
from morvane.exceptions import MorvaneQueryError

def peak_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

client = morvane.Client()
client.query("SELECT")  # pyarrow, the Flight library and a connection exist before the measure
before = peak_kib()
try:
    client.query_to_csv_file(sys.argv[1], "SELECT")
    outcome = None
except MorvaneQueryError as e:
    outcome = str(e)
print(json.dumps({"grown_kib": peak_kib() - before, "outcome": outcome}))
"""


def test_a_compressed_result_is_refused_before_it_is_inflated(standin_env, tmp_path):
    # A Flight server that gzips its DoGet whatever the client accepts: a 64 MiB batch of one
    # letter is some 64 KiB on the wire, and a result has no size limit that could refuse it.
    standin_env.script_query_job("warm", {"a": [1]})
    standin_env.script_query_job("big", {"s": ["x" * (64 << 20)]}, endpoint=standin_env.flight_gzip_endpoint)
    target = tmp_path / "out.csv"
    out = subprocess.run([sys.executable, "-c", COMPRESSED_CHILD, str(target)], capture_output=True, text=True,
                         timeout=300, env=dict(os.environ))
    assert out.returncode == 0, out.stderr[-2000:]
    result = json.loads(out.stdout)
    assert result["outcome"].startswith("NotImplemented: ")
    assert "Compression algorithm 'gzip' is disabled." in result["outcome"]
    assert 0 <= result["grown_kib"] < 24 * 1024
    assert not target.exists()
    assert [(c["method"], c.get("ticket")) for c in standin_env.flight_calls() if c.get("compressed")] == \
        [("ListFlights", None), ("DoGet", "big")]


def test_a_failed_job_leaves_an_existing_file_untouched(fresh_standin, client, tmp_path):
    target = tmp_path / "out.csv"
    target.write_text("keep me")
    os.chmod(target, 0o640)
    with pytest.raises(MorvaneQueryError):
        client.query_to_csv_file(target, "SELECT * FROM no_such_table")
    assert target.read_text() == "keep me"
    client.query_to_csv_file(target, "SELECT name FROM cities ORDER BY name LIMIT 1")
    assert target.read_text() == "name\nBergen\n" and (target.stat().st_mode & 0o777) == 0o640


def test_missing_directory_after_the_job(fresh_standin, client, tmp_path):
    with pytest.raises(MorvaneQueryError, match="^Io error: "):
        client.query_to_csv_file(tmp_path / "missing" / "out.csv", "SELECT 1 AS a")
    assert len(query_runs(fresh_standin)) == 1


def running_copy_of_sleep(d, at_end) -> str:
    """A copy of sleep(1) in `d`, running until the test ends: its process's link to its program."""
    shutil.copy("/bin/sleep", d / "sleeper")
    os.chmod(d / "sleeper", 0o755)
    sleeper = subprocess.Popen([d / "sleeper", "60"])  # returns once the program runs
    at_end(lambda: (sleeper.kill(), sleeper.wait()))
    return f"/proc/{sleeper.pid}/exe"


# Paths open(path, "w") refuses are refused as it refuses them, after the job, and nothing changes:
# a path text of PATH_MAX bytes or more, a closing "/", a running program (here a copy of sleep, so
# that a fault can never harm a program the system runs).
REFUSED_PATHS = [
    ("PATH_MAX bytes", lambda d, at_end: "./" * 2100 + "f.csv", "Io error: File name too long"),
    ("a closing slash", lambda d, at_end: ((d / "folder").mkdir(), "folder/x.csv/")[1], "Io error: Is a directory"),
    ("an existing file followed by a slash", lambda d, at_end: ((d / "kept.csv").write_text("old"), "kept.csv/")[1],
     "Io error: Is a directory"),
    ("a running program", running_copy_of_sleep, "Io error: Text file busy"),
]


@pytest.mark.parametrize("name, path, text", REFUSED_PATHS, ids=[c[0] for c in REFUSED_PATHS])
def test_paths_that_open_refuses(fresh_standin, client, tmp_path, monkeypatch, request, name, path, text):
    monkeypatch.chdir(tmp_path)
    written = path(tmp_path, request.addfinalizer)
    before = {p: p.read_bytes() if p.is_file() else None for p in tmp_path.rglob("*")}
    with pytest.raises(MorvaneQueryError) as caught:
        client.query_to_csv_file(written, "SELECT 1 AS a")
    assert caught.value.args == (text,)
    assert {p: p.read_bytes() if p.is_file() else None for p in tmp_path.rglob("*")} == before
    assert len(query_runs(fresh_standin)) == 1


def posix_acl(*entries) -> bytes:
    """An ACL as the kernel stores it in its extended attribute: (tag, permission, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


NO_ID = 0xFFFFFFFF
# Lets the owner's group and group 12345 read and write, and others nothing.
GROUPS_ONLY = posix_acl((0x01, 7, NO_ID), (0x04, 7, NO_ID), (0x08, 6, 12345), (0x10, 7, NO_ID), (0x20, 0, NO_ID))


def access_acl(path):
    try:
        return os.getxattr(path, "system.posix_acl_access")
    except OSError as e:
        assert e.errno == errno.ENODATA
        return None


@pytest.mark.parametrize("mask", [0o022, 0o077], ids=["umask 022", "umask 077"])
@pytest.mark.parametrize("default_acl", [None, GROUPS_ONLY], ids=["plain folder", "default ACL"])
def test_a_new_file_gets_what_open_makes_in_its_folder(fresh_standin, client, tmp_path, default_acl, mask):
    if default_acl is not None:
        try:
            os.setxattr(tmp_path, "system.posix_acl_default", default_acl)
        except OSError as e:
            if e.errno != errno.EOPNOTSUPP:
                raise
            pytest.skip("the temporary folder's file system takes no ACL")
    old = os.umask(mask)
    try:
        client.query_to_csv_file(tmp_path / "out.csv", "SELECT 1 AS a")
        (tmp_path / "by-open").open("w").close()
    finally:
        os.umask(old)
    made, by_open = (tmp_path / "out.csv").stat().st_mode & 0o7777, (tmp_path / "by-open").stat().st_mode & 0o7777
    assert (oct(made), oct(by_open)) == (oct(0o660 if default_acl else 0o666 & ~mask),) * 2
    assert access_acl(tmp_path / "out.csv") == access_acl(tmp_path / "by-open")


# A link is written through as open() would: the file it names is made, the link kept. A loop fails,
# and so does another user's link in a sticky folder that everyone may write, changing nothing.
def planted_link(d):
    if os.geteuid() != 0:
        pytest.skip("another user's link is made as root")
    (d / "shared").mkdir()
    (d / "shared").chmod(0o1777)
    (d / "shared" / "link.csv").symlink_to(d / "made.csv")
    os.lchown(d / "shared" / "link.csv", 65534, 65534)


LINKS = [
    ("dangling", lambda d: (d / "link.csv").symlink_to(d / "made.csv"), "link.csv", "made.csv", None),
    ("dangling, relative", lambda d: ((d / "sub").mkdir(), (d / "sub" / "link.csv").symlink_to("../made.csv")),
     "sub/link.csv", "made.csv", None),
    ("loop", lambda d: ((d / "a.csv").symlink_to("b.csv"), (d / "b.csv").symlink_to(d / "a.csv")), "a.csv", None,
     "Io error: Too many levels of symbolic links: {path}"),
    ("another user's, in a shared sticky folder", planted_link, "shared/link.csv", None, "Io error: Permission denied"),
]


def listing(folder) -> list:
    return sorted((str(p), os.readlink(p) if p.is_symlink() else None) for p in folder.rglob("*"))


@pytest.mark.parametrize("name, links, path, made, error", LINKS, ids=[c[0] for c in LINKS])
def test_a_link_is_written_through(fresh_standin, client, tmp_path, name, links, path, made, error):
    links(tmp_path)
    before = listing(tmp_path)
    if error is not None:
        with pytest.raises(MorvaneQueryError) as caught:
            client.query_to_csv_file(tmp_path / path, "SELECT 1 AS a")
        assert caught.value.args == (error.format(path=tmp_path / path),)
        assert listing(tmp_path) == before
        return
    assert client.query_to_csv_file(tmp_path / path, "SELECT 1 AS a") == tmp_path / path
    assert (tmp_path / made).read_text() == "a\n1\n"
    assert listing(tmp_path) == sorted(before + [(str(tmp_path / made), None)])  # the links kept as they were


# ----- result files byte for byte -----------------------------------------------------------------------

# The last three texts hold a line break or carriage return but no comma or quote.
TRICKY = pa.table({
    "id": pa.array([1, 2, None, 4, 5, 6], pa.int64()),
    "text": pa.array(['plain', 'a,b "q"\nline', None, 'one\ntwo', 'one\rtwo', 'one\r\ntwo']),
    "ok": pa.array([True, None, False, True, True, True]),
})
TRICKY_BATCHES = [1, 0, 2, 3]

FILES = [
    ("csv", lambda c, p: c.query_to_csv_file(str(p), "SELECT"),
     b'id,text,ok\n1,plain,true\n2,"a,b ""q""\nline",\n,,false\n'
     b'4,"one\ntwo",true\n5,"one\rtwo",true\n6,"one\r\ntwo",true\n'),
    ("json", lambda c, p: c.query_to_json_file(p, "SELECT"),
     b'[{"id":1,"text":"plain","ok":true},{"id":2,"text":"a,b \\"q\\"\\nline"},{"ok":false},'
     b'{"id":4,"text":"one\\ntwo","ok":true},{"id":5,"text":"one\\rtwo","ok":true},'
     b'{"id":6,"text":"one\\r\\ntwo","ok":true}]'),
    ("jsonl", lambda c, p: c.query_to_json_file(p, "SELECT", file_format="jsonl"),
     b'{"id":1,"text":"plain","ok":true}\n{"id":2,"text":"a,b \\"q\\"\\nline"}\n{"ok":false}\n'
     b'{"id":4,"text":"one\\ntwo","ok":true}\n{"id":5,"text":"one\\rtwo","ok":true}\n'
     b'{"id":6,"text":"one\\r\\ntwo","ok":true}\n'),
]


@pytest.mark.parametrize("name, write, expected", FILES, ids=[f[0] for f in FILES])
def test_text_files_byte_for_byte(fresh_standin, client, tmp_path, name, write, expected):
    fresh_standin.script_query_job("q-1", table=TRICKY, batches=TRICKY_BATCHES)
    path = write(client, tmp_path / f"out.{name}")
    assert path == pathlib.Path(tmp_path / f"out.{name}") and isinstance(path, pathlib.Path)
    assert path.read_bytes() == expected
    reader = {"csv": "read_csv", "json": "read_json", "jsonl": "read_json"}[name]
    back = DEMO.sql(f"SELECT * FROM {reader}('{path}')").to_arrow_table()
    assert back.num_rows == TRICKY.num_rows


@pytest.mark.parametrize("batches, expected", [
    ([], {"csv": b"", "json": b"[]", "jsonl": b""}),
    # Batches without rows are skipped by the result stream: the same files as no batches at all.
    ([0, 0], {"csv": b"", "json": b"[]", "jsonl": b""}),
])
def test_empty_results_as_files(fresh_standin, client, tmp_path, batches, expected):
    for fmt, data in expected.items():
        fresh_standin.reset()
        fresh_standin.script_query_job("q-1", table=pa.table({"a": pa.array([], pa.int64())}), batches=batches)
        path = tmp_path / f"empty.{fmt}"
        if fmt == "csv":
            client.query_to_csv_file(path, "SELECT")
        else:
            client.query_to_json_file(path, "SELECT", file_format=fmt)
        assert path.read_bytes() == data, fmt


def test_parquet_file_read_back_with_pyarrow_and_duckdb(fresh_standin, client, tmp_path):
    fresh_standin.script_query_job("q-1", table=TRICKY, batches=TRICKY_BATCHES)
    path = client.query_to_parquet_file(tmp_path / "out.parquet", "SELECT")
    assert pq.read_table(path).equals(TRICKY)
    assert pq.read_metadata(path).metadata[b"ARROW:schema"]
    assert DEMO.sql(f"SELECT * FROM read_parquet('{path}')").to_arrow_table().equals(TRICKY)


def test_relative_path_stays_relative(fresh_standin, client, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert client.query_to_csv_file("out.csv", "SELECT 1 AS a") == pathlib.Path("out.csv")
    assert (tmp_path / "out.csv").read_text() == "a\n1\n"


# A file name that is not UTF-8 (é in Latin-1), as os.listdir and os.fsdecode give it.
NOT_UTF8 = os.fsdecode(b"caf\xe9")



def link_to_itself(folder):
    link = folder / f"{NOT_UTF8}.csv"
    link.symlink_to(link)
    return link


NOT_UTF8_PATHS = [
    # (id, how the path is given, the file written, the failure's text)
    ("str", lambda d: str(d / f"{NOT_UTF8}.csv"), b"caf\xe9.csv", None),
    ("Path", lambda d: d / f"{NOT_UTF8}.csv", b"caf\xe9.csv", None),
    ("shown in a failure", link_to_itself, None, "Io error: Too many levels of symbolic links: {dir}/caf\ufffd.csv"),
]


@pytest.mark.parametrize("given, written, error", [c[1:] for c in NOT_UTF8_PATHS], ids=[c[0] for c in NOT_UTF8_PATHS])
def test_a_name_that_is_not_utf8_is_the_file_open_would_write(fresh_standin, client, tmp_path, given, written, error):
    """The path is encoded as open() encodes it, and given back as the same str; a failure shows the
    bytes that are not UTF-8 as U+FFFD."""
    path = given(tmp_path)
    if error is not None:
        with pytest.raises(MorvaneQueryError) as caught:
            client.query_to_csv_file(path, "SELECT 1 AS a")
        assert caught.value.args == (error.format(dir=tmp_path),)
        return
    returned = client.query_to_csv_file(path, "SELECT 1 AS a")
    assert returned == pathlib.Path(path) and str(returned) == str(path)
    folder = os.fsencode(tmp_path)
    assert os.listdir(folder) == [written]
    with open(os.path.join(folder, written), "rb") as file:
        assert file.read() == b"a\n1\n"


def latin_1_locale(folder) -> dict | None:
    """The environment of a Latin-1 locale compiled into `folder`, or None where none can be made."""
    if shutil.which("localedef") is None:
        return None
    name = "en_US.ISO-8859-1"
    folder.mkdir()
    # localedef may warn (and exit with 1) about the source and still write the locale.
    subprocess.run(["localedef", "-i", "en_US", "-f", "ISO-8859-1", str(folder / name)], capture_output=True,
                   timeout=60)
    return {"LOCPATH": str(folder), "LC_ALL": name} if (folder / name / "LC_CTYPE").exists() else None


# Python's own ASCII file-system encoding: the C locale with UTF-8 mode off.
ASCII_LOCALE = {"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"}
WRITE_CSV = ("returned = client.query_to_csv_file(target, 'SELECT 1 AS a')\n"
             "    print(returned == pathlib.Path(target), str(returned) == target)")
RUN_DETACHED = ("state = client.run(target, detach=True)\n"
                "    print(state.ctx.project_dir == target)")

ENCODINGS = [
    # (id, locale, the name below the folder, the call, what it prints)
    ("latin-1", "latin-1", b"caf\xe9.csv", WRITE_CSV, "True True"),
    # Valid UTF-8 too, but "cafÃ©.csv" here, as open() and os.fsdecode take it.
    ("latin-1, utf-8 bytes", "latin-1", b"caf\xc3\xa9.csv", WRITE_CSV, "True True"),
    ("ascii, utf-8 bytes", "ascii", b"caf\xc3\xa9.csv", WRITE_CSV, "True True"),
    ("latin-1 project folder", "latin-1", b"caf\xc3\xa9", RUN_DETACHED, "True"),
]


@pytest.mark.parametrize("locale, name, call, printed", [c[1:] for c in ENCODINGS], ids=[c[0] for c in ENCODINGS])
def test_the_file_system_encoding_is_the_one_open_uses(standin_env, tmp_path, locale, name, call, printed):
    """Under a Latin-1 locale, "café.csv" is the file b"caf\\xe9.csv" and "cafÃ©.csv" the file
    b"caf\\xc3\\xa9.csv": the path given names the file open() names, and the str that comes back is
    the one given, whatever the bytes."""
    encoding, env = "ascii", ASCII_LOCALE
    if locale == "latin-1":
        encoding, env = "iso8859-1", latin_1_locale(tmp_path / "locale")
        if env is None:
            pytest.skip("no Latin-1 locale can be made here (localedef and Debian's locale sources)")
    folder = tmp_path / "out"
    folder.mkdir()
    target = os.fsencode(folder) + b"/" + name  # the child takes it as its own locale decodes it
    if call is RUN_DETACHED:
        os.mkdir(target)
        with open(target + b"/morvane_project.yml", "w") as project_file:
            project_file.write("project: {id: 67e55044-10b1-426f-9247-bb680e5fe0c8}\n")
    outcome = run_in_child("import pathlib\n    print(sys.getfilesystemencoding())\n    " + call, target, env=env)
    if outcome.startswith("utf-8"):
        pytest.skip("the locale made does not change the file-system encoding")
    assert outcome == f"{encoding}\n{printed}\nreturned\n"
    assert os.listdir(os.fsencode(folder)) == [name]
    if call is WRITE_CSV:
        with open(target, "rb") as written:
            assert written.read() == b"a\n1\n"


# ----- batches that declare 2^62 rows -------------------------------------------------------------------

ENDLESS = 2**62


def endless_nulls() -> pa.Table:
    """One batch whose null column declares 2^62 rows: valid Arrow without a buffer."""
    return pa.table({"n": pa.Array.from_buffers(pa.null(), ENDLESS, [None], null_count=ENDLESS)})


def no_columns(rows: int) -> pa.Table:
    """One batch without columns that declares `rows` rows."""
    return pa.Table.from_batches([pa.RecordBatch.from_struct_array(
        pa.StructArray.from_buffers(pa.struct([]), rows, [None]))])


FILE_CALLS = {
    "csv": "client.query_to_csv_file(target, 'SELECT'{options})",
    "json": "client.query_to_json_file(target, 'SELECT'{options})",
    "jsonl": "client.query_to_json_file(target, 'SELECT', file_format='jsonl'{options})",
    "parquet": "client.query_to_parquet_file(target, 'SELECT'{options})",
}

@pytest.mark.parametrize("name", FILE_CALLS)
def test_a_long_batch_ends_at_the_client_timeout(standin_env, tmp_path, name):
    """The writing of one batch may take the query's timeout; past it the call ends as the query's
    timeout does, and the target keeps what it held."""
    standin_env.script_query_job("q-1", table=endless_nulls())
    target = tmp_path / "out" / "result"
    target.parent.mkdir()
    target.write_bytes(b"old")
    outcome = run_in_child(FILE_CALLS[name].format(options=", client_timeout=1"), target)
    assert outcome == "MorvaneQueryError: query execution timed out\n"
    assert os.listdir(target.parent) == ["result"] and target.read_bytes() == b"old"


def pyarrow_file(name: str, table: pa.Table, path) -> None:
    """What pyarrow writes for `table` (JSON has no pyarrow writer: no values, no rows)."""
    if name == "csv":
        pa.csv.write_csv(table, path)
    elif name == "parquet":
        pq.write_table(table, path)
    else:
        path.write_bytes(b"[]" if name == "json" else b"")


@pytest.mark.parametrize("name", FILE_CALLS)
def test_a_batch_without_columns_writes_what_pyarrow_writes(standin_env, tmp_path, name):
    """At the cost of what it holds (nothing), not of the 2^62 rows it declares."""
    standin_env.script_query_job("q-1", table=no_columns(ENDLESS))
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    assert run_in_child(FILE_CALLS[name].format(options=""), ours) == "returned\n"
    pyarrow_file(name, no_columns(5), theirs)
    if name == "parquet":
        assert pq.read_metadata(ours).num_rows == pq.read_metadata(theirs).num_rows == 0
        assert pq.read_table(ours).equals(pq.read_table(theirs))
    else:
        assert ours.read_bytes() == theirs.read_bytes()


@pytest.mark.parametrize("table, row", [(endless_nulls, {"n": None}), (lambda: no_columns(ENDLESS), {})],
                         ids=["null-column", "no-columns"])
def test_the_row_iterator_serves_a_long_batch_row_by_row(standin_env, tmp_path, table, row):
    standin_env.script_query_job("q-1", table=table())
    call = "rows = client.query_to_generator('SELECT')\n    print([next(rows) for _ in range(100000)][-1])"
    assert run_in_child(call, tmp_path / "unused") == f"{row}\nreturned\n"


# ----- the row iterator -----------------------------------------------------------------------------------

def test_iterator_across_batches_and_empty_batches(fresh_standin, client):
    fresh_standin.script_query_job("q-1", {"a": [1, 2, 3, 4, 5], "b": ["x", None, "z", "w", "v"]},
                                   batches=[2, 0, 3])
    rows = client.query_to_generator("SELECT")
    assert iter(rows) is rows and type(rows).__name__ == "BatchStreamRowIterator"
    assert fresh_standin.flight_calls()[-1]["method"] == "ListFlights"  # nothing fetched yet
    assert next(rows) == {"a": 1, "b": "x"}
    assert list(rows) == [{"a": 2, "b": None}, {"a": 3, "b": "z"}, {"a": 4, "b": "w"}, {"a": 5, "b": "v"}]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(rows)


def test_iterator_raises_job_failures_itself_and_stream_failures_later(fresh_standin, client):
    fresh_standin.script_query_job("q-1", {"a": [1]}, completion={"rejected": {"reason": "no"}})
    with pytest.raises(MorvaneQueryError, match="^job rejected: no$"):
        client.query_to_generator("SELECT")
    fresh_standin.reset()
    fresh_standin.script_query_job("q-1", {"a": [1, 2, 3]})
    fresh_standin.flight_result("q-1", {"a": [1, 2, 3]}, token="token-q-1", batches=[2, 1], fail_after=1)
    rows = client.query_to_generator("SELECT")
    assert [next(rows), next(rows)] == [{"a": 1}, {"a": 2}]
    with pytest.raises(MorvaneQueryError):
        next(rows)
    with pytest.raises(StopIteration):
        next(rows)


def test_iterator_outlives_its_client_and_leaves_it_free(fresh_standin, client):
    rows = client.query_to_generator("SELECT * FROM cities ORDER BY name")
    assert client.query("SELECT 1 AS a").num_rows == 1  # the Client is not held by the iterator
    del client
    assert [r["name"] for r in rows] == sorted(duck("SELECT name FROM cities")["name"].to_pylist())


# ----- a million rows through each method -----------------------------------------------------------------

MILLION = ("SELECT i AS id, i * 0.5 AS x, 'row-' || i AS s, i % 3 = 0 AS flag "
           "FROM range(1000000) t(i) ORDER BY i")


def test_a_million_rows_through_each_method(fresh_standin, client, tmp_path):
    table = client.query(MILLION)
    assert table.num_rows == 1_000_000 and table.column("id")[999_999].as_py() == 999_999
    assert table.equals(duck(MILLION))
    count = sum(1 for _ in client.query_to_generator(MILLION))
    assert count == 1_000_000
    written = [
        (client.query_to_csv_file(tmp_path / "m.csv", MILLION), "read_csv"),
        (client.query_to_json_file(tmp_path / "m.json", MILLION), "read_json"),
        (client.query_to_json_file(tmp_path / "m.jsonl", MILLION, file_format="jsonl"), "read_json"),
        (client.query_to_parquet_file(tmp_path / "m.parquet", MILLION), "read_parquet"),
    ]
    for path, reader in written:
        back = DEMO.sql(f"SELECT count(*) AS n, sum(id) AS total FROM {reader}('{path}')").fetchall()[0]
        assert back == (1_000_000, 499999500000), path
    assert pq.read_table(tmp_path / "m.parquet").equals(table)


# ----- fork ------------------------------------------------------------------------------------------------

def test_query_methods_in_a_forked_child(standin_env, tmp_path):
    """Every method fails in the fork guard (scan's statement errors and file_format come first); the
    row iterator serves its buffered rows, then panics, and its lock stays poisoned."""
    standin_env.script_query_job("q-1", {"a": [1, 2, 3]}, batches=[2, 1])
    script = tmp_path / "fork.py"
    script.write_text(textwrap.dedent("""
        import os, morvane
        client = morvane.Client()
        rows = client.query_to_generator("SELECT")
        assert next(rows) == {"a": 1}
        pid = os.fork()
        if pid == 0:
            def outcome(call):
                try:
                    return repr(call())
                except BaseException as e:
                    return type(e).__name__ + ": " + str(e).splitlines()[0] if str(e) else type(e).__name__
            results = [outcome(lambda: next(rows)), outcome(lambda: next(rows)), outcome(lambda: next(rows))]
            for call in (lambda: client.query("SELECT 1"), lambda: client.query_to_generator("SELECT 1"),
                         lambda: client.query_to_csv_file("x.csv", "SELECT 1"), lambda: client.scan("t"),
                         lambda: client.scan("t", columns=[]),
                         lambda: client.query_to_json_file("x.json", "SELECT 1", file_format="xml")):
                results.append(outcome(call))
            print("\\n".join(results), flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
    """))
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ), cwd=tmp_path)
    lines = out.stdout.splitlines()
    assert lines[0] == "{'a': 2}", out.stderr
    assert lines[1].startswith("PanicException: Forked process detected")
    assert lines[2].startswith("PanicException") and "Forked" not in lines[2]  # the poisoned lock
    assert all(line.startswith("PanicException: Forked process detected") for line in lines[3:7]), lines
    assert lines[7:] == ["ValueError: Empty column list", "ValueError: file_format must be 'json' or 'jsonl', got 'xml'"]
    assert len(query_runs(standin_env)) == 1
    assert not (tmp_path / "x.csv").exists()


# ----- signatures and docs ---------------------------------------------------------------------------

PARAMETER_DOCS = {
    "query": "query: str: The SQL query to run.",
    "path": "path: Union[str, pathlib.Path]: The output file.",
    "table": "table: str: The table to read.",
    "file_format": "file_format: Literal['json', 'jsonl']: one JSON array (default) or one object per line.",
    "ref": "ref: Optional[Union[str, Ref]]: The ref, branch name or tag name to read from.",
    "max_rows": "max_rows: Optional[int]: The largest number of rows to return (None: no limit).",
    "columns": "columns: Optional[list[str]]: The columns to read.",
    "filters": "filters: Optional[str]: One SQL expression rows must match.",
    "limit": "limit: Optional[int]: The largest number of rows to return.",
    "cache": "cache: Optional[str]: Turn caching of the query 'on' or 'off'.",
    "namespace": "namespace: Optional[Union[str, Namespace]]: The namespace to run in (not set: the account's "
                 "default namespace).",
    "args": "args: Optional[dict[str, str]]: Further arguments passed to the backend.",
    "priority": "priority: Optional[int]: An optional job priority from 1 to 10, 10 the highest.",
    "client_timeout": "client_timeout: Optional[int]: A number of seconds after which the call gives up and the "
                      "remote job is cancelled.",
}
OPTIONS = "ref=None, max_rows=None, cache=None, namespace=None, args=None, priority=None, client_timeout=None"


@pytest.mark.parametrize("name, params, summary, result", [
    ("query", f"query, *, {OPTIONS}", "Execute a SQL query and return the result as a pyarrow.Table.",
     "pyarrow.Table"),
    ("query_to_generator", f"query, *, {OPTIONS}",
     "Execute a SQL query and return an iterator of rows, each a dict of column name to value.",
     "typing.Iterator[dict[str, typing.Any]]"),
    ("query_to_parquet_file", f"path, query, *, {OPTIONS}",
     "Execute a SQL query and write the result to a Parquet file.", "pathlib.Path"),
    ("query_to_csv_file", f"path, query, *, {OPTIONS}",
     "Execute a SQL query and write the result to a CSV file.", "pathlib.Path"),
    ("query_to_json_file", f'path, query, *, file_format="json", {OPTIONS}',
     "Execute a SQL query and write the result to a JSON file.", "pathlib.Path"),
    ("scan", "table, *, ref=None, columns=None, filters=None, limit=None, cache=None, namespace=None, args=None, "
             "priority=None, client_timeout=None",
     "Read a table, optionally only some columns, rows matching a filter, and a row limit.", "pyarrow.Table"),
])
def test_signatures_and_docs_name_every_parameter(name, params, summary, result):
    method = getattr(morvane.Client, name)
    assert method.__text_signature__ == f"($self, {params})"
    names = [p.strip().partition("=")[0] for p in params.split(",") if p.strip() != "*"]
    documented = "".join(f"    {PARAMETER_DOCS[n]}\n" for n in names)
    assert method.__doc__ == f"{summary}\n\nParameters:\n{documented}\nReturns:\n    {result}"
