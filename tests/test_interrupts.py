"""Ctrl-C and other signals while a call waits, threads sharing one iterator, and what a query that
gives up leaves behind. A call holds the interpreter lock while it waits, so its waits run the signal
handlers themselves; the child-process tests send SIGINT to a script whose call waits on a stalled
stand-in and expect the KeyboardInterrupt, not the call's timeout."""

import contextlib
import logging
import os
import signal
import subprocess
import sys
import textwrap
import time

import pyarrow as pa
import pytest

from morvane import exceptions as E

LONG = 300  # a client timeout no test waits for
SETTLE = 60  # generous bound of every wait on a child process


# A process started in the background by a shell without job control inherits SIGINT ignored, and
# Python then leaves it ignored: the tests put Python's own handler back, in themselves and in the
# children they start, so that what they check does not depend on how the suite was started.
DEFAULT_SIGINT = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"
# A writer that does not stop fails at 8 GiB ("File too large") instead of filling the disk.
FILE_SIZE_LIMIT = "import resource\nresource.setrlimit(resource.RLIMIT_FSIZE, (8 << 30, 8 << 30))\n"


@pytest.fixture(autouse=True)
def python_sigint_handler():
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def flight_calls(standin, method):
    return [c for c in standin.flight_calls() if c["method"] == method]


def wait_for(condition, what, process=None):
    deadline = time.monotonic() + SETTLE
    while not condition():
        if process is not None and process.poll() is not None:
            pytest.fail(f"the child ended before {what}: {process.communicate()}")
        assert time.monotonic() < deadline, f"no {what} within {SETTLE} s"
        time.sleep(0.02)


def write_project(root):
    root.mkdir()
    (root / "morvane_project.yml").write_text(
        "project:\n  id: 67e55044-10b1-426f-9247-bb680e5fe0c8\n  name: demo\n")
    (root / "pipeline.py").write_text("print('hi')\n")
    return root


# ----- SIGINT to a child whose call waits --------------------------------------------------------------

def held_query_job(standin):
    standin.script_grpc("QueryRun", {"job_response_common": {"job_id": "q-1"}})
    standin.script_stream([], hold=True)
    standin.script_grpc("CancelJob", {"status": 1})


def stalled_doget(standin):
    standin.script_query_job("q-1", {"a": [1, 2]})
    standin.flight_result("q-1", {"a": [1, 2]}, token="token-q-1", delay=LONG)


def stalled_listing(standin):
    standin.script_query_job("q-1", {"a": [1, 2]})
    standin.flight_listing(None, delay=LONG)


def endless_batch(standin):
    """A result of one batch whose null column declares 2^62 rows (no buffers): its writing never ends."""
    rows = 2**62
    standin.script_query_job("q-1", table=pa.table({"n": pa.Array.from_buffers(pa.null(), rows, [None],
                                                                                 null_count=rows)}))


def batch_sent(standin):
    """The Flight server has sent the whole result: the client now works on it."""
    return any("finished" in c for c in flight_calls(standin, "DoGet"))


def held_job(method, job_id):
    def setup(standin):
        standin.script_grpc(method, {"job_response_common": {"job_id": job_id}})
        standin.script_stream([], hold=True)
        standin.script_grpc("CancelJob", {"status": 1})
    return setup


QUERY = f"client.query('SELECT 1', client_timeout={LONG})"

