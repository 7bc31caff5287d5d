"""Catalog methods on the wire: paths, query strings, bodies and argument conversions."""

import datetime
import json

import pytest

import morvane
from morvane.exceptions import MorvaneError


@pytest.fixture
def refs(client, fresh_standin):
    """A branch, a tag and a detached ref object taken from the catalog."""
    main = client.get_branch("main")
    tag = client.create_tag("v1", "main")
    fresh_standin.script("POST", "/catalog/v0/refs/x/merge/main", json_body={
        "data": None, "metadata": {}, "ref": {"type": "DETACHED", "hash": "h1"}})
    detached = client.merge_branch("x", "main")
    fresh_standin.clear_requests()
    return main, tag, detached


def sent(standin):
    r = standin.last_request()
    return r.method, r.target, (r.body.decode() if r.body else None)


CALLS = [
    (lambda c: c.get_tag("v1"), "GET", "/catalog/v0/tags/v1", None),
    (lambda c: c.has_branch("dev"), "GET", "/catalog/v0/branches/dev", None),
    (lambda c: list(c.get_tags(filter_by_name="v 1", limit=5)), "GET",
     "/catalog/v0/tags?filter_by_name=v+1&max_records=5", None),
    (lambda c: list(c.get_branches(name="a&b", user="é")), "GET",
     "/catalog/v0/branches?filter_by_name=a%26b&filter_by_user=%C3%A9", None),
    (lambda c: list(c.get_branches()), "GET", "/catalog/v0/branches?", None),
    (lambda c: c.create_branch("dev", "main"), "POST", "/catalog/v0/branches",
     '{"branch_name":"dev","from_ref":"main"}'),
    (lambda c: c.create_tag("t\"1", "main"), "POST", "/catalog/v0/tags", '{"tag_name":"t\\"1","from_ref":"main"}'),
    (lambda c: c.rename_branch("dev", "feature"), "PATCH", "/catalog/v0/branches/dev",
     '{"branch_name":"feature"}'),
    (lambda c: c.delete_tag("v1", if_exists=True), "DELETE", "/catalog/v0/tags/v1", None),
    (lambda c: c.merge_branch("dev", "main"), "POST", "/catalog/v0/refs/dev/merge/main", "{}"),
    (lambda c: c.merge_branch("dev", "main", commit_message="m", commit_body="",
                              commit_properties={"b": "2", "a": "1"}), "POST", "/catalog/v0/refs/dev/merge/main",
     '{"commit_message":"m","commit_body":"","commit_properties":{"a":"1","b":"2"}}'),
    (lambda c: c.get_namespace("sales", "main@abc"), "GET", "/catalog/v0/refs/main@abc/namespaces/sales", None),
    (lambda c: list(c.get_namespaces("main", limit=0)), "GET", "/catalog/v0/refs/main/namespaces?max_records=0", None),
    (lambda c: c.create_namespace("ns", "main", commit_body="why"), "POST", "/catalog/v0/branches/main/namespaces",
     '{"namespace_name":"ns","commit_body":"why"}'),
    (lambda c: c.delete_namespace("ns", "main", if_exists=True), "DELETE",
     "/catalog/v0/branches/main/namespaces/ns", "{}"),
    (lambda c: list(c.get_commits("main", filter_by_message="^fix", limit=2,
                                  filter_by_authored_date_start_at=datetime.datetime(2024, 5, 1, 10, 0),
                                  filter_by_properties={"b": "2", "a": "1"})), "GET",
     "/catalog/v0/refs/main/commits?filter_by_message=%5Efix&filter_by_authored_date_start_at=2024-05-01T10%3A00%3A00"
     "&filter_by_properties=%7B%22a%22%3A%221%22%2C%22b%22%3A%222%22%7D&max_records=2", None),
    (lambda c: c.has_table("t", "main"), "GET", "/catalog/v0/refs/main/tables/t?", None),
    (lambda c: c.has_table("t", "main", namespace="ns"), "GET", "/catalog/v0/refs/main/tables/t?namespace=ns", None),
    (lambda c: list(c.get_tables("main", filter_by_namespace="ns")), "GET",
     "/catalog/v0/refs/main/tables?filter_by_namespace=ns", None),
    (lambda c: c.revert_table("t", source_ref="main@abc", into_branch="dev"), "POST",
     "/catalog/v0/refs/main@abc/tables/t/revert/dev", '{"replace":false}'),
    (lambda c: list(c.get_tags()), "GET", "/catalog/v0/tags?", None),
    (lambda c: list(c.get_tags(filter_by_name="é~*-._")), "GET", "/catalog/v0/tags?filter_by_name=%C3%A9%7E*-._",
     None),
    (lambda c: c.rename_tag("v1", "v2"), "PATCH", "/catalog/v0/tags/v1", '{"tag_name":"v2"}'),
    (lambda c: c.delete_branch("dev", if_exists=True), "DELETE", "/catalog/v0/branches/dev", None),
    (lambda c: c.merge_branch("dev", "main", commit_properties={}), "POST", "/catalog/v0/refs/dev/merge/main", "{}"),
    (lambda c: c.create_namespace("ns", "main"), "POST", "/catalog/v0/branches/main/namespaces",
     '{"namespace_name":"ns"}'),
    (lambda c: c.create_namespace("ns", "main", commit_body='say "hi"\\\nété'), "POST",
     "/catalog/v0/branches/main/namespaces", r'{"namespace_name":"ns","commit_body":"say \"hi\"\\\nété"}'),
    (lambda c: c.delete_namespace("ns", "main", commit_properties={"b": "2", "a": "1"}), "DELETE",
     "/catalog/v0/branches/main/namespaces/ns", '{"commit_properties":{"a":"1","b":"2"}}'),
    (lambda c: list(c.get_commits("main", filter="x", filter_by_message="m", filter_by_properties={},
                                  filter_by_authored_date=datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc),
                                  filter_by_authored_date_end_at="not a date")), "GET",
     "/catalog/v0/refs/main/commits?filter_by_message=m&filter_by_authored_date=2024-01-01T00%3A00%3A00%2B00%3A00"
     "&filter_by_authored_date_end_at=not+a+date&filter_by_properties=%7B%7D&filter=x", None),
    (lambda c: c.delete_table("t", "main"), "DELETE", "/catalog/v0/branches/main/tables/t?", "{}"),
    (lambda c: c.delete_table("t", "main", namespace="ns", commit_body="why", commit_properties={"b": "2", "a": "1"}),
     "DELETE", "/catalog/v0/branches/main/tables/t?namespace=ns",
     '{"commit_body":"why","commit_properties":{"a":"1","b":"2"}}'),
    (lambda c: c.revert_table("t", namespace="ns", source_ref="main", into_branch="dev", replace=True,
                              commit_body="c"), "POST", "/catalog/v0/refs/main/tables/t/revert/dev?namespace=ns",
     '{"replace":true,"commit_body":"c"}'),
]


