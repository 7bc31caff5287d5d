"""Query jobs of the stand-in: the SQL of an unscripted `QueryRun` runs on DuckDB over demo tables.

A catalog namespace is a DuckDB schema of the same name; unqualified names are looked up in (and
created in) `default`, the namespace that the table jobs use when none is given.

The submission is answered at once; the SQL runs as the job, on a thread and a cursor of its own.
When it is done, the result is registered with the Flight server under the ticket of the job id,
readable only with a token made for the job, and the job's runner events become: the Flight-server
start (this stand-in's Flight endpoint and the token), then the job completion (success); or, when
DuckDB fails, an error log line and a failed completion carrying DuckDB's message. `CancelJob`
interrupts DuckDB and the job ends cancelled (ABORT). Scripted answers (`script_query_job`,
`script_grpc`, `script_stream`) still win.

The stand-in holds a result only until it is read, so that its memory follows the results not yet
read however many queries a session runs: the first DoGet of the ticket takes the result (the
stream holds it until it ends), a cancellation asked for the job drops it, and of the results never
fetched (a client interrupted after the job ended, an iterator dropped unread) only the newest
`UNFETCHED_KEPT` are kept.
"""

from __future__ import annotations

import secrets
import threading

import pyarrow as pa

DEFAULT_SCHEMA = "default"

# The demo tables, in DuckDB SQL: `default.cities` and `sales.orders`, then the connection's schema.
# The stand-in's catalog holds them too (`demo_tables`, seeded at start), so catalog reads and
# queries see the same tables.
DEMO_TABLES = """
CREATE SCHEMA "default";
CREATE TABLE "default".cities (name VARCHAR, country VARCHAR, population BIGINT, area_km2 DOUBLE, capital BOOLEAN);
INSERT INTO "default".cities VALUES
  ('Lisbon', 'Portugal', 545923, 100.05, true),
  ('Porto', 'Portugal', 231800, 41.42, false),
  ('Oslo', 'Norway', 709037, 454.0, true),
  ('Bergen', 'Norway', 291940, 465.3, false),
  ('Zürich', 'Switzerland', 421878, 87.88, false),
  ('Bern', 'Switzerland', 134794, NULL, true);
CREATE SCHEMA sales;
CREATE TABLE sales.orders AS
  SELECT i AS id,
         'customer-' || (i % 7) AS customer,
         round((i * 37 % 1000) / 10.0, 2) AS amount,
         TIMESTAMP '2024-01-01 00:00:00' + to_minutes(i * 90) AS ordered_at,
         CASE WHEN i % 5 = 0 THEN NULL ELSE i % 2 = 0 END AS paid
  FROM range(1, 101) t(i);
SET schema = 'default';
"""
DEMO = (("default", "cities"), ("sales", "orders"))
UNFETCHED_KEPT = 8

_lock = threading.Lock()
_database = None
_active: set = set()  # the query jobs whose SQL still runs, also those a reset forgot (under _lock)


def _connection():
    """A cursor on the one in-memory database (made with the demo tables on first use), with the
    default namespace as its schema."""
    global _database
    import duckdb

    with _lock:
        if _database is None:
            database = duckdb.connect(":memory:")
            database.execute(DEMO_TABLES)
            _database = database
        cursor = _database.cursor()
    cursor.execute(f"SET schema = '{DEFAULT_SCHEMA}'")
    # DuckDB draws a progress bar for a long statement on standard output, which belongs to the start line.
    cursor.execute("SET enable_progress_bar = false")
    return cursor


def reset() -> None:
    """Forgets what queries and table jobs made: the next query finds the demo tables alone."""
    global _database
    with _lock:
        _database = None


def demo_tables() -> list[tuple[str, str, pa.Schema, int]]:
    """(namespace, name, Arrow schema, rows) of each demo table, read from the database."""
    cursor = _connection()
    try:
        found = []
        for namespace, name in DEMO:
            qualified = f'"{namespace}"."{name}"'
            schema = cursor.sql(f"SELECT * FROM {qualified} LIMIT 0").to_arrow_table().schema
            ((rows,),) = cursor.execute(f"SELECT count(*) FROM {qualified}").fetchall()
            found.append((namespace, name, schema, rows))
        return found
    finally:
        cursor.close()


