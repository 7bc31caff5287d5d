"""Record batches as a Flight server sends them, through every query method: a malformed batch never
reaches a reader, a batch with a schema of its own goes to each consumer as that consumer allows, and a
value has one text whatever the width or encoding of its type."""

import datetime
import json
import os

import pyarrow as pa
import pytest

from morvane.exceptions import MorvaneQueryError
from query_child import run_in_child

# Each method as a statement of a child process, where `client` is a Client and `target` a file path.
METHODS = {
    "query": "client.query('SELECT')",
    "scan": "client.scan('t')",
    "generator": "list(client.query_to_generator('SELECT'))",
    "csv": "client.query_to_csv_file(target, 'SELECT')",
    "json": "client.query_to_json_file(target, 'SELECT')",
    "jsonl": "client.query_to_json_file(target, 'SELECT', file_format='jsonl')",
    "parquet": "client.query_to_parquet_file(target, 'SELECT')",
}
CALLS = {name: eval(f"lambda client, target: {call}") for name, call in METHODS.items()}  # noqa: S307


def scripted_job(standin, token="tok"):
    """A query job that announces the stand-in's Flight server and succeeds."""
    standin.script_grpc("QueryRun", {"job_response_common": {"job_id": "q-1"}})
    standin.script_stream([
        {"job_id": "q-1", "runner_event": {"flight_server_start": {
            "endpoint": standin.flight_endpoint, "job_id": "q-1", "magic_token": token}}},
        {"job_id": "q-1", "runner_event": {"job_completion": {"job_id": "q-1", "success": {}}}}])


# ----- malformed batches ----------------------------------------------------------------------------------

FAULT = "Invalid: the Flight server sent a malformed record batch: "
MALFORMED = {
    # crafted result (a sound batch, then this one) -> what the error names
    "offsets_past_data": 'column "s" (string): Offset invariant failure: offset for slot 2 out of bounds: 100 > 3',
    "negative_offsets": 'column "s" (string): Offset invariant failure: non-monotonic offset at slot 1: -50 < 0',
    "offsets_into_heap": 'column "s" (string): Offset invariant failure: offset for slot 1 out of bounds: 4096 > 5',
    "dictionary_index": ('column "s" (dictionary<values=string, indices=int32, ordered=0>): '
                         "dictionary index out of range: Index 7 out of bounds"),
    "nested_offsets": ('column "s" (list<item: string>): List child array invalid: Invalid: '
                       "Offset invariant failure: offset for slot 1 out of bounds: 900 > 1"),
    # Text that is not UTF-8. The error names the value; a name that is not UTF-8 is shown the way
    # Python's "backslashreplace" decodes it.
    "text_not_utf8": 'column "s" (string): Invalid UTF8 sequence at string index 1',
    "large_text_not_utf8": 'column "s" (large_string): Invalid UTF8 sequence at string index 1',
    "text_view_not_utf8": 'column "s" (string_view): Invalid UTF8 sequence at string index 1',
    "map_key_not_utf8": ('column "s" (map<string, int64>): List child array invalid: Invalid: '
                         "Struct child array #0 invalid: Invalid: Invalid UTF8 sequence at string index 1"),
    "dictionary_not_utf8": ('column "s" (dictionary<values=string, indices=int32, ordered=0>): dictionary: '
                            "Invalid UTF8 sequence at string index 1"),
    "run_end_not_utf8": ('column "s" (run_end_encoded<run_ends: int32, values: string>): Values array invalid: '
                         "Invalid UTF8 sequence at string index 1"),
    "extension_not_utf8": 'column "s" (extension<arrow.json>): Invalid UTF8 sequence at string index 1',
    "name_not_utf8": b'column "s\xff" (string): the field name is not UTF-8'.decode("utf-8", "backslashreplace"),
    "nested_name_not_utf8": b'column "s" (struct<\xe9t\xe9: string>): the name of its nested field "\xe9t\xe9" is not '
                            b"UTF-8".decode("utf-8", "backslashreplace"),
}
# A method that refuses the column's type itself, before any batch: the crafted batch never matters there.
UNWRITABLE = {
    ("run_end_not_utf8", "parquet"): ("Parquet argument error: Unhandled type for Arrow to Parquet schema conversion: "
                                      "run_end_encoded<run_ends: int32, values: string>"),
}

