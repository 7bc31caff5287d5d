"""Catalog classes as answers fill them: property values, computed properties and text forms."""

import datetime
import sys
import uuid
import warnings

import pytest

from morvane.schema import Actor, Branch, PartitionField, TableField, TableKind

UTC = datetime.timezone.utc
REF = {"type": "BRANCH", "name": "main", "hash": "0123456789abcdef"}
LEAP_WARNING = "ignored leap-second, `datetime` does not support leap-seconds"


def read_table(client, standin, **fields):
    table = {"id": "01234567-89ab-cdef-0123-456789abcdef", "name": "orders", "namespace": "sales",
             "last_updated_at": 1700000000123, "fields": [], "metadata_location": "s3://b/m.json"}
    table.update(fields)
    standin.script("GET", "/catalog/v0/refs/main/tables/orders", json_body={"data": table, "metadata": {}})
    return client.get_table("orders", "main")


def read_commit(client, standin, **fields):
    commit = {"ref": REF, "message": "one line", "authors": [{"name": "Ada", "email": "ada@example.com"}],
              "authored_date": "2024-01-02T03:04:05Z", "committer": {"name": "Bob"},
              "committed_date": "2024-01-02T03:04:05Z", "parent_ref": REF, "parent_hashes": ["p1"]}
    commit.update(fields)
    standin.script("GET", "/catalog/v0/refs/main/commits", json_body={"data": [commit], "metadata": {}})
    return next(client.get_commits("main"))


@pytest.mark.parametrize("name, shown", [
    ('a"b\\c', r'a\"b\\c'),
    ("t\tr\rn\n0\0", r"t\tr\rn\n0\0"),
    ("\x01\x1f\x7f\x85", r"\u{1}\u{1f}\u{7f}\u{85}"),  # control characters
    ("\u00a0\u2000\u3000", r"\u{a0}\u{2000}\u{3000}"),  # spaces other than the plain one
    ("\u2028\u2029", r"\u{2028}\u{2029}"),  # line and paragraph separators
    ("\u200b\ufeff\U000e0001", r"\u{200b}\u{feff}\u{e0001}"),  # format characters
    ("\ue000\U0010fffd\u0378", r"\u{e000}\u{10fffd}\u{378}"),  # private use, unassigned
    ("e\u0301x\u20dd", r"e\u{301}x\u{20dd}"),  # nonspacing and enclosing marks
    ("\u0301", r"\u{301}"),  # a mark at the start too
    ("\u09be\u200c\u302e\uff9e", r"\u{9be}\u{200c}\u{302e}\u{ff9e}"),  # other grapheme extenders
    ("\U0001133e\U00011357\U000114b0\U000114bd\U000115af\U00011930\U0001d165\U000e0020",
     r"\u{1133e}\u{11357}\u{114b0}\u{114bd}\u{115af}\u{11930}\u{1d165}\u{e0020}"),
    ("it's é 日本 ñ", "it's é 日本 ñ"),  # printable text, the single quote included, stays
])
def test_quoted_texts(client, fresh_standin, name, shown):
    fresh_standin.script("GET", "/catalog/v0/refs/main/namespaces/x",
                         json_body={"data": {"name": name}, "metadata": {}})
    ns = client.get_namespace("x", "main")
    assert ns.name == name
    assert repr(ns) == 'Namespace(name="' + shown + '")'


