"""create_external_table_from_metadata: the registration request, its answer, then the table read."""

import json
import pathlib

import pytest

import morvane
from morvane import exceptions as E
from morvane.schema import TableKind

FIXTURES = pathlib.Path(__file__).parent / "cpp" / "data" / "iceberg"


@pytest.fixture
def env(standin_env, tmp_path):
    standin_env.seed(namespaces=["ns"])
    return tmp_path


def registration(standin):
    return [r for r in standin.requests() if r.path.startswith("/iceberg/")]


@pytest.mark.parametrize("fixture, overwrite", [
    ("accept_v1.json", False), ("accept_v2.json", False), ("accept_v3.json", False),
    ("accept_v2.json", True),  # over a table "t" that exists already
])
def test_register_pyiceberg_metadata(env, fresh_standin, fixture, overwrite):
    if overwrite:
        fresh_standin.seed(tables=[{"name": "t", "namespace": "ns"}])
    fresh_standin.clear_requests()
    client = morvane.Client()
    location = str(FIXTURES / fixture)
    table = client.create_external_table_from_metadata("t", location, namespace="ns", branch="main",
                                                       overwrite=overwrite)
    assert table.name == "t" and table.namespace == "ns"
    [register] = registration(fresh_standin)
    assert register.target == "/iceberg/v1/main/namespaces/ns/register"
    assert register.body.decode() == json.dumps(
        {"name": "t", "metadata-location": location, "overwrite": overwrite}, separators=(",", ":"))
    read = fresh_standin.last_request()
    assert read.target == "/catalog/v0/refs/main/tables/t?namespace=ns"


def test_branch_falls_back_to_active_branch_then_hyphen(env, fresh_standin):
    folder = env / ".morvane"
    folder.mkdir()
    (folder / "config.yaml").write_text("profiles:\n  default:\n    active_branch: dev\n    api_key: test-key\n")
    client = morvane.Client()
    fresh_standin.script("POST", "/iceberg/v1/dev/namespaces/ns/register", status=404, json_body={
        "error": {"type": "BRANCH_NOT_FOUND", "context": {"branch_name": "dev"}}})
    with pytest.raises(E.BranchNotFoundError):
        client.create_external_table_from_metadata("t", str(FIXTURES / "accept_v2.json"), namespace="ns")
    (folder / "config.yaml").write_text("profiles:\n  default:\n    api_key: test-key\n")
    fresh_standin.clear_requests()
    table = morvane.Client().create_external_table_from_metadata("t", str(FIXTURES / "accept_v2.json"),
                                                                 namespace="ns")
    assert (table.name, table.namespace, table.kind) == ("t", "ns", TableKind.ExternalTable)
    assert registration(fresh_standin)[0].path == "/iceberg/v1/-/namespaces/ns/register"
    assert fresh_standin.last_request().target == "/catalog/v0/refs/-/tables/t?namespace=ns"
    assert morvane.Client().has_table("t", "main", namespace="ns")  # "-" is the service's default branch


@pytest.mark.parametrize("status, body, cls, message", [
    (409, "", E.ConflictError, "409 Conflict"),
    (409, {"error": {"message": "exists", "type": "AlreadyExistsException", "code": 409}}, E.ConflictError,
     "409 Conflict"),
    (200, {"metadata-location": "x"}, E.MorvaneHTTPError, "Invalid response (200 OK)"),
])
def test_registration_failures(env, fresh_standin, caplog, status, body, cls, message):
    client = morvane.Client()
    options = {"body": body} if isinstance(body, str) else {"json_body": body}
    fresh_standin.script("POST", "/iceberg/v1/main/namespaces/ns/register", status=status, **options)
    with caplog.at_level("ERROR", logger="morvane"):
        with pytest.raises(E.MorvaneHTTPError) as info:
            client.create_external_table_from_metadata("t", "s3://m.json", namespace="ns", branch="main")
    assert type(info.value) is cls and info.value.args == (status, "", message, None)
    parse_events = [r for r in caplog.records if r.getMessage().startswith("Failed to parse iceberg response: ")]
    assert len(parse_events) == (1 if status == 200 else 0)
    assert fresh_standin.last_request().path.startswith("/iceberg/")  # no table read after a failure


def test_broken_metadata_document_is_undecodable(env, fresh_standin):
    client = morvane.Client()
    broken = json.loads((FIXTURES / "reject_v2_unknown_current_schema.json").read_text())
    fresh_standin.script("POST", "/iceberg/v1/main/namespaces/ns/register", json_body={"metadata": broken})
    with pytest.raises(E.MorvaneHTTPError) as info:
        client.create_external_table_from_metadata("t", "s3://m.json", namespace="ns", branch="main")
    assert info.value.args[2] == "Invalid response (200 OK)"
