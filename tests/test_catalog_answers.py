"""Catalog methods reading answers: records, error bodies, swallowed kinds and returned refs."""

import datetime
import uuid

import pytest

import morvane
from morvane import exceptions as E
from morvane.exceptions import ApiErrorKind
from morvane.schema import Branch, DetachedRef, RefType, TableKind, Tag


def test_branch_and_tag_lifecycle(client):
    main = client.get_branch("main")
    assert type(main) is Branch and main.type is RefType.BRANCH and main.name == "main"
    assert str(main) == "main@" + main.hash and repr(main) == f'Branch(name="main", hash="{main.hash}")'
    dev = client.create_branch("dev", main)
    assert (dev.name, dev.hash) == ("dev", main.hash)
    assert client.has_branch("dev") and not client.has_branch("nope")
    tag = client.create_tag("v1", "dev")
    assert type(tag) is Tag and tag.type is RefType.TAG
    assert client.has_tag("v1") and not client.has_tag("dev")  # NOT_A_TAG_REF counts as absent
    assert not client.has_branch("v1")  # NOT_A_BRANCH_REF counts as absent
    assert client.rename_tag("v1", "v2").name == "v2"
    assert client.delete_tag("v2") is True
    assert client.delete_tag("v2", if_exists=True) is False
    with pytest.raises(E.TagNotFoundError):
        client.delete_tag("v2")
    assert client.delete_branch("dev") is True and client.delete_branch("dev", if_exists=True) is False
    with pytest.raises(E.NotABranchRefError):
        client.create_tag("t", "main") and client.delete_branch("t", if_exists=True)


def test_if_not_exists_returns_the_existing_ref(client):
    main = client.get_branch("main")
    client.create_branch("dev", "main")
    existing = client.create_branch("dev", "main", if_not_exists=True)
    assert (existing.name, existing.hash) == ("dev", main.hash)
    with pytest.raises(E.BranchExistsError) as info:
        client.create_branch("dev", "main")
    assert info.value.kind.branch_name == "dev"
    assert type(info.value.kind.catalog_ref) is Branch
    client.create_tag("v1", "main")
    # a branch named like an existing tag: BRANCH_EXISTS carries a TAG ref, which is raised
    with pytest.raises(E.BranchExistsError):
        client.create_branch("v1", "main", if_not_exists=True)
    assert client.create_tag("v1", "main", if_not_exists=True).name == "v1"


def test_numpy_booleans_are_option_flags(client):
    numpy = pytest.importorskip("numpy")
    assert client.delete_tag("nope", if_exists=numpy.bool_(True)) is False
    with pytest.raises(E.TagNotFoundError):
        client.delete_tag("nope", if_exists=numpy.bool_(False))


def test_namespaces(client):
    ns = client.create_namespace("sales", "main", commit_body="b", commit_properties={"k": "v"})
    assert repr(ns) == 'Namespace(name="sales")'
    assert client.create_namespace("sales", "main", if_not_exists=True).name == "sales"
    with pytest.raises(E.NamespaceExistsError):
        client.create_namespace("sales", "main")
    assert client.has_namespace("sales", "main") and not client.has_namespace("x", "main")
    with pytest.raises(E.RefNotFoundError):
        client.has_namespace("sales", "nope")
    assert [n.name for n in client.get_namespaces("main")] == ["sales"]
    head = client.delete_namespace("sales", "main")
    assert type(head) is Branch and head.name == "main"
    again = client.delete_namespace("sales", "main", if_exists=True)
    assert type(again) is Branch and again.name == "main"
    with pytest.raises(E.NamespaceNotFoundError) as info:
        client.delete_namespace(ns, "main")
    kind = info.value.kind
    assert type(kind) is ApiErrorKind.NamespaceNotFound and kind.namespace_name == "sales"


def test_tables_and_revert(client, fresh_standin):
    fresh_standin.seed(tables=[{"name": "orders", "namespace": "sales", "records": 2**64 - 1,
                                "properties": {"b": "2", "a": "1"}}])
    table = client.get_table("orders", "main")
    assert repr(table) == 'Table(name="orders", namespace="sales", kind=TABLE)'
    assert table.fqn == "sales.orders" and table.is_managed() and not table.is_external()
    assert table.kind is TableKind.Table and table.kind == 0
    assert isinstance(table.id, uuid.UUID) and table.records == 2**64 - 1
    assert list(table.properties) == ["a", "b"]
    assert table.last_updated_at.tzinfo is datetime.timezone.utc
    assert client.get_table(table, "main", namespace="sales").name == "orders"
    client.get_table(table, "main")  # the object names its namespace too
    assert fresh_standin.last_request().target == "/catalog/v0/refs/main/tables/orders?namespace=sales"
    assert client.has_table("orders", "main") and not client.has_table("nope", "main")
    fresh_standin.script("GET", "/catalog/v0/refs/main/tables/nope", status=404, body="not found")
    with pytest.raises(E.NotFoundError):  # a 404 without the TABLE_NOT_FOUND kind is no answer
        client.has_table("nope", "main")
    assert [t.name for t in client.get_tables("main")] == ["orders"]
    before = client.get_branch("main")
    head = client.delete_table("orders", "main", namespace="sales")
    assert type(head) is Branch
    assert type(client.delete_table("orders", "main", namespace="sales", if_exists=True)) is Branch
    with pytest.raises(E.TableNotFoundError):
        client.delete_table("orders", "main", namespace="sales")
    with pytest.raises(E.BranchNotFoundError):
        client.delete_table("orders", "nope", namespace="sales", if_exists=True)
    reverted = client.revert_table("orders", source_ref=before, into_branch="main")
    assert type(reverted) is Branch and client.has_table("orders", "main")


