"""Start-up costs: `import morvane` against `requests`, then the first and a later `Client()` over
http and https, with SSL_CERT_FILE unset and set, and whether an http endpoint reads any root
certificate (the system bundle or the file SSL_CERT_FILE names, as `strace` sees the first
`Client()` open it; without strace, inotify on a private copy of SSL_CERT_FILE).

A later `Client()` is measured while every client made stays alive (none is dropped in between),
each setting in a fresh process, rounds interleaved; medians with min and max.

Run: python3 bench/bench_startup.py [--rounds N]
"""

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
LATER_CLIENTS = 200
GOAL_LATER_US = 100.0

IN_OPEN, IN_NONBLOCK = 0x20, 0o4000


def opens_of(path):
    """A function that tells whether `path` was opened since the last call (inotify)."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(IN_NONBLOCK)
    libc.inotify_add_watch(fd, path.encode(), IN_OPEN)

    def opened():
        any_event = False
        while True:
            try:
                if not os.read(fd, 4096):
                    break
                any_event = True
            except BlockingIOError:
                break
        return any_event
    return opened


MARK = "/nonexistent-morvane-bench-mark-"


def mark(name):
    """An open that fails, for strace to show where the first Client() starts and ends."""
    try:
        open(MARK + name).close()
    except OSError:
        pass


def roots_read_under_strace(scheme, cert_file):
    """Whether the first Client() opens a root-certificate file, as strace sees it; None without strace."""
    import shutil
    if not shutil.which("strace"):
        return None
    with tempfile.TemporaryDirectory() as folder:
        trace = os.path.join(folder, "trace")
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat", "-o", trace, sys.executable, __file__,
                        "--setting", json.dumps([scheme, cert_file])], check=True, capture_output=True)
        lines = open(trace).read().splitlines()
    start = next(i for i, l in enumerate(lines) if MARK + "before" in l)
    end = next(i for i, l in enumerate(lines) if MARK + "after" in l)
    roots = [SYSTEM_BUNDLE, "/etc/ssl/certs/"] + ([cert_file] if cert_file else []) + ["roots.pem"]
    return any(any(r in l for r in roots) for l in lines[start:end])


def one_setting(scheme, cert_file):
    """In a fresh process: the first Client(), then LATER_CLIENTS more kept alive; root reads."""
    os.environ.pop("SSL_CERT_DIR", None)
    with tempfile.TemporaryDirectory() as home:
        os.environ["HOME"] = home
        os.environ["MORVANE_API_KEY"] = "bench-key"
        os.environ["MORVANE_API_ENDPOINT"] = f"{scheme}://127.0.0.1:9"
        watched = cert_file or SYSTEM_BUNDLE
        if cert_file:
            # A copy of the bundle, so that nothing else in the process opens it.
            copy = os.path.join(home, "roots.pem")
            with open(cert_file, "rb") as src, open(copy, "wb") as dst:
                dst.write(src.read())
            os.environ["SSL_CERT_FILE"] = watched = copy
        else:
            os.environ.pop("SSL_CERT_FILE", None)
        opened = opens_of(watched)
        import morvane
        opened()
        mark("before")
        t = time.perf_counter()
        kept = [morvane.Client()]
        first = time.perf_counter() - t
        mark("after")
        read_roots = opened()
        t = time.perf_counter()
        for _ in range(LATER_CLIENTS):
            kept.append(morvane.Client())
        later = (time.perf_counter() - t) / LATER_CLIENTS
        return {"first": first, "later": later, "read_roots": read_roots}


def import_time(module, rounds):
    py = sys.executable
    samples = {"pass": [], module: []}
    for _ in range(rounds):
        for what in ("pass", module):
            t = time.perf_counter()
            subprocess.run([py, "-c", "pass" if what == "pass" else f"import {what}"], check=True)
            samples[what].append(time.perf_counter() - t)
    return statistics.median(samples[module]) - statistics.median(samples["pass"])


def stats(values, scale, unit):
    return f"{statistics.median(values) * scale:9.1f} ({min(values) * scale:.1f}-{max(values) * scale:.1f}) {unit}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--setting", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.setting:
        print(json.dumps(one_setting(*json.loads(args.setting))))
        return

    print(f"import morvane over a bare start   {import_time('morvane', args.rounds) * 1e3:8.2f} ms")
    print(f"import requests over a bare start  {import_time('requests', args.rounds) * 1e3:8.2f} ms")
    settings = [("http", None), ("http", SYSTEM_BUNDLE), ("https", None), ("https", SYSTEM_BUNDLE)]
    results = {s: [] for s in settings}
    for rnd in range(args.rounds):
        order = settings[rnd % len(settings):] + settings[:rnd % len(settings)]
        for s in order:
            out = subprocess.run([sys.executable, __file__, "--setting", json.dumps(list(s))],
                                 check=True, capture_output=True, text=True).stdout
            results[s].append(json.loads(out.splitlines()[-1]))
    print(f"\n{'endpoint, SSL_CERT_FILE (SSL_CERT_DIR unset)':46} {'first Client()':28} "
          f"{'later Client() (kept alive)':28} roots read by the first")
    for (scheme, cert), runs in results.items():
        label = f"{scheme}, {'unset' if cert is None else cert}"
        first = stats([r["first"] for r in runs], 1e3, "ms")
        later_values = [r["later"] for r in runs]
        later = stats(later_values, 1e6, "us")
        traced = roots_read_under_strace(scheme, cert)
        reads = {traced} if traced is not None else {r["read_roots"] for r in runs}
        print(f"{label:46} {first:28} {later:28} {'yes' if reads == {True} else 'no' if reads == {False} else 'mixed'}")
        goal = "met" if statistics.median(later_values) * 1e6 < GOAL_LATER_US else "MISSED"
        note = f"   later Client() goal < {GOAL_LATER_US:.0f} us: {goal}"
        if scheme == "http":
            note += f"; no root certificate read for http: {'met' if reads == {False} else 'MISSED'}"
        print(note)


if __name__ == "__main__":
    main()
