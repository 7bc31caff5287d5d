"""The query family through the Client's methods, end to end, against what a user writes by hand.

Same work on both sides: every measurement (ours and the reference) makes the job-service calls of a
query (QueryRun, then SubscribeLogs until the job completes: ours through the Client, the reference
through grpcio with the stand-in's own message classes) and then fetches the result from a Flight
server child holding the bench table (bench_query_core.py --serve), split over 1 or 2 endpoints.
The stand-in is scripted before the clock starts, so the time of scripting stays out.

The same work is checked on the servers' own records, in every round: after each child the parent reads
the calls the Flight server child logged for it (JSON lines, from an offset) and the job-service calls
the stand-in recorded (since an id), and stops (SystemExit, naming the comparison and the calls that
differ) unless ours and the reference (and the base) made the same calls: the same ListFlights with the
same criteria, the same DoGet tickets (a multiset) with the same rows sent per DoGet, and as many
QueryRun and SubscribeLogs. Where the listing asks for max_rows (the JSON cases), a DoGet the client
cancels may have sent more or fewer batches by the time the server sees the cancel, so there the rows
handed to the caller (counted after the clock stops) are compared instead of the rows sent; both are
printed. The latency child runs both sides, told apart by job ids, tickets and Flight tokens ending in
"ours" or "ref" on the stand-in's own Flight server: its calls are compared side against side.

References (the strongest a competent user writes with pyarrow): the listing read first, then
do_get().read_all() per endpoint and concat_tables (query); the same then pyarrow.parquet.write_table
or pyarrow.csv.write_csv (files); orjson.dumps(table.to_pylist()) and DuckDB's COPY ... TO (JSON, on a
tenth of the rows, fetched the same way); to_pylist per batch over do_get (rows); the same four calls
by grpcio + pyarrow.flight (latency of SELECT 1; both in one child, alternating call by call).

Rounds: BENCH_ROUNDS (default 5). In each round every comparison runs ours and the reference once
each, in a fresh child process, alternating which goes first; each child runs the work once untimed
(libraries loaded, connections made) and once timed. Printed: the median with min and max of each
side, the ratio of medians with the min and max of the per-round ratios, and the peak memory of each
side (max RSS of the child above an idle child that imported the same modules, over the Arrow size
of the whole table; median over rounds).

Rows: BENCH_ROWS (default 10,000,000) of int64, float64, a 12-character string, a timestamp and a
bool, 15% nulls each.

BENCH_BASELINE (the package folder of another build, for example an earlier commit's): its Client is
measured as a third side in the same rounds ("base", ratio = base time / ours), each side going first
in turn. BENCH_CASES (comma-separated measurement names of ours, e.g. "parquet,csv") keeps only those
comparisons. BENCH_FOLDER: where the result files are written (a new folder inside it, removed at the
end; default: a new folder in the system's temporary directory); it is printed with the type of its
filesystem, since page-cache writeback on a disk weighs much on the file methods and tmpfs has none (e.g.
BENCH_FOLDER=/dev/shm). The load average is printed before every round: the machine may be shared.

Run: PYTHONPATH=<dev build>/pkg python3 bench/bench_query.py
"""

