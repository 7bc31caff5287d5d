"""The catalog road against four lean Python clients, on equal work.

Cases: 200 pages x 100 branches, 20 x 1,000, one page of 20,000, and one `get_branch` on a
kept-alive connection; over http (SSL_CERT_FILE unset, then set to the system bundle) and over
https (SSL_CERT_FILE set to the stand-in's CA, which every client then trusts).

Equal work: the stand-in serves every client the same page size (its default and largest page size
are set to the case's size, and every reference asks for it); after each run the stand-in's request
log is checked for the same number of requests (and the references' max_records). Server time, as the
stand-in measures it per request, is subtracted from wall time; CPU time of the client process is
shown beside it. Rounds are interleaved, each in a rotated client order; medians with min and max.

Run: python3 bench/bench_paging.py [--rounds N]     (one command: it runs every setting in turn)
"""

import argparse
import json
import os
import ssl
import statistics
import subprocess
import sys
import time
from urllib.parse import urlencode, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from standin.client import Standin  # noqa: E402

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
PAGE_CASES = [("200 x 100", 200, 100), ("20 x 1,000", 20, 1000), ("1 x 20,000", 1, 20000)]
GET_CALLS = 200
GOALS = {"200 x 100": 1.5, "20 x 1,000": 1.0, "1 x 20,000": 1.0, "get_branch": 1.5}


# ---- the clients: each lists `total` branches in pages of `size`, one dict (or object) per record

def make_clients(endpoint, key, ca_file):
    import http.client

    import httpx
    import morvane
    import orjson
    import requests
    import urllib3

    auth = {"Authorization": "Bearer " + key}
    base = endpoint.rstrip("/")
    parts = urlsplit(base)
    verify = ca_file if parts.scheme == "https" else True

    client = morvane.Client()

    def ours_list(total, size):
        return sum(1 for _ in client.get_branches(limit=total))

    def ours_get():
        return client.get_branch("main").name

    session = requests.Session()
    session.headers.update(auth)

    def requests_list(total, size):
        return paged(lambda q: session.get(base + "/catalog/v0/branches", params=q, verify=verify).json(), total, size)

    def requests_get():
        return dict(session.get(base + "/catalog/v0/branches/main", verify=verify).json()["data"])["name"]

    hx = httpx.Client(headers=auth, verify=verify)

    def httpx_list(total, size):
        return paged(lambda q: hx.get(base + "/catalog/v0/branches", params=q).json(), total, size)

    def httpx_get():
        return dict(hx.get(base + "/catalog/v0/branches/main").json()["data"])["name"]

    pool = urllib3.PoolManager(headers=auth, ca_certs=ca_file if parts.scheme == "https" else None)

    def urllib3_list(total, size):
        return paged(lambda q: orjson.loads(pool.request("GET", base + "/catalog/v0/branches", fields=q).data),
                     total, size)

    def urllib3_get():
        return dict(orjson.loads(pool.request("GET", base + "/catalog/v0/branches/main").data)["data"])["name"]

    if parts.scheme == "https":
        conn = http.client.HTTPSConnection(parts.hostname, parts.port,
                                           context=ssl.create_default_context(cafile=ca_file))
    else:
        conn = http.client.HTTPConnection(parts.hostname, parts.port)

    def fetch(target):
        conn.request("GET", target, headers=auth)
        return orjson.loads(conn.getresponse().read())

    def httpclient_list(total, size):
        return paged(lambda q: fetch("/catalog/v0/branches?" + urlencode(q)), total, size)

    def httpclient_get():
        return dict(fetch("/catalog/v0/branches/main")["data"])["name"]

    return {
        "morvane": (ours_list, ours_get),
        "requests.Session": (requests_list, requests_get),
        "httpx.Client": (httpx_list, httpx_get),
        "urllib3+orjson": (urllib3_list, urllib3_get),
        "http.client+orjson": (httpclient_list, httpclient_get),
    }


def paged(fetch_page, total, size):
    """What a competent user writes: ask for the page size, build a dict per record, follow the token."""
    rows, token = [], None
    while len(rows) < total:
        query = {"max_records": size}
        if token:
            query["pagination_token"] = token
        body = fetch_page(query)
        for item in body["data"]:
            rows.append({"name": item["name"], "hash": item["hash"]})
        token = body["metadata"].get("pagination_token")
        if not token:
            break
    return len(rows[:total])


# ---- measurement ---------------------------------------------------------------------------------

def timed(standin, fn):
    standin.clear_requests()
    wall0, cpu0 = time.perf_counter(), time.process_time()
    result = fn()
    wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
    log = standin.requests()
    served = sum(r.server_time or 0.0 for r in log)
    return result, wall - served, cpu, log


def page_sizes(log):
    sizes = set()
    for r in log:
        query = r.query or ""
        sizes.add(dict(p.split("=", 1) for p in query.split("&") if "=" in p).get("max_records"))
    return sizes