@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("crafted", MALFORMED)
def test_a_malformed_batch_fails_the_call_and_nothing_reads_it(standin_env, tmp_path, crafted, method):
    """In a child process, so that a crash is a failed case rather than a dead test run."""
    standin_env.flight_result("q-1", token="tok", crafted=crafted)
    scripted_job(standin_env)
    target = tmp_path / "out" / "result"
    target.parent.mkdir()
    target.write_bytes(b"old")
    outcome = run_in_child(METHODS[method], target, client_options="client_timeout=60")
    expected = UNWRITABLE.get((crafted, method), FAULT + MALFORMED[crafted])
    assert outcome == f"MorvaneQueryError: {expected}\n"
    # The target keeps its content and no temporary file is left beside it.
    assert os.listdir(target.parent) == ["result"] and target.read_bytes() == b"old"


def test_the_row_iterator_serves_the_sound_rows_before_the_fault(client, standin_env):
    standin_env.flight_result("q-1", token="tok", crafted="offsets_into_heap")
    scripted_job(standin_env)
    rows = client.query_to_generator("SELECT")
    assert [next(rows), next(rows)] == [{"s": "ab"}, {"s": "c"}]
    with pytest.raises(MorvaneQueryError) as caught:
        next(rows)
    assert caught.value.args == (FAULT + MALFORMED["offsets_into_heap"],)
    with pytest.raises(StopIteration):
        next(rows)


# Results whose schema (announced by the listing) has a name that is not UTF-8.
def _named(field, column):
    return pa.Table.from_arrays([column.view(field.type)], schema=pa.schema([field]))


LISTED_NAMES = {
    "column": _named(pa.field(b"s\xff", pa.string()), pa.array(["ab"])),
    "nested": _named(pa.field("s", pa.struct([pa.field(b"\xe9t\xe9", pa.string())])), pa.array([{"x": "ab"}])),
}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("result", LISTED_NAMES)
def test_a_result_schema_with_a_name_that_is_not_utf8_fails_the_call_before_any_batch(client, standin_env, tmp_path,
                                                                                       result, method):
    standin_env.flight_result("q-1", table=LISTED_NAMES[result], token="tok")
    scripted_job(standin_env)
    target = tmp_path / "out" / "result"
    target.parent.mkdir()
    target.write_bytes(b"old")
    with pytest.raises(MorvaneQueryError) as caught:
        CALLS[method](client, target)
    assert caught.value.args == ("failed to fetch query results",)
    assert [c["method"] for c in standin_env.flight_calls()] == ["ListFlights"]
    assert os.listdir(target.parent) == ["result"] and target.read_bytes() == b"old"


# ----- a batch with a schema of its own ----------------------------------------------------------------

# The result schema is the first flight's, that of "A" and "A2"; "B", in a second flight, is fetched after
# one of them has been drained, so the first batch of every result has the schema of "A".
FIRST = [("A", {"n": [1]}), ("A2", {"n": [2]})]
WIDER = {"n": ["three"], "m": [True]}
RENAMED = {"label": ["three"]}
SAME_SCHEMA = TypeError("All batches must have same schema")


def rows_of(path, method):
    text = path.read_text()
    rows = json.loads(text) if method == "json" else [json.loads(line) for line in text.splitlines()]
    return sorted(rows, key=repr)


SCHEMA_CASES = [
    # (method, the batch of "B", what the method gives: an exception, or the rows / lines written)
    ("query", WIDER, SAME_SCHEMA),
    ("scan", RENAMED, SAME_SCHEMA),
    ("generator", WIDER, [{"m": True, "n": "three"}, {"n": 1}, {"n": 2}]),
    ("generator", RENAMED, [{"label": "three"}, {"n": 1}, {"n": 2}]),
    ("csv", RENAMED, ["n", "1", "2", "three"]),
    ("csv", WIDER, MorvaneQueryError("Csv error: Encountered unequal lengths between records on CSV file. "
                                     "Expected 1 records, found 2 records")),
    ("json", WIDER, [{"m": True, "n": "three"}, {"n": 1}, {"n": 2}]),
    ("jsonl", RENAMED, [{"label": "three"}, {"n": 1}, {"n": 2}]),
    ("parquet", RENAMED, MorvaneQueryError("Parquet argument error: a batch's schema differs from the file's")),
]


