"""The query family through the Client's methods, end to end, against what a user writes by hand.

Each measurement runs in its own child process, so its peak memory (max RSS above an idle child that
has imported the same modules) can be printed beside its ratio. The job service is the stand-in's
(each of our calls is a scripted query job that announces the result); the result comes from a
Flight server child holding the bench table (bench_query_core.py --serve), split over 1 or 2
endpoints. References: list_flights + do_get().read_all() + concat_tables (query), the same then
pyarrow.parquet.write_table / pyarrow.csv.write_csv (files), orjson.dumps(table.to_pylist()) and
DuckDB's COPY ... TO (JSON, a tenth of the rows), a per-batch to_pylist over do_get (rows), and a
grpcio + pyarrow.flight script making the same four calls (latency of SELECT 1).

Rows: BENCH_ROWS (default 10,000,000) of int64, float64, a 12-character string, a timestamp and a
bool, 15% nulls each. One warm-up run, then the best of BENCH_RUNS (default 3) timed runs.

Run: PYTHONPATH=<dev build>/pkg python3 bench/bench_query.py
"""

import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
ROWS = int(os.environ.get("BENCH_ROWS", "10000000"))
RUNS = int(os.environ.get("BENCH_RUNS", "3"))
SERVICE = "mrvn_proto.commander.service.v2.V2CommanderService"


# ----- the measurements (each runs in a child: argv = --measure NAME CONFIG_JSON) -------------------------

def script_job(standin, endpoint, job_id="bench-job"):
    standin.script_grpc("QueryRun", {"job_response_common": {"job_id": job_id}})
    standin.script_stream([
        {"job_id": job_id, "runner_event": {"flight_server_start": {"endpoint": endpoint, "magic_token": ""}}},
        {"job_id": job_id, "runner_event": {"job_completion": {"job_id": job_id, "success": {}}}}])


def plain_table(endpoint):
    import pyarrow as pa
    import pyarrow.flight as fl

    client = fl.FlightClient(endpoint.replace("http://", "grpc+tcp://"))
    tables = [client.do_get(e.ticket).read_all() for info in client.list_flights(b'{"max_rows":null}')
              for e in info.endpoints]
    client.close()
    return pa.concat_tables(tables)


def plain_readers(endpoint):
    import pyarrow.flight as fl

    client = fl.FlightClient(endpoint.replace("http://", "grpc+tcp://"))
    for info in client.list_flights(b'{"max_rows":null}'):
        for e in info.endpoints:
            yield client.do_get(e.ticket)


