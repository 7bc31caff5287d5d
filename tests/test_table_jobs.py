"""The table job methods against the stand-in: each request on the wire, the plan and apply
outcomes (conflicts and a failed apply report included), create_table's chain and catalog read,
detached jobs, deadlines and cancellation, argument checks, and the jobs carried out on local
Parquet files."""

import base64
import logging

import numpy

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import morvane
from morvane.exceptions import (MorvaneJobError, TableCreatePlanApplyStatusError, TableCreatePlanStatusError,
                                TableNotFoundError)
from morvane.schema import Table, TableKind
from morvane.state import (ExternalTableCreateState, TableCreatePlanApplyState, TableCreatePlanState,
                           TableDataImportState)

SUCCESS = {"success": {"msg": "done"}}


def script_job(standin, method, job_id="j-1", response=None, events=(), completion=SUCCESS, **stream):
    """A submission answering `job_id` (with `response`'s fields) and its event stream: `events`
    (RunnerEvent JSON), then the completion unless it is None."""
    standin.script_grpc(method, {"job_response_common": {"job_id": job_id}, **(response or {})})
    messages = [{"job_id": job_id, "runner_event": e} for e in events]
    if completion is not None:
        messages.append({"job_id": job_id, "runner_event": {"job_completion": {"job_id": job_id, **completion}}})
    standin.script_stream(messages, match={"job_id": job_id}, **stream)


def plan_done(plan="plan: 1\n", error="", can_auto_apply=True, files=(), success=True):
    return {"table_create_plan_done_event": {"plan_as_yaml": plan, "error_message": error, "success": success,
                                             "can_auto_apply": can_auto_apply, "files_to_be_imported": list(files)}}


def failure(message, code):
    return {"failure": {"error_message": message, "error_code": code}}


def sent(standin, method):
    calls = standin.grpc_calls(method)
    assert len(calls) == 1, calls
    return calls[0]["request"]


def plan_state(client, standin, events=(plan_done(),)):
    script_job(standin, "TableCreatePlan", "plan-1", events=events)
    return client.plan_table_creation("t", "s3://b/p")


# ----- requests on the wire --------------------------------------------------------------------------

COMMON = {"client_version": "0.1.3"}

REQUESTS = [
    ("TableCreatePlan", lambda c: c.plan_table_creation("t", "s3://b/p"),
     {"table_name": "t", "search_string": "s3://b/p"}),
    ("TableCreatePlan", lambda c: c.plan_table_creation("t", "s3://b/p", replace=None),
     {"table_name": "t", "search_string": "s3://b/p"}),
    ("TableCreatePlan", lambda c: c.plan_table_creation("t", "s3://b/p", replace=False, branch=None),
     {"table_name": "t", "search_string": "s3://b/p"}),
    ("TableCreatePlan", lambda c: c.plan_table_creation(
        table="t", search_uri="", branch="", namespace="", partitioned_by="", replace=True),
     {"table_name": "t", "branch_name": "", "namespace": "", "table_partitioned_by": "", "table_replace": True}),
    ("TableCreatePlan", lambda c: c.plan_table_creation("t", "u", branch="dev", namespace="ns",
                                                        partitioned_by="day", args={"k": "v"}, priority=3),
     {"table_name": "t", "search_string": "u", "branch_name": "dev", "namespace": "ns",
      "table_partitioned_by": "day", "job_request_common": {"args": {"k": "v"}, "priority": 3}}),
    ("TableCreatePlanApply", lambda c: c.apply_table_creation_plan("plan: 1\n"), {"plan_as_yaml": "plan: 1\n"}),
    ("TableCreatePlanApply", lambda c: c.apply_table_creation_plan(""), {}),
    ("TableCreatePlanApply", lambda c: c.apply_table_creation_plan("p", priority=10, args={}),
     {"plan_as_yaml": "p", "job_request_common": {"priority": 10}}),
    ("TableDataImport", lambda c: c.import_data("t", "s3://b/p"), {"table_name": "t", "search_string": "s3://b/p"}),
    ("TableDataImport", lambda c: c.import_data("t", "s3://b/p", preview=""),
     {"table_name": "t", "search_string": "s3://b/p"}),
    ("TableDataImport", lambda c: c.import_data("t", "u", branch="", namespace="ns", continue_on_error=True,
                                                import_duplicate_files=True, best_effort=True, preview="on",
                                                priority=1),
     {"table_name": "t", "search_string": "u", "branch_name": "", "namespace": "ns", "continue_on_error": True,
      "import_duplicate_files": True, "best_effort": True, "preview": "on", "job_request_common": {"priority": 1}}),
    ("TableDataImport", lambda c: c.import_data("t", "u", best_effort=numpy.bool_(True), continue_on_error=False),
     {"table_name": "t", "search_string": "u", "best_effort": True}),
    ("ExternalTableCreate", lambda c: c.create_external_table_from_parquet("t", []),
     {"table_name": "t", "search_patterns": {}}),
    ("ExternalTableCreate", lambda c: c.create_external_table_from_parquet(
        "t", ("a/*.parquet", "b"), branch="dev", namespace="", overwrite=True),
     {"table_name": "t", "search_patterns": {"patterns": ["a/*.parquet", "b"]}, "branch_name": "dev",
      "namespace": "", "overwrite": True}),
]


