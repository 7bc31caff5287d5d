"""Table jobs carried out against the stand-in's catalog when no script answers them.

A search URI or pattern names local Parquet files: a folder (every `*.parquet` below it), a glob
pattern, or one file, with or without `file://`. Their schemas are read with pyarrow.

- `TableCreatePlan`: a YAML plan (branch, namespace, table, replace, partitioned_by, files, schema)
  in a plan-done event. It cannot be auto-applied when the files' schemas differ or the table
  exists and `table_replace` is not set. No files: the job fails.
- `TableCreatePlanApply`: creates the table the plan names (namespace made as needed), one commit.
- `TableDataImport`: adds the files' rows to an existing table in one commit (`records`, `size`,
  `snapshots` grow) and records the imported files in the table's property
  `standin.imported-files` (a JSON list); files already imported are skipped unless
  `import_duplicate_files`; a file whose columns the table lacks fails the job unless
  `continue_on_error` (it is then skipped).
- `ExternalTableCreate`: an `EXTERNAL_TABLE` over the files as they are (property `standin.files`).

Where the stand-in runs query jobs on DuckDB (`query_engine.py`), the tables are also made there, as
`"namespace"."table"`, whatever the branch: a created table holds the files' rows, an import inserts
its files' rows by column name, an external table is a view over its files. A failure there fails
the job before the catalog changes.

Each job ends with its completion event (success, or a failure with code 1 and the reason, after an
error line of the job's log that gives the reason too) and is COMPLETE or FAIL in the job list. The
answer echoes the names the job used.
"""

from __future__ import annotations

import glob
import json
import os

import yaml

from catalog import CatalogError
from job_store import COMPLETE, FAIL, failure_events, finish

TABLE_JOBS = ("TableCreatePlan", "TableCreatePlanApply", "TableDataImport", "ExternalTableCreate")
DEFAULT_NAMESPACE = "default"


class JobFailed(Exception):
    """The job fails with this message."""


def carry_out(state, name: str, request: dict, job: dict) -> dict | None:
    """Runs one unscripted table job for `job` (its events and status are set); returns the
    submission's answer, or None when `name` is no table job. The caller holds the state's lock."""
    if name not in TABLE_JOBS:
        return None
    runner = {"TableCreatePlan": _plan, "TableCreatePlanApply": _apply, "TableDataImport": _import,
              "ExternalTableCreate": _external}[name]
    answer = {}
    events = []
    try:
        runner(state.catalog, request, answer, events)
        finish(job, COMPLETE, events + [{"job_completion": {"job_id": job["id"], "success": {"msg": "done"}}}])
    except Exception as error:  # every failure of the work is the job's failure
        message = str(error) if not isinstance(error, CatalogError) else error.body["error"]["message"]
        if name == "TableCreatePlanApply":
            events.append({"table_create_plan_apply_done_event": {"success": False, "error_message": message}})
        finish(job, FAIL, events + failure_events(job["id"], message))
    answer["job_response_common"] = {"job_id": job["id"]}
    return answer


# ----- files -----

def parquet_files(pattern: str) -> list[str]:
    """The local Parquet files a search URI or pattern names, sorted."""
    path = pattern[len("file://"):] if pattern.startswith("file://") else pattern
    if os.path.isdir(path):
        return sorted(glob.glob(os.path.join(path, "**", "*.parquet"), recursive=True))
    if glob.has_magic(path):
        return sorted(p for p in glob.glob(path, recursive=True) if os.path.isfile(p))
    return [path] if os.path.isfile(path) else []


def _files(patterns: list[str]) -> list[str]:
    found = []
    for pattern in patterns:
        found += [f for f in parquet_files(pattern) if f not in found]
    if not found:
        raise JobFailed(f"no Parquet files found at {', '.join(repr(p) for p in patterns) or 'no pattern'}")
    return found


def _iceberg_type(t) -> str:
    import pyarrow as pa

    if pa.types.is_boolean(t):
        return "boolean"
    if pa.types.is_integer(t):
        return "long" if t.bit_width == 64 else "int"
    if pa.types.is_float32(t):
        return "float"
    if pa.types.is_floating(t):
        return "double"
    if pa.types.is_string(t) or pa.types.is_large_string(t):
        return "string"
    if pa.types.is_binary(t) or pa.types.is_large_binary(t):
        return "binary"
    if pa.types.is_date(t):
        return "date"
    if pa.types.is_timestamp(t):
        return "timestamptz" if t.tz else "timestamp"
    if pa.types.is_decimal(t):
        return f"decimal({t.precision}, {t.scale})"
    return str(t)


