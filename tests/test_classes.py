"""The class catalogue: module, base, finality, construction, docstrings and text signatures."""

import copy
import pickle

import pytest

import morvane
from morvane import _internal, exceptions, schema, state

ERR = "morvane.exceptions"

# (class, __module__, base, subclassable, constructible, __doc__, __text_signature__)
CATALOGUE = [
    (_internal.Client, "builtins", object, False, True, None,
     "(profile=None, api_key=None, client_timeout=None, config_file_path=None)"),
    (_internal.InfoState, "morvane", object, False, False, None, None),
    (_internal.OrganizationInfo, "morvane", object, False, False, None, None),
    (_internal.RunnerNodeInfo, "morvane", object, False, False, None, None),
    (_internal.UserInfo, "morvane", object, False, False, None, None),
    (schema.Ref, "morvane", object, True, False,
     "A reference to a branch, tag, or commit, as returned by API operations.", None),
    (schema.Branch, "morvane", schema.Ref, False, False, "A branch reference returned by the API.", None),
    (schema.Tag, "morvane", schema.Ref, False, False, "A tag reference returned by the API.", None),
    (schema.DetachedRef, "morvane", schema.Ref, False, False,
     "A detached reference (a specific commit, not on any branch) returned by the API.", None),
    (schema.RefType, "morvane", object, False, False, "The type of a ref.", None),
    (schema.Actor, "morvane", object, False, False, "An actor (author or committer) in a commit.", None),
    (schema.Commit, "morvane", object, False, False, "A commit in the catalog.", None),
    (schema.Namespace, "morvane", object, False, False, "A table namespace.", None),
    (schema.PartitionField, "morvane", object, False, False, "A partition field on a table.", None),
    (schema.Table, "morvane", object, False, False, "A table in the lake.", None),
    (schema.TableField, "morvane", object, False, False, "A field in a table schema.", None),
    (schema.TableKind, "morvane", object, False, False, "The kind of table entry.", None),
    (schema.Job, "morvane", object, False, False,
     "A morvane job, representing a unit of work such as a query, run, or import.", None),
    (schema.JobKind, "morvane", object, False, False, "The kind/type of a job.", None),
    (schema.JobState, "morvane", object, False, False, "The state of a job.", None),
    (schema.DAGEdge, "morvane", object, False, False, "An edge in the job DAG (a dependency).", None),
    (schema.DAGNode, "morvane", object, False, False, "A node in the job DAG (a model).", None),
    (schema.JobContext, "morvane", object, False, False,
     "Context for a job, including logs, DAG, and code snapshot.", None),
    (schema.JobLogEvent, "morvane", object, False, False, "A log event from a job.", None),
    (schema.JobLogLevel, "morvane", object, False, False, "The log level for a log event.", None),
    (schema.JobLogStream, "morvane", object, False, False, "The output stream for a log event.", None),
    (state.ExternalTableCreateContext, "morvane", object, False, False, None, None),
    (state.ExternalTableCreateState, "morvane", object, False, False, None, None),
    (state.RunExecutionContext, "morvane", object, False, False,
     "The execution context for a run, capturing the parameters that were\nused to launch it.", None),
    (state.RunState, "morvane", object, False, False,
     "The state of a completed (or failed) run, including logs, timing, and\nper-task lifecycle events.",
     None),
    (state.TableCreatePlanApplyState, "morvane", object, False, False, None, None),
    (state.TableCreatePlanContext, "morvane", object, False, False, None, None),
    (state.TableCreatePlanState, "morvane", object, False, False, None, None),
    (state.TableDataImportContext, "morvane", object, False, False, None, None),
    (state.TableDataImportState, "morvane", object, False, False,
     "The state of a completed data import job.", None),
    (exceptions.ApiErrorKind, ERR, object, True, False,
     "A typed API error kind, deserialized from the `type` and `context` fields\nof an error response.",
     None),
    (exceptions.MorvaneError, ERR, Exception, True, True, "", "(*_args)"),
    (exceptions.MorvaneHTTPError, ERR, exceptions.MorvaneError, True, True,
     "An HTTP error from the API.", "(code, type, message, kind=None)"),
    (exceptions.TableCreatePlanError, ERR, exceptions.MorvaneError, True, True, "", "()"),
    (exceptions.TableCreatePlanStatusError, ERR, exceptions.TableCreatePlanError, False, True, "",
     "(message, state)"),
    (exceptions.TableCreatePlanApplyStatusError, ERR, exceptions.MorvaneError, False, True, "",
     "(message, state)"),
]


@pytest.mark.parametrize("cls, module, base, subclassable, constructible, doc, signature",
                         CATALOGUE, ids=[row[0].__name__ for row in CATALOGUE])
def test_catalogue(cls, module, base, subclassable, constructible, doc, signature):
    assert cls.__module__ == module
    assert cls.__qualname__ == cls.__name__
    assert cls.__bases__ == (base,)
    if cls is not _internal.Client:
        assert cls.__doc__ == doc
    else:
        assert cls.__doc__.startswith("A client for the Morvane API.")
        for section in ("#### Using the client", "#### Notes on authentication",
                        "#### Handling Exceptions", "## Examples", "Parameters:"):
            assert section in cls.__doc__
    assert cls.__text_signature__ == signature
    if subclassable:
        type("Sub", (cls,), {})
    else:
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    if not constructible:
        with pytest.raises(TypeError):
            cls()


def test_instances_have_no_attribute_dict():
    kind = exceptions.ApiErrorKind.BranchNotFound("main")
    with pytest.raises(AttributeError):
        kind.branch_name = "x"
    with pytest.raises(AttributeError):
        kind.other = 1
    assert kind.branch_name == "main"


def test_mros():
    assert schema.Branch.__mro__ == (schema.Branch, schema.Ref, object)
    assert exceptions.ApiErrorKind.BranchExists.__mro__ == (
        exceptions.ApiErrorKind.BranchExists, exceptions.ApiErrorKind, object)
    assert exceptions.TableCreatePlanStatusError.__mro__ == (
        exceptions.TableCreatePlanStatusError, exceptions.TableCreatePlanError,
        exceptions.MorvaneError, Exception, BaseException, object)


def test_iterator_classes_are_not_module_attributes():
    for mod in (_internal, exceptions, schema, state, morvane):
        assert not hasattr(mod, "PyPaginator")
        assert not hasattr(mod, "BatchStreamRowIterator")


@pytest.mark.parametrize("operation", [pickle.dumps, copy.copy, copy.deepcopy])
def test_kind_instances_cannot_be_pickled_or_copied(operation):
    kind = exceptions.ApiErrorKind.TagNotFound("v1")
    with pytest.raises(TypeError, match="^cannot pickle 'morvane.exceptions.TagNotFound' object$"):
        operation(kind)


def test_paginator_class(client):
    pager = client.get_tags()
    cls = type(pager)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("builtins", "PyPaginator", "PyPaginator")
    assert cls.__bases__ == (object,)
    assert cls.__doc__ and cls.__text_signature__ is None
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        cls()