@pytest.fixture
def two_orders(client, fresh_standin):
    """The table "orders" in the namespaces "archive" and "sales"; returns the Table of sales."""
    fresh_standin.seed(tables=[{"name": "orders", "namespace": "archive", "records": 1},
                               {"name": "orders", "namespace": "sales", "records": 2}])
    return client.get_table("orders", "main", namespace="sales")


def test_a_table_object_names_its_own_namespace_to_read(client, two_orders):
    assert client.get_table(two_orders, "main").records == 2
    assert client.has_table(two_orders, "main")
    assert client.get_table(two_orders, "main", namespace="archive").records == 1  # an explicit one wins
    with pytest.raises(E.NamespaceUnresolvedError):  # a text names the table alone
        client.get_table("orders", "main")


def test_a_table_object_names_its_own_namespace_to_delete(client, two_orders):
    client.delete_table(two_orders, "main")
    assert not client.has_table("orders", "main", namespace="sales")
    assert client.get_table("orders", "main", namespace="archive").records == 1
    assert client.get_table("orders", "main").namespace == "archive"


def test_a_table_object_names_its_own_namespace_to_revert(client, two_orders):
    before = client.get_branch("main")
    client.delete_table("orders", "main", namespace="sales")
    client.delete_table("orders", "main", namespace="archive")
    client.revert_table(two_orders, source_ref=before, into_branch="main")
    assert client.get_table("orders", "main").namespace == "sales"
    assert not client.has_table("orders", "main", namespace="archive")


def test_commits(client, fresh_standin):
    fresh_standin.seed(commits=[{"branch": "main", "message": "  Fix parser\r\n\r\n  Adds a test.  \n",
                                 "author": {"name": "Ada", "email": "ada@example.com"}, "count": 1}])
    commit = next(iter(client.get_commits("main", limit=1)))
    assert commit.subject == "Fix parser" and commit.body == "Adds a test."
    assert commit.author.name == "Ada" and commit.committer is not commit.committer
    assert repr(commit) == f'Commit(hash="{commit.ref.hash[:8]}", author="Ada", message="Fix parser")'
    assert commit.authored_date.tzinfo is datetime.timezone.utc


def test_merge_returns_the_answer_ref(client, fresh_standin):
    fresh_standin.script("POST", "/catalog/v0/refs/dev/merge/main", json_body={
        "data": None, "metadata": {}, "ref": {"type": "DETACHED", "hash": "h1"}})
    ref = client.merge_branch("dev", "main")
    assert type(ref) is DetachedRef and ref.name == "" and str(ref) == "@h1"
    assert repr(ref) == 'DetachedRef(name="", hash="h1")'
    kind = ApiErrorKind.SameRef(ref, ref)
    back = kind.catalog_ref
    assert type(back) is DetachedRef and (back.name, back.hash, back.type) == ("", "h1", RefType.DETACHED)
    fresh_standin.script("POST", "/catalog/v0/refs/dev/merge/main", json_body={"data": {}, "metadata": {}})
    with pytest.raises(E.MorvaneHTTPError) as info:
        client.merge_branch("dev", "main")
    assert info.value.args == (200, "", "Invalid response (200 OK)", None)


ERROR_BODY = {"error": {"message": "x", "type": "BRANCH_NOT_FOUND", "context": {"branch_name": "main"}}}