@pytest.mark.parametrize("method, call, fields", REQUESTS, ids=[
    "plan_minimal", "plan_replace_none", "plan_replace_false", "plan_empty_texts", "plan_all",
    "apply", "apply_empty", "apply_priority", "import_minimal", "import_empty_preview", "import_all",
    "import_numpy_bool", "external_empty_list", "external_tuple"])
def test_request_on_the_wire(client, standin_env, method, call, fields):
    script_job(standin_env, method, completion=SUCCESS)
    call(client)
    request = sent(standin_env, method)
    common = request.pop("job_request_common")
    assert {k: v for k, v in common.items() if k != "hostname"} == {**COMMON, **fields.pop("job_request_common", {})}
    assert request == fields
    call_entry = standin_env.grpc_calls(method)[0]
    assert call_entry["deadline"] is None  # a submission carries no deadline of its own
    assert dict(call_entry["metadata"])["authorization"] == "Bearer test-key"


def test_transformation_query_is_never_sent(client, standin_env):
    script_job(standin_env, "TableDataImport")
    client.import_data("t", "u", preview="x")
    raw = base64.b64decode(standin_env.grpc_calls("TableDataImport")[0]["request_b64"])
    from standin.client import job_messages

    request = job_messages()["TableDataImport"][0].FromString(raw)
    assert not request.HasField("transformation_query")
    assert request.HasField("job_request_common")


# ----- argument checks: nothing is sent ---------------------------------------------------------------