@pytest.mark.parametrize("method, later, outcome", SCHEMA_CASES)
def test_each_consumer_takes_a_batch_with_its_own_schema_as_it_may(client, standin_env, tmp_path, method, later,
                                                                   outcome):
    for ticket, columns in [*FIRST, ("B", later)]:
        standin_env.flight_result(ticket, columns, token="tok")
    standin_env.flight_listing([{"tickets": ["A", "A2"]}, {"tickets": ["B"]}])
    scripted_job(standin_env)
    target = tmp_path / "out"
    call = CALLS[method]
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome)) as caught:
            call(client, target)
        assert caught.value.args == outcome.args
        assert os.listdir(tmp_path) == []
        return
    got = call(client, target)
    if method == "generator":
        assert sorted(got, key=repr) == outcome
    elif method == "csv":
        lines = target.read_text().splitlines()
        assert [lines[0], *sorted(lines[1:])] == outcome
    else:
        assert rows_of(target, method) == outcome


# ----- value texts --------------------------------------------------------------------------------------

BINARY = pa.array([b"\x01\xff", b"ab", None])
VALUES = pa.table({
    "h": pa.array([0.1, float("nan"), float("inf")], pa.float16()),
    "b": BINARY,
    "d": BINARY.dictionary_encode(),
})


@pytest.mark.parametrize("method, expected", [
    ("csv", b"h,b,d\n0.1,01ff,01ff\nnan,6162,6162\ninf,,\n"),
    ("json", b'[{"h":0.1,"b":"01ff","d":"01ff"},{"h":null,"b":"6162","d":"6162"},{"h":null}]'),
    ("jsonl", b'{"h":0.1,"b":"01ff","d":"01ff"}\n{"h":null,"b":"6162","d":"6162"}\n{"h":null}\n'),
])
def test_half_floats_and_dictionary_encoded_binary_read_as_their_plain_kin(client, standin_env, tmp_path, method,
                                                                            expected):
    standin_env.script_query_job("q-1", table=VALUES)
    target = tmp_path / "out"
    CALLS[method](client, target)
    assert target.read_bytes() == expected
    if method == "json":
        json.loads(expected)  # NaN and infinities leave a file that parses



def _decimal_past_arrows_scales():
    """decimal128(38, 39), whose scale Arrow's own formatter refuses: 1.2345E-35 and 0."""
    data = (12345).to_bytes(16, "little", signed=True) + bytes(16)
    return pa.Array.from_buffers(pa.decimal128(38, 39), 2, [None, pa.py_buffer(data)])


INFINITY = 2**63 - 1  # 'infinity'::TIMESTAMP and TIMESTAMPTZ as a database sends them
PAST_ARROWS_TEXTS = pa.table({
    "ts": pa.array([INFINITY, 0], pa.timestamp("us")),
    "d": pa.array([2**31 - 1, 0], pa.date32()),
    "tz": pa.array([INFINITY, 0], pa.timestamp("us", "America/New_York")),
    "x": _decimal_past_arrows_scales(),
    "n": pa.nulls(2),
    "e": pa.DictionaryArray.from_arrays(pa.array([0, 1], pa.int32()), pa.array([None, "v"])),
    "u": pa.ExtensionArray.from_storage(pa.uuid(), pa.array([bytes(15) + b"\x01", None], pa.binary(16))),
    "v": pa.ExtensionArray.from_storage(pa.opaque(pa.binary(), "varint", "duckdb"), pa.array([b"\x80\x01", None])),
})
PAST_FIRST = ('"ts":"+294247-01-10 04:00:54.775807","d":"+5881580-07-11","tz":"+294247-01-09 23:00:54.775807-0500",'
              '"x":1.2345E-35,"u":"00000000000000000000000000000001","v":"8001"')
PAST_SECOND = ('"ts":"1970-01-01 00:00:00.000000","d":"1970-01-01","tz":"1969-12-31 19:00:00.000000-0500",'
               '"x":0E-39,"e":"v"')
