"""Listing 200 pages of 100 branches: Client.get_branches against a requests.Session loop that
fetches the same pages and builds one dict per branch. Server time (as the stand-in reports it per
request) is subtracted from both, so the ratio compares client-side work.

Run: python3 bench/bench_paging.py
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from standin.client import Standin  # noqa: E402

PAGES, PER_PAGE, ROUNDS = 200, 100, 5


def server_time(standin):
    return sum(r.server_time or 0.0 for r in standin.requests())


def run_ours(client):
    return len(list(client.get_branches(limit=PAGES * PER_PAGE)))


def run_requests(session, endpoint):
    count, token = 0, None
    while True:
        params = {"max_records": PER_PAGE}
        if token:
            params["pagination_token"] = token
        body = session.get(endpoint + "/catalog/v0/branches", params=params).json()
        for item in body["data"]:
            row = {"name": item["name"], "hash": item["hash"]}
            count += 1
        token = body["metadata"].get("pagination_token")
        if not token or count >= PAGES * PER_PAGE:
            return count


def measure(standin, fn):
    best = None
    for _ in range(ROUNDS):
        standin.clear_requests()
        start = time.perf_counter()
        n = fn()
        wall = time.perf_counter() - start
        served = server_time(standin)
        client_side = wall - served
        best = client_side if best is None else min(best, client_side)
    return n, best


def main():
    standin = Standin.start()
    try:
        standin.seed(branch_count=PAGES * PER_PAGE - 1, default_page_size=PER_PAGE)
        env = standin.client_env()
        os.environ.update(env)
        import morvane
        import requests

        client = morvane.Client()
        session = requests.Session()
        session.headers["Authorization"] = "Bearer " + env["MORVANE_API_KEY"]
        n_ours, ours = measure(standin, lambda: run_ours(client))
        n_theirs, theirs = measure(standin, lambda: run_requests(session, env["MORVANE_API_ENDPOINT"]))
        assert n_ours == n_theirs == PAGES * PER_PAGE, (n_ours, n_theirs)
        print(f"items per run                 {n_ours}")
        print(f"morvane client-side time      {ours * 1e3:8.1f} ms")
        print(f"requests loop client-side     {theirs * 1e3:8.1f} ms")
        print(f"speed-up (requests / morvane) {theirs / ours:8.2f}  (expect at least 1.5)")
    finally:
        standin.stop()


if __name__ == "__main__":
    main()
