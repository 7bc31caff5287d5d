"""The job service: Client.get_job and Client.get_jobs (100 pages of 100 jobs), against the script a
competent user writes with grpcio stubs generated from proto/, building one dict per job (its
datetimes included). A Job makes its datetimes when they are read, so the listing is measured a
second time with every field of every job read on both sides.

Each side runs in its own child process, connected once and warmed up (libraries loaded, connection
made, first calls done); the parent starts the stand-in, then tells the children which case to run
in each round. Rounds are interleaved, each side going first in turn.

Measured per round and side:
- client CPU: the child's process CPU time (user + system, every thread of the process: the
  library's pollers and timers too) over the round's calls, divided by the calls. This is the goal's
  measure: against the stand-in the wall time is dominated by the stand-in's Python HTTP/2 front.
- wall: the round's elapsed time less the time the stand-in's handlers report for its calls.
Printed: median [min-max] of each side, the ratio of the medians (reference / ours) with the min and
max of the per-round ratios, each child's peak RSS, the core count, the versions and the environment
settings that change the result.

Same work: after every round the stand-in's request log is read; both sides must have made the same
calls (method, decoded request, authorization and whether a deadline was sent, in order).

Run: PYTHONPATH=<dev build>/pkg python3 bench/bench_jobs.py
Settings: BENCH_ROUNDS (default 7), BENCH_LOOKUPS (get_job calls per round, default 300),
BENCH_BASELINE (the package folder of another build, for example an earlier commit's: measured as a
third side in the same rounds, shown as "baseline").
"""

import datetime
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cpp"))

PAGES, PER_PAGE = 100, 100
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))
LOOKUPS = int(os.environ.get("BENCH_LOOKUPS", "300"))
LOOKUP_ID = "job-05000"
# Settings read by the libraries on either side that change what a call costs.
ENV_PREFIXES = ("GRPC_", "PROTOCOL_BUFFERS_", "MORVANE_", "PYTHONMALLOC", "MALLOC_", "GLIBC_TUNABLES",
                "PYTHONDEVMODE", "PYTHONHASHSEED", "LD_PRELOAD")


# ----- the children (argv: --side ours|grpcio); one JSON line per command -------------------------------

def to_datetime(ts):
    if not ts.seconds and not ts.nanos:
        return None
    return datetime.datetime.fromtimestamp(ts.seconds, datetime.timezone.utc).replace(microsecond=ts.nanos // 1000)


def job_dict(info):
    return {"id": info.id, "status": info.status, "human_readable_status": info.human_readable_status,
            "kind": info.kind_type, "user": info.user, "created_at": to_datetime(info.created_at),
            "started_at": to_datetime(info.started_at), "finished_at": to_datetime(info.finished_at),
            "runner": info.runner}


def ours_cases():
    import morvane

    client = morvane.Client()

    def listing():
        return len(list(client.get_jobs(all_users=True)))

    def listing_read():
        count = 0
        for job in client.get_jobs(all_users=True):
            (job.id, job.status, job.human_readable_status, job.kind, job.user, job.created_at, job.started_at,
             job.finished_at, job.runner)
            count += 1
        return count

    def lookup():
        for _ in range(LOOKUPS):
            client.get_job(LOOKUP_ID)
        return LOOKUPS

    return {"get_jobs": listing, "get_jobs_read": listing_read, "get_job": lookup}


def grpcio_cases():
    import grpc

    from peer_support import generated_protocol

    with generated_protocol(os.path.join(ROOT, "proto"), "morvane-bench-proto-"):
        from mrvn_proto.commander.service.v2 import messages_pb2, service_pb2_grpc

    channel = grpc.insecure_channel(os.environ["MORVANE_API_ENDPOINT"].removeprefix("http://"))
    stub = service_pb2_grpc.V2CommanderServiceStub(channel)
    auth = (("authorization", "Bearer " + os.environ["MORVANE_API_KEY"]),)

    def all_jobs():
        jobs, token = [], ""
        while True:
            page = stub.GetJobs(messages_pb2.GetJobsRequest(all_users=True, pagination_token=token),
                                metadata=auth, timeout=30)
            jobs.extend(job_dict(info) for info in page.jobs)
            token = page.pagination_token
            if not token:
                return jobs

    def listing():
        return len(all_jobs())

    def listing_read():
        count = 0
        for job in all_jobs():
            (job["id"], job["status"], job["human_readable_status"], job["kind"], job["user"], job["created_at"],
             job["started_at"], job["finished_at"], job["runner"])
            count += 1
        return count

    def lookup():
        for _ in range(LOOKUPS):
            page = stub.GetJobs(messages_pb2.GetJobsRequest(filter_by_ids=[LOOKUP_ID], all_users=True),
                                metadata=auth, timeout=30)
            job_dict(page.jobs[0])
        return LOOKUPS

    return {"get_jobs": listing, "get_jobs_read": listing_read, "get_job": lookup}


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)  # every thread of this process
    return usage.ru_utime + usage.ru_stime


