"""The job model as Python sees it: jobs, log lines, contexts and account information converted from
the job service's answers, and the arguments of the job methods."""

import datetime
import io
import warnings
import zipfile

import pytest

from morvane.exceptions import MorvaneError
from morvane.schema import DAGEdge, Job, JobContext, JobKind, JobLogLevel, JobLogStream, JobState

UTC = datetime.timezone.utc

@pytest.fixture(scope="module")
def messages():
    from standin.client import job_messages

    return job_messages()


def job(**fields):
    base = {"id": "j1", "human_readable_status": "running", "kind": "text is dropped", "user": "ann",
            "runner": "r1", "status": 2, "kind_type": 2}
    base.update(fields)
    return base


# ----- Job ----------------------------------------------------------------------------------------

def test_job_fields_and_repr(client, standin_env):
    standin_env.script_grpc("GetJobs", {"jobs": [
        job(id="q\"1", status=1, kind_type=6, created_at="2024-05-01T12:30:00.123456789Z"),
        job(id="other")]})
    j = client.get_job("q")
    assert isinstance(j, Job)
    assert (j.id, j.human_readable_status, j.user, j.runner) == ('q"1', "running", "ann", "r1")
    assert j.status is JobState.NOT_STARTED and j.kind is JobKind.TABLE_PLAN_CREATE_APPLY
    assert j.created_at == datetime.datetime(2024, 5, 1, 12, 30, 0, 123456, tzinfo=UTC)
    assert j.created_at.tzinfo is UTC
    assert j.started_at is None and j.finished_at is None
    assert repr(j) == 'Job(id="q\\"1", kind=TablePlanCreateApply, status=Not Started, user="ann")'
    call = standin_env.grpc_calls("GetJobs")[-1]
    assert call["request"] == {"filter_by_ids": ["q"], "all_users": True}


@pytest.mark.parametrize("status, kind, state_member, kind_member", [
    (7, 8, JobState.UNSPECIFIED, JobKind.UNSPECIFIED),
    (-1, -5, JobState.UNSPECIFIED, JobKind.UNSPECIFIED),
    (6, 7, JobState.OTHER, JobKind.TABLE_IMPORT),
])
def test_job_codes_out_of_range_read_unspecified(client, standin_env, status, kind, state_member, kind_member):
    standin_env.script_grpc("GetJobs", {"jobs": [job(status=status, kind_type=kind)]})
    j = client.get_job("j1")
    assert j.status is state_member and j.kind is kind_member


def raw_jobs(messages, seconds, nanos):
    response = messages["GetJobs"][1]()
    info = response.jobs.add(id="t")
    info.started_at.seconds = seconds
    info.started_at.nanos = nanos
    return response.SerializeToString()


@pytest.mark.parametrize("seconds, nanos, expected, leap", [
    (0, 0, datetime.datetime(1970, 1, 1, tzinfo=UTC), False),
    (0, -1, None, False),
    (86399, 1_500_000_000, datetime.datetime(1970, 1, 1, 23, 59, 59, 500000, tzinfo=UTC), True),
    (86398, 1_500_000_000, None, False),
    (0, 999_999_999, datetime.datetime(1970, 1, 1, 0, 0, 0, 999999, tzinfo=UTC), False),
])
def test_job_times(client, standin_env, messages, seconds, nanos, expected, leap):
    standin_env.script_grpc("GetJobs", response_raw=raw_jobs(messages, seconds, nanos))
    j = client.get_job("t")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert j.started_at == expected
    texts = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    assert texts == (["ignored leap-second, `datetime` does not support leap-seconds"] if leap else [])


def test_job_time_beyond_datetime_raises_on_read(client, standin_env, messages):
    standin_env.script_grpc("GetJobs", response_raw=raw_jobs(messages, 253402300800, 0))  # year 10000
    j = client.get_job("t")
    with pytest.raises(ValueError):
        j.started_at


