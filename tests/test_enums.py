"""Enum classes: member numbers, reprs, display texts, equality and hashing."""

import pytest

from morvane.schema import JobKind, JobLogLevel, JobLogStream, JobState, RefType, TableKind

MEMBERS = [
    (RefType, ["BRANCH", "TAG", "DETACHED"], ["BRANCH", "TAG", "DETACHED"]),
    (TableKind, ["Table", "ExternalTable"], None),
    (JobKind, ["UNSPECIFIED", "RUN", "QUERY", "IMPORT_PLAN_CREATE", "IMPORT_PLAN_APPLY",
               "TABLE_PLAN_CREATE", "TABLE_PLAN_CREATE_APPLY", "TABLE_IMPORT"],
     ["Unknown", "Run", "Query", "ImportPlanCreate", "ImportPlanApply", "TablePlanCreate",
      "TablePlanCreateApply", "TableImport"]),
    (JobState, ["UNSPECIFIED", "NOT_STARTED", "RUNNING", "COMPLETE", "ABORT", "FAIL", "OTHER"],
     ["Unspecified", "Not Started", "Running", "Complete", "Abort", "Fail", "Other"]),
    (JobLogLevel, ["ERROR", "WARN", "DEBUG", "INFO", "TRACE"], None),
    (JobLogStream, ["STDOUT", "STDERR"], None),
]


@pytest.mark.parametrize("cls, names, display", MEMBERS, ids=[m[0].__name__ for m in MEMBERS])
def test_members(cls, names, display):
    for number, name in enumerate(names):
        member = getattr(cls, name)
        assert member is getattr(cls, name)
        assert type(member) is cls
        assert int(member) == number
        assert repr(member) == f"{cls.__name__}.{name}"
        assert str(member) == (display[number] if display else repr(member))
        with pytest.raises(TypeError):
            hash(member)
    with pytest.raises(TypeError):
        cls()


class InterruptedNumber:
    """A value whose __index__ is interrupted (Ctrl-C while it runs)."""

    def __index__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("expr, expected", [
    (lambda: TableKind.ExternalTable == 1, True),
    (lambda: 1 == TableKind.ExternalTable, True),
    (lambda: TableKind.Table == 0, True),
    (lambda: TableKind.Table != 0, False),
    (lambda: TableKind.ExternalTable == True, True),  # noqa: E712
    (lambda: TableKind.Table == 2**70, False),
    (lambda: TableKind.Table == "TABLE", False),
    (lambda: TableKind.Table == InterruptedNumber(), KeyboardInterrupt),
    (lambda: JobKind.RUN == 1, False),
    (lambda: JobKind.RUN != 1, True),
    (lambda: JobKind.RUN == JobState.NOT_STARTED, False),
    (lambda: RefType.TAG == RefType.TAG, True),
    (lambda: RefType.TAG != RefType.BRANCH, True),
])
def test_comparisons(expr, expected):
    if expected is KeyboardInterrupt:
        with pytest.raises(KeyboardInterrupt):
            expr()
    else:
        assert expr() is expected


def test_ordering_is_refused():
    with pytest.raises(TypeError):
        JobState.RUNNING < JobState.COMPLETE  # noqa: B015
    with pytest.raises(TypeError):
        {JobLogLevel.INFO}