class QueryJob:
    """One query job: its SQL on a cursor of its own, on a thread of its own."""

    def __init__(self, state, sql: str):
        self.state = state
        self.sql = sql
        self.store = state.job_store  # a reset makes another store: this job's results then go nowhere
        self.job: dict | None = None
        self.cursor = None
        self.cancelled = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self, job: dict) -> None:
        self.job = job
        self.thread.name = f"query {job['id']}"
        with _lock:
            _active.add(self)
        self.thread.start()

    def cancel(self) -> None:
        """Stops the SQL. DuckDB forgets an interrupt that comes before its statement starts, so the
        cursor is interrupted again and again until the job's thread has ended."""
        self.cancelled.set()
        threading.Thread(target=self._interrupt, name=f"cancel {self.thread.name}", daemon=True).start()

    def _interrupt(self) -> None:
        while self.thread.is_alive():
            cursor = self.cursor
            if cursor is not None:
                try:
                    cursor.interrupt()
                except Exception:  # closed meanwhile: the statement is over
                    pass
            self.thread.join(0.05)

    def _run(self) -> None:
        from job_store import COMPLETE, FAIL, FINISHED, failure_events, finish  # the server's own folder

        job_id = self.job["id"]
        try:
            self.cursor = _connection()
            try:
                if self.cancelled.is_set():
                    raise RuntimeError("cancelled")
                relation = self.cursor.sql(self.sql)
                # A statement without a result (DDL, for example) gives an empty one.
                table = relation.to_arrow_table() if relation is not None else pa.table({})
            finally:
                self.cursor.close()
        except Exception as error:  # every DuckDB failure is the job's failure
            status, events = FAIL, failure_events(job_id, str(error))
        else:
            status, events = COMPLETE, None
        with self.state.lock:
            self.store.running.pop(job_id, None)
            if self.store is self.state.job_store and self.job["status"] not in FINISHED:
                if events is None:
                    token = secrets.token_hex(16)
                    _keep_result(self.state, job_id, {"table": table, "token": token, "fetch_once": True})
                    events = [{"flight_server_start": {"endpoint": self.state.flight_endpoint or "",
                                                       "job_id": job_id, "magic_token": token,
                                                       "num_rows": min(table.num_rows, 2**31 - 1)}},
                              {"job_completion": {"job_id": job_id, "success": {"msg": "done"}}}]
                finish(self.job, status, events)
            self.state.jobs_changed.notify_all()
        with _lock:
            _active.discard(self)


def _keep_result(state, job_id: str, result: dict) -> None:
    """Registers a query job's result, dropping the oldest results not fetched yet beyond
    UNFETCHED_KEPT. The caller holds the state's lock."""
    results = state.flight_results
    results[job_id.encode()] = result
    unfetched = [ticket for ticket, kept in results.items() if kept.get("fetch_once")]
    for ticket in unfetched[:-UNFETCHED_KEPT]:
        del results[ticket]


def drop_result(state, job_id: str) -> None:
    """Forgets the result of a query job whose cancellation was asked: its client will not fetch it
    (a job that ended as its client gave up waiting). The caller holds the state's lock."""
    result = state.flight_results.get(job_id.encode())
    if result is not None and result.get("fetch_once"):
        del state.flight_results[job_id.encode()]


def running() -> list[str]:
    """Ids of the query jobs whose SQL DuckDB still runs: a cancelled job until DuckDB has stopped it,
    and jobs that a reset forgot until they have stopped."""
    with _lock:
        return sorted(run.job["id"] for run in _active)


def start(state, request: dict) -> str:
    """Starts the query job that `request` (a QueryRunRequest as JSON) asks for; returns its id.
    The caller holds the state's lock."""
    run = QueryJob(state, request.get("sql_query", ""))
    job_id = state.job_store.ran_job("QueryRun", run=run)
    run.start(state.job_store.find_exact(job_id))
    return job_id
