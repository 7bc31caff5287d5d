"""Start-up costs: `import morvane` and Client construction, against `requests` in the same run.

Run: python3 bench/bench_startup.py
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time


def best_of(command, runs=15):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, check=True, capture_output=True)
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def per_call(fn, runs=200):
    fn()  # first call pays one-time costs (runtime, certificates)
    start = time.perf_counter()
    for _ in range(runs):
        fn()
    return (time.perf_counter() - start) / runs


def main():
    py = sys.executable
    base, _ = best_of([py, "-c", "pass"])
    ours, _ = best_of([py, "-c", "import morvane"])
    theirs, _ = best_of([py, "-c", "import requests"])
    arrow = subprocess.run([py, "-c", "import sys, morvane; print(any(m.startswith('pyarrow') for m in sys.modules))"],
                           capture_output=True, text=True, check=True).stdout.strip()
    print(f"interpreter start          {base * 1e3:8.2f} ms")
    print(f"import morvane             {(ours - base) * 1e3:8.2f} ms (over a bare start)")
    print(f"import requests            {(theirs - base) * 1e3:8.2f} ms (over a bare start)")
    print(f"ratio morvane / requests   {(ours - base) / max(theirs - base, 1e-9):8.2f}  (expect well under 1)")
    print(f"pyarrow loaded by import   {arrow}")

    with tempfile.TemporaryDirectory() as home:
        os.makedirs(os.path.join(home, ".morvane"))
        with open(os.path.join(home, ".morvane", "config.yaml"), "w") as f:
            f.write("profiles:\n  default:\n    api_key: bench-key\n    api_endpoint: http://127.0.0.1:9\n")
        os.environ["HOME"] = home
        for var in ("MORVANE_PROFILE", "MORVANE_API_KEY", "MORVANE_API_ENDPOINT"):
            os.environ.pop(var, None)
        import morvane
        import requests

        first_start = time.perf_counter()
        morvane.Client()
        first = time.perf_counter() - first_start
        client = per_call(morvane.Client)
        session = per_call(requests.Session)
    print(f"first Client()             {first * 1e3:8.3f} ms (runtime and root certificates included)")
    print(f"Client() from a profile    {client * 1e3:8.3f} ms")
    print(f"requests.Session()         {session * 1e3:8.3f} ms")
    print(f"ratio Client / Session     {client / session:8.2f}")


if __name__ == "__main__":
    main()
