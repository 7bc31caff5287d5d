"""The query family's native pieces in _arrow.so, reached through its C table with ctypes (the Client's
query methods call the same functions; bench_query.py measures them end to end), against what a user
would write with pyarrow:

- fetch: flight_fetch + collect_stream + pyarrow import of the C stream, against
  list_flights + do_get().read_all() + concat_tables, from the stand-in's Flight server (its own
  process), with one endpoint and with two;
- files: write_result_file (CSV, JSON lines, Parquet) from a C stream of the table, against
  pyarrow.csv.write_csv, orjson.dumps(table.to_pylist()) and pyarrow.parquet.write_table.

Rows: int64, float64, a 12-character string, a timestamp and a bool, 15% nulls each; BENCH_ROWS
rows (default 10,000,000; JSON against orjson on a tenth of them).

Run: PYTHONPATH=<dev build>/pkg python3 bench/bench_query_core.py
(`--serve ROWS PARTS [LOG]` is the Flight server child, also used by bench_query.py: it prints its port,
serves until its stdin closes, and with LOG records every call it serves there.)
"""

import ctypes
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.flight as fl
import pyarrow.parquet as pq

HERE = Path(__file__).resolve().parent
ROWS = int(os.environ.get("BENCH_ROWS", "10000000"))
BATCH = 65536


def make_table(rows):
    import numpy as np

    rng = np.random.default_rng(7)
    nulls = lambda: rng.random(rows) < 0.15  # noqa: E731
    letters = np.frombuffer(rng.integers(97, 123, rows * 12, dtype=np.uint8).tobytes(), dtype="S12")
    columns = {
        "i": pa.array(rng.integers(-10**12, 10**12, rows), mask=nulls()),
        "f": pa.array(rng.standard_normal(rows), mask=nulls()),
        "s": pa.array(letters.astype(str), pa.string(), mask=nulls()),
        "t": pa.array(rng.integers(0, 2 * 10**15, rows), pa.timestamp("us"), mask=nulls()),
        "b": pa.array(rng.random(rows) < 0.5, mask=nulls()),
    }
    return pa.table(columns).combine_chunks()


def serve(rows, parts, log=None):
    """Child process: the stand-in's Flight server with the table split over `parts` tickets. With `log`
    (a file path), every call served is appended to it as JSON lines: {"id", "start": method} when the call
    starts, then {"id", "method", "criteria" or "ticket", "batches", "rows", "bytes", "error"} when it ends
    ("bytes": IPC body bytes of the batches handed to the transport; a DoGet the client cancels counts what
    was handed on until then). A reader waits for the end line of every call started."""
    sys.path.insert(0, str(HERE.parent / "tests" / "standin"))
    import itertools
    import json
    import threading

    from flight import ResultServer, split_batches

    table = make_table(rows)
    writing = threading.Lock()
    ids = itertools.count(1)
    out = open(log, "a") if log else None

    def write(line):
        if out:
            with writing:
                out.write(json.dumps(line) + "\n")
                out.flush()

    class State:
        lock = threading.RLock()
        flight_token = None
        flight_listing = None
        flight_listing_options = {}
        flight_results = {}

    class Call(fl.ServerMiddleware):
        def __init__(self, entry):
            self.entry = entry

        def call_completed(self, exception):
            kept = ("id", "method", "criteria", "ticket", "batches", "rows", "bytes")
            write({k: self.entry[k] for k in kept if k in self.entry} | {"error": exception and str(exception)})

    class Calls(fl.ServerMiddlewareFactory):
        def start_call(self, info, headers):
            method = {fl.FlightMethod.LIST_FLIGHTS: "ListFlights", fl.FlightMethod.DO_GET: "DoGet"}.get(
                info.method, str(info.method))
            entry = {"id": next(ids), "method": method, "headers": headers, "batches": 0, "rows": 0, "bytes": 0}
            write({"id": entry["id"], "start": method})
            return Call(entry)

    class Server(ResultServer):
        def __init__(self, state, location):
            self.state = state
            fl.FlightServerBase.__init__(self, location, middleware={"recorder": Calls()})

        def _stream(self, entry, batches, result):
            sizes = body_bytes[entry["ticket"].encode()]
            for index, batch in enumerate(ResultServer._stream(entry, batches, result)):
                entry["batches"] += 1
                entry["rows"] += batch.num_rows
                entry["bytes"] += sizes[index]
                yield batch

    state = State()
    body_bytes = {}
    step = -(-rows // parts)
    for p in range(parts):
        part = table.slice(p * step, step)
        ticket = f"part{p}".encode()
        state.flight_results[ticket] = {"table": part, "batches": [BATCH] * (part.num_rows // BATCH) +
                                        ([part.num_rows % BATCH] if part.num_rows % BATCH else [])}
        # Measured once here, so that counting adds nothing to the time of a call.
        body_bytes[ticket] = [pa.ipc.read_message(b.serialize()).body.size
                              for b in split_batches(part, state.flight_results[ticket]["batches"])]
    server = Server(state, "grpc+tcp://127.0.0.1:0")
    print(server.port, flush=True)
    threading.Thread(target=server.serve, daemon=True).start()
    sys.stdin.read()
    os._exit(0)


class ArrowArrayStream(ctypes.Structure):
    _fields_ = [("get_schema", ctypes.c_void_p), ("get_next", ctypes.c_void_p), ("get_last_error", ctypes.c_void_p),
                ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p)]


class FlightQuery(ctypes.Structure):
    _fields_ = [("endpoint", ctypes.c_char_p), ("endpoint_size", ctypes.c_size_t),
                ("token", ctypes.c_char_p), ("token_size", ctypes.c_size_t),
                ("trace_context", ctypes.c_char_p), ("trace_context_size", ctypes.c_size_t),
                ("has_max_rows", ctypes.c_int), ("max_rows", ctypes.c_uint64),
                ("timeout_seconds", ctypes.c_double),
                ("tls_roots_pem", ctypes.c_char_p), ("tls_roots_pem_size", ctypes.c_size_t),
                ("interrupted", ctypes.c_void_p), ("keeps_all", ctypes.c_int)]


FETCH = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(FlightQuery), ctypes.POINTER(ArrowArrayStream),
                         ctypes.POINTER(ctypes.c_char_p))
