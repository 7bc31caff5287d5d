"""Starts the stand-in as its own process and drives it through its control API."""

from __future__ import annotations

import base64
import json
import os
import select
import signal
import subprocess
import sys
import time
from pathlib import Path
from urllib.parse import parse_qsl

import requests

SERVER = Path(__file__).resolve().parent / "server.py"
PROTO_ROOT = Path(__file__).resolve().parent.parent.parent / "proto"


def job_messages(proto_root: Path = PROTO_ROOT) -> dict:
    """{method name: (request class, response class)} of the job service, built from proto/ the way the
    stand-in builds them (a private descriptor pool). Empty when the definitions are missing. Handy for
    raw answers: `script_grpc(m, response_raw=cls(...).SerializeToString())`."""
    from google.protobuf import message_factory

    from standin.jobs import load_service

    descriptor = load_service(Path(proto_root))
    if descriptor is None:
        return {}
    return {m.name: (message_factory.GetMessageClass(m.input_type), message_factory.GetMessageClass(m.output_type))
            for m in descriptor.methods}


class RecordedRequest:
    """One REST request as the stand-in received it."""

    def __init__(self, entry: dict):
        self.entry = entry
        self.id: int = entry["id"]
        self.conn: int = entry["conn"]
        self.method: str = entry["method"]
        self.target: str = entry["target"]
        self.target_bytes: bytes = base64.b64decode(entry["target_b64"])
        self.headers: list[tuple[str, str]] = [tuple(h) for h in entry["headers"]]
        self.body: bytes = base64.b64decode(entry["body_b64"])
        self.status: int | None = entry.get("status")
        self.server_time: float | None = entry.get("server_time")
        self.answered_id: int | None = entry.get("answered_id")
        self.tls: bool = entry["tls"]
        self.script: int | None = entry.get("script")

    @property
    def path(self) -> str:
        return self.target.partition("?")[0]

    @property
    def query(self) -> str | None:
        """The raw query text; None when the target has no "?"."""
        path, mark, query = self.target.partition("?")
        return query if mark else None

    @property
    def query_pairs(self) -> list[tuple[str, str]]:
        return parse_qsl(self.query or "", keep_blank_values=True)

    def header(self, name: str) -> str | None:
        values = self.header_values(name)
        return values[0] if values else None

    def header_values(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"RecordedRequest({self.method} {self.target!r}, {len(self.body)} body bytes)"


class Standin:
    """A running stand-in process; its methods talk to the control API."""

    def __init__(self, process: subprocess.Popen | None, info: dict):
        self.process = process
        self.info = info
        self.endpoint: str = info["endpoint"]
        self.port: int = info["port"]
        self.control_url: str = info["control"]
        self.flight_endpoint: str | None = info.get("flight")
        self.flight_gzip_endpoint: str | None = info.get("flight_gzip")
        self.grpc_available: bool = info.get("grpc", False)
        self.tls: bool = info.get("tls", False)
        self.ca_file: str | None = info.get("ca_file")
        self._session = requests.Session()

    # ----- process -----

    @classmethod
    def start(cls, *args: str, timeout: float = 120.0, stderr=None) -> "Standin":
        """Starts `python3 server.py ARGS` and waits for its start line."""
        command = [sys.executable, str(SERVER), "--watch-stdin", *args]
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or process.poll() is not None:
                process.kill()
                raise RuntimeError(f"stand-in did not start (exit code {process.poll()}): {line!r}")
            ready, _, _ = select.select([process.stdout], [], [], left)
            if ready:
                chunk = os.read(process.stdout.fileno(), 65536)
                if not chunk:
                    continue
                line += chunk
        return cls(process, json.loads(line))

    def stop(self) -> None:
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for pipe in (self.process.stdin, self.process.stdout):
            if pipe:
                pipe.close()

    def client_env(self, api_key: str = "test-key") -> dict:
        """Environment for a client under test that should talk to this stand-in."""
        env = {"MORVANE_API_ENDPOINT": self.endpoint, "MORVANE_API_KEY": api_key}
        if self.ca_file:
            env["SSL_CERT_FILE"] = self.ca_file
        return env

    # ----- control API plumbing -----

    def _call(self, verb: str, path: str, body=None, **query):
        params = {k: v for k, v in query.items() if v is not None}
        response = self._session.request(verb, self.control_url + path, json=body, params=params, timeout=60)
        if response.status_code != 200:
            raise RuntimeError(f"stand-in control {verb} {path}: {response.status_code} {response.text}")
        return response.json()

    def reset(self, *, demo: bool = False) -> None:
        """Forgets scripts, recordings, Flight results and settings; the catalog goes back to `main` alone
        and the query engine to its demo tables. `demo`: the catalog holds the demo tables too, as at start."""
        self._call("POST", "/reset", {"demo": True} if demo else None)

    def configure(self, *, api_key=..., flight_token=..., grpc_compression=...) -> None:
        """api_key: REST answers 401 unless `Authorization: Bearer <api_key>` (None: no check).
        flight_token: Flight calls fail as unauthenticated unless that bearer token is sent.
        grpc_compression: "gzip" or "deflate" compresses every job-service answer, whatever the
        caller accepts (None: uncompressed)."""
        body = {}
        if api_key is not ...:
            body["api_key"] = api_key
        if flight_token is not ...:
            body["flight_token"] = flight_token
        if grpc_compression is not ...:
            body["grpc_compression"] = grpc_compression
        self._call("POST", "/config", body)

    # ----- REST -----

    def requests(self, since: int = 0) -> list[RecordedRequest]:
        return [RecordedRequest(e) for e in self._call("GET", "/rest/requests", since=since)["requests"]]

    def last_request(self) -> RecordedRequest:
        received = self.requests()
        if not received:
            raise AssertionError("the stand-in received no REST request")
        return received[-1]

    def clear_requests(self) -> None:
        self._call("POST", "/rest/requests/clear")

    def connections(self) -> list[dict]:
        return self._call("GET", "/connections")["connections"]

    def script(self, method: str | None = None, path: str | None = None, *, prefix: str | None = None,
               regex: str | None = None, status: int = 200, json_body=..., body: bytes | str | None = None,
               headers: list | None = None, delay: float | None = None, drop_after: int | None = None,
               slow: dict | None = None, raw: bytes | None = None, times: int = 1, repeat: bool = False,
               close: bool = False, close_before_headers: bool = False, omit_content_length: bool = False,
               reason: str | None = None) -> int:
        """Queues one scripted REST answer; returns its id. See README.md for the fields."""
        plan = {"method": method, "path": path, "prefix": prefix, "regex": regex, "status": status,
                "headers": headers, "delay": delay, "drop_after": drop_after, "slow": slow, "times": times,
                "repeat": repeat, "close": close, "close_before_headers": close_before_headers,
                "omit_content_length": omit_content_length, "reason": reason}
        if json_body is not ...:
            plan["json"] = json_body
        if body is not None:
            plan["body_b64"] = base64.b64encode(body.encode() if isinstance(body, str) else body).decode()
        if raw is not None:
            plan["raw_b64"] = base64.b64encode(raw).decode()
        plan = {k: v for k, v in plan.items() if v is not None and v is not False}
        return self._call("POST", "/rest/script", plan)["ids"][0]

    def script_error(self, method: str | None, path: str | None, status: int, error_type: str,
                     context: dict, message: str | None = "scripted error", **options) -> int:
        """Queues an error answer {"error": {"message", "type", "context"}} with that status."""
        error = {"type": error_type, "context": context}
        if message is not None:
            error["message"] = message
        return self.script(method, path, status=status, json_body={"error": error}, **options)

    def pending_scripts(self) -> list[dict]:
        return self._call("GET", "/rest/scripts")["scripts"]

    # ----- catalog -----

    def seed(self, **settings) -> dict:
        """Adds to the catalog: namespaces, tables, commits, branches, branch_count, tags (see README.md)."""
        return self._call("POST", "/catalog/seed", settings)

    def catalog(self) -> dict:
        return self._call("GET", "/catalog")

    # ----- job service -----

    def seed_jobs(self, **settings) -> dict:
        """Adds to the jobs the service knows: jobs, count, prefix, kinds, states, users; and sets user,
        default_page_size, info (see README.md)."""
        return self._call("POST", "/jobs/seed", settings)

    def jobs(self) -> list[dict]:
        """Every job the service knows, seeded or ran, in listing order."""
        return self._call("GET", "/jobs")["jobs"]

    def running_jobs(self) -> list[str]:
        """Ids of the query jobs whose SQL DuckDB still runs: a cancelled job (already ABORT) until
        DuckDB has stopped it, and those a reset forgot until they have stopped."""
        return self._call("GET", "/jobs/running")["running"]

    def grpc_calls(self, method: str | None = None, since: int = 0) -> list[dict]:
        return self._call("GET", "/grpc/calls", since=since, method=method)["calls"]

    def last_grpc_call_id(self) -> int:
        """The id of the newest recorded job-service call (0 before any): a mark for grpc_server_time."""
        calls = self.grpc_calls()
        return calls[-1]["id"] if calls else 0

    def grpc_server_time(self, since: int) -> float:
        """Seconds the stand-in's handlers spent on the job-service calls recorded after `since`."""
        return sum(c.get("server_time") or 0.0 for c in self.grpc_calls(since=since))

    def script_grpc(self, method: str, response: dict | None = None, *, status=None, details: str = "",
                    delay: float | None = None, response_raw: bytes | None = None, match: dict | None = None,
                    initial_metadata: list | None = None, trailing_metadata: list | None = None,
                    times: int = 1, repeat: bool = False) -> int:
        """Queues a unary answer: a response message as JSON, or a status (number or name) with details."""
        plan = {"method": method, "status": status, "details": details, "delay": delay, "match": match,
                "initial_metadata": initial_metadata, "trailing_metadata": trailing_metadata,
                "times": times, "repeat": repeat}
        if response is not None:
            plan["response"] = response
        if response_raw is not None:
            plan["response_b64"] = base64.b64encode(response_raw).decode()
        plan = {k: v for k, v in plan.items() if v is not None}
        return self._call("POST", "/grpc/script", plan)["ids"][0]

    def script_http2(self, status: int, *, body: str | None = None, times: int = 1, repeat: bool = False) -> int:
        """The next gRPC connection (or `times` of them) is answered by the front itself, as an HTTP/2 proxy
        without gRPC would: every call gets the HTTP `status`, no grpc-status, and `body` as text."""
        plan = {"status": status, "body": body, "times": times, "repeat": repeat}
        return self._call("POST", "/grpc/http2", {k: v for k, v in plan.items() if v is not None})["id"]

    def script_stream(self, events: list, *, method: str = "SubscribeLogs", status=None, details: str = "",
                      hold=None, match: dict | None = None, initial_metadata: list | None = None,
                      trailing_metadata: list | None = None, times: int = 1, repeat: bool = False) -> int:
        """Queues a server-streaming answer. Each event is {"message": {...}}, {"raw": bytes}, and may hold
        "delay" (seconds before it); a plain dict without those keys is taken as the message itself."""
        wire = []
        for event in events:
            event = dict(event)
            if "raw" in event:
                event["raw_b64"] = base64.b64encode(event.pop("raw")).decode()
            elif "message" not in event and set(event) - {"delay"}:
                event = {"message": event}
            wire.append(event)
        plan = {"method": method, "events": wire, "status": status, "details": details, "hold": hold,
                "match": match, "initial_metadata": initial_metadata, "trailing_metadata": trailing_metadata,
                "times": times, "repeat": repeat}
        plan = {k: v for k, v in plan.items() if v is not None}
        return self._call("POST", "/grpc/stream", plan)["ids"][0]

    # ----- Flight -----

    def flight_result(self, ticket: str, columns: dict | None = None, *, table=None, batches: list | None = None,
                      delay: float | None = None, error: dict | None = None, token: str | None = None,
                      batch_delay: float | None = None, fail_after: int | None = None,
                      crafted: str | None = None) -> dict:
        """Registers a result under a ticket: JSON columns or a pyarrow Table; batches: row counts per batch.
        With a token, only calls bearing it list and fetch the result (one token per query job).
        delay: seconds before DoGet answers (cut short when the client cancels); batch_delay: seconds before each later batch; error:
        the DoGet fails at once, or after `fail_after` batches when that is given. crafted: instead of
        a table, a sound batch and then a malformed one of that name (see flight.crafted_batches)."""
        plan = {"ticket": ticket, "batches": batches, "delay": delay, "error": error, "token": token,
                "batch_delay": batch_delay, "fail_after": fail_after, "crafted": crafted}
        if table is not None:
            import pyarrow as pa

            sink = pa.BufferOutputStream()
            # 64-bit lengths: a crafted result may declare more rows than 2^31 - 1 (costing nothing).
            with pa.ipc.new_stream(sink, table.schema, options=pa.ipc.IpcWriteOptions(allow_64bit=True)) as writer:
                writer.write_table(table)
            plan["ipc_b64"] = base64.b64encode(sink.getvalue().to_pybytes()).decode()
        else:
            plan["columns"] = columns or {}
        return self._call("POST", "/flight/result", plan)

    def script_query_job(self, job_id: str = "query-1", columns: dict | None = None, *, table=None,
                         batches: list | None = None, token: str | None = None, events_before: list = (),
                         completion: dict | None = None, times: int = 1, endpoint: str | None = None) -> dict:
        """Scripts a whole query job: `QueryRun` answers `job_id`; `SubscribeLogs` for that job streams
        `events_before`, the Flight-server start (`endpoint`, default this stand-in's Flight endpoint;
        and the token) and the job completion (`completion`, default success); the result is
        registered under the ticket `job_id` for that token. Returns {"job_id", "token", "endpoint"}."""
        token = token or f"token-{job_id}"
        endpoint = endpoint or self.flight_endpoint
        self.flight_result(job_id, columns, table=table, batches=batches, token=token)
        self.script_grpc("QueryRun", {"job_response_common": {"job_id": job_id}}, times=times)
        events = [*events_before,
                  {"job_id": job_id, "runner_event": {"flight_server_start": {
                      "endpoint": endpoint, "job_id": job_id, "magic_token": token}}},
                  {"job_id": job_id, "runner_event": {"job_completion": {
                      "job_id": job_id, **(completion or {"success": {"msg": "done"}})}}}]
        self.script_stream(events, match={"job_id": job_id}, times=times)
        return {"job_id": job_id, "token": token, "endpoint": endpoint}

    def flight_listing(self, flights: list | None, *, error: dict | None = None, delay: float | None = None) -> None:
        """Sets what ListFlights answers: [{"tickets": [...]}, ...]; None: one flight of every result.
        delay: seconds before the listing answers (or fails), cut short when the caller gives up."""
        self._call("POST", "/flight/listing", {"flights": flights, "error": error, "delay": delay})

    def flight_calls(self, since: int = 0) -> list[dict]:
        return self._call("GET", "/flight/calls", since=since)["calls"]