WAITS = [
    # (id, stalls the stand-in, the child's call, what the stand-in sees once the call waits, the job
    #  the interrupt cancels)
    ("query-job-wait", held_query_job, QUERY, lambda s: s.grpc_calls("SubscribeLogs"), "q-1"),
    ("query-submission", lambda s: s.script_grpc("QueryRun", {}, delay=LONG), QUERY,
     lambda s: s.grpc_calls("QueryRun"), None),
    ("query-flight-listing", stalled_listing, QUERY, lambda s: flight_calls(s, "ListFlights"), None),
    ("query-flight-doget", stalled_doget, QUERY, lambda s: flight_calls(s, "DoGet"), None),
    ("csv-file-flight-doget", stalled_doget, f"client.query_to_csv_file('out.csv', 'SELECT 1', client_timeout={LONG})",
     lambda s: flight_calls(s, "DoGet"), None),
    ("csv-file-long-batch", endless_batch,
     f"client.query_to_csv_file('out.csv', 'SELECT 1', client_timeout={LONG})", batch_sent, None),
    ("parquet-file-long-batch", endless_batch,
     f"client.query_to_parquet_file('out.parquet', 'SELECT 1', client_timeout={LONG})", batch_sent, None),
    # deque(maxlen=0) takes the rows in C, where nothing but the iterator runs the signal handlers.
    ("row-iterator-long-batch", endless_batch,
     f"import collections\ncollections.deque(client.query_to_generator('SELECT 1', client_timeout={LONG}), maxlen=0)",
     batch_sent, None),
    ("row-iterator-fetch", stalled_doget,
     f"rows = client.query_to_generator('SELECT 1', client_timeout={LONG})\nprint(next(rows))",
     lambda s: flight_calls(s, "DoGet"), None),
    ("run-job-wait", held_job("CodeSnapshotRun", "r-1"), f"client.run('project', client_timeout={LONG})",
     lambda s: s.grpc_calls("SubscribeLogs"), "r-1"),
    ("table-job-wait", held_job("TableDataImport", "t-1"), f"client.import_data('t', 'u', client_timeout={LONG})",
     lambda s: s.grpc_calls("SubscribeLogs"), "t-1"),
    ("unary-job-call", lambda s: s.script_grpc("GetJobs", {}, delay=LONG), "list(client.get_jobs())",
     lambda s: s.grpc_calls("GetJobs"), None),
    ("rest-request", lambda s: s.script("GET", "/catalog/v0/branches/slow", delay=LONG, json_body={}),
     "client.get_branch('slow')", lambda s: s.requests(), None),
]


def interrupt_child(folder, call, waiting, env=None):
    """Runs `call` in a child process in `folder`, sends it SIGINT once `waiting()` holds, and checks
    that the call ended with KeyboardInterrupt and left no file ("out*") behind."""
    script = folder / "child.py"
    script.write_text(f"{DEFAULT_SIGINT}{FILE_SIZE_LIMIT}import morvane\nclient = morvane.Client(client_timeout={LONG})\n{call}\n"
                      "print('returned')\n")
    child = subprocess.Popen([sys.executable, str(script)], cwd=folder, env=dict(os.environ, **(env or {})),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(waiting, "waiting call", child)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=SETTLE)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == -signal.SIGINT, (out, err)
    assert "returned" not in out and err.startswith("Traceback") and err.splitlines()[-1] == "KeyboardInterrupt", err
    assert not [p.name for p in folder.iterdir() if p.name.startswith(("out", ".out"))]  # nor a temporary file


@pytest.mark.parametrize("stall, call, waiting, cancelled_job", [w[1:] for w in WAITS], ids=[w[0] for w in WAITS])
def test_sigint_stops_a_waiting_call(standin_env, tmp_path, stall, call, waiting, cancelled_job):
    stall(standin_env)
    write_project(tmp_path / "project")
    interrupt_child(tmp_path, call, lambda: waiting(standin_env))
    cancels = [c["request"] for c in standin_env.grpc_calls("CancelJob")]
    assert cancels == ([{"job": {"job_id": cancelled_job}}] if cancelled_job else [])