def test_unknown_job_and_wrong_wire_type(client, standin_env):
    standin_env.script_grpc("GetJobs", {})
    with pytest.raises(MorvaneError) as e:
        client.get_job("abc")
    assert e.value.args == ("job not found: abc",)
    # GetJobsResponse.jobs[0].created_at (a message) sent as the varint 5.
    standin_env.script_grpc("GetJobs", response_raw=b"\x0a\x02\x38\x05")
    with pytest.raises(MorvaneError) as e:
        client.get_job("abc")
    assert e.value.args == ("status: 'Internal error', self: \"failed to decode Protobuf message: JobInfo.created_at: "
                            "GetJobsResponse.jobs: invalid wire type: Varint (expected LengthDelimited)\"",)


# ----- get_jobs arguments -------------------------------------------------------------------------

def listed_request(client, standin, **kwargs):
    standin.script_grpc("GetJobs", {"jobs": [job()]})
    list(client.get_jobs(**kwargs))
    return standin.grpc_calls("GetJobs")[-1]["request"]


@pytest.mark.parametrize("kwargs, expected", [
    ({}, {}),
    ({"all_users": True, "filter_by_ids": "ab"}, {"all_users": True, "filter_by_ids": ["ab"]}),
    ({"filter_by_ids": ("a", "b"), "filter_by_users": ["ann"]}, {"filter_by_ids": ["a", "b"], "filter_by_users": ["ann"]}),
    ({"filter_by_kinds": "TABLE_DATA_IMPORT", "filter_by_statuses": JobState.RUNNING},
     {"filter_by_kinds": [7], "filter_by_statuses": [2]}),
    ({"filter_by_kinds": ("run", "Query"), "filter_by_statuses": ["Not Started", "not_started"]},
     {"filter_by_kinds": [1, 2], "filter_by_statuses": [1, 1]}),
    ({"filter_by_kinds": [JobKind.QUERY, JobKind.RUN], "filter_by_statuses": []}, {"filter_by_kinds": [2, 1]}),
    ({"filter_by_created_after": datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC),
      "filter_by_created_before": datetime.datetime(1969, 12, 31, 23, 59, 59, tzinfo=datetime.timezone(datetime.timedelta(0)))},
     {"filter_by_created_after": "2024-01-02T03:04:05.000006Z", "filter_by_created_before": "1969-12-31T23:59:59Z"}),
    ({"limit": 7}, {"limit": 7}),
])
def test_get_jobs_filters_on_the_wire(client, standin_env, kwargs, expected):
    assert listed_request(client, standin_env, **kwargs) == expected


def test_job_objects_stand_for_their_id_or_their_user(client, standin_env):
    standin_env.script_grpc("GetJobs", {"jobs": [job(id="id-1", user="ann"), job(id="id-2", user="bob")]})
    jobs = list(client.get_jobs())
    request = listed_request(client, standin_env, filter_by_ids=jobs, filter_by_users=jobs)
    assert request == {"filter_by_ids": ["id-1", "id-2"], "filter_by_users": ["ann", "bob"]}


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"all_users": 1}, TypeError, None),
    ({"all_users": None}, TypeError, None),
    ({"filter_by_ids": 5}, TypeError, "argument 'filter_by_ids': expected str, list[str], or list[Job]"),
    ({"filter_by_users": ["a", 1]}, TypeError, "argument 'filter_by_users': expected str, list[str], or list[Job]"),
    ({"filter_by_kinds": ["run", JobKind.RUN]}, TypeError,
     "argument 'filter_by_kinds': expected str, JobKind, list[str], or list[JobKind]"),
    ({"filter_by_kinds": 2}, TypeError, "argument 'filter_by_kinds': expected str, JobKind, list[str], or list[JobKind]"),
    ({"filter_by_statuses": JobKind.RUN}, TypeError,
     "argument 'filter_by_statuses': expected str, JobState, list[str], or list[JobState]"),
    ({"filter_by_kinds": ["run", "tabledataimport"]}, ValueError, "invalid job kind: tabledataimport"),
    ({"filter_by_statuses": " running"}, ValueError, "invalid job state:  running"),
    ({"filter_by_created_after": datetime.datetime(2024, 1, 1)}, TypeError,
     "argument 'filter_by_created_after': expected a datetime with non-None tzinfo"),
    ({"filter_by_created_before": datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))},
     ValueError, "expected datetime.timezone.utc"),
    ({"filter_by_created_after": datetime.date(2024, 1, 1)}, TypeError, None),
    ({"limit": -1}, OverflowError, None),
    ({"limit": 2**64}, OverflowError, None),
])
def test_get_jobs_argument_errors_send_nothing(client, standin_env, kwargs, exc, text):
    with pytest.raises(exc) as e:
        client.get_jobs(**kwargs)
    if text is not None:
        assert str(e.value) == text
    assert standin_env.grpc_calls("GetJobs") == []