def test_table_values(client, fresh_standin):
    table = read_table(client, fresh_standin, kind="EXTERNAL_TABLE", size=2**63 + 1, records=None,
                       fields=[{"id": -1, "name": "id", "required": True, "type": "long"},
                               {"id": 2, "name": "note", "required": False, "type": "string"}],
                       partitions=[{"name": "day", "transform": "day"}],
                       properties={"b": "2", "é": "3", "B": "1", "a": "0"})
    assert table.is_external() is True and table.is_managed() is False
    assert table.kind is TableKind.ExternalTable
    assert repr(table) == 'Table(name="orders", namespace="sales", kind=EXTERNAL_TABLE)'
    assert table.id == uuid.UUID("01234567-89ab-cdef-0123-456789abcdef") and type(table.id) is uuid.UUID
    assert table.size == 2**63 + 1
    for absent in ("records", "snapshots", "current_snapshot_id", "current_schema_id"):
        assert getattr(table, absent) is None
    assert table.last_updated_at == datetime.datetime(2023, 11, 14, 22, 13, 20, 123000, tzinfo=UTC)
    assert list(table.properties.items()) == [("B", "1"), ("a", "0"), ("b", "2"), ("é", "3")]
    fields = table.fields
    assert [type(f) for f in fields] == [TableField, TableField]
    assert [(f.id, f.name, f.required, f.type) for f in fields] == [(-1, "id", True, "long"),
                                                                   (2, "note", False, "string")]
    assert [repr(f) for f in fields] == ['TableField(name="id", type="long", required=true)',
                                         'TableField(name="note", type="string", required=false)']
    fields.append("x")
    table.properties["c"] = "4"
    assert len(table.fields) == 2 and "c" not in table.properties
    assert table.fields[0] is not table.fields[0]
    (partition,) = table.partitions
    assert type(partition) is PartitionField
    assert repr(partition) == 'PartitionField(name="day", transform="day")'
    with pytest.raises(TypeError):
        table.is_managed(1)


def test_table_with_every_optional_member(client, fresh_standin):
    """Each optional member has its own value, so a member read into another's place shows."""
    table = read_table(client, fresh_standin, kind="TABLE", records=11, size=22, snapshots=33,
                       partitions=[{"name": "region", "transform": "identity"}],
                       current_snapshot_id=-(2**63), current_schema_id=2**31 - 1, properties={"k": "v"},
                       metadata_location="s3://bucket/orders/metadata/00002.json")
    assert table.kind is TableKind.Table and table.is_managed()
    assert (table.records, table.size, table.snapshots) == (11, 22, 33)
    assert (table.current_snapshot_id, table.current_schema_id) == (-(2**63), 2**31 - 1)
    assert [(p.name, p.transform) for p in table.partitions] == [("region", "identity")]
    assert table.metadata_location == "s3://bucket/orders/metadata/00002.json"
    assert dict(table.properties) == {"k": "v"}


def test_ref_objects_are_read_only(client):
    main = client.get_branch("main")
    with pytest.raises(AttributeError):
        main.name = "other"
    with pytest.raises(AttributeError):
        main.note = "x"
    assert main.name == "main"


@pytest.mark.parametrize("message, subject, body", [
    ("  Fix parser\r\n\r\n  Adds a test.  \n", "Fix parser", "Adds a test."),
    ("one line", "one line", None),
    ("  \t\n \u3000", None, None),
    (None, None, None),
    ("\u3000Title\u2029\nfirst\nsecond\u00a0", "Title", "first\nsecond"),
    ("\n\nonly after blank lines", "only after blank lines", None),
    ("Subject\r\r\nbody", "Subject", "body"),
])
def test_commit_subject_and_body(client, fresh_standin, message, subject, body):
    commit = read_commit(client, fresh_standin, message=message)
    assert commit.message == message
    assert (commit.subject, commit.body) == (subject, body)
    assert repr(commit) == f'Commit(hash="01234567", author="Ada", message="{subject or ""}")'


@pytest.mark.parametrize("hashes, parent_ref, expected", [
    (["p1"], REF, None),
    (["p1", "p2"], {"type": "TAG", "name": "v1", "hash": "h"}, None),
    (["p1", "p2"], {"type": "DETACHED", "hash": "h"}, None),
    (["p1", "p2", "p3"], REF, ("main", "p2")),
])
def test_parent_merge_ref(client, fresh_standin, hashes, parent_ref, expected):
    commit = read_commit(client, fresh_standin, parent_hashes=hashes, parent_ref=parent_ref)
    merge = commit.parent_merge_ref
    if expected is None:
        assert merge is None
    else:
        assert type(merge) is Branch and (merge.name, merge.hash) == expected


