"""Threads sharing one Client or one pager: a borrow held by another thread is waited for, and log
events reach logging only once the call has given its borrow back."""

import logging
import sys
import threading
import time

import pytest

from morvane import exceptions as E


@pytest.fixture
def tight_switching():
    """Let the interpreter switch threads as often as it can, so that a switch inside a call is sure."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


def run_threads(*targets):
    failures = []

    def guarded(target):
        try:
            target()
        except BaseException as e:  # noqa: BLE001 - reported by the test
            failures.append(e)

    threads = [threading.Thread(target=guarded, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    return failures


@pytest.mark.parametrize("with_handler", [False, True], ids=["logging-not-set-up", "handler-on-morvane"])
def test_a_call_that_logs_does_not_fail_another_threads_calls(client, fresh_standin, tight_switching, with_handler):
    fresh_standin.seed(branches=["dev"])
    fresh_standin.script("GET", "/catalog/v0/branches/dev", status=502, body="<html><body>Bad gateway</body></html>",
                         headers=[["content-type", "text/html"]], repeat=True)
    records = []
    handler = logging.Handler(level=logging.ERROR)
    handler.emit = records.append
    logger = logging.getLogger("morvane")
    if with_handler:
        logger.addHandler(handler)
    done = threading.Event()
    gateway_failures = []

    def dev():
        while not done.is_set():
            try:
                client.get_branch("dev")
            except E.BadGatewayError:
                gateway_failures.append(1)

    def main():
        try:
            for _ in range(500):
                assert client.get_branch("main").name == "main"
        finally:
            done.set()

    try:
        failures = run_threads(dev, main)
    finally:
        logger.removeHandler(handler)
    assert failures == []
    assert gateway_failures
    if with_handler:
        assert len(records) == len(gateway_failures)


def test_a_pager_shared_by_eight_threads(client, fresh_standin, tight_switching):
    fresh_standin.seed(branch_count=239, default_page_size=3)
    fresh_standin.clear_requests()
    assert len(list(client.get_branches())) == 240
    pages = [r.target for r in fresh_standin.requests()]
    assert len(pages) == 80
    # The last page fails: its step logs the undecodable answer while the other threads step on.
    fresh_standin.script("GET", prefix=pages[-1], status=502, body="<html>")
    pager = client.get_branches()
    names = []
    gateway_failures = []

    def step_all():
        try:
            for branch in pager:
                names.append(branch.name)
        except E.BadGatewayError:
            gateway_failures.append(1)

    assert run_threads(*[step_all] * 8) == []
    assert len(gateway_failures) == 1
    assert len(names) == 237 and len(set(names)) == 237


def test_a_call_waits_for_the_borrow_another_thread_holds(client, fresh_standin):
    """get_branch holds the client while its request waits for the answer; a get_branch from
    another thread, started meanwhile, sends its request only once that answer was sent."""
    fresh_standin.script("GET", "/catalog/v0/branches/slow", delay=0.5, json_body={
        "data": {"name": "slow", "hash": "h"}, "metadata": {}})

    def slow():
        assert client.get_branch("slow").name == "slow"

    def branch():
        deadline = time.monotonic() + 10
        while not any(r.path.endswith("/branches/slow") for r in fresh_standin.requests()):
            assert time.monotonic() < deadline
            time.sleep(0.02)
        assert client.get_branch("main").name == "main"

    assert run_threads(slow, branch) == []
    requests = fresh_standin.requests()
    [slow_request] = [r for r in requests if r.path.endswith("/branches/slow")]
    [main_request] = [r for r in requests if r.path.endswith("/branches/main")]
    # Which thread comes back first is the scheduler's choice; the order on the wire is the client's.
    assert main_request.id > slow_request.answered_id