@pytest.mark.parametrize("call, method, target, body", CALLS)
def test_request_on_the_wire(client, fresh_standin, call, method, target, body):
    try:
        call(client)
    except MorvaneError:
        pass  # the answer does not matter here
    r = fresh_standin.last_request()
    assert (r.method, r.target) == (method, target)
    if body is None:
        assert r.body == b"" and r.header("content-type") is None
    else:
        assert r.body.decode() == body
        assert r.header("content-type") == "application/json"
        assert r.header("content-length") == str(len(r.body))
    assert r.header("authorization") == "Bearer test-key"
    assert r.header("user-agent").startswith("morvane-pysdk/0.1.3 (")


def test_ref_objects_are_sent_pinned_to_their_hash(client, fresh_standin, refs):
    main, tag, detached = refs
    assert (type(main).__name__, type(tag).__name__, type(detached).__name__) == ("Branch", "Tag", "DetachedRef")
    list(client.get_commits(main))
    assert fresh_standin.last_request().path == f"/catalog/v0/refs/main@{main.hash}/commits"
    list(client.get_namespaces(tag))
    assert fresh_standin.last_request().path == f"/catalog/v0/refs/v1@{tag.hash}/namespaces"
    client.create_branch("dev", tag)
    assert json.loads(fresh_standin.last_request().body)["from_ref"] == f"v1@{tag.hash}"
    client.rename_tag(tag, tag)
    assert fresh_standin.last_request().target == "/catalog/v0/tags/v1"
    with pytest.raises(morvane.exceptions.RefNotFoundError):
        client.get_commits(detached)
    assert fresh_standin.last_request().path == "/catalog/v0/refs/@h1/commits"


class Isoformat:
    """A date filter whose isoformat() raises or answers something other than a str."""

    def __init__(self, answer):
        self.answer = answer

    def isoformat(self):
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


