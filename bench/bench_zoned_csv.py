"""CSV of a zoned timestamp column: write_result_file in _arrow.so, reached through its C table with ctypes
(as bench_query_core.py does), from a C stream of one batch.

The column is `timestamp[us, tz=BENCH_ZONE]` (default America/New_York), BENCH_ROWS rows (default
4,000,000), one batch, as a server may send it; the writer formats it in slices on Arrow's CPU pool. Cases:

- recent, random: instants spread at random over 1990-2037, both sides of many changes of summer time;
- recent, in order: the same instants sorted, as a time series arrives;
- 1700-2300, random: local mean times before the zone's first change and summer time past 2037;
- 2400-9999, random: summer time far past the changes the zone file lists.

Rounds: BENCH_ROUNDS (default 5). Every round runs every case once per side, each in a fresh child
process, in an order rotated round by round; a child builds its batch, writes 1,000 rows of the same
column untimed (the zone loaded, the thread pool started), then writes the whole batch once, timed.
Printed: the median with min and max of each case, in seconds and in M rows/s.

BENCH_BASELINE (the package folder of another build, for example an earlier commit's): measured as a
second side in the same rounds ("base", base time / ours per case). The files of both sides are compared
byte for byte where both write the same texts (the recent cases); of the others the number of rows
written differently is printed (an older build wrote no summer time past 2037 and local mean times with
the offset's seconds in the local time). BENCH_FOLDER: where the files are written (printed with its
filesystem type; e.g. /dev/shm to leave the disk out).

Run: PYTHONPATH=<dev build>/pkg python3 bench/bench_zoned_csv.py
"""

import hashlib
import os
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROWS = int(os.environ.get("BENCH_ROWS", "4000000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
ZONE = os.environ.get("BENCH_ZONE", "America/New_York")
CSV = 1  # the C table's format code
# case -> (first second, end second, sorted, the same texts from both sides)
CASES = {
    "recent, random": (631_152_000, 2_145_916_800, False, True),
    "recent, in order": (631_152_000, 2_145_916_800, True, True),
    "1700-2300, random": (-8_520_336_000, 10_413_792_000, False, False),
    "2400-9999, random": (13_569_465_600, 253_402_300_800, False, False),
}


def make_batch(case, rows):
    import numpy as np
    import pyarrow as pa

    first, end, in_order, _ = CASES[case]
    rng = np.random.default_rng(13)
    micros = rng.integers(first * 1_000_000, end * 1_000_000, rows)
    if in_order:
        micros.sort()
    return pa.record_batch([pa.array(micros, pa.timestamp("us", ZONE))], names=["t"])


def measure(case, rows, path):
    """Child: seconds of one write of the batch, and the file's size and digest; the file is left for the parent."""
    sys.path.insert(0, str(HERE))
    from bench_nested_json import write_one_batch
    from bench_query_core import load_api

    api = load_api()
    write_one_batch(api, make_batch(case, 1000), path, CSV)  # untimed: the zone, the thread pool
    batch = make_batch(case, rows)
    start = time.perf_counter()
    write_one_batch(api, batch, path, CSV)
    seconds = time.perf_counter() - start
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return {"seconds": seconds, "bytes": os.path.getsize(path), "digest": digest.hexdigest()}


def rows_differing(first, second):
    with open(first, "rb") as a, open(second, "rb") as b:
        return sum(x != y for x, y in zip(a, b))


def main():
    sys.path.insert(0, str(HERE))
    from bench_nested_json import base_over_ours, measured_in_child, rotated_rounds, run_child, sides_and_folder, spread
    from bench_query import filesystem

    if measured_in_child(measure):
        return
    sides, baseline, target = sides_and_folder()
    runs = [(side, case) for case in CASES for side in sides]
    results = {run: [] for run in runs}
    with tempfile.TemporaryDirectory(dir=target) as folder:
        print(f"timestamp[us, tz={ZONE}], {ROWS:,} rows in one batch; {ROUNDS} rounds, interleaved; "
              f"files in {folder} ({filesystem(folder)}).")
        for r, ((side, pythonpath), case) in rotated_rounds(runs):
            path = Path(folder) / f"{side}.csv"
            results[(side, pythonpath), case].append(run_child(case, ROWS, path, pythonpath, __file__))
            if r == 0 and not CASES[case][3]:  # kept to count the rows the sides write differently
                path.rename(Path(folder) / f"{side} {case}.csv")
            else:
                path.unlink()
        differing = {case: rows_differing(*(Path(folder) / f"{side} {case}.csv" for side, _ in sides))
                     for case, (_, _, _, same) in CASES.items() if baseline and not same}

    print("\nseconds and M rows/s as median [min-max]")
    for case, (_, _, _, same) in CASES.items():
        for side in sides:
            got = results[side, case]
            seconds = [g["seconds"] for g in got]
            print(f"  {case:<18} {side[0]:<4} {spread(seconds)} s  {spread([ROWS / s / 1e6 for s in seconds])} M rows/s  "
                  f"({got[0]['bytes']:,} bytes)")
        if baseline:
            ours, base = results[sides[0], case], results[sides[1], case]
            if same:
                if len({g["digest"] for g in ours + base}) != 1:
                    raise SystemExit(f"not the same file from both sides: {case}")
                outcome = "same file from both sides"
            else:
                outcome = f"{differing[case]:,} of {ROWS:,} rows written differently"
            print(f"  {'':<18} {base_over_ours(ours, base)}; {outcome}")


if __name__ == "__main__":
    main()