def test_commit_actors_and_refs(client, fresh_standin):
    commit = read_commit(client, fresh_standin, authors=[],
                         ref={"type": "DETACHED", "hash": "abcde"},
                         signed_off_by=[{"name": "Cy", "email": None}, {"name": "Di", "email": "d@x"}])
    assert commit.author is None and commit.authors == []
    assert repr(commit) == 'Commit(hash="abcde", author="", message="one line")'
    assert [repr(a) for a in commit.signed_off_by] == ['Actor(name="Cy")', 'Actor(name="Di", email="d@x")']
    first, second = commit.committer, commit.committer
    assert type(first) is Actor and first is not second and first != second
    assert (first.name, first.email) == (second.name, second.email) == ("Bob", None)
    assert commit.ref is not commit.ref and str(commit.ref) == "@abcde"
    assert commit.parent_hashes is not commit.parent_hashes
    assert commit.properties == {}


@pytest.mark.parametrize("text, expected, leap", [
    ("2024-01-02T03:04:05.999999999Z", datetime.datetime(2024, 1, 2, 3, 4, 5, 999999, tzinfo=UTC), False),
    ("2024-01-02T03:04:05.000001999+02:00", datetime.datetime(2024, 1, 2, 1, 4, 5, 1, tzinfo=UTC), False),
    ("1969-12-31T23:59:59.5Z", datetime.datetime(1969, 12, 31, 23, 59, 59, 500000, tzinfo=UTC), False),
    ("2016-12-31T23:59:60.123456789Z", datetime.datetime(2016, 12, 31, 23, 59, 59, 123456, tzinfo=UTC), True),
    ("2016-12-31T23:59:60Z", datetime.datetime(2016, 12, 31, 23, 59, 59, tzinfo=UTC), True),
])
def test_date_times(client, fresh_standin, text, expected, leap):
    commit = read_commit(client, fresh_standin, authored_date=text)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        value = commit.authored_date
    assert value == expected and value.tzinfo is UTC
    assert [(w.category, str(w.message)) for w in caught] == ([(UserWarning, LEAP_WARNING)] if leap else [])


def interrupt_warning(*args, **kwargs):
    raise KeyboardInterrupt  # Ctrl-C while the warning is shown


def fail_warnings_with_error():
    warnings.simplefilter("error")


def fail_warnings_with_interrupt():
    warnings.simplefilter("always")
    warnings.showwarning = interrupt_warning


@pytest.mark.parametrize("fail_warnings, raised, unraisable", [
    # An ordinary failure of the warning does not fail the read: it is unraisable.
    (fail_warnings_with_error, None, [(UserWarning, LEAP_WARNING)]),
    # An interrupt does.
    (fail_warnings_with_interrupt, KeyboardInterrupt, []),
])
def test_leap_second_warning_that_fails(client, fresh_standin, monkeypatch, fail_warnings, raised, unraisable):
    commit = read_commit(client, fresh_standin, committed_date="2016-12-31T23:59:60.5Z")
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    with warnings.catch_warnings():
        fail_warnings()
        if raised:
            with pytest.raises(raised):
                commit.committed_date
        else:
            value = commit.committed_date
            assert value == datetime.datetime(2016, 12, 31, 23, 59, 59, 500000, tzinfo=UTC)
    assert [(u.exc_type, str(u.exc_value)) for u in seen] == unraisable
    assert commit.message == "one line"  # the borrow was given back


@pytest.mark.parametrize("millis, year", [(-62135596800001, 0), (253402300800000, 10000)])
def test_years_that_datetime_cannot_hold(client, fresh_standin, millis, year):
    table = read_table(client, fresh_standin, last_updated_at=millis)
    with pytest.raises(ValueError, match=f"^year {year} is out of range$"):
        table.last_updated_at
    assert table.name == "orders"  # the borrow was given back