PAST_ARROWS_FILES = {
    "csv": ("ts,d,tz,x,n,e,u,v\n"
            "+294247-01-10 04:00:54.775807,+5881580-07-11,+294247-01-09 23:00:54.775807-0500,1.2345E-35,,,"
            "00000000000000000000000000000001,8001\n"
            "1970-01-01 00:00:00.000000,1970-01-01,1969-12-31 19:00:00.000000-0500,0E-39,,v,,\n"),
    "json": f"[{{{PAST_FIRST}}},{{{PAST_SECOND}}}]",
    "jsonl": f"{{{PAST_FIRST}}}\n{{{PAST_SECOND}}}\n",
}


@pytest.mark.parametrize("method", PAST_ARROWS_FILES)
def test_values_past_arrows_own_texts_are_written_as_themselves(client, standin_env, tmp_path, method):
    """Years past 9999 in the expanded form, a decimal of any scale, a null-typed column and a null inside a
    dictionary as nulls, extension columns as their storage: never a formatter's placeholder."""
    standin_env.script_query_job("q-1", table=PAST_ARROWS_TEXTS)
    target = tmp_path / "out"
    CALLS[method](client, target)
    assert target.read_text() == PAST_ARROWS_FILES[method]
    if method == "json":
        json.loads(target.read_text())


# Instants from 1700 to 2300: local mean times (New York's -04:56:02, Amsterdam's +00:19:32 until 1937,
# Monrovia's -00:44:30 until 1972), a change of 1883 and one of 2024, and summer and winter past 2037.
ZONED_INSTANTS = [datetime.datetime(*at, tzinfo=datetime.timezone.utc) for at in [
    (1700, 1, 1, 12), (1800, 7, 1, 12, 0, 0, 500), (1883, 11, 18, 16, 59, 59), (1883, 11, 18, 17), (1936, 7, 1, 12),
    (1971, 7, 1, 12), (2024, 3, 10, 7), (2038, 7, 1, 12), (2040, 1, 15, 12), (2199, 7, 1, 12), (2300, 7, 1, 12)]]
ZONES = ["America/New_York", "Europe/Amsterdam", "Africa/Monrovia", "Europe/Oslo", "Australia/Sydney"]
ZONED = pa.table({zone: pa.array(ZONED_INSTANTS, pa.timestamp("us", zone)) for zone in ZONES})


def _zoned_text(value):
    """The text of a zoned value: its offset in whole minutes (seconds dropped toward zero), the local time by it."""
    minutes = int(value.utcoffset().total_seconds() / 60)
    return value.astimezone(datetime.timezone(datetime.timedelta(minutes=minutes))).strftime("%Y-%m-%d %H:%M:%S.%f%z")


@pytest.mark.parametrize("method", ["csv", "json", "jsonl"])
def test_zoned_timestamps_are_the_row_iterators_instants(client, standin_env, tmp_path, method):
    """A file and the row iterator (pyarrow's to_pylist, by Python's zoneinfo) agree on every offset, in every
    year, and the text names the exact instant."""
    standin_env.script_query_job("q-1", table=ZONED)
    rows = list(client.query_to_generator("SELECT"))
    # (by UTC: Python never finds a local time in a repeated hour, as in 1883, equal to one of another zone)
    assert [row[zone].astimezone(datetime.timezone.utc) for row in rows for zone in ZONES] == [
        at for at in ZONED_INSTANTS for zone in ZONES]
    standin_env.script_query_job("q-1", table=ZONED)
    target = tmp_path / "out"
    CALLS[method](client, target)
    if method == "csv":
        written = [dict(zip(ZONES, line.split(","))) for line in target.read_text().splitlines()[1:]]
    elif method == "json":
        written = json.loads(target.read_text())
    else:
        written = [json.loads(line) for line in target.read_text().splitlines()]
    assert written == [{zone: _zoned_text(row[zone]) for zone in ZONES} for row in rows]
    assert written[0]["America/New_York"] == "1700-01-01 07:04:00.000000-0456"
    assert written[7]["America/New_York"] == "2038-07-01 08:00:00.000000-0400"


def test_extension_columns_keep_their_type_in_parquet(client, standin_env, tmp_path):
    import pyarrow.parquet as pq

    table = PAST_ARROWS_TEXTS.select(["u", "v"])
    standin_env.script_query_job("q-1", table=table)
    client.query_to_parquet_file(tmp_path / "out", "SELECT")
    assert pq.read_table(tmp_path / "out").equals(table)
