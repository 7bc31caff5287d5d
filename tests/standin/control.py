"""Control API (plain HTTP + JSON on its own port): reset, scripting, seeding and read-back."""

from __future__ import annotations

import json
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from flight import table_from_request


class ControlError(Exception):
    pass


class RouteNotFound(Exception):
    pass


class Control:
    def __init__(self, state, *, info: dict, jobs=None, on_shutdown=None):
        self.state = state
        self.info = info
        self.jobs = jobs
        self.on_shutdown = on_shutdown
        self.server: ThreadingHTTPServer | None = None

    def start(self, port: int = 0) -> int:
        control = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _handle(self, method):
                url = urllib.parse.urlsplit(self.path)
                query = dict(urllib.parse.parse_qsl(url.query))
                length = int(self.headers.get("content-length") or 0)
                raw = self.rfile.read(length) if length else b""
                try:
                    body = json.loads(raw) if raw.strip() else {}
                    status, value = 200, control.dispatch(method, url.path, query, body)
                except RouteNotFound as error:
                    status, value = 404, {"error": str(error)}
                except Exception as error:  # a bad script or seed is the caller's mistake: say why
                    status, value = 400, {"error": f"{type(error).__name__}: {error}"}
                data = json.dumps(value).encode()
                self.send_response(status)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self._handle("GET")

            def do_POST(self):
                self._handle("POST")

        self.server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, name="control", daemon=True).start()
        return self.server.server_address[1]

    def stop(self) -> None:
        if self.server is not None:
            self.server.shutdown()

    # ----- routes -----

    def dispatch(self, method: str, path: str, query: dict, body):
        state = self.state
        since = int(query.get("since", 0))
        if (method, path) == ("GET", "/info"):
            return self.info
        if (method, path) == ("POST", "/reset"):
            state.reset(demo=bool(body.get("demo")))
            return {"ok": True}
        if (method, path) == ("POST", "/shutdown"):
            if self.on_shutdown:
                self.on_shutdown()
            return {"ok": True}
        if (method, path) == ("POST", "/config"):
            if body.get("grpc_compression") not in (None, "gzip", "deflate"):
                raise ControlError("grpc_compression must be null, \"gzip\" or \"deflate\"")
            with state.lock:
                if "api_key" in body:
                    state.api_key = body["api_key"]
                if "flight_token" in body:
                    state.flight_token = body["flight_token"]
                if "grpc_compression" in body:
                    state.grpc_compression = body["grpc_compression"]
            return {"ok": True}
        if (method, path) == ("GET", "/rest/requests"):
            with state.lock:
                return {"requests": [dict(r) for r in state.rest_requests if r["id"] > since]}
        if (method, path) == ("POST", "/rest/requests/clear"):
            with state.lock:
                state.rest_requests.clear()
            return {"ok": True}
        if (method, path) == ("POST", "/rest/script"):
            plans = body["scripts"] if "scripts" in body else [body]
            for plan in plans:
                self._check_rest_script(plan)
            return {"ids": [state.add_rest_script(plan) for plan in plans]}
        if (method, path) == ("GET", "/rest/scripts"):
            with state.lock:
                return {"scripts": [s.describe() for s in state.rest_scripts]}
        if (method, path) == ("GET", "/connections"):
            with state.lock:
                return {"connections": [dict(c) for c in state.connections if c["id"] > since]}
        if (method, path) == ("POST", "/catalog/seed"):
            with state.lock:
                return state.catalog.seed(body)
        if (method, path) == ("GET", "/catalog"):
            with state.lock:
                return state.catalog.dump()
        if (method, path) == ("POST", "/jobs/seed"):
            with state.lock:
                return state.job_store.seed(body)
        if (method, path) == ("GET", "/jobs"):
            with state.lock:
                return {"jobs": state.job_store.dump()}
        if (method, path) == ("GET", "/jobs/running"):
            try:
                import query_engine
            except ImportError:  # no query jobs without DuckDB
                return {"running": []}
            return {"running": query_engine.running()}
        if (method, path) == ("GET", "/grpc/calls"):
            with state.lock:
                calls = [dict(c) for c in state.grpc_calls
                         if c["id"] > since and query.get("method") in (None, c["method"])]
            return {"calls": [self.jobs.recorded_call(c) for c in calls]}  # decoded outside the lock
        if (method, path) in (("POST", "/grpc/script"), ("POST", "/grpc/stream")):
            stream = path.endswith("stream")
            if self.jobs is None:
                raise ControlError("the job service is not served (no definitions under proto/)")
            plans = body["scripts"] if "scripts" in body else [body]
            for plan in plans:
                if stream:
                    plan.setdefault("method", "SubscribeLogs")
                self.jobs.check_script(plan, stream=stream)
            return {"ids": [state.add_call_script(plan, stream=stream) for plan in plans]}
        if (method, path) == ("POST", "/grpc/http2"):
            unknown = set(body) - {"status", "body", "times", "repeat"}
            if unknown:
                raise ControlError(f"unknown script keys {sorted(unknown)}")
            if not isinstance(body.get("status"), int) or not 100 <= body["status"] <= 999:
                raise ControlError("status must be a three-digit HTTP status")
            return {"id": state.add_http2_script(body)}
        if (method, path) == ("GET", "/grpc/scripts"):
            with state.lock:
                return {"unary": [s.describe() for s in state.grpc_scripts],
                        "stream": [s.describe() for s in state.stream_scripts]}
        if (method, path) == ("POST", "/flight/result"):
            table = table_from_request(body)
            entry = {"table": table, "batches": body.get("batches"), "delay": body.get("delay"),
                     "error": body.get("error"), "token": body.get("token"),
                     "batch_delay": body.get("batch_delay"), "fail_after": body.get("fail_after"),
                     "crafted": body.get("crafted")}
            if entry["batches"] is not None and sum(entry["batches"]) > table.num_rows:
                raise ControlError("batches hold more rows than the table")
            with state.lock:
                state.flight_results[body["ticket"].encode()] = entry
            return {"ticket": body["ticket"], "rows": table.num_rows, "schema": str(table.schema)}
        if (method, path) == ("POST", "/flight/listing"):
            with state.lock:
                state.flight_listing = body.get("flights")
                state.flight_listing_options = {"error": body.get("error"), "delay": body.get("delay")}
            return {"ok": True}
        if (method, path) == ("GET", "/flight/calls"):
            with state.lock:
                return {"calls": [dict(c) for c in state.flight_calls if c["id"] > since]}
        raise RouteNotFound(f"no control route {method} {path}")

    @staticmethod
    def _check_rest_script(plan: dict) -> None:
        known = {"method", "path", "prefix", "regex", "times", "repeat", "status", "reason", "headers", "json",
                 "body", "body_b64", "raw_b64", "keep_open", "delay", "drop_after", "slow", "close",
                 "close_before_headers", "omit_content_length"}
        unknown = set(plan) - known
        if unknown:
            raise ControlError(f"unknown script keys {sorted(unknown)}")
        if plan.get("regex"):
            import re
            re.compile(plan["regex"])