@pytest.mark.parametrize("status, body, cls, args", [
    (404, ERROR_BODY, E.BranchNotFoundError, (404, "BRANCH_NOT_FOUND", "x")),
    (500, ERROR_BODY, E.BranchNotFoundError, (500, "BRANCH_NOT_FOUND", "x")),
    (200, ERROR_BODY, E.BranchNotFoundError, (200, "BRANCH_NOT_FOUND", "x")),
    (404, {"error": {"type": "BRANCH_NOT_FOUND", "context": {"branch_name": "m"}}}, E.BranchNotFoundError,
     (404, "BRANCH_NOT_FOUND", "")),
    (404, {"error": {"type": "branch_not_found", "context": {"branch_name": "m"}}}, E.NotFoundError,
     (404, "", "Invalid response (404 Not Found)")),
    (502, "<html>bad gateway</html>", E.BadGatewayError, (502, "", "Invalid response (502 Bad Gateway)")),
    (418, "teapot", E.MorvaneHTTPError, (418, "", "Invalid response (418 I'm a teapot)")),
    (599, "?", E.MorvaneHTTPError, (599, "", "Invalid response (599 <unknown status code>)")),
    (200, {"data": {"name": "main"}}, E.MorvaneHTTPError, (200, "", "Invalid response (200 OK)")),
    (400, "?", E.BadRequestError, (400, "", "Invalid response (400 Bad Request)")),
    (402, "?", E.MorvaneHTTPError, (402, "", "Invalid response (402 Payment Required)")),
    (403, "?", E.ForbiddenError, (403, "", "Invalid response (403 Forbidden)")),
    (405, "?", E.MethodNotAllowedError, (405, "", "Invalid response (405 Method Not Allowed)")),
    (409, "?", E.ConflictError, (409, "", "Invalid response (409 Conflict)")),
    (429, "?", E.TooManyRequestsError, (429, "", "Invalid response (429 Too Many Requests)")),
    (500, "?", E.InternalError, (500, "", "Invalid response (500 Internal Server Error)")),
    (501, "?", E.MorvaneHTTPError, (501, "", "Invalid response (501 Not Implemented)")),
    (503, "?", E.ServiceUnavailableError, (503, "", "Invalid response (503 Service Unavailable)")),
    (504, "?", E.GatewayTimeoutError, (504, "", "Invalid response (504 Gateway Timeout)")),
    (505, "?", E.MorvaneHTTPError, (505, "", "Invalid response (505 HTTP Version Not Supported)")),
    (401, {"error": {"message": "no"}}, E.UnauthorizedError, (401, "", "Invalid response (401 Unauthorized)")),
])
def test_error_answers(client, fresh_standin, status, body, cls, args):
    if isinstance(body, str):
        fresh_standin.script("GET", "/catalog/v0/branches/main", status=status, body=body)
    else:
        fresh_standin.script("GET", "/catalog/v0/branches/main", status=status, json_body=body)
    with pytest.raises(E.MorvaneError) as info:
        client.get_branch("main")
    assert type(info.value) is cls
    assert info.value.args[:3] == args
    if info.value.args[1]:
        assert type(info.value.kind) is ApiErrorKind.BranchNotFound
    else:
        assert info.value.kind is None and info.value.args[3] is None


def test_success_shape_wins_over_a_null_error(client, fresh_standin):
    fresh_standin.script("GET", "/catalog/v0/branches/main", status=500, json_body={
        "error": None, "data": {"name": "main", "hash": "h"}, "metadata": {}})
    assert client.get_branch("main").hash == "h"


def test_refs_inside_error_contexts(client, fresh_standin):
    fresh_standin.script("POST", "/catalog/v0/branches", status=409, json_body={"error": {
        "type": "BRANCH_HEAD_CHANGED", "context": {
            "input_ref": {"type": "BRANCH", "name": "dev", "hash": "h1"},
            "head_ref": ["TAG", "v1", "h2"]}}})
    with pytest.raises(E.BranchHeadChangedError) as info:
        client.create_branch("x", "dev")
    kind = info.value.kind
    assert type(kind.input_ref) is Branch and (kind.input_ref.name, kind.input_ref.hash) == ("dev", "h1")
    assert type(kind.head_ref) is Tag and kind.head_ref.hash == "h2"
    rebuilt = ApiErrorKind.SameRef(kind.input_ref, kind.head_ref)
    assert type(rebuilt.catalog_ref) is Tag and rebuilt.input_ref is not kind.input_ref


def test_unreadable_data_is_logged_with_its_path(client, fresh_standin, caplog):
    fresh_standin.script("GET", "/catalog/v0/branches", json_body={
        "data": [{"hash": "h"}], "metadata": {}})
    with caplog.at_level("ERROR", logger="morvane"):
        with pytest.raises(E.MorvaneHTTPError):
            client.get_branches()
    messages = [r.getMessage() for r in caplog.records]
    assert len(messages) == 1
    assert messages[0].startswith("Failed to parse API response data: [0]")
    caplog.clear()
    fresh_standin.script("GET", "/catalog/v0/branches/main", status=502, body="<html>")
    with caplog.at_level("ERROR", logger="morvane"):
        with pytest.raises(E.BadGatewayError):
            client.get_branch("main")
    assert [r.getMessage().startswith("Failed to parse API response: ") for r in caplog.records] == [True]