def _arrow_schema(schema) -> list[dict]:
    return [{"name": f.name, "type": _iceberg_type(f.type), "required": not f.nullable} for f in schema]


def _schema(path: str) -> list[dict]:
    import pyarrow.parquet as pq

    return _arrow_schema(pq.read_schema(path))


def demo_records(cat, tables) -> dict:
    """Catalog records of the query engine's demo tables, as {namespace: {name: record}}."""
    content: dict = {}
    for namespace, name, schema, rows in tables:
        content.setdefault(namespace, {})[name] = cat.new_table(
            name, namespace, fields=_fields(_arrow_schema(schema)), records=rows, snapshots=1,
            properties={"standin.demo": "true"})
    return content


def _stats(paths: list[str]) -> tuple[int, int]:
    import pyarrow.parquet as pq

    return (sum(pq.ParquetFile(p).metadata.num_rows for p in paths), sum(os.path.getsize(p) for p in paths))


def _fields(schema: list[dict]) -> list[dict]:
    return [{"id": i, "name": f["name"], "required": f["required"], "type": f["type"]}
            for i, f in enumerate(schema, start=1)]


# ----- where a job writes -----

def _target(cat, request: dict) -> tuple[str, str, str]:
    branch = request.get("branch_name") or cat.default_branch
    namespace = request.get("namespace") or DEFAULT_NAMESPACE
    return cat.write_branch(branch), namespace, request.get("table_name", "")


def _existing(cat, branch: str, namespace: str, table: str) -> dict | None:
    return cat.content_of(cat.branches[branch].head).get(namespace, {}).get(table)