# ----- Log lines ----------------------------------------------------------------------------------

def user_log(msg, level=4, stream=1, type_=2):
    return {"runtime_user_log": {"level": level, "output_stream": stream, "type": type_, "msg": msg}}


def test_job_logs_keep_user_lines_in_order(client, standin_env):
    standin_env.script_grpc("GetLogs", {"events": [
        user_log("first", level=2, stream=2), {}, {"task_start": {"task_id": "t"}}, user_log("bad level", level=0),
        {"global_liveliness_heartbeat": {}}, user_log("system", type_=1), user_log("bad stream", stream=0),
        user_log("a\nb", level=5)]})
    lines = client.get_job_logs("j")
    assert [(e.message, e.level, e.stream) for e in lines] == [
        ("first", JobLogLevel.WARN, JobLogStream.STDERR), ("a\nb", JobLogLevel.TRACE, JobLogStream.STDOUT)]
    assert repr(lines[0]) == 'JobLogEvent(level=Warn, message="first")'
    assert repr(lines[1]) == 'JobLogEvent(level=Trace, message="a\\nb")'


# ----- Contexts -----------------------------------------------------------------------------------

def zip_bytes(*entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def context_answer(messages, **fields):
    response = messages["GetJobContext"][1]()
    response.job_contexts.add(job_id="c1", **fields)
    return response.SerializeToString()


@pytest.mark.parametrize("entries, expected", [
    ([("models/", b""), ("models/a.sql", b"select 1")], {"models/a.sql": "select 1"}),
    ([("a.py", b"x = 1"), ("b.bin", b"\xff\xfe")], {}),
    ([("a.py", b"old"), ("a.py", b"new")], {"a.py": "new"}),
    ([], {}),
])
def test_context_snapshot(client, standin_env, messages, entries, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zipfile warns about the duplicate name
        archive = zip_bytes(*entries)
    standin_env.script_grpc("GetJobContext", response_raw=context_answer(messages, code_snapshot=archive))
    ctx = client.get_job_context("c", include_snapshot=True)
    first = ctx.snapshot_dict
    assert first == expected
    first["added"] = "x"
    assert ctx.snapshot_dict == expected


@pytest.mark.parametrize("snapshot", [b"", b"not a zip", None])
def test_context_without_a_readable_snapshot(client, standin_env, messages, snapshot):
    fields = {} if snapshot is None else {"code_snapshot": snapshot}
    standin_env.script_grpc("GetJobContext", response_raw=context_answer(messages, **fields))
    assert client.get_job_context("c").snapshot_dict == {}


def test_context_fields(client, standin_env):
    standin_env.script_grpc("GetJobContext", {"job_contexts": [{
        "job_id": "c1", "project_id": "", "ref": "", "branch": "dropped",
        "transaction_branch": {"name": "tx", "hash": "h"},
        "job_events": [user_log("hello"), {"task_start": {}}],
        "models": [{"model_id": "m1", "model_name": "orders"}],
        "model_deps": [{"destination_id": "m1"}, {"source_id": "m0", "destination_id": "m1"}]}]})
    ctx = client.get_job_context("c1")
    assert isinstance(ctx, JobContext)
    assert (ctx.id, ctx.project_id, ctx.project_name, ctx.ref, ctx.tx_ref) == ("c1", "", None, None, "tx")
    assert [e.message for e in ctx.logs] == ["hello"]
    assert [(n.id, n.name) for n in ctx.dag_nodes] == [("m1", "orders")]
    edges = ctx.dag_edges
    assert all(isinstance(e, DAGEdge) for e in edges)
    assert [(e.source_model, e.destination_model) for e in edges] == [(None, "m1"), ("m0", "m1")]
    assert repr(ctx).startswith("<morvane.JobContext object at ")


# ----- Account information ------------------------------------------------------------------------

def test_info_records(client, standin_env):
    standin_env.script_grpc("GetMorvaneInfo", {
        "client_version": "9.9.9", "user": "dropped", "server_version": "dropped",
        "runners": [{"public_key": "pk", "hostname": "h1"}, {"hostname": "h2"}],
        "organization_info": {"id": "o1", "name": "Org \"A\"", "slug": "org", "default_parameter_secret_key": ""},
        "user_info": {"id": "u1", "username": "ann", "first_name": "Ann", "last_name": "Lee"}})
    info = client.info()
    assert info.client_version == "9.9.9"
    assert [r.hostname for r in info.runners] == ["h1", "h2"]
    assert repr(info.runners[0]) == 'RunnerNodeInfo(hostname="h1")'
    org = info.organization
    assert (org.id, org.name, org.slug) == ("o1", 'Org "A"', "org")
    assert org.default_parameter_secret_key == "" and org.default_parameter_secret_public_key is None
    assert repr(org) == 'OrganizationInfo(id="o1", name="Org \\"A\\"")'
    assert info.user.full_name == "Ann Lee"
    assert repr(info.user) == 'UserInfo(username="ann", name="Ann Lee")'
    assert repr(info) == 'InfoState(user="ann", organization="Org \\"A\\"")'


def test_info_without_user_or_organization(client, standin_env):
    standin_env.script_grpc("GetMorvaneInfo", {"client_version": "1"})
    info = client.info()
    assert info.user is None and info.organization is None and info.runners == []
    assert repr(info) == 'InfoState(user="", organization="")'


def test_text_that_is_not_utf8_fails_the_call_without_printing(client, standin_env, capfd):
    # GetJobsResponse.jobs[0].id holding the bytes FF FE.
    standin_env.script_grpc("GetJobs", response_raw=b"\x0a\x04\x0a\x02\xff\xfe")
    with pytest.raises(MorvaneError) as e:
        client.get_job("j")
    assert e.value.args == ("status: 'Internal error', self: \"failed to decode Protobuf message: JobInfo.id: "
                            "GetJobsResponse.jobs: invalid string value: data is not UTF-8 encoded\"",)
    assert capfd.readouterr().err == ""


def _groups(n):  # n unknown groups (number 15), each inside the one before
    return b"\x7b" * n + b"\x7c" * n


# Damaged GetJobs answers: the bytes, and the decoder's text after "failed to decode Protobuf message: ".
@pytest.mark.parametrize("raw, text", [
    (b"\x0a\x03\x22\x01\x80", "JobInfo.user: GetJobsResponse.jobs: invalid string value: data is not UTF-8 encoded"),
    (b"\x12\x05ab", "GetJobsResponse.pagination_token: buffer underflow"),
    (b"\x0a\x0a\x0a\x02ab", "GetJobsResponse.jobs: buffer underflow"),
    (b"\x0a\x01\x0a\x02ab", "GetJobsResponse.jobs: delimited length exceeded"),
    (b"\x0a\x0c\x50" + b"\xff" * 10 + b"\x01", "JobInfo.status: GetJobsResponse.jobs: invalid varint"),
    (b"\x80", "invalid varint"),
    (b"\x0a\x01\x0f", "GetJobsResponse.jobs: invalid wire type value: 7"),
    (b"\x00", "invalid tag value: 0"),
    (b"\x1c", "unexpected end group tag"),
    (b"\x4b\x54", "unexpected end group tag"),
    (_groups(101), "recursion limit reached"),
    (b"\x0a\xc8\x01" + _groups(100), "GetJobsResponse.jobs: recursion limit reached"),
])
def test_damaged_answer_fails_with_the_decoders_text(client, standin_env, raw, text):
    standin_env.script_grpc("GetJobs", response_raw=raw)
    with pytest.raises(MorvaneError) as e:
        client.get_job("abc")
    assert e.value.args == (f"status: 'Internal error', self: \"failed to decode Protobuf message: {text}\"",)