def test_argument_errors_send_nothing(client, standin_env):
    standin_env.seed(tables=[{"name": "t", "namespace": "ns"}])
    table = client.get_table("t", "main")
    namespace = client.get_namespace("ns", "main")
    assert isinstance(table, Table)
    cases = [
        (lambda: client.plan_table_creation(table, "u"), TypeError, "argument 'table': "),
        (lambda: client.create_table("t", 5), TypeError, "argument 'search_uri': "),
        (lambda: client.import_data("t", "u", namespace=namespace), TypeError, "argument 'namespace': "),
        (lambda: client.plan_table_creation("t", "u", branch=client.get_branch("main")), TypeError,
         "argument 'branch': "),
        (lambda: client.import_data("t", "u", continue_on_error=None), TypeError, "argument 'continue_on_error': "),
        (lambda: client.import_data("t", "u", detach=1), TypeError, "argument 'detach': "),
        (lambda: client.plan_table_creation("t", "u", replace="yes"), TypeError, "argument 'replace': "),
        (lambda: client.create_external_table_from_parquet("t", "a/*.parquet"), TypeError,
         "argument 'search_patterns': expected a sequence of str, not str"),
        (lambda: client.create_external_table_from_parquet("t", 7), TypeError,
         "argument 'search_patterns': expected a sequence of str, not int"),
        (lambda: client.create_external_table_from_parquet("t", ["a", 1]), TypeError, "argument 'search_patterns': "),
        (lambda: client.plan_table_creation("t", "u", args={"k": 1}), TypeError, "argument 'args': "),
        (lambda: client.plan_table_creation("t", "u", priority="1"), TypeError, "argument 'priority': "),
        (lambda: client.plan_table_creation("t", "u", priority=2**63), OverflowError, None),
        (lambda: client.import_data("t", "u", client_timeout=-1), OverflowError, None),
        (lambda: client.import_data("t", "u", client_timeout=2**63), OverflowError, None),
        (lambda: client.apply_table_creation_plan(42), TypeError, "expected str or TableCreatePlanState"),
        (lambda: client.apply_table_creation_plan(42, priority=99), TypeError, "expected str or TableCreatePlanState"),
        (lambda: client.apply_table_creation_plan(), TypeError, None),
        (lambda: client.import_data("t", "u", "dev"), TypeError, None),
    ]
    for priority in (0, 11, -1, 2**32 + 5, -(2**63)):
        for call in (lambda p: client.plan_table_creation("t", "u", priority=p),
                     lambda p: client.create_table("t", "u", priority=p),
                     lambda p: client.apply_table_creation_plan("p", priority=p),
                     lambda p: client.import_data("t", "u", priority=p),
                     lambda p: client.create_external_table_from_parquet("t", [], priority=p)):
            cases.append((lambda call=call, p=priority: call(p), ValueError, "priority must be between 1 and 10"))
    for call, exc, text in cases:
        with pytest.raises(exc) as e:
            call()
        if text and text.startswith("argument"):
            assert str(e.value).startswith(text)
        elif text:
            assert e.value.args == (text,)
    assert standin_env.grpc_calls() == []


def test_apply_of_a_state_without_plan(client, standin_env):
    state = plan_state(client, standin_env, events=())
    assert state.plan is None
    with pytest.raises(MorvaneJobError) as e:
        client.apply_table_creation_plan(state, priority=99)
    assert e.value.args == ("plan state has no plan YAML",)
    assert standin_env.grpc_calls("TableCreatePlanApply") == []


def test_apply_of_a_state_sends_its_plan_whatever_its_error(client, standin_env):
    state = plan_state(client, standin_env, events=(plan_done("the plan", error="conflict", can_auto_apply=False),))
    assert state.error == "conflict"
    script_job(standin_env, "TableCreatePlanApply", "apply-1")
    applied = client.apply_table_creation_plan(state)
    assert sent(standin_env, "TableCreatePlanApply")["plan_as_yaml"] == "the plan"
    assert (applied.job_id, applied.job_status, applied.error) == ("apply-1", "SUCCESS", None)