def measure(name, config):
    import pyarrow as pa
    import pyarrow.csv as pacsv
    import pyarrow.parquet as pq

    import morvane
    from standin.client import Standin

    standin = Standin(None, config["standin"])
    endpoint = config["flight"]
    out = Path(config["folder"])
    rows = config["rows"]
    os.environ.update(config["env"])
    client = morvane.Client(client_timeout=600)

    def ours(call):
        def run():
            script_job(standin, endpoint)
            return call()
        return run

    def json_rows():
        return pa.Table.from_batches(plain_table(endpoint).to_batches()).slice(0, rows // 10)

    work = {
        "idle": lambda: None,
        "query": ours(lambda: client.query("SELECT")),
        "plain_query": lambda: plain_table(endpoint),
        "parquet": ours(lambda: client.query_to_parquet_file(out / "a.parquet", "SELECT")),
        "plain_parquet": lambda: pq.write_table(plain_table(endpoint), out / "b.parquet"),
        "csv": ours(lambda: client.query_to_csv_file(out / "a.csv", "SELECT")),
        "plain_csv": lambda: pacsv.write_csv(plain_table(endpoint), out / "b.csv"),
        "json": ours(lambda: client.query_to_json_file(out / "a.jsonl", "SELECT", file_format="jsonl",
                                                       max_rows=rows // 10)),
        "rows": ours(lambda: sum(1 for _ in client.query_to_generator("SELECT"))),
        "plain_rows": lambda: sum(1 for reader in plain_readers(endpoint) for chunk in reader
                                  for _ in chunk.data.to_pylist()),
    }
    if name == "plain_json":
        import orjson

        table = json_rows()
        work[name] = lambda: (out / "b.json").write_bytes(orjson.dumps(table.to_pylist()))
    if name == "duckdb_json":
        import duckdb

        con = duckdb.connect()
        con.register("bench_rows", json_rows())
        work[name] = lambda: con.execute(f"COPY (SELECT * FROM bench_rows) TO '{out / 'c.json'}' (FORMAT JSON)")
    if name in ("latency", "plain_latency"):
        return latency(name, standin, client)
    fn = work[name]
    if name not in ("idle", "plain_json"):
        fn()  # warm-up: libraries loaded, connections made, as in a session that has queried before
    times = []
    for _ in range(1 if name in ("idle", "plain_json") else RUNS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def latency(name, standin, client):
    """Median seconds of SELECT 1 through the client, or through grpcio + pyarrow.flight by hand."""
    import grpc
    import pyarrow.flight as fl

    from standin.client import job_messages

    messages = job_messages()
    env = os.environ
    target = env["MORVANE_API_ENDPOINT"].replace("http://", "")
    channel = grpc.insecure_channel(target)
    query_run = channel.unary_unary(f"/{SERVICE}/QueryRun", request_serializer=lambda m: m.SerializeToString(),
                                    response_deserializer=messages["QueryRun"][1].FromString)
    subscribe = channel.unary_stream(f"/{SERVICE}/SubscribeLogs", request_serializer=lambda m: m.SerializeToString(),
                                     response_deserializer=messages["SubscribeLogs"][1].FromString)
    metadata = [("authorization", f"Bearer {env['MORVANE_API_KEY']}")]

    def by_hand():
        reply = query_run(messages["QueryRun"][0](sql_query="SELECT 1"), metadata=metadata, timeout=30)
        job_id = reply.job_response_common.job_id
        found = None
        for event in subscribe(messages["SubscribeLogs"][0](job_id=job_id), metadata=metadata, timeout=30):
            which = event.runner_event.WhichOneof("event")
            if which == "flight_server_start":
                found = event.runner_event.flight_server_start
            elif which == "job_completion":
                break
        flight = fl.FlightClient(found.endpoint.replace("http://", "grpc+tcp://"))
        options = fl.FlightCallOptions(headers=[(b"authorization", f"Bearer {found.magic_token}".encode())])
        tables = [flight.do_get(e.ticket, options).read_all()
                  for info in flight.list_flights(b'{"max_rows":null}', options) for e in info.endpoints]
        flight.close()
        return tables

    call = by_hand if name == "plain_latency" else (lambda: client.query("SELECT 1"))
    times = []
    for i in range(40):
        standin.script_query_job("lat", {"one": [1]})
        start = time.perf_counter()
        call()
        if i >= 5:  # warm-up: connections, first imports
            times.append(time.perf_counter() - start)
    return statistics.median(times)


# ----- the parent: servers, children, ratios -----------------------------------------------------------

def run_child(name, config):
    """(seconds, peak RSS in bytes) of one measurement in a fresh process."""
    child = subprocess.Popen([sys.executable, __file__, "--measure", name, json.dumps(config)],
                             stdout=subprocess.PIPE, text=True)
    output = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.stdout.close()
    if status != 0:
        raise SystemExit(f"measurement {name} failed with status {status}")
    return float(output.strip().splitlines()[-1]), usage.ru_maxrss * 1024


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--measure":
        print(measure(sys.argv[2], json.loads(sys.argv[3])))
        return
    sys.path.insert(0, str(HERE))
    import bench_query_core as core
    from standin.client import Standin

    standin = Standin.start()
    env = {**standin.client_env(), "HOME": tempfile.mkdtemp()}
    table_bytes = core.make_table(min(ROWS, 100000)).nbytes * ROWS / min(ROWS, 100000)
    print(f"{ROWS:,} rows (about {table_bytes / 2**20:,.0f} MiB as Arrow), best of {RUNS}; "
          f"peak = max RSS above an idle child, / table size")
    try:
        for parts in (1, 2):
            server = subprocess.Popen([sys.executable, str(HERE / "bench_query_core.py"), "--serve", str(ROWS),
                                       str(parts)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                flight = f"http://127.0.0.1:{int(server.stdout.readline())}"
                with tempfile.TemporaryDirectory() as folder:
                    config = {"standin": standin.info, "flight": flight, "folder": folder, "rows": ROWS, "env": env}
                    _, idle = run_child("idle", config)

                    def pair(title, ours, theirs, rows=ROWS, goal=""):
                        (t1, m1), (t2, m2) = run_child(ours, config), run_child(theirs, config)
                        print(f"{title:<46} ours {rows / t1 / 1e6:6.2f} M rows/s  ref {rows / t2 / 1e6:6.2f} M rows/s"
                              f"  ratio {t2 / t1:5.2f}  peak ours {(m1 - idle) / table_bytes:5.2f}"
                              f" ref {(m2 - idle) / table_bytes:5.2f}  {goal}")

                    pair(f"query, {parts} endpoint(s) vs do_get+concat", "query", "plain_query",
                         goal="(goal >= 1.0, peak <= 1.15)" if parts == 1 else "(goal >= 1.2 vs sequential)")
                    if parts == 2:
                        continue
                    pair("query_to_parquet_file vs pq.write_table", "parquet", "plain_parquet",
                         goal="(goal >= 1.8, peak <= 1/3 of ref)")
                    pair("query_to_csv_file vs pyarrow.csv.write_csv", "csv", "plain_csv", goal="(goal >= 3)")
                    pair("query_to_json_file (jsonl) vs orjson", "json", "plain_json", rows=ROWS // 10,
                         goal="(goal >= 10)")
                    pair("query_to_json_file (jsonl) vs DuckDB COPY", "json", "duckdb_json", rows=ROWS // 10,
                         goal="(goal >= 0.8)")
                    pair("query_to_generator vs per-batch to_pylist", "rows", "plain_rows", goal="(goal >= 0.95)")
                    (ours, _), (theirs, _) = run_child("latency", config), run_child("plain_latency", config)
                    print(f"{'query(SELECT 1) latency vs grpcio+flight':<46} ours {ours * 1e3:6.2f} ms"
                          f"        ref {theirs * 1e3:6.2f} ms        ratio {theirs / ours:5.2f}  (goal >= 1.0)")
            finally:
                server.stdin.close()
                server.wait()
    finally:
        standin.stop()


if __name__ == "__main__":
    main()