COLLECT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowArrayStream),
                           ctypes.POINTER(ctypes.c_char_p))
WRITE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.c_int, ctypes.c_char_p,
                         ctypes.c_size_t, ctypes.c_double, ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p))


class Api(ctypes.Structure):
    _fields_ = [("abi_version", ctypes.c_uint32), ("table_size", ctypes.c_uint32), ("arrow_version", ctypes.c_char_p),
                ("free_text", ctypes.c_void_p), ("runtime_arrow_version", ctypes.c_void_p),
                ("flight_fetch", FETCH), ("collect_stream", COLLECT), ("write_result_file", WRITE)]


def load_api():
    import morvane

    library = ctypes.CDLL(str(Path(morvane.__file__).parent / "_arrow.so"), mode=os.RTLD_LOCAL)
    entry = library.morvane_arrow_api
    entry.restype = ctypes.POINTER(Api)
    api = entry().contents
    if api.abi_version != 5:
        raise SystemExit(f"_arrow.so has interface version {api.abi_version}, this bench knows 5")
    return api


def check(status, error):
    if status != 0:
        raise RuntimeError(f"status {status}: {error.value.decode() if error.value else ''}")


def ours_fetch(api, endpoint):
    # keeps_all: the table collection keeps every batch, as Client.query does.
    query = FlightQuery(endpoint.encode(), len(endpoint), b"", 0, None, 0, 0, 0, 60.0, None, 0, None, 1)
    source, collected, error = ArrowArrayStream(), ArrowArrayStream(), ctypes.c_char_p()
    check(api.flight_fetch(ctypes.byref(query), ctypes.byref(source), ctypes.byref(error)), error)
    check(api.collect_stream(ctypes.byref(source), ctypes.byref(collected), ctypes.byref(error)), error)
    return pa.RecordBatchReader._import_from_c(ctypes.addressof(collected)).read_all()


def plain_fetch(endpoint):
    client = fl.FlightClient(endpoint.replace("http://", "grpc+tcp://"))
    tables = [client.do_get(e.ticket).read_all() for info in client.list_flights(b'{"max_rows":null}')
              for e in info.endpoints]
    client.close()
    return pa.concat_tables(tables)


def ours_write(api, table, fmt, path):
    stream, error = ArrowArrayStream(), ctypes.c_char_p()
    pa.RecordBatchReader.from_batches(table.schema, table.to_batches(BATCH))._export_to_c(ctypes.addressof(stream))
    encoded = str(path).encode()
    check(api.write_result_file(ctypes.byref(stream), fmt, encoded, len(encoded), 60.0, None, ctypes.byref(error)),
          error)


def best(fn, runs=3):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def report(name, rows, ours, theirs):
    print(f"{name:<34} ours {rows / ours / 1e6:7.2f} M rows/s   reference {rows / theirs / 1e6:7.2f} M rows/s"
          f"   ratio {theirs / ours:5.2f}")


def main():
    if len(sys.argv) in (4, 5) and sys.argv[1] == "--serve":
        serve(int(sys.argv[2]), int(sys.argv[3]), *sys.argv[4:])
        return
    api = load_api()
    for parts in (1, 2):
        server = subprocess.Popen([sys.executable, __file__, "--serve", str(ROWS), str(parts)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            endpoint = f"http://127.0.0.1:{int(server.stdout.readline())}"
            assert ours_fetch(api, endpoint).num_rows == plain_fetch(endpoint).num_rows == ROWS
            report(f"fetch, {parts} endpoint(s)", ROWS, best(lambda: ours_fetch(api, endpoint)),
                   best(lambda: plain_fetch(endpoint)))
        finally:
            server.stdin.close()
            server.wait()

    table = make_table(ROWS)
    with tempfile.TemporaryDirectory() as folder:
        out = Path(folder)
        report("CSV vs pyarrow.csv.write_csv", ROWS, best(lambda: ours_write(api, table, 1, out / "a.csv")),
               best(lambda: pacsv.write_csv(table, out / "b.csv")))
        report("Parquet vs pq.write_table", ROWS, best(lambda: ours_write(api, table, 4, out / "a.parquet")),
               best(lambda: pq.write_table(table, out / "b.parquet")))
        try:
            import orjson
        except ImportError:
            print("JSON lines: orjson is not installed")
            return
        small = table.slice(0, ROWS // 10)
        report("JSON lines vs orjson(to_pylist)", small.num_rows,
               best(lambda: ours_write(api, small, 3, out / "a.jsonl")),
               best(lambda: (out / "b.json").write_bytes(orjson.dumps(small.to_pylist())), runs=1))


if __name__ == "__main__":
    main()
