"""Everything the stand-in remembers: catalog, scripts and what it received, behind one lock."""

from __future__ import annotations

import collections
import re
import sys
import threading
import time

from catalog import Catalog
from job_store import JobStore
from routes import CatalogRoutes


class Script:
    """One scripted answer with its match rule and how often it may still be used."""

    def __init__(self, plan: dict, script_id: int):
        self.id = script_id
        self.plan = plan
        self.method = plan.get("method")
        self.path = plan.get("path")
        self.prefix = plan.get("prefix")
        self.regex = re.compile(plan["regex"]) if plan.get("regex") else None
        self.match = plan.get("match")
        self.repeat = bool(plan.get("repeat", False))
        self.remaining = int(plan.get("times", 1))

    def matches_rest(self, method: str, target: str) -> bool:
        if self.method is not None and self.method.upper() != method:
            return False
        if self.path is not None and target.partition("?")[0] != self.path:
            return False
        if self.prefix is not None and not target.startswith(self.prefix):
            return False
        if self.regex is not None and self.regex.search(target) is None:
            return False
        return True

    def matches_call(self, method: str, request: dict) -> bool:
        if self.method is not None and self.method != method:
            return False
        if self.match:
            return all(request.get(key) == value for key, value in self.match.items())
        return True

    def describe(self) -> dict:
        return {"id": self.id, "remaining": None if self.repeat else self.remaining, **self.plan}


class State:
    def __init__(self):
        self.lock = threading.RLock()
        # Notified whenever a job that runs here changes (new events, its end), for those following it.
        self.jobs_changed = threading.Condition(self.lock)
        self.started = time.time()
        self.catalog = Catalog()
        self.routes = CatalogRoutes(self.catalog)
        self._ids = 0
        self.flight_endpoint: str | None = None
        self.reset(demo=True)

    def next_id(self) -> int:
        with self.lock:
            self._ids += 1
            return self._ids

    def reset(self, *, demo: bool = False) -> None:
        """Forgets everything: the catalog holds `main` alone, the query engine its demo tables alone;
        with `demo`, the catalog holds the demo tables too (one commit on `main`), as at start."""
        with self.lock:
            if hasattr(self, "job_store"):
                for run in self.job_store.running.values():
                    run.cancel()  # what still runs is forgotten, and stops
            self.catalog.reset()
            self._reset_query_engine(demo)
            self.job_store = JobStore()
            self.jobs_changed.notify_all()
            self.rest_requests: list[dict] = []
            self.rest_scripts: list[Script] = []
            self.connections: list[dict] = []
            self.grpc_calls: list[dict] = []
            self.call_bodies: collections.deque[dict] = collections.deque()  # the calls that keep theirs
            self.call_body_bytes = 0
            self.grpc_scripts: list[Script] = []
            self.stream_scripts: list[Script] = []
            self.http2_scripts: list[Script] = []
            self.flight_calls: list[dict] = []
            self.flight_results: dict[bytes, dict] = {}
            self.flight_listing: list | None = None
            self.flight_listing_options: dict = {}
            self.flight_token: str | None = None
            self.api_key: str | None = None
            self.grpc_compression: str | None = None  # "gzip" or "deflate": the job service's answers compressed

    def _reset_query_engine(self, demo: bool) -> None:
        try:
            import query_engine

            query_engine.reset()
            if not demo:
                return
            tables = query_engine.demo_tables()
        except ImportError as error:  # no DuckDB: no query jobs, and no demo tables to show
            if demo:
                print(f"standin: no demo tables ({error})", file=sys.stderr)
            return
        from table_jobs import demo_records

        self.catalog.commit_on("main", demo_records(self.catalog, tables), "Add the demo tables")

    @staticmethod
    def _take(scripts: list[Script], predicate) -> Script | None:
        for script in scripts:
            if predicate(script):
                if not script.repeat:
                    script.remaining -= 1
                    if script.remaining <= 0:
                        scripts.remove(script)
                return script
        return None

    def add_rest_script(self, plan: dict) -> int:
        with self.lock:
            script = Script(plan, self.next_id())
            self.rest_scripts.append(script)
            return script.id

    def take_rest_script(self, method: str, target: str) -> Script | None:
        with self.lock:
            return self._take(self.rest_scripts, lambda s: s.matches_rest(method, target))

    def add_call_script(self, plan: dict, *, stream: bool) -> int:
        with self.lock:
            script = Script(plan, self.next_id())
            (self.stream_scripts if stream else self.grpc_scripts).append(script)
            return script.id

    def take_call_script(self, method: str, request: dict, *, stream: bool) -> Script | None:
        with self.lock:
            scripts = self.stream_scripts if stream else self.grpc_scripts
            return self._take(scripts, lambda s: s.matches_call(method, request))

    def add_http2_script(self, plan: dict) -> int:
        with self.lock:
            script = Script(plan, self.next_id())
            self.http2_scripts.append(script)
            return script.id

    def take_http2_script(self) -> Script | None:
        with self.lock:
            return self._take(self.http2_scripts, lambda s: True)

    def record(self, kind: str, entry: dict) -> dict:
        with self.lock:
            entry.setdefault("id", self.next_id())
            entry.setdefault("time", time.time())
            getattr(self, kind).append(entry)
            return entry

    def record_call(self, entry: dict, raw: bytes, budget: int) -> dict:
        """Records a job-service call with its request body `raw` (under "body"); the bodies of older
        calls are let go, oldest first, while those kept hold more than `budget` bytes, but the
        newest call keeps its body whatever its size."""
        with self.lock:
            entry["request_size"] = len(raw)
            entry["body"] = raw
            self.record("grpc_calls", entry)
            self.call_bodies.append(entry)
            self.call_body_bytes += len(raw)
            while len(self.call_bodies) > 1 and self.call_body_bytes > budget:
                self.call_body_bytes -= len(self.call_bodies.popleft().pop("body"))
            return entry