def peak_rss():
    """This process's peak resident memory in bytes (getrusage's counts the parent's too: it survives
    the exec)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def serve_side(side):
    cases = grpcio_cases() if side == "grpcio" else ours_cases()
    for case in cases.values():  # libraries loaded, connection made, first-call costs paid
        case()
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        case = cases[line.strip()]
        cpu, start = cpu_seconds(), time.perf_counter()
        items = case()
        wall, cpu = time.perf_counter() - start, cpu_seconds() - cpu
        print(json.dumps({"items": items, "cpu": cpu, "wall": wall,
                          "maxrss": peak_rss()}), flush=True)


# ----- the parent --------------------------------------------------------------------------------------

class Side:
    def __init__(self, name, env):
        self.name = name
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--side", name],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.read()

    def read(self):
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit(f"the {self.name} child ended early")
        return json.loads(line)

    def run(self, case):
        self.process.stdin.write(case + "\n")
        self.process.stdin.flush()
        return self.read()

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def same_work(calls):
    """What must match between the sides: each call's method, decoded request, authorization and
    whether it carried a deadline."""
    return [(c["method"], json.dumps(c["request"], sort_keys=True),
             [v for k, v in c["metadata"] if k == "authorization"], c.get("deadline") is not None) for c in calls]


def environment():
    import google.protobuf
    import grpc
    from google.protobuf.internal import api_implementation

    try:
        import pyarrow
        arrow = pyarrow.__version__
    except ImportError:
        arrow = "missing"
    affinity = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    settings = sorted(f"{k}={'<set>' if 'KEY' in k or 'TOKEN' in k else v}" for k, v in os.environ.items()
                      if k.startswith(ENV_PREFIXES))
    return (f"python {platform.python_version()}, grpcio {grpc.__version__}, protobuf {google.protobuf.__version__} "
            f"({api_implementation.Type()}), pyarrow {arrow}; {platform.machine()} {platform.system()} "
            f"{platform.release()}; {os.cpu_count()} cores visible, {affinity} usable, load average {load}\n"
            f"settings: {', '.join(settings) if settings else 'none of ' + '/'.join(p + '*' for p in ENV_PREFIXES)}")


def spread(values, scale, digits):
    values = [v * scale for v in values]
    return f"{statistics.median(values):8.{digits}f} [{min(values):.{digits}f}-{max(values):.{digits}f}]"


def report(title, name, unit, scale, digits, ours, ref):
    ratios = [b / a for a, b in zip(ours, ref)]
    ratio = statistics.median(ref) / statistics.median(ours)
    print(f"  {title:<5} {name:<8} {spread(ours, scale, digits)} {unit}   grpcio {spread(ref, scale, digits)} {unit}"
          f"   ratio {ratio:4.2f} [{min(ratios):4.2f}-{max(ratios):4.2f}]")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--side":
        serve_side(sys.argv[2])
        return
    from standin.client import Standin

    print(environment())
    standin = Standin.start("--no-flight")
    sides = []
    try:
        standin.seed_jobs(count=PAGES * PER_PAGE, default_page_size=PER_PAGE, max_page_size=PER_PAGE,
                          users=["standin-user", "ada"])
        env = {**os.environ, **standin.client_env()}
        sides = [Side("ours", env), Side("grpcio", env)]
        if os.environ.get("BENCH_BASELINE"):
            sides.append(Side("baseline", {**env, "PYTHONPATH": os.environ["BENCH_BASELINE"]}))
        cases = {"get_jobs": (1, PAGES * PER_PAGE), "get_jobs_read": (1, PAGES * PER_PAGE),
                 "get_job": (LOOKUPS, LOOKUPS)}
        results = {case: {side.name: {"cpu": [], "wall": [], "maxrss": 0} for side in sides} for case in cases}
        for r in range(ROUNDS):
            for case, (calls, items) in cases.items():
                work = {}
                for side in sides[r % len(sides):] + sides[:r % len(sides)]:
                    since = standin.last_grpc_call_id()
                    out = side.run(case)
                    made = standin.grpc_calls(since=since)
                    if out["items"] != items:
                        raise SystemExit(f"{side.name} {case}: {out['items']} items, expected {items}")
                    work[side.name] = same_work(made)
                    server = sum(c.get("server_time") or 0.0 for c in made)
                    kept = results[case][side.name]
                    kept["cpu"].append(out["cpu"] / calls)
                    kept["wall"].append((out["wall"] - server) / calls)
                    kept["maxrss"] = max(kept["maxrss"], out["maxrss"])
                for name, made in work.items():
                    if made != work["grpcio"]:
                        raise SystemExit(f"{case}: {name} and grpcio made different calls: {made[:3]} "
                                         f"vs {work['grpcio'][:3]} ({len(made)} vs {len(work['grpcio'])})")
        print(f"{ROUNDS} rounds, interleaved, each side going first in turn; median [min-max] per call; "
              f"ratio = grpcio / morvane of the medians [min-max of the per-round ratios]; the stand-in's request "
              f"log showed the same calls on every side in every round")
        for case, label in (("get_jobs", f"get_jobs, {PAGES} pages of {PER_PAGE} (per listing)"),
                            ("get_jobs_read", "the same, every field of every job read (datetimes made)"),
                            ("get_job", f"get_job ({LOOKUPS} lookups a round, per lookup)")):
            got = results[case]
            peaks = ", ".join(f"{'morvane' if side.name == 'ours' else side.name} "
                              f"{got[side.name]['maxrss'] / 2**20:.0f} MiB" for side in sides)
            print(f"{label}; peak RSS {peaks}")
            scale, unit, digits = (1e6, "us", 0) if case == "get_job" else (1e3, "ms", 1)
            for measure in ("cpu", "wall"):
                for side in sides:
                    if side.name != "grpcio":
                        report(measure.upper() if measure == "cpu" else measure,
                               "morvane" if side.name == "ours" else side.name, unit, scale, digits,
                               got[side.name][measure], got["grpcio"][measure])
        print("wall: the stand-in's handler time subtracted. Goal: CPU ratios of at least 1.5 on both.")
    finally:
        for side in sides:
            side.close()
        standin.stop()


if __name__ == "__main__":
    main()
