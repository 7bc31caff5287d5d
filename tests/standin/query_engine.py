"""Query jobs of the stand-in: the SQL of an unscripted `QueryRun` runs on DuckDB over demo tables.

A catalog namespace is a DuckDB schema of the same name; unqualified names are looked up in (and
created in) `default`, the namespace that the table jobs use when none is given.

The result is registered with the Flight server under the ticket of the job id, readable only with a
token made for the job, and the job's runner events become: the Flight-server start (this
stand-in's Flight endpoint and the token), then the job completion (success, or a failure carrying
DuckDB's message). Scripted answers (`script_query_job`, `script_grpc`, `script_stream`) still win.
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

_lock = threading.Lock()
_database = None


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


def run(state, job_id: str, request: dict) -> None:
    """Runs the job's SQL and records its result and runner events (outside the state lock)."""
    sql = request.get("sql_query", "")
    try:
        cursor = _connection()
        try:
            relation = cursor.sql(sql)
            # A statement without a result (DDL, for example) gives an empty one.
            table = relation.to_arrow_table() if relation is not None else pa.table({})
        finally:
            cursor.close()
    except Exception as error:  # every DuckDB failure is the job's failure
        completion = {"failure": {"error_message": str(error), "error_code": 1}}
        events = []
    else:
        token = secrets.token_hex(16)
        with state.lock:
            state.flight_results[job_id.encode()] = {"table": table, "token": token}
        events = [{"flight_server_start": {"endpoint": state.flight_endpoint or "", "job_id": job_id,
                                           "magic_token": token, "num_rows": min(table.num_rows, 2**31 - 1)}}]
        completion = {"success": {"msg": "done"}}
    events.append({"job_completion": {"job_id": job_id, **completion}})
    with state.lock:
        job = state.job_store.find_exact(job_id)
        if job is not None:
            job["events"] = events
            if "failure" in completion:
                job["status"] = 5  # FAIL
