"""The stand-in service itself: shared port, recording, scripting, catalog behaviour, Flight, TLS."""

import base64
import json
import shlex
import socket
import time
from pathlib import Path

import pytest
import requests

from standin.client import job_messages as load_job_messages
from standin.jobs import SERVICE


def raw_exchange(port: int, payload: bytes, *, expect: int = 1, timeout: float = 5.0) -> bytes:
    """Sends raw bytes on one connection and reads until `expect` complete JSON answers arrived."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(payload)
        data = b""
        while data.count(b"HTTP/1.1 ") < expect or not _complete(data, expect):
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        return data


def _complete(data: bytes, expect: int) -> bool:
    answers = data.split(b"HTTP/1.1 ")[1:]
    if len(answers) < expect:
        return False
    head, _, body = answers[-1].partition(b"\r\n\r\n")
    length = [int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length")]
    return bool(length) and len(body) >= length[0]


@pytest.fixture(scope="module")
def job_messages():
    """Message classes of the job service, compiled the way the stand-in compiles them."""
    messages = load_job_messages()
    if not messages:
        pytest.skip("no job service definitions under proto/")
    return messages


def grpc_unary(channel, job_messages, method, request, **kwargs):
    request_class, response_class = job_messages[method]
    call = channel.unary_unary(f"/{SERVICE}/{method}", request_serializer=lambda m: m.SerializeToString(),
                               response_deserializer=response_class.FromString)
    return call(request, **kwargs)


def grpc_stream(channel, job_messages, method, request, **kwargs):
    _, response_class = job_messages[method]
    call = channel.unary_stream(f"/{SERVICE}/{method}", request_serializer=lambda m: m.SerializeToString(),
                                response_deserializer=response_class.FromString)
    return call(request, **kwargs)


# ----- one port, raw recording -----


def test_rest_and_grpc_share_the_public_port(fresh_standin, job_messages):
    import grpc

    answer = requests.get(f"{fresh_standin.endpoint}/catalog/v0/branches/main")
    assert answer.status_code == 200
    assert answer.json()["data"]["name"] == "main"

    fresh_standin.script_grpc("GetJobs", {"jobs": [{"id": "j1", "user": "ada"}], "pagination_token": "next"})
    request_class, _ = job_messages["GetJobs"]
    with grpc.insecure_channel(f"127.0.0.1:{fresh_standin.port}") as channel:
        reply = grpc_unary(channel, job_messages, "GetJobs", request_class(limit=5),
                           metadata=[("authorization", "Bearer k1")], timeout=30)
    assert [job.id for job in reply.jobs] == ["j1"]
    assert reply.pagination_token == "next"

    call, = fresh_standin.grpc_calls("GetJobs")
    assert call["request"] == {"limit": 5}
    assert ["authorization", "Bearer k1"] in call["metadata"]
    assert any(key == "user-agent" for key, _ in call["metadata"])
    assert 25 < call["deadline"] <= 30
    kinds = sorted(c["kind"] for c in fresh_standin.connections())
    assert kinds == ["grpc", "rest"]
    with grpc.insecure_channel(f"127.0.0.1:{fresh_standin.port}") as channel:
        grpc_unary(channel, job_messages, "CancelJob", job_messages["CancelJob"][0]())
    assert fresh_standin.grpc_calls("CancelJob")[0]["deadline"] is None


def test_job_service_request_bodies_are_kept_for_the_newest_calls_within_a_budget(fresh_standin, job_messages):
    """Large requests (project archives) would otherwise stay in the stand-in's memory for good."""
    import grpc

    from standin.jobs import CALL_BODY_BUDGET

    fresh_standin.script_grpc("CodeSnapshotRun", {}, repeat=True)
    jobs, run = job_messages["GetJobs"][0], job_messages["CodeSnapshotRun"][0]
    sent = [("GetJobs", jobs(limit=1)), ("CodeSnapshotRun", run(code_snapshot=b"a" * (CALL_BODY_BUDGET // 2))),
            ("CodeSnapshotRun", run(code_snapshot=b"b" * (CALL_BODY_BUDGET + 1))),
            ("GetJobs", jobs(limit=2)), ("GetJobs", jobs(limit=3))]
    with grpc.insecure_channel(f"127.0.0.1:{fresh_standin.port}") as channel:
        for i, (method, request) in enumerate(sent):
            grpc_unary(channel, job_messages, method, request, timeout=60)
            if i == 2:  # the newest call keeps its body, however large
                kept = [c["request_size"] for c in fresh_standin.grpc_calls() if c["request_b64"]]
                assert kept == [request.ByteSize()]
    calls = fresh_standin.grpc_calls()
    assert [c["request_size"] for c in calls] == [r.ByteSize() for _, r in sent]
    assert [c["request_b64"] is not None for c in calls] == [False, False, False, True, True]
    assert [c["request"] for c in calls] == [None, None, None, {"limit": 2}, {"limit": 3}]
    assert base64.b64decode(calls[-1]["request_b64"]) == sent[-1][1].SerializeToString()


def test_requests_are_recorded_raw_and_in_order_on_one_connection(fresh_standin):
    first = (b"GET /catalog/v0/tags?filter_by_name=a+b&x=%7E HTTP/1.1\r\nHost: h\r\n"
             b"User-Agent: ua/1\r\nX-Twice: 1\r\nx-twice: 2\r\n\r\n")
    second = (b"POST /catalog/v0/refs/main/../x/./y HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
              b"Content-Length: 7\r\n\r\n{\"a\":1}")
    answer = raw_exchange(fresh_standin.port, first + second, expect=2)
    assert answer.count(b"HTTP/1.1 ") == 2

    got_first, got_second = fresh_standin.requests()
    assert got_first.target == "/catalog/v0/tags?filter_by_name=a+b&x=%7E"
    assert got_first.query_pairs == [("filter_by_name", "a b"), ("x", "~")]
    assert got_first.headers == [("Host", "h"), ("User-Agent", "ua/1"), ("X-Twice", "1"), ("x-twice", "2")]
    assert got_first.header_values("x-twice") == ["1", "2"]
    assert got_second.method == "POST"
    assert got_second.target == "/catalog/v0/refs/main/../x/./y"
    assert got_second.body == b'{"a":1}'
    assert got_first.conn == got_second.conn
    assert all(r.server_time is not None and r.server_time < 1 for r in (got_first, got_second))


@pytest.mark.parametrize("head, body_bytes", [
    (b"POST /catalog/v0/tags HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", b"{\"a\"}"),
    (b"POST /catalog/v0/tags HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
     b"3\r\n{\"a\r\n2\r\n\"}\r\n0\r\n\r\n"),
])
def test_request_bodies_with_expect_or_chunks(fresh_standin, head, body_bytes):
    with socket.create_connection(("127.0.0.1", fresh_standin.port), timeout=5) as sock:
        sock.sendall(head)
        if b"Expect" in head:
            assert sock.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
        sock.sendall(body_bytes)
        assert sock.recv(100).startswith(b"HTTP/1.1 400 ")  # not a JSON object: refused without a kind
    assert fresh_standin.last_request().body == b'{"a"}'


def test_sockets_have_tcp_nodelay(fresh_standin, job_messages):
    import grpc

    with requests.Session() as session:
        session.get(f"{fresh_standin.endpoint}/catalog/v0/tags")
    with grpc.insecure_channel(f"127.0.0.1:{fresh_standin.port}") as channel:
        grpc_unary(channel, job_messages, "GetMorvaneInfo", job_messages["GetMorvaneInfo"][0](), timeout=30)
    connections = fresh_standin.connections()
    assert {c["kind"] for c in connections} == {"rest", "grpc"}
    assert all(c["nodelay"] for c in connections)


# ----- scripted REST answers -----


@pytest.mark.parametrize("script, method, target, expect_status, expect_body", [
    ({"path": "/catalog/v0/tags/v1", "status": 502, "body": "<html>bad gateway</html>"},
     "GET", "/catalog/v0/tags/v1", 502, b"<html>bad gateway</html>"),
    ({"method": "GET", "prefix": "/catalog/v0/branches", "json_body": {"data": None, "metadata": {}}},
     "GET", "/catalog/v0/branches?max_records=3", 200, b'{"data":null,"metadata":{}}'),
    ({"regex": r"^/iceberg/v1/[^/]+/namespaces/ns/register$", "status": 409, "body": b""},
     "POST", "/iceberg/v1/dev/namespaces/ns/register", 409, b""),
])
def test_scripted_answers_take_precedence(fresh_standin, script, method, target, expect_status, expect_body):
    fresh_standin.script(**script)
    answer = requests.request(method, fresh_standin.endpoint + target, data=b"{}")
    assert (answer.status_code, answer.content) == (expect_status, expect_body)
    assert fresh_standin.last_request().script is not None
    assert fresh_standin.pending_scripts() == []


def test_script_matching_counts_and_method_filter(fresh_standin):
    fresh_standin.script("DELETE", "/catalog/v0/branches/main", status=418, body="no", times=2)
    url = f"{fresh_standin.endpoint}/catalog/v0/branches/main"
    assert requests.get(url).status_code == 200  # other method: the catalog answers
    assert [requests.delete(url).status_code for _ in range(3)] == [418, 418, 403]
    fresh_standin.script(path="/catalog/v0/tags", status=500, body="down", repeat=True)
    assert [requests.get(f"{fresh_standin.endpoint}/catalog/v0/tags").status_code for _ in range(3)] == [500] * 3


def test_scripted_delay_headers_and_server_time(fresh_standin):
    fresh_standin.script(path="/catalog/v0/tags", delay=0.3, json_body={"x": 1},
                         headers=[["X-Request-Id", "r1"], ["Content-Type", "application/json; charset=utf-8"]])
    started = time.monotonic()
    answer = requests.get(f"{fresh_standin.endpoint}/catalog/v0/tags")
    assert time.monotonic() - started >= 0.3
    assert answer.headers["x-request-id"] == "r1"
    assert answer.headers["content-type"] == "application/json; charset=utf-8"
    assert answer.json() == {"x": 1}
    assert fresh_standin.last_request().server_time >= 0.3


def test_dropped_and_slow_bodies(fresh_standin):
    body = json.dumps({"data": {"name": "main", "hash": "h" * 64}, "metadata": {}}).encode()
    fresh_standin.script(path="/catalog/v0/branches/main", json_body=json.loads(body), drop_after=10)
    with pytest.raises(requests.exceptions.ChunkedEncodingError):
        requests.get(f"{fresh_standin.endpoint}/catalog/v0/branches/main")

    fresh_standin.script(path="/catalog/v0/branches/main", close_before_headers=True)
    with pytest.raises(requests.exceptions.ConnectionError):
        requests.get(f"{fresh_standin.endpoint}/catalog/v0/branches/main")

    fresh_standin.script(path="/catalog/v0/branches/main", body=body, slow={"chunk": 16, "interval": 0.02})
    started = time.monotonic()
    answer = requests.get(f"{fresh_standin.endpoint}/catalog/v0/branches/main")
    assert answer.content == body
    assert time.monotonic() - started >= 0.02 * (len(body) // 16)


# ----- the catalog -----


def test_paging_by_max_records_and_token(fresh_standin):
    fresh_standin.seed(branch_count=250, branch_prefix="b-")
    names, sizes, token = [], [], None
    with requests.Session() as session:
        while True:
            params = {"max_records": 100, **({"pagination_token": token} if token else {})}
            answer = session.get(f"{fresh_standin.endpoint}/catalog/v0/branches", params=params).json()
            names += [b["name"] for b in answer["data"]]
            sizes.append(len(answer["data"]))
            token = answer["metadata"]["pagination_token"]
            if token is None:
                break
    assert len(names) == 251 and names == sorted(names) and len(set(names)) == 251
    assert sizes == [100, 100, 51]
    assert [r.query_pairs[0] for r in fresh_standin.requests()] == [("max_records", "100")] * 3
    assert len({r.conn for r in fresh_standin.requests()}) == 1

    limited = requests.get(f"{fresh_standin.endpoint}/catalog/v0/branches?filter_by_name=^b-00&max_records=5").json()
    assert [b["name"] for b in limited["data"]] == [f"b-00{i}" for i in range(5)]
    assert limited["metadata"]["pagination_token"] is not None


def test_two_hundred_pages_are_quick(fresh_standin):
    fresh_standin.seed(branch_count=19_999)
    token, pages = None, 0
    started = time.monotonic()
    with requests.Session() as session:
        while True:
            url = f"{fresh_standin.endpoint}/catalog/v0/branches?max_records=100"
            answer = session.get(url + (f"&pagination_token={token}" if token else "")).json()
            assert len(answer["data"]) == 100
            pages += 1
            token = answer["metadata"]["pagination_token"]
            if token is None:
                break
    elapsed = time.monotonic() - started
    assert pages == 200
    server_times = [r.server_time for r in fresh_standin.requests()]
    assert sum(server_times) / len(server_times) < 0.005
    assert elapsed < 10


@pytest.mark.parametrize("method, target, body, status, kind, context", [
    ("GET", "/catalog/v0/branches/nope", None, 404, "BRANCH_NOT_FOUND", {"branch_name": "nope"}),
    ("GET", "/catalog/v0/tags/main", None, 400, "NOT_A_TAG_REF", {"input_ref": "main"}),
    ("GET", "/catalog/v0/branches/v1", None, 400, "NOT_A_BRANCH_REF", {"input_ref": "v1"}),
    ("GET", "/catalog/v0/tags/nope", None, 404, "TAG_NOT_FOUND", {"tag_name": "nope"}),
    ("POST", "/catalog/v0/branches", {"branch_name": "dev", "from_ref": "main"}, 409, "BRANCH_EXISTS",
     {"branch_name": "dev", "ref": {"type": "BRANCH", "name": "dev", "hash": "<dev>"}}),
    ("POST", "/catalog/v0/tags", {"tag_name": "dev", "from_ref": "main"}, 409, "TAG_EXISTS",
     {"tag_name": "dev", "ref": {"type": "BRANCH", "name": "dev", "hash": "<dev>"}}),
    ("GET", "/catalog/v0/refs/nope/namespaces", None, 404, "REF_NOT_FOUND", {"input_ref": "nope"}),
    ("GET", "/catalog/v0/refs/main/namespaces/gone", None, 404, "NAMESPACE_NOT_FOUND",
     {"namespace_name": "gone", "input_ref": "main", "ref": {"type": "BRANCH", "name": "main", "hash": "<main>"}}),
    ("POST", "/catalog/v0/branches/main/namespaces", {"namespace_name": "sales"}, 409, "NAMESPACE_EXISTS",
     {"namespace_name": "sales", "ref": {"type": "BRANCH", "name": "main", "hash": "<main>"}}),
    ("DELETE", "/catalog/v0/branches/main/namespaces/sales", {}, 409, "NAMESPACE_IS_NOT_EMPTY",
     {"namespace_name": "sales", "branch_name": "main"}),
    ("GET", "/catalog/v0/refs/main/tables/missing?namespace=sales", None, 404, "TABLE_NOT_FOUND",
     {"table_name": "missing", "input_ref": "main", "ref": {"type": "BRANCH", "name": "main", "hash": "<main>"}}),
    ("DELETE", "/catalog/v0/branches/main", None, 403, "DELETE_BRANCH_FORBIDDEN", {"branch_name": "main"}),
    ("POST", "/catalog/v0/refs/main/merge/main", {}, 400, "SAME_REF",
     {"input_ref": {"type": "BRANCH", "name": "main", "hash": "<main>"},
      "ref": {"type": "BRANCH", "name": "main", "hash": "<main>"}}),
    ("POST", "/catalog/v0/branches/dev@0000000000/namespaces", {"namespace_name": "x"}, 409, "BRANCH_HEAD_CHANGED",
     {"input_ref": {"type": "BRANCH", "name": "dev", "hash": "0000000000"},
      "head_ref": {"type": "BRANCH", "name": "dev", "hash": "<dev>"}}),
])
def test_catalog_error_answers(fresh_standin, method, target, body, status, kind, context):
    fresh_standin.seed(tables=[{"name": "orders", "namespace": "sales"}], branches=["dev"], tags=["v1"])
    heads = {name: info["hash"] for name, info in fresh_standin.catalog()["branches"].items()}
    answer = requests.request(method, fresh_standin.endpoint + target,
                              data=None if body is None else json.dumps(body))
    assert answer.status_code == status
    error = answer.json()["error"]
    assert error["type"] == kind and isinstance(error["message"], str)
    if context is not None:
        expected = json.loads(json.dumps(context).replace('"<main>"', json.dumps(heads["main"]))
                              .replace('"<dev>"', json.dumps(heads["dev"])))
        assert error["context"] == expected


def test_catalog_behaves_like_a_versioned_catalog(fresh_standin):
    url = fresh_standin.endpoint + "/catalog/v0"
    fresh_standin.seed(tables=[{"name": "orders", "namespace": "sales", "records": 7}])
    created = requests.post(f"{url}/branches", json={"branch_name": "dev", "from_ref": "main"}).json()
    start = created["data"]["hash"]

    deleted = requests.delete(f"{url}/branches/dev/tables/orders?namespace=sales", json={"commit_body": "b"}).json()
    assert deleted["ref"]["type"] == "BRANCH" and deleted["ref"]["hash"] != start
    gone = requests.get(f"{url}/refs/dev/tables/orders?namespace=sales")
    assert gone.json()["error"]["type"] == "TABLE_NOT_FOUND"
    old = requests.get(f"{url}/refs/dev@{start}/tables/orders?").json()
    assert old["data"]["records"] == 7 and old["ref"] == {"type": "BRANCH", "name": "dev", "hash": start}

    reverted = requests.post(f"{url}/refs/dev@{start}/tables/orders/revert/dev", json={"replace": False}).json()
    assert reverted["ref"]["name"] == "dev"
    assert requests.get(f"{url}/refs/dev/tables/orders?namespace=sales").status_code == 200

    requests.post(f"{url}/branches/dev/namespaces", json={"namespace_name": "extra",
                                                         "commit_properties": {"k": "v"}})
    merged = requests.post(f"{url}/refs/dev/merge/main", json={"commit_message": "m"}).json()
    assert merged["ref"]["name"] == "main"
    spaces = requests.get(f"{url}/refs/main/namespaces?").json()
    assert [n["name"] for n in spaces["data"]] == ["extra", "sales"]

    commits = requests.get(f"{url}/refs/dev/commits", params={"filter_by_properties": '{"k":"v"}'}).json()
    assert [c["message"] for c in commits["data"]] == ["Create namespace extra"]
    assert commits["data"][0]["ref"]["name"] == "dev"
    history = requests.get(f"{url}/refs/main/commits?max_records=2").json()
    assert history["data"][0]["message"] == "m" and len(history["data"][0]["parent_hashes"]) == 2
    assert history["metadata"]["pagination_token"] is not None

    registered = requests.post("%s/iceberg/v1/-/namespaces/sales/register" % fresh_standin.endpoint,
                               json={"name": "ext", "metadata-location": "s3://b/m.json", "overwrite": False})
    assert registered.status_code == 200 and registered.json()["metadata"]["format-version"] == 2
    table = requests.get(f"{url}/refs/main/tables/ext?namespace=sales").json()["data"]
    assert table["kind"] == "EXTERNAL_TABLE" and table["metadata_location"] == "s3://b/m.json"
    again = requests.post("%s/iceberg/v1/-/namespaces/sales/register" % fresh_standin.endpoint,
                          json={"name": "ext", "metadata-location": "s3://b/m.json", "overwrite": False})
    assert again.status_code == 409 and again.json()["error"]["type"] == "AlreadyExistsException"


def test_api_key_check_and_reset(fresh_standin):
    fresh_standin.configure(api_key="k1")
    url = f"{fresh_standin.endpoint}/catalog/v0/branches/main"
    assert requests.get(url).status_code == 401
    assert requests.get(url, headers={"Authorization": "Bearer k1"}).status_code == 200
    fresh_standin.seed(branches=["x"])
    fresh_standin.script(path="/catalog/v0/tags", status=500)
    fresh_standin.reset()
    assert fresh_standin.requests() == [] and fresh_standin.pending_scripts() == []
    assert list(fresh_standin.catalog()["branches"]) == ["main"]
    assert requests.get(url).status_code == 200


# ----- job service -----


def test_grpc_statuses_delays_and_streams(fresh_standin, job_messages):
    import grpc

    fresh_standin.script_grpc("CancelJob", status="NOT_FOUND", details="no such job",
                              trailing_metadata=[["x-extra", "1"]])
    fresh_standin.script_grpc("GetLogs", {}, delay=2.0)
    fresh_standin.script_stream([
        {"job_id": "j1", "runner_event": {"global_liveliness_heartbeat": {}}},
        {"delay": 0.2},
        {"raw": b"\xff\xff"},
    ], match={"job_id": "j1"}, status="UNAVAILABLE", details="gone")
    with grpc.insecure_channel(f"127.0.0.1:{fresh_standin.port}") as channel:
        with pytest.raises(grpc.RpcError) as failure:
            grpc_unary(channel, job_messages, "CancelJob", job_messages["CancelJob"][0](), timeout=10)
        assert failure.value.code() == grpc.StatusCode.NOT_FOUND
        assert failure.value.details() == "no such job"
        assert ("x-extra", "1") in failure.value.trailing_metadata()

        with pytest.raises(grpc.RpcError) as failure:
            grpc_unary(channel, job_messages, "GetLogs", job_messages["GetLogs"][0](job_id="j1"), timeout=0.5)
        assert failure.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED

        other = list(grpc_stream(channel, job_messages, "SubscribeLogs",
                                 job_messages["SubscribeLogs"][0](job_id="other"), timeout=10))
        assert other == []  # unscripted: the stream ends at once
        stream = grpc_stream(channel, job_messages, "SubscribeLogs",
                             job_messages["SubscribeLogs"][0](job_id="j1"), timeout=10)
        first = next(stream)
        assert first.runner_event.WhichOneof("event") == "global_liveliness_heartbeat"
        with pytest.raises(grpc.RpcError) as failure:
            next(stream)  # the raw bytes do not decode on this side
        assert failure.value.code() == grpc.StatusCode.INTERNAL
    methods = [c["method"] for c in fresh_standin.grpc_calls()]
    assert methods == ["CancelJob", "GetLogs", "SubscribeLogs", "SubscribeLogs"]
    assert fresh_standin.grpc_calls("SubscribeLogs")[1]["request"] == {"job_id": "j1"}


def test_grpc_script_is_checked_against_the_messages(fresh_standin, job_messages):
    with pytest.raises(RuntimeError, match="400"):
        fresh_standin.script_grpc("GetJobs", {"no_such_field": 1})
    with pytest.raises(RuntimeError, match="unknown method"):
        fresh_standin.script_grpc("NoSuchMethod", {})


# ----- Flight -----


def test_flight_results_listing_and_recording(fresh_standin):
    import pyarrow as pa
    import pyarrow.flight as fl

    fresh_standin.flight_result("t1", {"n": [1, 2, 3, 4], "s": ["a", "b", "c", "d"]}, batches=[2, 0, 2])
    fresh_standin.flight_result("t2", table=pa.table({"n": pa.array([5], pa.int64()), "s": ["e"]}))
    fresh_standin.configure(flight_token="tok")
    client = fl.FlightClient(fresh_standin.flight_endpoint.replace("http://", "grpc+tcp://"))
    bearer = fl.FlightCallOptions(headers=[(b"authorization", b"Bearer tok"), (b"traceparent", b"00-x")])
    infos = list(client.list_flights(b'{"max_rows":null}', options=bearer))
    assert len(infos) == 1 and [e.ticket.ticket for e in infos[0].endpoints] == [b"t1", b"t2"]
    reader = client.do_get(infos[0].endpoints[0].ticket, options=bearer)
    assert [len(chunk.data) for chunk in reader] == [2, 0, 2]
    with pytest.raises(fl.FlightUnauthenticatedError):
        client.do_get(fl.Ticket(b"t2")).read_all()

    listing, fetch, refused = fresh_standin.flight_calls()
    assert listing["method"] == "ListFlights" and listing["criteria"] == '{"max_rows":null}'
    assert listing["headers"]["authorization"] == ["Bearer tok"]
    assert listing["headers"]["traceparent"] == ["00-x"]
    assert (fetch["method"], fetch["ticket"]) == ("DoGet", "t1")
    assert "authorization" not in refused["headers"]

    fresh_standin.flight_listing([{"tickets": ["t2"]}, {"tickets": ["t1"]}])
    infos = list(client.list_flights(b"{}", options=bearer))
    assert [i.endpoints[0].ticket.ticket for i in infos] == [b"t2", b"t1"]
    client.close()


def test_flight_slow_and_failing_streams(fresh_standin):
    import time

    import pyarrow.flight as fl

    fresh_standin.flight_result("slow", {"n": [1, 2, 3]}, batches=[1, 1, 1], batch_delay=0.2)
    fresh_standin.flight_result("broken", {"n": [1, 2, 3]}, batches=[2, 1], fail_after=1,
                                error={"code": "unavailable", "message": "went away"})
    fresh_standin.flight_listing([{"tickets": [None, "slow"], "schema_ticket": "slow"}])
    client = fl.FlightClient(fresh_standin.flight_endpoint.replace("http://", "grpc+tcp://"))
    info, = client.list_flights(b"{}")
    assert [e.ticket.ticket for e in info.endpoints] == [b"", b"slow"]  # an endpoint without a ticket

    start = time.monotonic()
    assert [len(c.data) for c in client.do_get(fl.Ticket(b"slow"))] == [1, 1, 1]
    assert time.monotonic() - start >= 0.4
    reader = client.do_get(fl.Ticket(b"broken"))
    assert len(reader.read_chunk().data) == 2
    with pytest.raises(fl.FlightUnavailableError, match="went away"):
        reader.read_chunk()
    client.close()
    gets = [c for c in fresh_standin.flight_calls() if c["method"] == "DoGet"]
    assert [c["ticket"] for c in gets] == ["slow", "broken"]
    assert all(c["finished"] >= c["time"] for c in gets)


def test_scripted_query_job_end_to_end(fresh_standin, job_messages):
    import grpc
    import pyarrow.flight as fl

    fresh_standin.script_query_job("q1", {"n": [1, 2, 3]}, batches=[1, 2])
    fresh_standin.flight_result("other", {"n": [9]}, token="token-other")
    with grpc.insecure_channel(f"127.0.0.1:{fresh_standin.port}") as channel:
        submitted = grpc_unary(channel, job_messages, "QueryRun", job_messages["QueryRun"][0](sql_query="select 1"))
        job_id = submitted.job_response_common.job_id
        events = [r.runner_event for r in grpc_stream(channel, job_messages, "SubscribeLogs",
                                                      job_messages["SubscribeLogs"][0](job_id=job_id), timeout=10)]
    assert job_id == "q1"
    assert [e.WhichOneof("event") for e in events] == ["flight_server_start", "job_completion"]
    start = events[0].flight_server_start
    assert start.endpoint == fresh_standin.flight_endpoint
    assert events[1].job_completion.WhichOneof("outcome") == "success"

    client = fl.FlightClient(start.endpoint.replace("http://", "grpc+tcp://"))
    bearer = fl.FlightCallOptions(headers=[(b"authorization", f"Bearer {start.magic_token}".encode())])
    info, = client.list_flights(b'{"max_rows":null}', options=bearer)  # the other job's result stays hidden
    assert info.endpoints[0].ticket.ticket == b"q1"
    assert client.do_get(info.endpoints[0].ticket, options=bearer).read_all().column("n").to_pylist() == [1, 2, 3]
    with pytest.raises(fl.FlightUnauthenticatedError):
        client.do_get(fl.Ticket(b"other"), options=bearer).read_all()
    client.close()


def wait_until(check, what: str, timeout: float = 10.0):
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, f"still waiting for {what}"
        time.sleep(0.05)


# Hours of work for DuckDB on any machine: only a cancellation ends it within a test.
ENDLESS_SQL = "SELECT count(*) AS n FROM range(1000000000000000) t(i)"


def test_a_query_past_its_deadline_is_cancelled_and_duckdb_stops(standin_env):
    import morvane
    from morvane.exceptions import MorvaneQueryError
    from morvane.schema import JobState

    client = morvane.Client(client_timeout=10)  # bounds the submission and the cancellation
    with pytest.raises(MorvaneQueryError) as raised:
        client.query(ENDLESS_SQL, client_timeout=2)
    assert raised.value.args == ("query execution timed out",)
    (job,) = standin_env.jobs()
    assert [c["request"] for c in standin_env.grpc_calls("CancelJob")] == [{"job": {"job_id": job["id"]}}]
    assert client.get_job(job["id"]).status == JobState.ABORT
    assert [e["job_completion"].get("cancellation") for e in standin_env.jobs()[0]["events"]] == [
        {"reason": "cancelled"}]
    wait_until(lambda: standin_env.running_jobs() == [], "DuckDB to stop the cancelled query")
    assert client.query("SELECT 42 AS n").to_pydict() == {"n": [42]}


def test_a_query_job_runs_after_its_submission_is_answered(fresh_standin, job_messages):
    """The submission is answered at once; the job's events follow when its SQL is done, or when it
    is cancelled; a job cancelled or finished cannot be cancelled again."""
    import grpc

    with grpc.insecure_channel(f"127.0.0.1:{fresh_standin.port}") as channel:
        def submit(sql):
            request = job_messages["QueryRun"][0](sql_query=sql)
            return grpc_unary(channel, job_messages, "QueryRun", request, timeout=10).job_response_common.job_id

        def events(job_id):
            request = job_messages["SubscribeLogs"][0](job_id=job_id)
            return [r.runner_event for r in grpc_stream(channel, job_messages, "SubscribeLogs", request, timeout=10)]

        def cancel(job_id):
            request = job_messages["CancelJob"][0]()
            request.job.job_id = job_id
            reply = grpc_unary(channel, job_messages, "CancelJob", request, timeout=10)
            return reply.status, reply.message

        endless = submit(ENDLESS_SQL)
        assert [(j["id"], j["status"], j["events"]) for j in fresh_standin.jobs()] == [(endless, 2, [])]  # RUNNING
        followed = grpc_stream(channel, job_messages, "SubscribeLogs",
                               job_messages["SubscribeLogs"][0](job_id=endless), timeout=10)
        wait_until(lambda: fresh_standin.grpc_calls("SubscribeLogs"), "the job to be followed")
        assert cancel(endless) == (1, "cancelled")
        assert [r.runner_event.job_completion.WhichOneof("outcome") for r in followed] == ["cancellation"]
        assert cancel(endless) == (2, f"job already finished: {endless}")

        quick = submit("SELECT 7 AS n")
        assert [e.WhichOneof("event") for e in events(quick)] == ["flight_server_start", "job_completion"]
        assert cancel(quick) == (2, f"job already finished: {quick}")
    wait_until(lambda: fresh_standin.running_jobs() == [], "DuckDB to stop the cancelled query")
    assert [(j["id"], j["status"], j["human_readable_status"]) for j in fresh_standin.jobs()] == [
        (endless, 4, "abort"), (quick, 3, "complete")]


def test_a_reset_stops_the_queries_still_running(fresh_standin, job_messages):
    import grpc

    with grpc.insecure_channel(f"127.0.0.1:{fresh_standin.port}") as channel:
        grpc_unary(channel, job_messages, "QueryRun", job_messages["QueryRun"][0](sql_query=ENDLESS_SQL), timeout=10)
    assert len(fresh_standin.running_jobs()) == 1
    fresh_standin.reset()
    assert fresh_standin.jobs() == []
    wait_until(lambda: fresh_standin.running_jobs() == [], "DuckDB to stop the forgotten query")


class QueryJobs:
    """Unscripted query jobs run to their end over one channel, and their results read over Flight."""

    def __init__(self, standin, channel, job_messages):
        import pyarrow.flight as fl

        self.channel, self.messages = channel, job_messages
        self.flight = fl.FlightClient(standin.flight_endpoint.replace("http://", "grpc+tcp://"))
        self.tokens = {}

    def run(self, sql: str) -> str:
        request = self.messages["QueryRun"][0](sql_query=sql)
        job_id = grpc_unary(self.channel, self.messages, "QueryRun", request, timeout=10).job_response_common.job_id
        events = grpc_stream(self.channel, self.messages, "SubscribeLogs",
                             self.messages["SubscribeLogs"][0](job_id=job_id), timeout=10)
        self.tokens[job_id] = next(e.runner_event.flight_server_start.magic_token for e in events
                                   if e.runner_event.WhichOneof("event") == "flight_server_start")
        return job_id

    def cancel(self, job_id: str):
        request = self.messages["CancelJob"][0]()
        request.job.job_id = job_id
        reply = grpc_unary(self.channel, self.messages, "CancelJob", request, timeout=10)
        return reply.status, reply.message

    def bearer(self, job_id: str):
        import pyarrow.flight as fl

        return fl.FlightCallOptions(headers=[(b"authorization", f"Bearer {self.tokens[job_id]}".encode())])

    def listed(self, job_id: str) -> list:
        return [e.ticket.ticket for info in self.flight.list_flights(b"{}", options=self.bearer(job_id))
                for e in info.endpoints]

    def read(self, job_id: str) -> list:
        import pyarrow.flight as fl

        return self.flight.do_get(fl.Ticket(job_id.encode()), options=self.bearer(job_id)).read_all().to_pylist()


def _fetched(jobs, job_id):
    assert jobs.read(job_id) == [{"n": 7}]


def _fetched_in_part(jobs, job_id):
    """A reader that stops after the first batch, as a client does whose row limit is reached."""
    import pyarrow.flight as fl

    reader = jobs.flight.do_get(fl.Ticket(job_id.encode()), options=jobs.bearer(job_id))
    assert reader.read_chunk().data.num_rows > 0
    reader.cancel()


def _cancelled_after_its_end(jobs, job_id):
    """The client gave up waiting just as the job ended: its cancellation comes too late to stop it."""
    assert jobs.cancel(job_id) == (2, f"job already finished: {job_id}")


def _crowded_out_by_newer_results(jobs, job_id):
    from standin.query_engine import UNFETCHED_KEPT

    newer = [jobs.run("SELECT 8 AS n") for _ in range(UNFETCHED_KEPT)]
    assert jobs.listed(newer[0]) == [newer[0].encode()]  # the newest ones are kept
    assert jobs.read(newer[0]) == [{"n": 8}]


RESULT_ENDS = [
    ("fetched", "SELECT 7 AS n", _fetched),
    ("fetched in part", "SELECT i AS n FROM range(300000) t(i)", _fetched_in_part),
    ("cancelled after its end", "SELECT 7 AS n", _cancelled_after_its_end),
    ("never fetched", "SELECT 7 AS n", _crowded_out_by_newer_results),
]


@pytest.mark.parametrize("sql, end", [e[1:] for e in RESULT_ENDS], ids=[e[0] for e in RESULT_ENDS])
def test_a_query_result_is_held_until_it_is_read(fresh_standin, job_messages, sql, end):
    """A query job's result is dropped once a DoGet has taken it, when the job's cancellation is
    asked, and when too many newer results wait to be fetched: a long session's memory follows the
    results not yet read."""
    import grpc
    import pyarrow.flight as fl

    with grpc.insecure_channel(f"127.0.0.1:{fresh_standin.port}") as channel:
        jobs = QueryJobs(fresh_standin, channel, job_messages)
        job_id = jobs.run(sql)
        assert jobs.listed(job_id) == [job_id.encode()]
        end(jobs, job_id)
        assert jobs.listed(job_id) == []
        with pytest.raises(fl.FlightServerError, match="unknown ticket"):
            jobs.read(job_id)
        jobs.flight.close()


def _other_organization_key() -> str:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo).decode()


def _run_with_a_key_the_service_lacks(client, standin, folder):
    """A run whose secret the service cannot decrypt: the organization hands out another key."""
    standin.seed_jobs(info={"organization_info": {"default_parameter_secret_key": "standin",
                                                  "default_parameter_secret_public_key": _other_organization_key()}})
    (folder / "morvane_project.yml").write_text(
        "project:\n  id: 67e55044-10b1-426f-9247-bb680e5fe0c8\n  name: p\nparameters:\n  token: {type: secret}\n")
    return client.run(folder, parameters={"token": "s3cr3t"})


FAILING_JOBS = [
    ("query", lambda c, s, folder: c.query("SELECT * FROM no_such_table"),
     "Catalog Error: Table with name no_such_table does not exist"),
    ("run", _run_with_a_key_the_service_lacks, "cannot decrypt parameter token: ValueError"),
    ("plan", lambda c, s, folder: c.plan_table_creation("t", str(folder)), "no Parquet files found at "),
    ("import", lambda c, s, folder: c.import_data("missing", str(folder)), "table default.missing not found on main"),
    ("external table", lambda c, s, folder: c.create_external_table_from_parquet("t", [str(folder)]),
     "no Parquet files found at "),
]


@pytest.mark.parametrize("start, reason", [j[1:] for j in FAILING_JOBS], ids=[j[0] for j in FAILING_JOBS])
def test_a_failed_job_logs_why(standin_env, client, tmp_path, start, reason):
    from morvane.exceptions import MorvaneError

    try:
        start(client, standin_env, tmp_path)
    except MorvaneError:  # a query raises its job's failure; the other jobs report it in their state
        pass
    (job,) = standin_env.jobs()
    assert (job["status"], job["human_readable_status"]) == (5, "fail")
    message = job["events"][-1]["job_completion"]["failure"]["error_message"]
    assert reason in message
    lines = [(str(line.level), str(line.stream), line.message) for line in client.get_job_logs(job["id"])]
    assert lines == [("JobLogLevel.ERROR", "JobLogStream.STDERR", message)]
    context = client.get_job_context(job["id"], include_logs=True)
    assert [(str(line.level), line.message) for line in context.logs] == [("JobLogLevel.ERROR", message)]


def test_an_import_of_files_already_imported_succeeds_with_nothing_new(standin_env, client, tmp_path):
    import pyarrow as pa
    import pyarrow.parquet as pq

    pq.write_table(pa.table({"id": [1, 2]}), tmp_path / "part-0.parquet")
    client.create_table("t", str(tmp_path))
    states = [client.import_data("t", str(tmp_path)) for _ in range(2)]  # the one file is in the table already
    assert [(s.job_status, s.error) for s in states] == [("SUCCESS", None)] * 2
    assert client.get_table("t", "main").records == 2
    assert client.query("SELECT count(*) AS n FROM t").to_pydict() == {"n": [2]}


# ----- what a new user finds: demo tables, organization key -----

DEMO = [("default", "cities", 6, ["name", "country", "population", "area_km2", "capital"]),
        ("sales", "orders", 100, ["id", "customer", "amount", "ordered_at", "paid"])]


def test_the_demo_tables_are_in_the_catalog_and_in_the_query_engine(standin_env, client):
    standin_env.reset(demo=True)  # as the stand-in starts
    assert standin_env.catalog()["branches"]["main"]["namespaces"] == {"default": ["cities"], "sales": ["orders"]}
    for namespace, name, rows, columns in DEMO:
        table = client.get_table(name, "main", namespace=namespace)
        assert (table.fqn, table.records, [f.name for f in table.fields]) == (f"{namespace}.{name}", rows, columns)
        result = client.query(f'SELECT * FROM "{namespace}"."{name}"')
        assert (result.num_rows, result.column_names) == (rows, columns)
    # Unqualified names are those of the default namespace, in the catalog and in the queries.
    assert client.get_table("cities", "main").namespace == "default"
    assert client.query("SELECT count(*) AS n FROM cities").to_pydict() == {"n": [6]}

    standin_env.reset()  # the catalog back to `main` alone; the queries keep the demo tables
    assert [t.name for t in client.get_tables("main")] == []
    assert client.query("SELECT count(*) AS n FROM sales.orders").to_pydict() == {"n": [100]}


@pytest.fixture
def orders_files(tmp_path):
    import pyarrow as pa
    import pyarrow.parquet as pq

    folder = tmp_path / "orders"
    folder.mkdir()
    pq.write_table(pa.table({"id": [1, 2], "amount": [9.5, 20.0]}), folder / "part-0.parquet")
    return folder


@pytest.mark.parametrize("standing", ["table", "external table"])
def test_create_table_replaces_what_stands_in_the_query_engine(standin_env, client, orders_files, standing):
    standin_env.reset(demo=True)
    if standing == "external table":  # a view over files in the query engine
        client.delete_table("orders", "main", namespace="sales")
        state = client.create_external_table_from_parquet("orders", [str(orders_files)], namespace="sales")
        assert state.error is None
    table = client.create_table("orders", str(orders_files), namespace="sales", replace=True)
    assert (table.fqn, table.records, [f.name for f in table.fields]) == ("sales.orders", 2, ["id", "amount"])
    assert client.query("SELECT * FROM sales.orders ORDER BY id").to_pydict() == {"id": [1, 2], "amount": [9.5, 20.0]}
    standin_env.reset()  # and a reset gives the queries the demo tables back
    assert client.query("SELECT count(*) AS n FROM sales.orders").to_pydict() == {"n": [100]}


def test_a_reset_standin_hands_out_its_organization_key(standin_env, client, tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    (project / "morvane_project.yml").write_text(
        "project:\n  id: 67e55044-10b1-426f-9247-bb680e5fe0c8\n  name: p\nparameters:\n  token: {type: secret}\n")
    org = client.info().organization
    assert (org.default_parameter_secret_key, org.default_parameter_secret_public_key.split("\n")[0]) == (
        "standin", "-----BEGIN PUBLIC KEY-----")
    state = client.run(project, parameters={"token": "s3cr3t"})
    assert (state.job_status, state.error) == ("SUCCESS", None)
    assert [line.message for line in state.user_logs] == ["secret token=s3cr3t"]


# ----- TLS -----


def test_tls_endpoint_serves_rest_and_grpc(fresh_standin_tls, job_messages):
    import grpc

    assert fresh_standin_tls.endpoint.startswith("https://127.0.0.1:")
    answer = requests.get(f"{fresh_standin_tls.endpoint}/catalog/v0/branches/main", verify=fresh_standin_tls.ca_file)
    assert answer.json()["data"]["name"] == "main"
    fresh_standin_tls.script_grpc("GetMorvaneInfo", {})
    credentials = grpc.ssl_channel_credentials(Path(fresh_standin_tls.ca_file).read_bytes())
    with grpc.secure_channel(f"127.0.0.1:{fresh_standin_tls.port}", credentials) as channel:
        grpc_unary(channel, job_messages, "GetMorvaneInfo", job_messages["GetMorvaneInfo"][0](), timeout=30)
    connections = {c["kind"]: c for c in fresh_standin_tls.connections()}
    assert connections["grpc"]["alpn"] == "h2" and connections["grpc"]["tls"]
    assert connections["rest"]["tls"]
    assert fresh_standin_tls.last_request().tls


@pytest.mark.parametrize("offered, selected", [
    (["h2", "http/1.1"], "http/1.1"),  # an HTTP client that could do both stays on HTTP/1.1
    (["h2"], "h2"),
    (["http/1.1"], "http/1.1"),
    ([], None),
])
def test_tls_alpn_choice(fresh_standin_tls, offered, selected):
    import ssl

    context = ssl.create_default_context(cafile=fresh_standin_tls.ca_file)
    if offered:
        context.set_alpn_protocols(offered)
    with socket.create_connection(("127.0.0.1", fresh_standin_tls.port), timeout=5) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            assert tls.selected_alpn_protocol() == selected


def test_tls_flight(fresh_standin_tls):
    import pyarrow.flight as fl

    fresh_standin_tls.flight_result("t", {"n": [1]})
    assert fresh_standin_tls.flight_endpoint.startswith("https://")
    location = fresh_standin_tls.flight_endpoint.replace("https://", "grpc+tls://")
    client = fl.FlightClient(location, tls_root_certs=Path(fresh_standin_tls.ca_file).read_bytes())
    info, = client.list_flights(b"{}")
    assert client.do_get(info.endpoints[0].ticket).read_all().num_rows == 1
    client.close()


def test_starts_without_job_service_definitions(tmp_path):
    from standin.client import Standin

    server = Standin.start("--proto-root", str(tmp_path), "--no-flight")
    try:
        assert server.grpc_available is False and server.info["grpc_methods"] == []
        assert requests.get(f"{server.endpoint}/catalog/v0/branches/main").status_code == 200
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as sock:
            sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
            assert sock.recv(100) == b""  # an HTTP/2 connection is closed: nothing serves it
    finally:
        server.stop()


BLOCKED = ("duckdb", "yaml", "grpc_tools")
NAMED = "grpcio-tools duckdb pyyaml"
PIP_HINT = "install them with `{python} -m pip install {named}` (or run scripts/setup.sh, which installs everything)"
VENV_HINT = ("{python} is externally managed, so scripts/setup.sh installs them into the virtualenv {venv}: "
             "activate it (`. {venv}/bin/activate`) or run the stand-in with `{venv}/bin/python`")


@pytest.mark.parametrize("blocked, managed, in_venv, has_venv, in_repository, hint", [
    ((), True, False, True, True, None),
    (BLOCKED, False, False, True, True, PIP_HINT),
    # pip refuses to install into an externally managed interpreter: the repository's .venv has them
    (BLOCKED, True, False, True, True, VENV_HINT),
    (BLOCKED, True, False, True, False, VENV_HINT),  # .venv named by its full path
    (BLOCKED, True, False, False, True, PIP_HINT),  # no .venv yet: setup.sh makes it
    (BLOCKED, True, True, True, True, PIP_HINT),  # a virtualenv made from it is not managed
], ids=["nothing-missing", "pip", "venv", "venv-from-elsewhere", "no-venv", "in-a-virtualenv"])
def test_start_up_names_the_missing_packages_in_one_line(tmp_path, blocked, managed, in_venv, has_venv,
                                                         in_repository, hint):
    import shutil
    import subprocess
    import sys

    from standin.client import SERVER

    # A copy of the stand-in in a repository of its own, whose .venv the row makes or not.
    repository = tmp_path / "repository"
    shutil.copytree(SERVER.parent, repository / "tests" / "standin", ignore=shutil.ignore_patterns("__pycache__"))
    server = repository / "tests" / "standin" / "server.py"
    if has_venv:
        (repository / ".venv" / "bin").mkdir(parents=True)
        (repository / ".venv" / "bin" / "python").symlink_to(sys.executable)
    # The interpreter as the row has it: its standard library's folder with PEP 668's marker or
    # without it, and a virtualenv or not.
    stdlib = tmp_path / "stdlib"
    stdlib.mkdir()
    if managed:
        (stdlib / "EXTERNALLY-MANAGED").write_text("[externally-managed]\n")
    # A module set to None in sys.modules is one that cannot be imported.
    start = ("import runpy, sys, sysconfig\n"
             f"for name in {blocked!r}: sys.modules[name] = None\n"
             "get_path = sysconfig.get_path\n"
             f"sysconfig.get_path = lambda name, *a, **k: {str(stdlib)!r} if name == 'stdlib' else get_path(name, *a, **k)\n"
             f"sys.base_prefix = {'/elsewhere' if in_venv else sys.prefix!r}\n"
             f"sys.prefix = {sys.prefix!r}\n"
             f"sys.argv = [{str(server)!r}, '--no-grpc', '--no-flight']\n"
             f"runpy.run_path({str(server)!r}, run_name='__main__')\n")
    process = subprocess.Popen([sys.executable, "-c", start], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               cwd=repository if in_repository else tmp_path)
    try:
        assert json.loads(process.stdout.readline())["event"] == "ready"
    finally:
        process.terminate()
        _, stderr = process.communicate(timeout=30)
    lines = [line for line in stderr.splitlines() if "missing Python packages" in line]
    if hint is None:
        assert lines == [], stderr
    else:
        venv = ".venv" if in_repository else str(repository / ".venv")
        text = hint.format(python=shlex.quote(sys.executable), named=NAMED, venv=venv)
        assert lines == [f"standin: missing Python packages: {NAMED.replace(' ', ', ')}; {text}"], stderr