def test_sigint_while_pyarrow_runs_pkg_config(standin_env, tmp_path):
    """The first query-family call of a process asks pyarrow for its library folders, and pyarrow runs
    pkg-config ($PKG_CONFIG) for them: an interrupt meanwhile stops the call before its job is sent."""
    standin_env.script_query_job("q-1", {"a": [1]})
    started = tmp_path / "pkg-config.pid"
    pkg_config = tmp_path / "slow-pkg-config"
    # It lets go of the child's output pipes, so that the test does not wait for it to end.
    pkg_config.write_text(f'#!/bin/sh\nexec >/dev/null 2>&1\necho $$ > "{started}.new"\n'
                          f'mv "{started}.new" "{started}"\nexec sleep {LONG}\n')
    pkg_config.chmod(0o755)
    try:
        interrupt_child(tmp_path, f"client.query_to_csv_file('out.csv', 'SELECT 1', client_timeout={LONG})",
                        started.exists, env={"PKG_CONFIG": str(pkg_config)})
    finally:
        if started.exists():
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(started.read_text()), signal.SIGKILL)
    assert standin_env.grpc_calls() == [] and standin_env.flight_calls() == []


def test_a_signal_handlers_own_exception_stops_the_call(client, fresh_standin):
    """Whatever a handler raises is what the call raises; the handler runs while the call waits."""
    fresh_standin.script("GET", "/catalog/v0/branches/slow", delay=LONG, json_body={})

    class Alarm(Exception):
        pass

    def ring(signum, frame):
        raise Alarm("rang")

    previous = signal.signal(signal.SIGALRM, ring)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        with pytest.raises(Alarm, match="^rang$"):
            client.get_branch("slow")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# ----- SIGINT while Client() reads its profiles file ---------------------------------------------------

# 15 MiB of profiles file whose only fault is a second `profiles` at its end. SIGPROF comes after
# 10 ms of the child's CPU time, early in Client()'s reading of the file (libyaml takes tens of
# milliseconds over it), and its handler sends the SIGINT, which stops the reading at its next check
# for Ctrl-C. A reading that went on to the end would fail with "Invalid configuration" instead.
PROFILES_READ = f"""{DEFAULT_SIGINT}import os
import morvane
with open("config.yaml", "w") as f:
    f.write("profiles:\\n  default: {{api_key: k}}\\n# " + "x" * (15 << 20) + "\\nprofiles: {{}}\\n")
signal.signal(signal.SIGPROF, lambda *_: os.kill(os.getpid(), signal.SIGINT))
signal.setitimer(signal.ITIMER_PROF, 0.01)
morvane.Client(config_file_path="config.yaml")
print("returned")
"""


def test_sigint_while_the_profiles_file_is_read(tmp_path):
    child = subprocess.run([sys.executable, "-c", PROFILES_READ], cwd=tmp_path, capture_output=True, text=True,
                           timeout=SETTLE)
    assert child.returncode == -signal.SIGINT, (child.stdout, child.stderr)
    assert "returned" not in child.stdout and child.stderr.splitlines()[-1] == "KeyboardInterrupt", child.stderr
    assert "Invalid configuration" not in child.stderr


# ----- exceptions raised while log events are delivered ------------------------------------------------

def interrupt_now(record):
    signal.raise_signal(signal.SIGINT)  # the default handler raises KeyboardInterrupt in here


def raise_keyboard_interrupt(record):
    raise KeyboardInterrupt


def raise_value_error(record):
    raise ValueError("a broken handler")


@pytest.mark.parametrize("emit", [interrupt_now, raise_keyboard_interrupt])
@pytest.mark.parametrize("call_fails", [True, False], ids=["failing-call", "succeeding-call"])
def test_an_interrupt_raised_while_log_events_are_delivered_survives(client, fresh_standin, emit, call_fails):
    """A KeyboardInterrupt from inside logging is what the call raises, whatever its own outcome; an
    ordinary failure of a logging handler still changes nothing."""
    fresh_standin.seed(branches=["dev"])

    def call():
        if call_fails:  # an undecodable answer is logged at ERROR
            fresh_standin.script("GET", "/catalog/v0/branches/dev", status=502, body="<html>",
                                 headers=[["content-type", "text/html"]])
            with pytest.raises(E.BadGatewayError):
                client.get_branch("dev")
        else:  # a query logs "successfully planned query" at INFO
            fresh_standin.script_query_job("q-1", {"a": [1]})
            assert client.query("SELECT 1").num_rows == 1

    handler = logging.Handler(level=logging.INFO)
    logger = logging.getLogger("morvane")
    logger.addHandler(handler)
    level = logger.level
    logger.setLevel(logging.INFO)
    try:
        handler.emit = raise_value_error
        call()
        handler.emit = emit
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)