import json
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time
from collections import Counter, defaultdict
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
ROWS = int(os.environ.get("BENCH_ROWS", "10000000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
LATENCY_CALLS = 30
SERVICE = "mrvn_proto.commander.service.v2.V2CommanderService"


# ----- the measurements (each runs in a child: argv = --measure NAME CONFIG_JSON) -------------------------

def script_job(standin, endpoint, job_id="bench-job"):
    standin.script_grpc("QueryRun", {"job_response_common": {"job_id": job_id}})
    standin.script_stream([
        {"job_id": job_id, "runner_event": {"flight_server_start": {"endpoint": endpoint, "magic_token": "t"}}},
        {"job_id": job_id, "runner_event": {"job_completion": {"job_id": job_id, "success": {}}}}])


class ByHand:
    """The job-service calls and the Flight fetch as a user writes them with grpcio + pyarrow.flight."""

    def __init__(self):
        import grpc

        from standin.client import job_messages

        self.messages = job_messages()
        channel = grpc.insecure_channel(os.environ["MORVANE_API_ENDPOINT"].replace("http://", ""))
        self.query_run = channel.unary_unary(
            f"/{SERVICE}/QueryRun", request_serializer=lambda m: m.SerializeToString(),
            response_deserializer=self.messages["QueryRun"][1].FromString)
        self.subscribe = channel.unary_stream(
            f"/{SERVICE}/SubscribeLogs", request_serializer=lambda m: m.SerializeToString(),
            response_deserializer=self.messages["SubscribeLogs"][1].FromString)
        self.metadata = [("authorization", f"Bearer {os.environ['MORVANE_API_KEY']}")]

    def start(self, sql, max_rows=None):
        """(Flight client, call options, endpoints) of a query job, as the job announced them."""
        import pyarrow.flight as fl

        reply = self.query_run(self.messages["QueryRun"][0](sql_query=sql), metadata=self.metadata, timeout=60)
        job_id = reply.job_response_common.job_id
        found = None
        for event in self.subscribe(self.messages["SubscribeLogs"][0](job_id=job_id), metadata=self.metadata,
                                    timeout=60):
            which = event.runner_event.WhichOneof("event")
            if which == "flight_server_start":
                found = event.runner_event.flight_server_start
            elif which == "job_completion":
                break
        flight = fl.FlightClient(found.endpoint.replace("http://", "grpc+tcp://"))
        options = fl.FlightCallOptions(headers=[(b"authorization", f"Bearer {found.magic_token}".encode())])
        criteria = json.dumps({"max_rows": max_rows}, separators=(",", ":")).encode()
        # The listing is read whole before the first do_get (pyarrow's list_flights generator keeps its
        # signal handler alive while suspended; a do_get inside the loop makes pyarrow print a warning).
        endpoints = [e for info in list(flight.list_flights(criteria, options)) for e in info.endpoints]
        return flight, options, endpoints

    def table(self, sql="SELECT", max_rows=None):
        import pyarrow as pa

        flight, options, endpoints = self.start(sql, max_rows)
        if max_rows is None:
            tables = [flight.do_get(e.ticket, options).read_all() for e in endpoints]
            flight.close()
            return pa.concat_tables(tables)
        # As the client does: batches up to max_rows, the last one cut (a server may send more).
        batches, left = [], max_rows
        for e in endpoints:
            reader = flight.do_get(e.ticket, options)
            for chunk in reader:
                batches.append(chunk.data.slice(0, left))
                left -= batches[-1].num_rows
                if left == 0:
                    reader.cancel()
                    break
            if left == 0:
                break
        flight.close()
        return pa.Table.from_batches(batches, reader.schema)

    def rows(self, sql="SELECT"):
        flight, options, endpoints = self.start(sql)
        count = 0
        for e in endpoints:
            for chunk in flight.do_get(e.ticket, options):
                count += len(chunk.data.to_pylist())
        flight.close()
        return count


def measure(name, config):
    """Seconds of one timed run of `name` (after one untimed run)."""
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
    hand = ByHand()

    def plain_json():
        import orjson

        table = hand.table(max_rows=rows // 10)
        (out / "b.json").write_bytes(orjson.dumps(table.to_pylist()))
        return table.num_rows

    def duckdb_json():
        import duckdb

        bench_rows = hand.table(max_rows=rows // 10)  # noqa: F841 (DuckDB finds it by name)
        duckdb.connect().execute(f"COPY (SELECT * FROM bench_rows) TO '{out / 'c.json'}' (FORMAT JSON)")
        return bench_rows.num_rows

    work = {
        "idle": lambda: None,
        "query": lambda: client.query("SELECT"),
        "plain_query": lambda: hand.table(),
        "parquet": lambda: client.query_to_parquet_file(out / "a.parquet", "SELECT"),
        "plain_parquet": lambda: pq.write_table(hand.table(), out / "b.parquet"),
        "csv": lambda: client.query_to_csv_file(out / "a.csv", "SELECT"),
        "plain_csv": lambda: pacsv.write_csv(hand.table(), out / "b.csv"),
        "json": lambda: client.query_to_json_file(out / "a.jsonl", "SELECT", file_format="jsonl",
                                                  max_rows=rows // 10),
        "plain_json": plain_json,
        "duckdb_json": duckdb_json,
        "rows": lambda: sum(1 for _ in client.query_to_generator("SELECT")),
        "plain_rows": lambda: hand.rows(),
    }
    def handed(value):
        """Rows the caller got (None where the work keeps no count), counted after the clock stops."""
        if name == "json":
            with open(out / "a.jsonl", "rb") as lines:
                return sum(1 for _ in lines)
        value = getattr(value, "num_rows", value)
        return value if isinstance(value, int) else None

    if name == "latency":
        return latency(standin, client, hand)
    fn = work[name]
    if name == "idle":
        return {"times": [0.0], "handed": []}
    script_job(standin, endpoint)
    first = handed(fn())
    script_job(standin, endpoint)
    start = time.perf_counter()
    value = fn()
    seconds = time.perf_counter() - start
    return {"times": [seconds], "handed": [first, handed(value)]}


def latency(standin, client, hand):
    """Seconds of each SELECT 1 (after 5 untimed pairs), ours and by hand alternating call by call in
    this one process, so that both meet the same load: [ours..., ref...]. The job ids (and so the
    tickets and Flight tokens) end in the side's name, so that the stand-in's records tell them apart."""
    times = ([], [])
    for i in range(LATENCY_CALLS + 5):
        for side in ((0, 1) if i % 2 == 0 else (1, 0)):
            standin.script_query_job("lat-ref" if side else "lat-ours", {"one": [1]})
            start = time.perf_counter()
            (hand.table if side else client.query)("SELECT 1")
            if i >= 5:
                times[side].append(time.perf_counter() - start)
    return times


# ----- the parent: servers, children, checks of the work, rounds, the table ---------------------------------

class Records:
    """The calls the servers recorded since the last `take`: the Flight server child's JSON-lines log,
    read from an offset, and the stand-in's own records of job-service and Flight calls, read since an id."""

    def __init__(self, standin, log):
        self.standin, self.log, self.offset = standin, log, 0
        self.mark = max([0] + [c["id"] for c in standin.grpc_calls() + standin.flight_calls()])

    def take(self):
        """(Flight calls, job-service calls) since the last take. Waits for the end line of every call the
        Flight server started: a DoGet the client cancelled ends when the server sees the cancel."""
        deadline = time.monotonic() + 60
        while True:
            with open(self.log, "rb") as log:
                log.seek(self.offset)
                text = log.read()
            text = text[:text.rfind(b"\n") + 1]
            lines = [json.loads(line) for line in text.splitlines()]
            ended = [line for line in lines if "method" in line]
            if 2 * len(ended) == len(lines):
                break
            if time.monotonic() > deadline:
                raise SystemExit("the Flight server did not end its calls within 60 s")
            time.sleep(0.05)
        self.offset += len(text)
        jobs = self.standin.grpc_calls(since=self.mark)
        flight = self.standin.flight_calls(since=self.mark)
        self.mark = max([self.mark] + [c["id"] for c in jobs + flight])
        return ended + flight, jobs


def work_of(flight, jobs, handed=None):
    """(what one side asked the servers for, rows the Flight server sent). The work is a multiset: each
    ListFlights with its criteria, each DoGet with its ticket and the rows sent, each job-service call by
    name. When the listing asked for max_rows, a DoGet the client cancels may have sent more or fewer
    batches by the time the server sees the cancel: the rows handed to the caller count instead."""
    cut = any(json.loads(c["criteria"] or "{}").get("max_rows") is not None
              for c in flight if c["method"] == "ListFlights")
    work = Counter((c["method"],) for c in jobs)
    for c in flight:
        if c["method"] == "ListFlights":
            work["ListFlights", c["criteria"]] += 1
        else:
            work[(c["method"], c.get("ticket")) + (() if cut else (c.get("rows"),))] += 1
    if cut:
        work["rows handed", tuple(handed)] += 1
    return work, sum(c.get("rows") or 0 for c in flight if c["method"] == "DoGet")


def latency_sides(flight, jobs):
    """The works of ours and the reference in the latency child: the side's name ends its job id, ticket
    and Flight token; a QueryRun belongs to the SubscribeLogs that follows it."""
    split = defaultdict(lambda: ([], []))
    for c in flight:
        name = c.get("ticket") or c["headers"].get("authorization", ["none"])[0]
        split[name.rpartition("-")[2]][0].append({**c, "ticket": "lat"} if "ticket" in c else c)
    side = "none"
    for c in sorted(jobs, key=lambda c: -c["id"]):
        if c["method"] == "SubscribeLogs":
            side = c["request"]["job_id"].rpartition("-")[2]
        split[side][1].append(c)
    return work_of(*split["ours"]), work_of(*split["ref"])


def same_work(title, ours, theirs, other="reference"):
    """The line telling the work checked; stops the bench when the two sides did not do the same."""
    (work, sent), (their_work, their_sent) = ours, theirs
    if work != their_work:
        raise SystemExit(f"not the same work in '{title}': only ours {dict(work - their_work)}, "
                         f"only the {other} {dict(their_work - work)}")
    count = lambda kind: sum(n for key, n in work.items() if key[0] == kind)  # noqa: E731
    handed = [key[1] for key in work if key[0] == "rows handed"]
    rows = (f"{sum(r or 0 for r in handed[0]):,} rows handed to the caller (sent: ours {sent:,}, {other} "
            f"{their_sent:,}), " if handed else f"{sent:,} rows sent, " if sent else "")
    return (f"same work checked: {count('ListFlights')} ListFlights, {count('DoGet')} DoGet, {rows}"
            f"{count('QueryRun')} QueryRun, {count('SubscribeLogs')} SubscribeLogs per side")


def run_child(name, config, records, pythonpath=None):
    """(the child's answer, peak RSS in bytes, (Flight calls, job-service calls)) of one measurement in a
    fresh process."""
    env = None if pythonpath is None else {**os.environ, "PYTHONPATH": pythonpath}
    child = subprocess.Popen([sys.executable, __file__, "--measure", name, json.dumps(config)],
                             stdout=subprocess.PIPE, text=True, env=env)
    output = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.stdout.close()
    if status != 0:
        raise SystemExit(f"measurement {name} failed with status {status}")
    return json.loads(output.strip().splitlines()[-1]), usage.ru_maxrss * 1024, records.take()


def filesystem(path):
    """The type of the filesystem `path` lies on: its longest mount point in /proc/self/mounts."""
    path, found = os.path.realpath(path), ("", "unknown")
    with open("/proc/self/mounts") as mounts:
        for line in mounts:
            _, point, kind = line.split()[:3]
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m[1], 8)), point)
            if (path + "/").startswith(point.rstrip("/") + "/") and len(point) >= len(found[0]):
                found = (point, kind)
    return found[1]


def environment():
    import pyarrow as pa

    affinity = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    try:
        import duckdb
        duck = duckdb.__version__
    except ImportError:
        duck = "missing"
    try:
        import orjson
        orj = orjson.__version__
    except ImportError:
        orj = "missing"
    return (f"python {platform.python_version()}, pyarrow {pa.__version__}, duckdb {duck}, orjson {orj}; "
            f"{platform.machine()} {platform.system()} {platform.release()}; {os.cpu_count()} CPUs visible, "
            f"{affinity} usable, load average {load}")


def spread(values, scale=1.0, digits=2):
    values = [v * scale for v in values]
    return f"{statistics.median(values):.{digits}f} [{min(values):.{digits}f}-{max(values):.{digits}f}]"


def load():
    return ", ".join(f"{x:.2f}" for x in os.getloadavg())


def cases(parts):
    """(title, ours, reference, rows, goal) of each comparison run against a server of `parts` endpoints."""
    pairs = [("query vs grpcio + do_get + concat", "query", "plain_query", ROWS,
              "goal >= 1.0, peak <= 1.15" if parts == 1 else "goal >= 1.2 vs sequential")]
    if parts == 1:
        pairs += [
            ("query_to_parquet_file vs pq.write_table", "parquet", "plain_parquet", ROWS,
             "goal >= 1.8, peak <= 1/3 of ref"),
            ("query_to_csv_file vs pyarrow.csv.write_csv", "csv", "plain_csv", ROWS, "goal >= 3"),
            ("query_to_json_file (jsonl) vs orjson", "json", "plain_json", ROWS // 10, "goal >= 10"),
            ("query_to_json_file (jsonl) vs DuckDB COPY", "json", "duckdb_json", ROWS // 10, "goal >= 0.8"),
            ("query_to_generator vs per-batch to_pylist", "rows", "plain_rows", ROWS, "goal >= 0.95"),
            ("query('SELECT 1') latency vs grpcio + flight", "latency", None, 0, "goal >= 1.0")]
    chosen = [c for c in os.environ.get("BENCH_CASES", "").split(",") if c]
    return [p for p in pairs if p[1] in chosen] if chosen else pairs


def measure_rounds(pairs, config, records, baseline):
    """Per comparison: (times of ours, ref, base, peaks of ours, ref, base), and the line of the work
    checked (every round)."""
    _, idle, _ = run_child("idle", config, records)
    idle_base = run_child("idle", config, records, baseline)[1] if baseline else idle
    results = [([], [], [], [], [], []) for _ in pairs]
    checked = [""] * len(pairs)
    for r in range(ROUNDS):
        print(f"  round {r + 1}: load average {load()}", flush=True)
        for i, (title, ours, theirs, _, _) in enumerate(pairs):
            if ours == "latency":  # both sides in one child, call by call
                (t_ours, t_ref), _, calls = run_child(ours, config, records)
                results[i][0].append(statistics.median(t_ours))
                results[i][1].append(statistics.median(t_ref))
                checked[i] = same_work(title, *latency_sides(*calls))
                if baseline:
                    (t_base, _), _, calls = run_child(ours, config, records, baseline)
                    results[i][2].append(statistics.median(t_base))
                    same_work(title + " (base child)", *latency_sides(*calls))
                continue
            sides = [(0, ours, None), (1, theirs, None)]
            if baseline:
                sides.append((2, ours, baseline))
            shift = r % len(sides)
            works = {}
            for side, name, path in sides[shift:] + sides[:shift]:
                answer, peak, calls = run_child(name, config, records, path)
                results[i][side].append(answer["times"][0])
                results[i][3 + side].append(max(peak - (idle_base if side == 2 else idle), 0))
                works[side] = work_of(*calls, answer["handed"])
            checked[i] = same_work(title, works[0], works[1])
            if baseline:
                same_work(title, works[0], works[2], "base")
    return results, checked


def report(pairs, results, checked, table_bytes, cores):
    for (title, _, _, rows, goal), (t_ours, t_ref, t_base, m_ours, m_ref, m_base), line in zip(
            pairs, results, checked):
        ratios = [b / a for a, b in zip(t_ours, t_ref)]
        ratio = statistics.median(t_ref) / statistics.median(t_ours)
        if rows:
            peak = (f"peak ours {statistics.median(m_ours) / table_bytes:4.2f}"
                    f" ref {statistics.median(m_ref) / table_bytes:4.2f}")
            print(f"  {title:<45} ours {spread([rows / t / 1e6 for t in t_ours])}"
                  f"  ref {spread([rows / t / 1e6 for t in t_ref])}")
        else:
            peak = ""
            print(f"  {title:<45} ours {spread(t_ours, 1e3)} ms  ref {spread(t_ref, 1e3)} ms"
                  f" (per-round medians of {LATENCY_CALLS} calls each, alternating in one process)")
        print(f"  {'':<45} ratio {ratio:4.2f} [{min(ratios):4.2f}-{max(ratios):4.2f}] on {cores} cores"
              f"  {peak}  ({goal})")
        if t_base:
            base_ratios = [b / a for a, b in zip(t_ours, t_base)]
            base_peak = f"peak base {statistics.median(m_base) / table_bytes:4.2f}" if rows else ""
            shown = spread([rows / t / 1e6 for t in t_base]) if rows else spread(t_base, 1e3) + " ms"
            print(f"  {'':<45} base {shown}; base/ours "
                  f"{statistics.median(t_base) / statistics.median(t_ours):4.2f} "
                  f"[{min(base_ratios):4.2f}-{max(base_ratios):4.2f}]  {base_peak}")
        print(f"  {'':<45} {line}")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--measure":
        print(json.dumps(measure(sys.argv[2], json.loads(sys.argv[3]))))
        return
    sys.path.insert(0, str(HERE))
    import bench_query_core as core
    from standin.client import Standin

    print(environment())
    baseline = os.environ.get("BENCH_BASELINE")
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    if baseline:
        print(f"baseline: {baseline}")
    target = os.environ.get("BENCH_FOLDER")
    if target:
        os.makedirs(target, exist_ok=True)
    standin = Standin.start()
    try:
        with tempfile.TemporaryDirectory() as scratch, tempfile.TemporaryDirectory(dir=target) as folder:
            env = {**standin.client_env(), "HOME": scratch}
            config = {"standin": standin.info, "folder": folder, "rows": ROWS, "env": env}
            table_bytes = core.make_table(min(ROWS, 100000)).nbytes * ROWS / min(ROWS, 100000)
            print(f"{ROWS:,} rows (about {table_bytes / 2**20:,.0f} MiB as Arrow), {ROUNDS} rounds, interleaved; "
                  f"result files in {folder} ({filesystem(folder)}).")
            print("Throughput in M rows/s as median [min-max]; ratio = reference time / ours, of the medians "
                  "[min-max of the per-round ratios]; peak = max RSS above an idle child / table size (median).")
            for parts in (1, 2):
                pairs = cases(parts)
                if not pairs:
                    continue
                log = os.path.join(scratch, f"flight-calls-{parts}.jsonl")
                server = subprocess.Popen([sys.executable, str(HERE / "bench_query_core.py"), "--serve", str(ROWS),
                                           str(parts), log], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                try:
                    config["flight"] = f"http://127.0.0.1:{int(server.stdout.readline())}"
                    results, checked = measure_rounds(pairs, config, Records(standin, log), baseline)
                    print(f"\n{parts} endpoint(s):")
                    report(pairs, results, checked, table_bytes, cores)
                finally:
                    server.stdin.close()
                    server.wait()
    finally:
        standin.stop()


if __name__ == "__main__":
    main()
