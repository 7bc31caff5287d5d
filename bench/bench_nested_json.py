"""JSON lines of a nested column against the same values flat: write_result_file in _arrow.so, reached
through its C table with ctypes (as bench_query_core.py does), from a C stream of one batch.

Cases: `list<timestamp[us, tz=Europe/Oslo]>` with 4 items a row, and the same values as a plain
`timestamp[us, tz=Europe/Oslo]` column (one value a row), at each size of BENCH_ITEMS (items,
comma-separated; default 1,000,000 and 4,000,000). The whole column is one batch, as a server may
send it; the writer formats it in slices on Arrow's CPU pool. No server is involved: the batch is
built in the measuring process before the clock starts.

Rounds: BENCH_ROUNDS (default 5). Every round runs every case once per side, each in a fresh child
process, in an order rotated round by round; a child builds its batch, writes 1,000 items of the same
column untimed (the zone database and the thread pool loaded), then writes the whole batch once,
timed. Printed: the median with min and max of each case, in seconds and in M items/s, the memory the
write added (max RSS after the write above max RSS before it, median), and nested time / flat time.

BENCH_BASELINE (the package folder of another build, for example an earlier commit's or the installed
one's site-packages): measured as a second side in the same rounds ("base", base time / ours per
case); the files both sides write are compared byte for byte (same work). BENCH_FOLDER: where the files
are written (printed with its filesystem type; e.g. /dev/shm to leave the disk out).

Run: PYTHONPATH=<dev build>/pkg python3 bench/bench_nested_json.py
"""

import ctypes
import hashlib
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ITEMS = [int(n) for n in os.environ.get("BENCH_ITEMS", "1000000,4000000").split(",")]
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
PER_ROW = 4
JSON_LINES = 3  # the C table's format code
TIMEOUT = 3600.0  # seconds a batch may take: the old way took about a minute for 4M nested items


def make_batch(shape, items):
    import numpy as np
    import pyarrow as pa

    rng = np.random.default_rng(11)
    zoned = pa.timestamp("us", "Europe/Oslo")
    # 1990 to 2037: both sides of many changes of summer time, in years whose texts builds of every age
    # agree on (before summer time past 2037 was written, offsets stopped at 2037).
    values = pa.array(rng.integers(631_152_000, 2_145_916_800, items) * 1_000_000, zoned)
    if shape == "flat":
        return pa.record_batch([values], names=["t"])
    offsets = pa.array(np.arange(0, items + 1, PER_ROW, dtype=np.int32))
    return pa.record_batch([pa.ListArray.from_arrays(offsets, values)], names=["t"])


def write_one_batch(api, batch, path, file_format=JSON_LINES):
    import pyarrow as pa

    sys.path.insert(0, str(HERE))
    from bench_query_core import ArrowArrayStream, check

    stream, error = ArrowArrayStream(), ctypes.c_char_p()
    pa.RecordBatchReader.from_batches(batch.schema, [batch])._export_to_c(ctypes.addressof(stream))
    encoded = str(path).encode()
    check(api.write_result_file(ctypes.byref(stream), file_format, encoded, len(encoded), TIMEOUT, None,
                                ctypes.byref(error)), error)


def measure(shape, items, path):
    """Child: seconds of one write of the batch, the max RSS it added, and the file's size and digest."""
    sys.path.insert(0, str(HERE))
    from bench_query_core import load_api

    api = load_api()
    write_one_batch(api, make_batch(shape, 1000), path)  # untimed: zone database, thread pool
    batch = make_batch(shape, items)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    write_one_batch(api, batch, path)
    seconds = time.perf_counter() - start
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    size = os.path.getsize(path)
    os.remove(path)
    return {"seconds": seconds, "grown": grown, "bytes": size, "digest": digest.hexdigest()}