@pytest.mark.parametrize("call, message", [
    (lambda c, r: c.create_branch("dev", 42), "argument 'from_ref': expected str or Ref"),
    (lambda c, r: c.get_branch(r[1]), "argument 'branch': expected str or Branch"),
    (lambda c, r: c.get_tag(r[0]), "argument 'tag': expected str or Tag"),
    (lambda c, r: c.get_namespace("ns", 3), "argument 'ref': expected str or Ref"),
    (lambda c, r: c.get_namespace(3, 3), "argument 'namespace': expected str or Namespace"),
    (lambda c, r: c.get_table(5, "main"), "argument 'table': expected str or Table"),
    (lambda c, r: c.get_table("t", 5), "argument 'ref': expected str or Ref"),
    (lambda c, r: c.get_branch("\ud800"), "argument 'branch': expected str or Branch"),
    (lambda c, r: list(c.get_commits("main", filter_by_authored_date=object())),
     "argument 'filter_by_authored_date': expected str or datetime"),
    (lambda c, r: list(c.get_commits("main", filter_by_authored_date_end_at=Isoformat(ValueError("no")))),
     "argument 'filter_by_authored_date_end_at': expected str or datetime"),
    (lambda c, r: list(c.get_commits("main", filter_by_authored_date_start_at=Isoformat(b"2024-01-01"))),
     "argument 'filter_by_authored_date_start_at': expected str or datetime"),
    # An interrupt (Ctrl-C while isoformat() runs) is raised as it is, not taken for a bad argument.
    (lambda c, r: list(c.get_commits("main", filter_by_authored_date=Isoformat(KeyboardInterrupt()))),
     KeyboardInterrupt),
    (lambda c, r: c.create_tag(r[2], 42), "argument 'tag': expected str or Tag"),
    (lambda c, r: c.merge_branch("dev", r[1]), "argument 'into_branch': expected str or Branch"),
    (lambda c, r: c.merge_branch("a", "b", commit_properties={"k": 1}), None),
    (lambda c, r: c.delete_tag("v1", if_exists=None), None),
    (lambda c, r: c.delete_branch("v1", if_exists=1), None),
    (lambda c, r: c.delete_table("t", "main", if_exists=None), None),
    (lambda c, r: c.create_external_table_from_metadata(r[0], "s3://m.json", namespace="ns"), None),
    (lambda c, r: c.create_external_table_from_metadata("t", "s3://m.json", namespace="ns", overwrite=None), None),
    (lambda c, r: list(c.get_tags(limit="5")), "argument 'limit': 'str' object cannot be interpreted as an integer"),
    (lambda c, r: c.revert_table("t", into_branch="dev"), "Client.revert_table() missing 1 required keyword argument: "
                                                          "'source_ref'"),
])
def test_argument_errors_send_nothing(client, fresh_standin, refs, call, message):
    """`message` is the TypeError's text (None: any), or the class of what is raised instead."""
    with pytest.raises(message if isinstance(message, type) else TypeError) as info:
        call(client, refs)
    if isinstance(message, str):
        assert str(info.value) == message
    assert fresh_standin.requests() == []


def test_limit_overflow_is_raised_unprefixed(client, fresh_standin):
    lists = [lambda limit: client.get_branches(limit=limit), lambda limit: client.get_tables("main", limit=limit),
             lambda limit: client.get_commits("main", limit=limit)]
    for call in lists:
        for bad in (-1, 2**64):
            with pytest.raises(OverflowError) as info:
                call(bad)
            assert "argument" not in str(info.value)
    assert fresh_standin.requests() == []


@pytest.mark.parametrize("name, target", [
    ("a/b", "/catalog/v0/branches/a%2Fb"),
    ("a?b", "/catalog/v0/branches/a%3Fb"),
    ("a#b", "/catalog/v0/branches/a%23b"),
    ("50%", "/catalog/v0/branches/50%25"),
    ("été@x", "/catalog/v0/branches/été@x"),
])
def test_path_values_never_reach_another_resource(client, fresh_standin, name, target):
    assert client.has_branch(name) is False
    assert fresh_standin.last_request().target == target


@pytest.mark.parametrize("name", ["..", ".", "a b", "a\nb", "a<b"])
def test_unsafe_path_values_are_not_sent(client, fresh_standin, name):
    with pytest.raises(MorvaneError) as info:
        client.get_branch(name)
    assert info.value.args == ("error building request",)
    assert fresh_standin.requests() == []


