"""The job service: Client.get_job latency and Client.get_jobs over 100 pages of 100 jobs, against a
script doing the same calls with grpcio stubs generated from proto/ and building one dict per job.
Both talk to the same stand-in; the time the stand-in spends in its handlers (as it reports per
call) is subtracted from both, so the ratios compare client-side work.

Run: python3 bench/bench_jobs.py
"""

import datetime
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cpp"))

from peer_support import generated_protocol  # noqa: E402
from standin.client import Standin  # noqa: E402

PAGES, PER_PAGE, ROUNDS, LOOKUPS = 100, 100, 5, 300
SERVICE = "mrvn_proto.commander.service.v2.V2CommanderService"


def to_datetime(ts):
    if not ts.seconds and not ts.nanos:
        return None
    return datetime.datetime.fromtimestamp(ts.seconds, datetime.timezone.utc).replace(microsecond=ts.nanos // 1000)


def job_dict(info):
    return {"id": info.id, "status": info.status, "human_readable_status": info.human_readable_status,
            "kind": info.kind_type, "user": info.user, "created_at": to_datetime(info.created_at),
            "started_at": to_datetime(info.started_at), "finished_at": to_datetime(info.finished_at),
            "runner": info.runner}


def measure(standin, fn):
    best = None
    for _ in range(ROUNDS):
        since = standin.last_grpc_call_id()
        start = time.perf_counter()
        n = fn()
        wall = time.perf_counter() - start
        client_side = wall - standin.grpc_server_time(since)
        best = client_side if best is None else min(best, client_side)
    return n, best


def main():
    standin = Standin.start("--no-flight")
    try:
        standin.seed_jobs(count=PAGES * PER_PAGE, default_page_size=PER_PAGE, max_page_size=PER_PAGE,
                          users=["standin-user", "ada"])
        env = standin.client_env()
        os.environ.update(env)
        import grpc
        import morvane

        client = morvane.Client()
        with generated_protocol(os.path.join(ROOT, "proto"), "morvane-bench-proto-"):
            from mrvn_proto.commander.service.v2 import messages_pb2, service_pb2_grpc

            channel = grpc.insecure_channel(env["MORVANE_API_ENDPOINT"].removeprefix("http://"))
            stub = service_pb2_grpc.V2CommanderServiceStub(channel)
            auth = (("authorization", "Bearer " + env["MORVANE_API_KEY"]),)

            def ours_list():
                return len(list(client.get_jobs(all_users=True)))

            def theirs_list():
                jobs, token = [], ""
                while True:
                    page = stub.GetJobs(messages_pb2.GetJobsRequest(all_users=True, pagination_token=token),
                                        metadata=auth, timeout=30)
                    jobs.extend(job_dict(info) for info in page.jobs)
                    token = page.pagination_token
                    if not token:
                        return len(jobs)

            def ours_lookup():
                for _ in range(LOOKUPS):
                    client.get_job("job-05000")
                return LOOKUPS

            def theirs_lookup():
                for _ in range(LOOKUPS):
                    page = stub.GetJobs(messages_pb2.GetJobsRequest(filter_by_ids=["job-05000"], all_users=True),
                                        metadata=auth, timeout=30)
                    job_dict(page.jobs[0])
                return LOOKUPS

            ours_lookup(), theirs_lookup()  # connections and first-call costs
            n1, ours_l = measure(standin, ours_list)
            n2, theirs_l = measure(standin, theirs_list)
            assert n1 == n2 == PAGES * PER_PAGE, (n1, n2)
            _, ours_g = measure(standin, ours_lookup)
            _, theirs_g = measure(standin, theirs_lookup)
            channel.close()
        print(f"get_jobs, {PAGES} pages of {PER_PAGE}: morvane {ours_l * 1e3:8.1f} ms, "
              f"grpcio {theirs_l * 1e3:8.1f} ms, ratio {theirs_l / ours_l:5.2f}")
        print(f"get_job latency:            morvane {ours_g / LOOKUPS * 1e6:8.1f} us, "
              f"grpcio {theirs_g / LOOKUPS * 1e6:8.1f} us, ratio {theirs_g / ours_g:5.2f}")
        print("client-side time, the stand-in's handler time subtracted; goal: ratios of at least 1.5")
    finally:
        standin.stop()


if __name__ == "__main__":
    main()