def run_setting(scheme, cert_file_setting, rounds):
    """Runs every case in this process; returns {case: {client: (wall list, cpu list)}}."""
    standin = Standin.start("--tls") if scheme == "https" else Standin.start()
    try:
        env = standin.client_env()
        key, endpoint = env["MORVANE_API_KEY"], env["MORVANE_API_ENDPOINT"]
        os.environ["MORVANE_API_KEY"], os.environ["MORVANE_API_ENDPOINT"] = key, endpoint
        os.environ.pop("SSL_CERT_DIR", None)
        if cert_file_setting == "__standin_ca__":
            os.environ["SSL_CERT_FILE"] = standin.ca_file
        elif cert_file_setting:
            os.environ["SSL_CERT_FILE"] = cert_file_setting
        else:
            os.environ.pop("SSL_CERT_FILE", None)
        standin.seed(branch_count=20000 - 1)
        clients = make_clients(endpoint, key, standin.ca_file)
        names = list(clients)
        results = {}
        for case, pages, size in PAGE_CASES:
            standin.seed(default_page_size=size, max_page_size=size)
            total = pages * size
            for name in names:  # warm-up: connections, first-call costs
                clients[name][0](total, size)
            samples = {n: ([], []) for n in names}
            for rnd in range(rounds):
                order = names[rnd % len(names):] + names[:rnd % len(names)]
                for name in order:
                    n, wall, cpu, log = timed(standin, lambda: clients[name][0](total, size))
                    assert n == total, (case, name, n)
                    assert len(log) == pages, (case, name, len(log))
                    # Same number of requests for the same records: every page carried `size` of
                    # them. (morvane asks for what its limit leaves; the stand-in serves `size`.)
                    assert name == "morvane" or page_sizes(log) == {str(size)}, (case, name, page_sizes(log))
                    samples[name][0].append(wall)
                    samples[name][1].append(cpu)
            results[case] = samples
        samples = {n: ([], []) for n in names}
        for name in names:
            clients[name][1]()
        for rnd in range(rounds):
            order = names[rnd % len(names):] + names[:rnd % len(names)]
            for name in order:
                get = clients[name][1]
                _, wall, cpu, log = timed(standin, lambda: [get() for _ in range(GET_CALLS)])
                assert len(log) == GET_CALLS and len({r.conn for r in log}) == 1, (name, len(log))
                samples[name][0].append(wall / GET_CALLS)
                samples[name][1].append(cpu / GET_CALLS)
        results["get_branch"] = samples
        return results
    finally:
        standin.stop()


def fmt(values, unit):
    scale = 1e6 if unit == "us" else 1e3
    med = statistics.median(values) * scale
    return f"{med:8.1f} ({min(values) * scale:.1f}-{max(values) * scale:.1f}) {unit}"


def report(title, results):
    print(f"\n== {title}")
    for case, samples in results.items():
        unit = "us" if case == "get_branch" else "ms"
        print(f"-- {case}{' (per call, kept-alive connection)' if case == 'get_branch' else ''}")
        print(f"   {'client':20} {'wall - server: median (min-max)':34} {'CPU: median (min-max)':30}")
        for name, (wall, cpu) in samples.items():
            print(f"   {name:20} {fmt(wall, unit):34} {fmt(cpu, unit):30}")
        ours_w, ours_c = (statistics.median(v) for v in samples["morvane"])
        refs = {n: (statistics.median(w), statistics.median(c)) for n, (w, c) in samples.items() if n != "morvane"}
        fastest_w = min(refs, key=lambda n: refs[n][0])
        fastest_c = min(refs, key=lambda n: refs[n][1])
        goal = GOALS[case]
        rw, rc = refs[fastest_w][0] / ours_w, refs[fastest_c][1] / ours_c
        print(f"   ratio fastest reference / morvane: wall {rw:.2f} ({fastest_w}), CPU {rc:.2f} ({fastest_c});"
              f" goal {goal}: {'met' if min(rw, rc) >= goal else 'MISSED'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--setting", help=argparse.SUPPRESS)  # one setting, in a fresh process
    args = parser.parse_args()
    if args.setting:
        scheme, cert = json.loads(args.setting)
        print(json.dumps(run_setting(scheme, cert, args.rounds)))
        return
    settings = [("http", None), ("http", SYSTEM_BUNDLE), ("https", "stand-in CA")]
    for scheme, cert in settings:
        # Each setting runs in its own process: the trust roots are read once per process.
        shown = "unset" if cert is None else cert
        if scheme == "https":
            cert_arg = "__standin_ca__"
        else:
            cert_arg = cert
        out = subprocess.run([sys.executable, __file__, "--rounds", str(args.rounds),
                              "--setting", json.dumps([scheme, cert_arg])],
                             check=True, capture_output=True, text=True).stdout
        report(f"{scheme}, SSL_CERT_FILE {shown}, SSL_CERT_DIR unset", json.loads(out.splitlines()[-1]))


if __name__ == "__main__":
    main()