def _sql_text(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def _sql_ident(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _publish(namespace: str, table: str, files: list[str], how: str) -> None:
    """Makes the table in the query jobs' database, when the stand-in has one: `how` is "table"
    (replace it with the files' rows), "insert" (add them) or "view" (a view over the files)."""
    try:
        import query_engine
    except ImportError:
        return
    if how == "insert" and not files:  # nothing new to import (DuckDB reads no empty list of files)
        return
    name = f"{_sql_ident(namespace)}.{_sql_ident(table)}"
    source = "read_parquet([" + ", ".join(_sql_text(f) for f in files) + "], union_by_name = true)"
    cursor = query_engine._connection()
    try:
        cursor.execute("CREATE SCHEMA IF NOT EXISTS " + _sql_ident(namespace))
        if how == "insert":
            cursor.execute(f"CREATE TABLE IF NOT EXISTS {name} AS SELECT * FROM {source} LIMIT 0")
            cursor.execute(f"INSERT INTO {name} BY NAME SELECT * FROM {source}")
            return
        _drop(cursor, name)
        cursor.execute(f"CREATE {'VIEW' if how == 'view' else 'TABLE'} {name} AS SELECT * FROM {source}")
    finally:
        cursor.close()


def _drop(cursor, name: str) -> None:
    """Drops the table or view `name`, whichever stands there (DuckDB refuses to drop one as the other)."""
    import duckdb

    for kind in ("TABLE", "VIEW"):
        try:
            cursor.execute(f"DROP {kind} IF EXISTS {name}")
        except duckdb.CatalogException:  # the other kind stands there
            continue


def _write(cat, branch: str, namespace: str, table: str, record: dict, message: str) -> None:
    content = cat.copy_content(cat.content_of(cat.branches[branch].head))
    content.setdefault(namespace, {})[table] = record
    cat.commit_on(branch, content, message)


# ----- the jobs -----

def _plan(cat, request: dict, answer: dict, events: list) -> None:
    branch, namespace, table = _target(cat, request)
    replace = bool(request.get("table_replace"))
    answer.update({"branch_name": branch, "table_name": table, "namespace": namespace,
                   "search_string": request.get("search_string", ""), "table_replace": replace})
    if "table_partitioned_by" in request:
        answer["table_partitioned_by"] = request["table_partitioned_by"]
    files = _files([request.get("search_string", "")])
    schemas = [_schema(f) for f in files]
    conflicts = [f"{path}: schema differs from {files[0]}" for path, s in zip(files, schemas) if s != schemas[0]]
    if _existing(cat, branch, namespace, table) is not None and not replace:
        conflicts.append(f"table {namespace}.{table} exists on {branch}")
    plan = {"branch": branch, "namespace": namespace, "table": table, "replace": replace,
            "partitioned_by": request.get("table_partitioned_by"), "files": files, "schema": schemas[0],
            "conflicts": conflicts}
    events.append({"table_create_plan_done_event": {
        "plan_as_yaml": yaml.safe_dump(plan, sort_keys=False), "success": True,
        "files_to_be_imported": files, "can_auto_apply": not conflicts}})


def _apply(cat, request: dict, answer: dict, events: list) -> None:
    try:
        plan = yaml.safe_load(request.get("plan_as_yaml", ""))
    except yaml.YAMLError as error:
        raise JobFailed(f"invalid plan: {error}")
    if not isinstance(plan, dict) or not {"branch", "namespace", "table", "schema", "files"} <= set(plan):
        raise JobFailed("invalid plan: branch, namespace, table, schema and files are required")
    branch = cat.write_branch(plan["branch"])
    namespace, table = plan["namespace"], plan["table"]
    if _existing(cat, branch, namespace, table) is not None and not plan.get("replace"):
        raise JobFailed(f"table {namespace}.{table} already exists on {branch}")
    rows, size = _stats(plan["files"])
    record = cat.new_table(table, namespace, fields=_fields(plan["schema"]), records=rows, size=size,
                           snapshots=1 if plan["files"] else 0,
                           partitions=[{"name": plan["partitioned_by"], "transform": "identity"}]
                           if plan.get("partitioned_by") else [],
                           properties={"standin.imported-files": json.dumps(plan["files"])})
    _publish(namespace, table, plan["files"], "table")
    _write(cat, branch, namespace, table, record, f"Create table {namespace}.{table}")
    events.append({"table_create_plan_apply_done_event": {"success": True}})


def _import(cat, request: dict, answer: dict, events: list) -> None:
    branch, namespace, table = _target(cat, request)
    answer.update({key: request[key] for key in ("search_string", "import_duplicate_files", "best_effort",
                                                 "continue_on_error", "preview") if key in request})
    answer.update({"branch_name": branch, "table_name": table, "namespace": namespace})
    record = _existing(cat, branch, namespace, table)
    if record is None:
        raise JobFailed(f"table {namespace}.{table} not found on {branch}")
    record = json.loads(json.dumps(record))
    imported = json.loads(record.get("properties", {}).get("standin.imported-files", "[]"))
    columns = {f["name"] for f in record.get("fields", [])}
    files = []
    for path in _files([request.get("search_string", "")]):
        if path in imported and not request.get("import_duplicate_files"):
            continue
        missing = [f["name"] for f in _schema(path) if f["name"] not in columns]
        if missing:
            if request.get("continue_on_error"):
                continue
            raise JobFailed(f"{path}: columns {', '.join(missing)} are not in {namespace}.{table}")
        files.append(path)
    rows, size = _stats(files)
    record["records"] = (record.get("records") or 0) + rows
    record["size"] = (record.get("size") or 0) + size
    record["snapshots"] = (record.get("snapshots") or 0) + 1
    record.setdefault("properties", {})["standin.imported-files"] = json.dumps(imported + files)
    _publish(namespace, table, files, "insert")
    _write(cat, branch, namespace, table, record, f"Import {len(files)} files into {namespace}.{table}")


def _external(cat, request: dict, answer: dict, events: list) -> None:
    branch, namespace, table = _target(cat, request)
    answer.update({"branch_name": branch, "table_name": table, "namespace": namespace})
    files = _files((request.get("search_patterns") or {}).get("patterns") or [])
    if _existing(cat, branch, namespace, table) is not None and not request.get("overwrite"):
        raise JobFailed(f"table {namespace}.{table} already exists on {branch}")
    rows, size = _stats(files)
    record = cat.new_table(table, namespace, kind="EXTERNAL_TABLE", fields=_fields(_schema(files[0])),
                           records=rows, size=size, snapshots=1,
                           properties={"standin.files": json.dumps(files)})
    _publish(namespace, table, files, "view")
    _write(cat, branch, namespace, table, record, f"Create external table {namespace}.{table}")
