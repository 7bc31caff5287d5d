"""Module start-up: the module tree, __all__ orders, sys.modules entries, re-imports, and grpcio-tools' protoc
in the same process."""

import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

import morvane
from morvane import _internal

INTERNAL_ALL = ["Client", "exceptions", "schema", "state", "InfoState", "OrganizationInfo",
                "RunnerNodeInfo", "UserInfo", "__version__"]
SCHEMA_ALL = ["Branch", "DetachedRef", "Ref", "RefType", "Tag", "Actor", "Commit", "Namespace",
              "PartitionField", "Table", "TableField", "TableKind", "Job", "JobKind", "JobState",
              "DAGEdge", "DAGNode", "JobContext", "JobLogEvent", "JobLogLevel", "JobLogStream"]
EXCEPTIONS_ALL = [
    "ApiErrorKind", "MorvaneError", "MorvaneHTTPError", "BadRequestError", "InvalidDataError",
    "InvalidRefError", "NotABranchRefError", "NotATagRefError", "NotAWriteBranchRefError", "SameRefError",
    "UnauthorizedError", "CreateBranchForbiddenError", "CreateNamespaceForbiddenError",
    "CreateTagForbiddenError", "DeleteBranchForbiddenError", "DeleteNamespaceForbiddenError",
    "DeleteTableForbiddenError", "DeleteTagForbiddenError", "ForbiddenError", "MergeForbiddenError",
    "RenameBranchForbiddenError", "RenameTagForbiddenError", "RevertTableForbiddenError", "ApiMethodError",
    "BranchNotFoundError", "NamespaceNotFoundError", "NotFoundError", "RefNotFoundError",
    "ResourceNotFoundError", "TableNotFoundError", "TagNotFoundError", "ApiRouteError",
    "MethodNotAllowedError", "BranchExistsError", "BranchHeadChangedError", "ConflictError",
    "MergeConflictError", "NamespaceExistsError", "NamespaceIsNotEmptyError", "NamespaceUnresolvedError",
    "RevertDestinationTableExistsError", "RevertIdenticalTableError", "TagExistsError", "UpdateConflictError",
    "TooManyRequestsError", "BadGatewayError", "GatewayTimeoutError", "InternalError",
    "ServiceUnavailableError", "MorvaneJobError", "MorvaneQueryError", "InvalidPlanError",
    "NoResultsFoundError", "TableCreatePlanApplyStatusError", "TableCreatePlanError",
    "TableCreatePlanStatusError"]
STATE_ALL = ["ExternalTableCreateContext", "ExternalTableCreateState", "RunExecutionContext",
             "RunState", "TableCreatePlanApplyState", "TableCreatePlanContext",
             "TableCreatePlanState", "TableDataImportContext", "TableDataImportState"]


def test_all_lists_in_registration_order():
    assert _internal.__all__ == INTERNAL_ALL
    assert _internal.schema.__all__ == SCHEMA_ALL
    assert _internal.state.__all__ == STATE_ALL
    exc_all = _internal.exceptions.__all__
    assert len(exc_all) == 56
    assert exc_all[:4] == ["ApiErrorKind", "MorvaneError", "MorvaneHTTPError", "BadRequestError"]
    assert exc_all[-3:] == ["TableCreatePlanApplyStatusError", "TableCreatePlanError",
                            "TableCreatePlanStatusError"]
    assert exc_all == EXCEPTIONS_ALL
    for name in exc_all:
        assert getattr(_internal.exceptions, name).__name__ == name


def test_sys_modules_entries_are_the_submodules():
    for sub in ("exceptions", "schema", "state"):
        assert sys.modules["morvane._internal." + sub] is getattr(_internal, sub)
    assert sys.modules["morvane.exceptions"] is _internal.exceptions


def test_module_names_docs_and_version():
    assert _internal.__version__ == "0.1.3"
    assert morvane.__version__ == "0.1.3"
    for mod, name in [(_internal.exceptions, "exceptions"), (_internal.schema, "schema"),
                      (_internal.state, "state")]:
        assert mod.__name__ == name
        assert mod.__doc__ == ""
    assert _internal.__doc__ == ""
    assert morvane.Client is _internal.Client


def test_import_does_not_load_arrow():
    code = "import sys, morvane; print(any(m.startswith('pyarrow') for m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_second_execution_reuses_classes_and_submodules():
    """Loading the extension again under another name adds the same objects and re-enters
    sys.modules under the new name, while the fixed "morvane.exceptions" key stays."""
    spec = importlib.util.spec_from_file_location("othername._internal", _internal.__file__)
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    try:
        assert other.__all__ == INTERNAL_ALL
        assert other.Client is _internal.Client
        for sub in ("exceptions", "schema", "state"):
            assert getattr(other, sub) is getattr(_internal, sub)
            assert sys.modules["othername._internal." + sub] is getattr(_internal, sub)
        assert sys.modules["morvane.exceptions"] is _internal.exceptions
    finally:
        for sub in ("exceptions", "schema", "state"):
            sys.modules.pop("othername._internal." + sub, None)


def test_subinterpreter_is_refused():
    code = textwrap.dedent("""
        import morvane, _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import morvane._internal")
        except interpreters.RunFailedError as e:
            print("refused", e)
        else:
            print("imported")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert "refused" in out.stdout, out.stdout + out.stderr
    assert "ImportError" in out.stdout


# grpcio-tools' compiler module carries a protobuf of its own; morvane loads the system one.
PROTOC_AFTER = """
import morvane
from grpc_tools import protoc
print("protoc:", protoc.main(["protoc", "-I.", "--python_out=.", "tiny.proto"]))
print("job:", morvane.Client().get_job("j-1").id)
"""
PROTOC_BEFORE = """
import grpc_tools.protoc
try:
    import morvane
except ImportError as e:
    print("ImportError:", e)
else:
    print("job:", morvane.Client().get_job("j-1").id)
"""
REFUSED = ("ImportError: morvane cannot be imported after grpc_tools._protoc_compiler (loaded by "
           "grpc_tools.protoc): the protobuf library inside that module would take over the one morvane "
           "uses and crash the interpreter; import morvane before grpc_tools.protoc, or run protoc in a "
           "child process\n")


@pytest.mark.parametrize("code, expected", [(PROTOC_AFTER, "protoc: 0\njob: j-1\n"), (PROTOC_BEFORE, REFUSED)],
                         ids=["morvane-first", "grpc_tools-first"])
def test_grpc_tools_in_the_same_process(standin_env, tmp_path, code, expected):
    standin_env.seed_jobs(jobs=[{"id": "j-1"}])
    (tmp_path / "tiny.proto").write_text('syntax = "proto3";\nmessage Tiny { string name = 1; }\n')
    child = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                           env=dict(os.environ))
    assert (child.returncode, child.stdout) == (0, expected), child.stderr[-2000:]