# ----- two threads on one iterator -----------------------------------------------------------------------

SHARED_ITERATOR = """
import sys, threading, morvane
sys.setswitchinterval(1e-6)  # switch threads as often as the interpreter can
rows = morvane.Client().query_to_generator("SELECT")
seen = [[], []]

def read(i):
    for row in rows:
        seen[i].append(row["a"])

threads = [threading.Thread(target=read, args=(i,)) for i in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(sorted(seen[0] + seen[1]) == list(range({rows})), len(seen[0]) + len(seen[1]))
"""


def test_two_threads_share_one_row_iterator(standin_env, tmp_path):
    rows = 4000
    standin_env.script_query_job("q-1", {"a": list(range(rows))}, batches=[20] * (rows // 20))
    out = subprocess.run([sys.executable, "-c", SHARED_ITERATOR.replace("{rows}", str(rows))], cwd=tmp_path,
                         env=dict(os.environ), capture_output=True, text=True, timeout=120)
    assert out.stdout.split() == ["True", str(rows)], out.stderr


# ----- queries that give up release their Flight calls at once ------------------------------------------

GIVING_UP = """
import os, signal, sys, time, morvane

def counts():
    sockets = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            sockets += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return len(os.listdir("/proc/self/task")), sockets

def timed_out_query():
    try:
        client.query("SELECT 1", client_timeout=1)
    except morvane.exceptions.MorvaneQueryError as e:
        assert "within the timeout" in str(e), e

class Stop(Exception):
    pass

def stop(signum, frame):
    raise Stop

client = morvane.Client()
timed_out_query()  # the first one starts what the process keeps (the library's own threads)
before = counts()
for _ in range(8):
    timed_out_query()
# An iterator dropped while its call still waits for the first answer.
signal.signal(signal.SIGALRM, stop)
rows = client.query_to_generator("SELECT 1", client_timeout=300)
signal.setitimer(signal.ITIMER_REAL, 0.5)
try:
    next(rows)
except Stop:
    pass
del rows
deadline = time.monotonic() + 30
while (counts()[0] > before[0] + 2 or counts()[1] > before[1]) and time.monotonic() < deadline:
    time.sleep(0.05)
print(*before, *counts(), flush=True)
sys.stdin.read()  # alive until the server's record has been read
"""


def test_queries_that_give_up_release_their_flight_calls(standin_env, tmp_path):
    """Eight queries whose DoGet never answers, and an iterator dropped while its DoGet waits, leave
    neither threads nor sockets behind, and the server sees each of their calls cancelled while the
    process still runs."""
    standin_env.script_query_job("q-1", {"a": [1]}, times=10)
    standin_env.flight_result("q-1", {"a": [1]}, token="token-q-1", delay=120)
    child = subprocess.Popen([sys.executable, "-c", GIVING_UP], cwd=tmp_path, env=dict(os.environ),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = child.stdout.readline()
        assert len(line.split()) == 4, child.communicate(timeout=SETTLE)
        threads_before, sockets_before, threads_after, sockets_after = map(int, line.split())
        assert threads_after <= threads_before + 2 and sockets_after <= sockets_before, line
        wait_for(lambda: all("cancelled" in c for c in flight_calls(standin_env, "DoGet")), "cancelled DoGet calls")
        assert len(flight_calls(standin_env, "DoGet")) == 10
    finally:
        child.kill()
        child.communicate()