def run_child(shape, items, path, pythonpath, script=__file__):
    """`script --measure shape items path` in a child process (PYTHONPATH=pythonpath where given): its result."""
    env = {**os.environ, "PYTHONPATH": pythonpath} if pythonpath else None
    out = subprocess.run([sys.executable, script, "--measure", shape, str(items), str(path)],
                         stdout=subprocess.PIPE, text=True, env=env)
    if out.returncode != 0:
        raise SystemExit(f"measurement {shape} {items} failed with status {out.returncode}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def environment():
    import pyarrow as pa

    affinity = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    return (f"python {platform.python_version()}, pyarrow {pa.__version__} (CPU pool {pa.cpu_count()} threads); "
            f"{platform.machine()} {platform.system()} {platform.release()}; {os.cpu_count()} CPUs visible, "
            f"{affinity} usable, load average {load}")


def spread(values, digits=2):
    return f"{statistics.median(values):.{digits}f} [{min(values):.{digits}f}-{max(values):.{digits}f}]"


def measured_in_child(measure):
    """Whether this is a child (`--measure case size path`): then it has printed measure's result as JSON."""
    if len(sys.argv) == 5 and sys.argv[1] == "--measure":
        print(json.dumps(measure(sys.argv[2], int(sys.argv[3]), sys.argv[4])))
        return True
    return False


def sides_and_folder():
    """Prints the environment; the sides to measure ("ours", and "base" with BENCH_BASELINE), the baseline and
    the folder for the files (BENCH_FOLDER, made if missing; None: the system's temporary folder)."""
    print(environment())
    baseline = os.environ.get("BENCH_BASELINE")
    if baseline:
        print(f"baseline: {baseline}")
    target = os.environ.get("BENCH_FOLDER")
    if target:
        os.makedirs(target, exist_ok=True)
    return [("ours", None)] + ([("base", baseline)] if baseline else []), baseline, target


def rotated_rounds(runs):
    """(round, run) for ROUNDS rounds of every run, in an order rotated round by round; prints each round's load."""
    for r in range(ROUNDS):
        print(f"  round {r + 1}: load average {', '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
        shift = r % len(runs)
        for run in runs[shift:] + runs[:shift]:
            yield r, run


def base_over_ours(ours, base):
    """"base/ours" of the medians of the seconds of two sides' results, with min and max of the rounds."""
    ratios = [b["seconds"] / o["seconds"] for o, b in zip(ours, base)]
    ratio = statistics.median(g["seconds"] for g in base) / statistics.median(g["seconds"] for g in ours)
    return f"base/ours {ratio:.2f} [{min(ratios):.2f}-{max(ratios):.2f}]"


def main():
    if measured_in_child(measure):
        return
    sys.path.insert(0, str(HERE))
    from bench_query import filesystem

    sides, baseline, target = sides_and_folder()
    cases = [(shape, items) for items in ITEMS for shape in ("nested", "flat")]
    runs = [(side, case) for case in cases for side in sides]
    results = {run: [] for run in runs}
    with tempfile.TemporaryDirectory(dir=target) as folder:
        print(f"items {', '.join(f'{n:,}' for n in ITEMS)}; {PER_ROW} items a nested row; {ROUNDS} rounds, "
              f"interleaved; files in {folder} ({filesystem(folder)}).")
        for _, ((side, pythonpath), (shape, items)) in rotated_rounds(runs):
            results[(side, pythonpath), (shape, items)].append(
                run_child(shape, items, Path(folder) / f"{side}.jsonl", pythonpath))

    print("\nseconds and M items/s as median [min-max]; added = max RSS the write added (median)")
    for shape, items in cases:
        for side in sides:
            got = results[side, (shape, items)]
            seconds = [g["seconds"] for g in got]
            print(f"  {shape:<6} {items:>11,} items  {side[0]:<4} {spread(seconds)} s  "
                  f"{spread([items / s / 1e6 for s in seconds])} M items/s  "
                  f"added {statistics.median(g['grown'] for g in got) / 2**20:,.0f} MiB  "
                  f"({got[0]['bytes']:,} bytes)")
        if baseline:
            ours, base = results[sides[0], (shape, items)], results[sides[1], (shape, items)]
            digests = {g["digest"] for g in ours + base}
            if len(digests) != 1:
                raise SystemExit(f"not the same file from both sides: {shape} {items:,}")
            print(f"  {'':<25} {base_over_ours(ours, base)}; same file from both sides")
    for items in ITEMS:
        for side in sides:
            nested = [g["seconds"] for g in results[side, ("nested", items)]]
            flat = [g["seconds"] for g in results[side, ("flat", items)]]
            ratios = [n / f for n, f in zip(nested, flat)]
            print(f"  nested/flat {items:>11,} items  {side[0]:<4} "
                  f"{statistics.median(nested) / statistics.median(flat):.2f} [{min(ratios):.2f}-{max(ratios):.2f}]")


if __name__ == "__main__":
    main()