def test_endpoint_path_and_query_are_not_used(standin_env, monkeypatch):
    monkeypatch.setenv("MORVANE_API_ENDPOINT", standin_env.endpoint + "/base/?x=1")
    morvane.Client().get_branch("main")
    assert standin_env.last_request().target == "/catalog/v0/branches/main"  # on the endpoint's own port


SIGNATURES = [
    ("get_tag($self, tag)", "Get the tag."),
    ("has_tag($self, tag)", "Check if a tag exists."),
    ("get_tags($self, *, filter_by_name=None, limit=None)", "Get all the tags."),
    ("create_tag($self, tag, from_ref, *, if_not_exists=False)", "Create a new tag at a given ref."),
    ("delete_tag($self, tag, *, if_exists=False)", "Delete a tag."),
    ("rename_tag($self, tag, new_tag)", "Rename an existing tag."),
    ("get_branch($self, branch)", "Get the branch."),
    ("has_branch($self, branch)", "Check if a branch exists."),
    ("get_branches($self, *, name=None, user=None, limit=None)",
     "Get the available data branches in the Morvane catalog."),
    ("create_branch($self, branch, from_ref, *, if_not_exists=False)", "Create a new branch at a given ref."),
    ("delete_branch($self, branch, *, if_exists=False)", "Delete a branch."),
    ("rename_branch($self, branch, new_branch)", "Rename an existing branch."),
    ("merge_branch($self, source_ref, into_branch, *, commit_message=None, commit_body=None, commit_properties=None)",
     "Merge one branch into another."),
    ("get_namespace($self, namespace, ref)", "Get a namespace."),
    ("has_namespace($self, namespace, ref)", "Check if a namespace exists."),
    ("get_namespaces($self, ref, *, filter_by_name=None, limit=None)",
     "Get the available data namespaces in the Morvane catalog branch."),
    ("create_namespace($self, namespace, branch, *, commit_body=None, commit_properties=None, if_not_exists=False)",
     "Create a new namespace at a given branch."),
    ("delete_namespace($self, namespace, branch, *, if_exists=False, commit_body=None, commit_properties=None)",
     "Delete a namespace."),
    ("get_commits($self, ref, *, filter_by_message=None, filter_by_author_username=None, filter_by_author_name=None, "
     "filter_by_author_email=None, filter_by_authored_date=None, filter_by_authored_date_start_at=None, "
     "filter_by_authored_date_end_at=None, filter_by_parent_hash=None, filter_by_properties=None, filter=None, "
     "limit=None)", "Get the commits for the target branch or ref."),
    ("get_table($self, table, ref, *, namespace=None)",
     "Get the table data and metadata for a table in the target branch."),
    ("has_table($self, table, ref, *, namespace=None)", "Check if a table exists."),
    ("get_tables($self, ref, *, filter_by_name=None, filter_by_namespace=None, limit=None)",
     "Get the tables and views in the target branch."),
    ("delete_table($self, table, branch, *, namespace=None, if_exists=False, commit_body=None, "
     "commit_properties=None)", "Drop a table."),
    ("revert_table($self, table, *, namespace=None, source_ref, into_branch, replace=None, commit_body=None, "
     "commit_properties=None)", "Revert a table to a previous state."),
    ("create_external_table_from_metadata($self, table, metadata_json_uri, *, namespace, branch=None, "
     "overwrite=False)", "Create an external table from an Iceberg metadata.json file."),
]


@pytest.mark.parametrize("text_signature, summary", SIGNATURES, ids=[s.partition("(")[0] for s, _ in SIGNATURES])
def test_signature_and_summary(client, fresh_standin, text_signature, summary):
    name, _, params = text_signature.partition("(")
    method = getattr(morvane.Client, name)
    assert method.__text_signature__ == "(" + params
    assert method.__doc__.splitlines()[0] == summary
    # The binding takes exactly the parameters before "*" by position.
    positional = len([p for p in params.partition("*")[0].rstrip(")").split(",") if p.strip()]) - 1  # less $self
    with pytest.raises(TypeError) as info:
        getattr(client, name)(*["x"] * (positional + 1))
    assert str(info.value).startswith(f"Client.{name}() takes {positional} positional argument")
    assert fresh_standin.requests() == []
