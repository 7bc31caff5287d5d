"""List methods: lazy pages, limits, failures on later pages, and the end that follows."""

import pytest

import morvane
from morvane import exceptions as E


def branch_requests(standin):
    return [r for r in standin.requests() if r.path == "/catalog/v0/branches"]


@pytest.mark.parametrize("seed, limit, count, asked", [
    # pages of 4: 7 are asked for, then the 3 still missing
    ({"branch_count": 9, "max_page_size": 4}, 7, 7, ["7", "3"]),
    # a limit inside the first page sends one request
    ({"branch_count": 9, "default_page_size": 5}, 2, 2, ["2"]),
    # no limit walks every page (main too) without asking for a count
    ({"branch_count": 250, "default_page_size": 100}, None, 251, [None, None, None]),
    # a limit of zero still requests the first page
    ({}, 0, 0, ["0"]),
], ids=["across-pages", "inside-the-first-page", "no-limit", "zero"])
def test_limit(client, fresh_standin, seed, limit, count, asked):
    if seed:
        fresh_standin.seed(**seed)
    pager = client.get_branches(limit=limit)
    assert iter(pager) is pager
    assert len(list(pager)) == count
    assert next(pager, None) is None  # the end stays, without asking again
    requests = branch_requests(fresh_standin)
    assert [dict(r.query_pairs).get("max_records") for r in requests] == asked
    assert ["pagination_token" in dict(r.query_pairs) for r in requests] == [False] + [True] * (len(asked) - 1)


def tag_page(names, token):
    return {"data": [{"name": n, "hash": "h"} for n in names], "metadata": {"pagination_token": token}}


@pytest.mark.parametrize("pages, names, tokens", [
    # an empty page ends the iteration for good, although it carries a token
    ([(["a"], "t1"), ([], "t2")], ["a"], [None, "t1"]),
    # the empty text is a token like any other
    ([(["a"], ""), (["b"], None)], ["a", "b"], [None, ""]),
])
def test_page_tokens_and_empty_pages(client, fresh_standin, pages, names, tokens):
    for items, token in pages:
        fresh_standin.script("GET", "/catalog/v0/tags", json_body=tag_page(items, token))
    pager = client.get_tags()
    assert [t.name for t in pager] == names
    assert next(pager, None) is None
    sent = [dict(r.query_pairs).get("pagination_token") for r in fresh_standin.requests()]
    assert sent == tokens
    assert fresh_standin.pending_scripts() == []


def test_first_page_failure_is_raised_by_the_call(client):
    with pytest.raises(E.RefNotFoundError):
        client.get_commits("nope")


def test_later_page_failure_then_end(client, fresh_standin):
    fresh_standin.seed(branch_count=5, default_page_size=3)
    pager = client.get_branches()
    first = [next(pager) for _ in range(3)]
    assert len(first) == 3
    fresh_standin.script_error("GET", "/catalog/v0/branches", 404, "BRANCH_NOT_FOUND", {"branch_name": "x"})
    fresh_standin.clear_requests()
    with pytest.raises(E.BranchNotFoundError):
        next(pager)
    with pytest.raises(StopIteration):
        next(pager)
    with pytest.raises(StopIteration):
        next(pager)
    assert len(fresh_standin.requests()) == 1


def test_pager_outlives_its_client(client, fresh_standin):
    fresh_standin.seed(branch_count=4, default_page_size=2)
    pager = client.get_branches()
    del client
    assert len(list(pager)) == 5


def test_a_conversion_that_re_enters_the_client_runs_before_the_borrow(client, fresh_standin):
    """get_tags converts `limit` before it borrows the client: the re-entrant call succeeds."""
    seen = []

    class Index:
        def __index__(self):
            seen.append(client.get_branch("main").name)  # an exclusive call from inside get_tags
            return 1

    assert [tag.id for tag in client.get_tags(limit=Index())] == [tag.id for tag in client.get_tags(limit=1)]
    assert seen == ["main"]
    assert client.get_branch("main").name == "main"  # the outer call gave its borrow back


class _ReEnter:
    """An argument whose conversion (__index__ or isoformat) calls the client back."""

    def __init__(self, client, value):
        self.client, self.value, self.calls = client, value, 0

    def _re_enter(self):
        self.calls += 1
        assert self.client.get_branch("main").name == "main"

    def __index__(self):
        self._re_enter()
        return self.value

    def isoformat(self):
        self._re_enter()
        return self.value


@pytest.mark.parametrize("family, call, value", [
    ("catalog", lambda c, arg: list(c.get_commits("main", filter_by_authored_date_start_at=arg)),
     "2000-01-01T00:00:00Z"),
    ("catalog list", lambda c, arg: list(c.get_branches(limit=arg)), 2),
    ("jobs", lambda c, arg: c.info(client_timeout=arg), 30),
    ("jobs list", lambda c, arg: list(c.get_jobs(limit=arg)), 1),
])
def test_every_method_family_converts_before_it_borrows(client, fresh_standin, family, call, value):
    arg = _ReEnter(client, value)
    call(client, arg)
    assert arg.calls == 1
    assert client.get_branch("main").name == "main"


def test_a_logging_handler_runs_after_the_call_gave_the_client_back(client, fresh_standin):
    """The log event of get_branch reaches the handler once the client is no longer borrowed."""
    import logging

    seen = []

    class Reenter(logging.Handler):
        def emit(self, record):
            seen.append(client.get_branch("main").name)

    logger = logging.getLogger("morvane")
    handler = Reenter(level=logging.ERROR)
    logger.addHandler(handler)
    try:
        fresh_standin.script("GET", "/catalog/v0/branches/main", status=502, body="<html>")
        with pytest.raises(E.BadGatewayError):
            client.get_branch("main")
    finally:
        logger.removeHandler(handler)
    assert seen == ["main"]


def test_a_logging_handler_runs_after_the_step_gave_the_pager_back(client, fresh_standin):
    """The log event of the step that fetches the second page reaches the handler after the step."""
    import logging

    fresh_standin.seed(branch_count=3, default_page_size=2)
    pager = client.get_branches()
    assert [next(pager) for _ in range(2)]
    seen = []

    class Reenter(logging.Handler):
        def emit(self, record):
            seen.append(iter(pager) is pager)
            seen.append(next(pager, "ended"))  # the failed step ended the listing

    logger = logging.getLogger("morvane")
    handler = Reenter(level=logging.ERROR)
    logger.addHandler(handler)
    try:
        fresh_standin.script("GET", "/catalog/v0/branches", status=502, body="<html>")
        with pytest.raises(E.BadGatewayError):
            next(pager)
    finally:
        logger.removeHandler(handler)
    assert seen == [True, "ended"]


def test_repeated_token_hands_out_the_page_then_ends(client, fresh_standin):
    fresh_standin.script("GET", "/catalog/v0/tags", json_body=tag_page(["a"], "t1"))
    fresh_standin.script("GET", "/catalog/v0/tags", json_body=tag_page(["b", "c"], "t1"))
    pager = client.get_tags()
    assert [next(pager).name for _ in range(3)] == ["a", "b", "c"]
    with pytest.raises(morvane.exceptions.MorvaneError) as info:
        next(pager)
    assert type(info.value) is morvane.exceptions.MorvaneError
    assert info.value.args == ("pagination token repeated",)
    with pytest.raises(StopIteration):
        next(pager)
    sent = [dict(r.query_pairs).get("pagination_token") for r in fresh_standin.requests()]
    assert sent == [None, "t1"]