@pytest.mark.parametrize("name, signature, first", [
    ("plan_table_creation", "($self, table, search_uri, *, branch=None, namespace=None, partitioned_by=None, "
                            "replace=None, args=None, priority=None, client_timeout=None)",
     "Create a table import plan from an S3 location."),
    ("apply_table_creation_plan", "($self, plan, *, args=None, priority=None, client_timeout=None)",
     "Apply a plan for creating a table."),
    ("create_table", "($self, table, search_uri, *, branch=None, namespace=None, partitioned_by=None, "
                     "replace=None, args=None, priority=None, client_timeout=None)",
     "Create a table from an S3 location."),
    ("import_data", "($self, table, search_uri, *, branch=None, namespace=None, continue_on_error=False, "
                    "import_duplicate_files=False, best_effort=False, preview=None, args=None, priority=None, "
                    "client_timeout=None, detach=False)",
     "Imports data into an already existing table."),
    ("create_external_table_from_parquet", "($self, table, search_patterns, *, branch=None, namespace=None, "
                                           "overwrite=False, args=None, priority=None, client_timeout=None, "
                                           "detach=False)",
     "Creates an external table from S3 files."),
])
def test_signatures(name, signature, first):
    method = getattr(morvane.Client, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.startswith(first)


# ----- plan outcomes ---------------------------------------------------------------------------------

CONFLICTS = "table plan created but has conflicts"

PLAN_CASES = [
    # events, completion, job_status, error, plan, can_auto_apply
    ([], SUCCESS, "SUCCESS", None, None, False),
    ([plan_done("p", can_auto_apply=True)], SUCCESS, "SUCCESS", None, "p", True),
    ([plan_done("p", can_auto_apply=False)], SUCCESS, "SUCCESS", CONFLICTS, "p", False),
    ([plan_done("", can_auto_apply=False)], SUCCESS, "SUCCESS", CONFLICTS, "", False),
    ([plan_done("p", error="bad", can_auto_apply=False)], failure("boom", 2), "FAILED", "bad", "p", False),
    ([], failure("boom", 1), "FAILED", "job failed: boom (RuntimeTaskUserError)", None, False),
    ([], failure("boom", 7), "FAILED", "job failed: boom (Unspecified)", None, False),
    ([plan_done("p", can_auto_apply=False)], None, "FAILED",
     "job failed: stream ended without completion (Unspecified)", "p", False),
    ([plan_done("p1", error="first", can_auto_apply=False), plan_done("p2", can_auto_apply=True, files=["a"])],
     SUCCESS, "SUCCESS", "first", "p2", True),
    ([plan_done("p", success=False)], SUCCESS, "SUCCESS", None, "p", True),
    ([], {"cancellation": {"reason": "r"}}, "CANCELLED", "job cancelled", None, False),
    ([], {"rejected": {"reason": "busy"}}, "REJECTED", "job rejected: busy", None, False),
    ([], {"timeout": {"msg": "m"}}, "TIMEOUT", "job hit server timeout", None, False),
    ([], {"heartbeat_failure": {}}, "HEARTBEAT_FAILURE", "internal server error", None, False),
    ([], {}, "UNKNOWN", "empty outcome", None, False),
]


@pytest.mark.parametrize("events, completion, status, error, plan, auto", PLAN_CASES)
def test_plan_outcomes(client, standin_env, events, completion, status, error, plan, auto):
    other = [{"task_start": {"task_id": "t1"}}, {"global_liveliness_heartbeat": {}},
             {"table_create_plan_apply_done_event": {"success": False, "error_message": "ignored"}}]
    response = {"branch_name": "b", "table_name": "tt", "namespace": "n", "search_string": "s",
                "table_replace": True, "table_partitioned_by": ""}
    script_job(standin_env, "TableCreatePlan", "plan-9", response=response, events=[*other, *events],
               completion=completion)
    state = client.plan_table_creation("t", "u")
    assert isinstance(state, TableCreatePlanState)
    assert (state.job_id, state.job_status, state.error, state.plan, state.can_auto_apply) == (
        "plan-9", status, error, plan, auto)
    ctx = state.ctx
    assert (ctx.branch_name, ctx.table_name, ctx.namespace, ctx.search_string, ctx.table_replace,
            ctx.table_partitioned_by) == ("b", "tt", "n", "s", True, "")


def test_plan_files_and_repr(client, standin_env):
    state = plan_state(client, standin_env, events=(plan_done("p", can_auto_apply=False, files=["a", "b"]),))
    assert state.files_to_be_imported == ["a", "b"]
    assert repr(state) == 'TableCreatePlanState(job_id=Some("plan-1"), status=Some("SUCCESS"), can_auto_apply=false)'
    assert state.ctx.table_partitioned_by is None


# ----- apply outcomes --------------------------------------------------------------------------------

APPLY_DONE_FAILED = {"table_create_plan_apply_done_event": {"success": False, "error_message": "no such branch"}}

APPLY_CASES = [
    # events, completion, raised message (None: success), job_status
    ([], SUCCESS, None, "SUCCESS"),
    ([{"table_create_plan_apply_done_event": {"success": True}}], SUCCESS, None, "SUCCESS"),
    ([{"table_create_plan_apply_done_event": {"success": False}}], SUCCESS, None, "SUCCESS"),
    ([APPLY_DONE_FAILED], SUCCESS, "no such branch", "FAILED"),
    ([APPLY_DONE_FAILED], failure("x", 2), "no such branch", "FAILED"),
    ([], failure("x", 2), "job failed: x (RuntimeInternalError)", "FAILED"),
    ([], {"cancellation": {}}, "job cancelled", "CANCELLED"),
    ([], {"rejected": {"reason": "busy"}}, "job rejected: busy", "REJECTED"),
    ([], None, "job failed: stream ended without completion (Unspecified)", "FAILED"),
]


@pytest.mark.parametrize("events, completion, message, status", APPLY_CASES)
def test_apply_outcomes(client, standin_env, events, completion, message, status):
    script_job(standin_env, "TableCreatePlanApply", "apply-1", events=events, completion=completion)
    if message is None:
        state = client.apply_table_creation_plan("p")
        assert isinstance(state, TableCreatePlanApplyState)
        assert (state.job_id, state.job_status, state.error) == ("apply-1", "SUCCESS", None)
        return
    with pytest.raises(TableCreatePlanApplyStatusError) as e:
        client.apply_table_creation_plan("p")
    assert e.value.args[0] == e.value.message == message
    state = e.value.state
    assert (state.job_id, state.job_status, state.error) == ("apply-1", status, message)


# ----- failures raised by every job ------------------------------------------------------------------

JOBS = {
    "TableCreatePlan": lambda c, **kw: c.plan_table_creation("t", "u", **kw),
    "TableCreatePlanApply": lambda c, **kw: c.apply_table_creation_plan("p", **kw),
    "TableDataImport": lambda c, **kw: c.import_data("t", "u", **kw),
    "ExternalTableCreate": lambda c, **kw: c.create_external_table_from_parquet("t", ["p"], **kw),
}


@pytest.mark.parametrize("method", sorted(JOBS))
def test_submission_failures(client, standin_env, method):
    standin_env.script_grpc(method, {})
    with pytest.raises(MorvaneJobError) as e:
        JOBS[method](client)
    assert e.value.args == ("response missing job ID",)
    standin_env.script_grpc(method, status="UNAVAILABLE", details="down")
    with pytest.raises(MorvaneJobError) as e:
        JOBS[method](client)
    assert e.value.args == ("status: 'The service is currently unavailable', self: \"down\"",)
    assert standin_env.grpc_calls("SubscribeLogs") == []


@pytest.mark.parametrize("method", sorted(JOBS))
def test_client_deadline_cancels_the_job(client, standin_env, method, caplog):
    script_job(standin_env, method, "slow-1", completion=None, hold=True)
    standin_env.seed_jobs(jobs=[{"id": "slow-1", "status": "RUNNING"}])
    with caplog.at_level("ERROR", logger="morvane"), pytest.raises(MorvaneJobError) as e:
        JOBS[method](client, client_timeout=1)
    assert e.value.args == ("client timed out",)
    assert [c["request"] for c in standin_env.grpc_calls("CancelJob")] == [{"job": {"job_id": "slow-1"}}]
    assert 0 < standin_env.grpc_calls("SubscribeLogs")[0]["deadline"] <= 1.05
    assert [(r.name, r.getMessage()) for r in caplog.records] == [
        ("morvane.python.run", "timeout reached, cancelling job job_id=slow-1")]


@pytest.mark.parametrize("method", sorted(JOBS))
def test_stream_failure_is_raised_without_cancelling(client, standin_env, method):
    script_job(standin_env, method, "j-2", completion=None, status="UNAVAILABLE", details="gone")
    with pytest.raises(MorvaneJobError) as e:
        JOBS[method](client)
    assert e.value.args == ("status: 'The service is currently unavailable', self: \"gone\"",)
    assert standin_env.grpc_calls("CancelJob") == []


def test_early_cancelled_stream_is_no_timeout(client, standin_env):
    script_job(standin_env, "TableDataImport", "j-3", completion=None, status="CANCELLED", details="reset")
    with pytest.raises(MorvaneJobError) as e:
        client.import_data("t", "u", client_timeout=30)
    assert e.value.args == ("status: 'The operation was cancelled', self: \"reset\"",)
    assert standin_env.grpc_calls("CancelJob") == []


@pytest.mark.parametrize("client_timeout, bound", [(None, 20), (0, 20), (5, 5)])
def test_event_deadline(standin_env, client_timeout, bound):
    client = morvane.Client(client_timeout=20)
    script_job(standin_env, "TableDataImport", "j-4")
    client.import_data("t", "u", client_timeout=client_timeout)
    left = standin_env.grpc_calls("SubscribeLogs")[0]["deadline"]
    assert bound - 3 < left <= bound * 1.02


# ----- import and external table: states, detach -----------------------------------------------------

def test_import_state_from_the_response(client, standin_env, caplog):
    response = {"branch_name": "main", "table_name": "other", "namespace": "n", "search_string": "s",
                "import_duplicate_files": True, "best_effort": True, "continue_on_error": True, "preview": "p"}
    events = [{"import_plan_created": {}}, {"apply_plan_done": {}}, plan_done(), {"task_start": {"task_id": "x"}}]
    script_job(standin_env, "TableDataImport", "imp-1", response=response, events=events,
               completion={"job_id": "someone-else", **failure("bad file", 1)})
    with caplog.at_level(5, logger="morvane"):
        state = client.import_data("t", "u")
    assert isinstance(state, TableDataImportState)
    assert (state.job_id, state.job_status, state.error) == (
        "imp-1", "FAILED", "job failed: bad file (RuntimeTaskUserError)")
    ctx = state.ctx
    assert (ctx.branch_name, ctx.table_name, ctx.namespace, ctx.search_string, ctx.import_duplicate_files,
            ctx.best_effort, ctx.continue_on_error, ctx.transformation_query, ctx.preview) == (
        "main", "other", "n", "s", True, True, True, None, "p")
    messages = [(r.name, r.levelno, r.getMessage().split(" job_id=")[0]) for r in caplog.records]
    assert messages[0] == ("morvane.python.run", logging.INFO, "running job")
    assert messages[1:] == [("morvane.python.run", 5, "received runner event")] * 5


@pytest.mark.parametrize("response, expected", [({}, None), ({"transformation_query": ""}, ""),
                                                ({"transformation_query": "select 1"}, "select 1")])
def test_import_transformation_query(client, standin_env, response, expected):
    script_job(standin_env, "TableDataImport", response=response)
    assert client.import_data("t", "u").ctx.transformation_query == expected


@pytest.mark.parametrize("call, cls", [
    (lambda c: c.import_data("t", "u", detach=True), TableDataImportState),
    (lambda c: c.create_external_table_from_parquet("t", ["u"], detach=True), ExternalTableCreateState),
])
def test_detach_returns_at_submission(client, standin_env, caplog, call, cls):
    method = "TableDataImport" if cls is TableDataImportState else "ExternalTableCreate"
    standin_env.script_grpc(method, {"job_response_common": {"job_id": "d-1"}, "branch_name": "b",
                                     "table_name": "tt", "namespace": "n"})
    with caplog.at_level(5, logger="morvane"):
        state = call(client)
    assert isinstance(state, cls)
    assert (state.job_id, state.job_status, state.error) == ("d-1", None, None)
    assert (state.ctx.branch_name, state.ctx.table_name, state.ctx.namespace) == ("b", "tt", "n")
    assert standin_env.grpc_calls("SubscribeLogs") == []
    assert caplog.records == []


def test_external_state(client, standin_env):
    script_job(standin_env, "ExternalTableCreate", "ext-1", response={"branch_name": "b", "table_name": "x",
                                                                     "namespace": "n"},
               events=[{"task_completion": {"task_id": "a"}}] * 3)
    state = client.create_external_table_from_parquet("t", ["p"], branch="other")
    assert (state.job_id, state.job_status, state.error) == ("ext-1", "SUCCESS", None)
    assert (state.ctx.branch_name, state.ctx.table_name, state.ctx.namespace) == ("b", "x", "n")
    assert repr(state) == 'ExternalTableCreateState(job_id=Some("ext-1"), status=Some("SUCCESS"))'


# ----- create_table ----------------------------------------------------------------------------------

def test_create_table_reads_the_table_the_plan_reported(client, standin_env):
    standin_env.seed(branches=["dev"])
    standin_env.seed(tables=[{"name": "reported", "namespace": "ns2", "branch": "dev"}])
    script_job(standin_env, "TableCreatePlan", "plan-1", events=[plan_done("the plan")],
               response={"branch_name": "dev", "table_name": "reported", "namespace": "ns2"})
    script_job(standin_env, "TableCreatePlanApply", "apply-1")
    standin_env.clear_requests()
    table = client.create_table("asked", "u", args={"k": "v"}, priority=2)
    assert (table.name, table.namespace) == ("reported", "ns2")
    assert standin_env.last_request().target == "/catalog/v0/refs/dev/tables/reported?namespace=ns2"
    plan, apply = sent(standin_env, "TableCreatePlan"), sent(standin_env, "TableCreatePlanApply")
    assert apply["plan_as_yaml"] == "the plan"
    for request in (plan, apply):
        assert request["job_request_common"]["args"] == {"k": "v"}
        assert request["job_request_common"]["priority"] == 2


def test_create_table_sends_an_empty_namespace(client, standin_env):
    script_job(standin_env, "TableCreatePlan", "plan-1", events=[plan_done()],
               response={"branch_name": "main", "table_name": "t"})
    script_job(standin_env, "TableCreatePlanApply", "apply-1")
    standin_env.clear_requests()
    with pytest.raises(TableNotFoundError):
        client.create_table("t", "u")
    assert standin_env.last_request().target == "/catalog/v0/refs/main/tables/t?namespace="


@pytest.mark.parametrize("events, completion, message, state_error", [
    ([plan_done("p", error="schema mismatch")], SUCCESS, "schema mismatch", "schema mismatch"),
    ([], failure("boom", 1), "job failed: boom (RuntimeTaskUserError)", "job failed: boom (RuntimeTaskUserError)"),
    # No error: the message is the missing plan's.
    ([], SUCCESS, "plan completed without producing a plan", None),
    ([plan_done("p", can_auto_apply=False)], SUCCESS, CONFLICTS, CONFLICTS),
])
def test_create_table_refuses_the_plan(client, standin_env, events, completion, message, state_error):
    script_job(standin_env, "TableCreatePlan", "plan-1", events=events, completion=completion)
    standin_env.clear_requests()
    with pytest.raises(TableCreatePlanStatusError) as e:
        client.create_table("t", "u")
    assert e.value.args[0] == e.value.message == message
    assert isinstance(e.value.state, TableCreatePlanState)
    assert e.value.state.job_id == "plan-1"
    assert e.value.state.error == state_error
    assert standin_env.grpc_calls("TableCreatePlanApply") == []
    assert standin_env.requests() == []


def test_create_table_apply_failure_reads_nothing(client, standin_env):
    script_job(standin_env, "TableCreatePlan", "plan-1", events=[plan_done()])
    script_job(standin_env, "TableCreatePlanApply", "apply-1", events=[APPLY_DONE_FAILED])
    standin_env.clear_requests()
    with pytest.raises(TableCreatePlanApplyStatusError) as e:
        client.create_table("t", "u")
    assert e.value.args[0] == "no such branch"
    assert e.value.state.job_status == "FAILED"
    assert standin_env.requests() == []


def test_create_table_gives_each_job_the_whole_timeout(client, standin_env):
    script_job(standin_env, "TableCreatePlan", "plan-1", events=[plan_done()])
    script_job(standin_env, "TableCreatePlanApply", "apply-1", completion=None, hold=True)
    standin_env.seed_jobs(jobs=[{"id": "apply-1", "status": "RUNNING"}])
    with pytest.raises(MorvaneJobError) as e:
        client.create_table("t", "u", client_timeout=1)
    assert e.value.args == ("client timed out",)
    deadlines = [c["deadline"] for c in standin_env.grpc_calls("SubscribeLogs")]
    assert len(deadlines) == 2 and all(0.5 < d <= 1.05 for d in deadlines)
    assert [c["request"] for c in standin_env.grpc_calls("CancelJob")] == [{"job": {"job_id": "apply-1"}}]


# ----- jobs carried out by the stand-in on local Parquet files --------------------------------------

@pytest.fixture
def parquet_dir(tmp_path):
    folder = tmp_path / "people"
    folder.mkdir()
    pq.write_table(pa.table({"id": [1, 2, 3], "name": ["a", "b", "c"]}), folder / "part-0.parquet")
    return folder


def test_create_then_import_on_the_standin(client, standin_env, parquet_dir):
    plan = client.plan_table_creation("people", str(parquet_dir), namespace="demo")
    assert (plan.job_status, plan.error, plan.can_auto_apply) == ("SUCCESS", None, True)
    assert plan.files_to_be_imported == [str(parquet_dir / "part-0.parquet")]
    assert (plan.ctx.branch_name, plan.ctx.namespace, plan.ctx.table_name) == ("main", "demo", "people")

    table = client.create_table("people", str(parquet_dir), namespace="demo")
    assert (table.name, table.namespace, table.records) == ("people", "demo", 3)
    assert [(f.name, f.type) for f in table.fields] == [("id", "long"), ("name", "string")]

    pq.write_table(pa.table({"id": [4], "name": ["d"]}), parquet_dir / "part-1.parquet")
    state = client.import_data("people", f"file://{parquet_dir}", namespace="demo")
    assert (state.job_status, state.error, state.ctx.namespace) == ("SUCCESS", None, "demo")
    assert client.get_table("people", "main", namespace="demo").records == 4

    # A second plan for the same table conflicts unless it replaces the table.
    with pytest.raises(TableCreatePlanStatusError) as e:
        client.create_table("people", str(parquet_dir), namespace="demo")
    assert e.value.message == CONFLICTS
    assert client.plan_table_creation("people", str(parquet_dir), namespace="demo", replace=True).error is None


def test_external_table_and_failures_on_the_standin(client, standin_env, parquet_dir):
    state = client.create_external_table_from_parquet("ext", [str(parquet_dir / "*.parquet")])
    assert (state.job_status, state.error, state.ctx.namespace) == ("SUCCESS", None, "default")
    table = client.get_table("ext", "main", namespace="default")
    assert (table.kind, table.records) == (TableKind.ExternalTable, 3)

    state = client.import_data("missing", str(parquet_dir))
    assert state.job_status == "FAILED"
    assert state.error == "job failed: table default.missing not found on main (RuntimeTaskUserError)"
    with pytest.raises(TableCreatePlanApplyStatusError) as e:
        client.apply_table_creation_plan("not: a plan")
    assert e.value.state.job_status == "FAILED"
    assert e.value.message.startswith("invalid plan")


def test_table_jobs_in_a_forked_child_panic_and_send_nothing(standin_env, forked_child):
    out = forked_child("""
        client = morvane.Client()
        client.info()  # the parent uses the runtime first
    """, """[lambda: client.plan_table_creation("t", "u"), lambda: client.apply_table_creation_plan("p"),
             lambda: client.create_table("t", "u"), lambda: client.import_data("t", "u"),
             lambda: client.create_external_table_from_parquet("t", ["u"])]""")
    assert out.stdout.strip() == "0", out.stderr
    assert [c["method"] for c in standin_env.grpc_calls()] == ["GetMorvaneInfo"]


def test_created_and_imported_rows_reach_queries(client, standin_env, parquet_dir):
    client.create_table("people", str(parquet_dir), namespace="tablejobs")
    pq.write_table(pa.table({"name": ["d"], "id": [4]}), parquet_dir / "part-1.parquet")
    assert client.import_data("people", str(parquet_dir), namespace="tablejobs").job_status == "SUCCESS"
    result = client.query("SELECT id, name FROM tablejobs.people ORDER BY id")
    assert result.to_pydict() == {"id": [1, 2, 3, 4], "name": ["a", "b", "c", "d"]}
    client.create_external_table_from_parquet("files", [str(parquet_dir / "*.parquet")], namespace="tablejobs")
    assert client.query("SELECT count(*) AS n FROM tablejobs.files").to_pydict() == {"n": [4]}
