"""The exception tree, its constructors and properties, and the ApiErrorKind classes."""

import pytest

from morvane import exceptions as E
from morvane.exceptions import ApiErrorKind

VARIANTS = [
    ("InvalidRef", ("input_ref",)), ("NotABranchRef", ("input_ref",)), ("NotATagRef", ("input_ref",)),
    ("NotAWriteBranchRef", ("input_ref",)), ("SameRef", ("input_ref", "catalog_ref")),
    ("CreateBranchForbidden", ("branch_name",)), ("CreateNamespaceForbidden", ("namespace_name",)),
    ("CreateTagForbidden", ("tag_name",)), ("DeleteBranchForbidden", ("branch_name",)),
    ("DeleteNamespaceForbidden", ("namespace_name",)), ("DeleteTableForbidden", ("table_name",)),
    ("DeleteTagForbidden", ("tag_name",)), ("MergeForbidden", ("source_ref", "destination_branch")),
    ("RenameBranchForbidden", ("old_branch_name", "new_branch_name")),
    ("RenameTagForbidden", ("old_tag_name", "new_tag_name")),
    ("RevertTableForbidden", ("table_name", "source_ref", "destination_branch")),
    ("BranchNotFound", ("branch_name",)),
    ("NamespaceNotFound", ("namespace_name", "input_ref", "catalog_ref")),
    ("RefNotFound", ("input_ref",)), ("TableNotFound", ("table_name", "input_ref", "catalog_ref")),
    ("TagNotFound", ("tag_name",)), ("BranchExists", ("branch_name", "catalog_ref")),
    ("BranchHeadChanged", ("input_ref", "head_ref")), ("MergeConflict", ("source_ref", "destination_ref")),
    ("NamespaceExists", ("namespace_name", "catalog_ref")),
    ("NamespaceIsNotEmpty", ("namespace_name", "branch_name")),
    ("NamespaceUnresolved", ("table_name", "namespace_name")),
    ("RevertDestinationTableExists", ("source_table_name", "destination_table_name")),
    ("RevertIdenticalTable", ("source_table_name", "destination_table_name")),
    ("TagExists", ("tag_name", "catalog_ref")),
]

# Base of every class made by name.
BASES = {
    "BadRequestError": "MorvaneHTTPError", "InvalidDataError": "BadRequestError",
    "InvalidRefError": "BadRequestError", "NotABranchRefError": "InvalidRefError",
    "NotATagRefError": "InvalidRefError", "NotAWriteBranchRefError": "NotABranchRefError",
    "SameRefError": "InvalidRefError", "UnauthorizedError": "MorvaneHTTPError",
    "ForbiddenError": "MorvaneHTTPError", "NotFoundError": "MorvaneHTTPError",
    "ResourceNotFoundError": "NotFoundError", "ApiMethodError": "ResourceNotFoundError",
    "ApiRouteError": "MethodNotAllowedError", "MethodNotAllowedError": "MorvaneHTTPError",
    "ConflictError": "MorvaneHTTPError", "UpdateConflictError": "ConflictError",
    "NamespaceUnresolvedError": "ConflictError", "TooManyRequestsError": "MorvaneHTTPError",
    "BadGatewayError": "MorvaneHTTPError", "GatewayTimeoutError": "MorvaneHTTPError",
    "InternalError": "MorvaneHTTPError", "ServiceUnavailableError": "MorvaneHTTPError",
    "MorvaneJobError": "MorvaneError", "MorvaneQueryError": "MorvaneJobError",
    "InvalidPlanError": "MorvaneError", "NoResultsFoundError": "MorvaneError",
}
for _name in ("CreateBranch", "CreateNamespace", "CreateTag", "DeleteBranch", "DeleteNamespace",
              "DeleteTable", "DeleteTag", "Merge", "RenameBranch", "RenameTag", "RevertTable"):
    BASES[_name + "ForbiddenError"] = "ForbiddenError"
for _name in ("Branch", "Namespace", "Ref", "Table", "Tag"):
    BASES[_name + "NotFoundError"] = "ResourceNotFoundError"
for _name in ("BranchExists", "BranchHeadChanged", "MergeConflict", "NamespaceExists",
              "NamespaceIsNotEmpty", "RevertDestinationTableExists", "RevertIdenticalTable", "TagExists"):
    BASES[_name + "Error"] = "UpdateConflictError"


@pytest.mark.parametrize("name, base", sorted(BASES.items()))
def test_created_classes(name, base):
    cls = getattr(E, name)
    assert cls.__bases__ == (getattr(E, base),)
    assert cls.__module__ == "morvane.exceptions"
    assert cls.__doc__ is None
    type("Sub", (cls,), {})


def test_every_kind_has_an_exception_class():
    roots = {"MorvaneError", "MorvaneHTTPError", "TableCreatePlanError", "TableCreatePlanStatusError",
             "TableCreatePlanApplyStatusError"}
    made = {n for n in dir(E) if isinstance(getattr(E, n), type) and issubclass(getattr(E, n), BaseException)}
    assert made - roots == set(BASES)
    for variant, _ in VARIANTS:
        assert issubclass(getattr(E, variant + "Error"), E.MorvaneHTTPError)


def test_morvane_http_error_constructor_and_properties():
    kind = ApiErrorKind.BranchNotFound("main")
    err = E.BranchNotFoundError(404, "BRANCH_NOT_FOUND", "x", kind)
    assert err.args == (404, "BRANCH_NOT_FOUND", "x", kind)
    assert (err.code, err.type, err.message) == (404, "BRANCH_NOT_FOUND", "x")
    first, second = err.kind, err.kind
    assert first is not second and first != second and first is not kind
    assert type(first) is ApiErrorKind.BranchNotFound and first.branch_name == "main"
    three = E.MorvaneHTTPError(500, "", "boom")
    assert three.kind is None and three.args == (500, "", "boom")
    assert E.MorvaneHTTPError(True, "", "").code == 1
    assert E.MorvaneHTTPError(65535, "", "").code == 65535
    for attr in ("code", "type", "message", "kind"):
        with pytest.raises(AttributeError):
            setattr(err, attr, 1)
    err.note = "free attributes are allowed on exceptions"


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((65536, "t", "m"), {}, OverflowError, "out of range integral type conversion attempted"),
    ((-1, "t", "m"), {}, OverflowError, "out of range integral type conversion attempted"),
    (("404", "t", "m"), {}, TypeError, "argument 'code': 'str' object cannot be interpreted as an integer"),
    ((404, 1, "m"), {}, TypeError, "argument 'type': 'int' object is not an instance of 'str'"),
    ((404, "t", None), {}, TypeError, "argument 'message': 'None' is not an instance of 'str'"),
    ((404, "t", "m", 1), {}, TypeError, "argument 'kind': 'int' object is not an instance of 'ApiErrorKind'"),
    ((404, "t"), {}, TypeError, "MorvaneHTTPError.__new__() missing 1 required positional argument: 'message'"),
    ((404, "t", "m"), {"kind": None}, TypeError, None),  # __new__ accepts, __init__ refuses keywords
])
def test_morvane_http_error_argument_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        E.NotFoundError(*args, **kwargs)
    if message:
        assert str(info.value) == message


def test_plain_constructors():
    assert E.MorvaneError("x").args == ("x",)
    assert E.MorvaneJobError().args == () and str(E.MorvaneJobError()) == ""
    assert str(E.MorvaneQueryError("job cancelled")) == "job cancelled"
    assert E.TableCreatePlanError().args == ()
    with pytest.raises(TypeError, match=r"MorvaneError.__new__\(\) got an unexpected keyword argument 'a'"):
        E.MorvaneJobError(a=1)
    with pytest.raises(TypeError):
        E.TableCreatePlanError(1)
    with pytest.raises(TypeError, match="argument 'state': 'str' object is not an instance of 'TableCreatePlanState'"):
        E.TableCreatePlanStatusError("m", "s")
    with pytest.raises(TypeError,
                       match="argument 'state': 'int' object is not an instance of 'TableCreatePlanApplyState'"):
        E.TableCreatePlanApplyStatusError("m", 1)
    assert isinstance(E.TableNotFoundError(404, "", ""), E.MorvaneError)
    assert not isinstance(E.TableNotFoundError(404, "", ""), E.TableCreatePlanError)
    assert not issubclass(E.TableCreatePlanApplyStatusError, E.TableCreatePlanError)


def test_subclass_of_http_error_is_built_by_its_ancestor():
    class Mine(E.NotFoundError):
        pass

    err = Mine(404, "", "gone")
    assert (err.code, err.message) == (404, "gone")


@pytest.mark.parametrize("variant, fields", VARIANTS, ids=[v for v, _ in VARIANTS])
def test_variant_classes(variant, fields):
    cls = getattr(ApiErrorKind, variant)
    assert cls is getattr(ApiErrorKind, variant)
    assert cls.__bases__ == (ApiErrorKind,) and cls.__module__ == "morvane.exceptions"
    assert cls.__match_args__ == fields
    assert cls.__text_signature__ == "(" + ", ".join(fields) + ")"
    assert cls.__doc__ == ""
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("call, message", [
    (lambda: ApiErrorKind.BranchNotFound(),
     "BranchNotFound.__new__() missing 1 required positional argument: 'branch_name'"),
    (lambda: ApiErrorKind.BranchNotFound("a", "b"),
     "BranchNotFound.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: ApiErrorKind.BranchNotFound(name="main"),
     "BranchNotFound.__new__() got an unexpected keyword argument 'name'"),
    (lambda: ApiErrorKind.BranchNotFound("a", branch_name="b"),
     "BranchNotFound.__new__() got multiple values for argument 'branch_name'"),
    (lambda: ApiErrorKind.TableNotFound(),
     "TableNotFound.__new__() missing 3 required positional arguments: 'table_name', 'input_ref', and 'catalog_ref'"),
    (lambda: ApiErrorKind.SameRef(),
     "SameRef.__new__() missing 2 required positional arguments: 'input_ref' and 'catalog_ref'"),
    (lambda: ApiErrorKind.BranchNotFound(1), "argument 'branch_name': 'int' object is not an instance of 'str'"),
    (lambda: ApiErrorKind.BranchNotFound(None), "argument 'branch_name': 'None' is not an instance of 'str'"),
    (lambda: ApiErrorKind.SameRef("main", "dev"), "argument 'input_ref': 'str' object is not an instance of 'Ref'"),
    (lambda: ApiErrorKind.MergeConflict("a", "b"), "argument 'source_ref': 'str' object is not an instance of 'Ref'"),
    (lambda: ApiErrorKind(), None),
])
def test_variant_constructor_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    if message:
        assert str(info.value) == message


def test_variant_instances():
    a = ApiErrorKind.BranchNotFound("main")
    b = ApiErrorKind.BranchNotFound(branch_name="main")
    assert a.branch_name == b.branch_name == "main"
    assert a != b and a == a and hash(a) != hash(b)
    assert isinstance(a, ApiErrorKind) and not isinstance(a, ApiErrorKind.TagNotFound)
    assert repr(a).startswith("<morvane.exceptions.BranchNotFound object at ")
    assert ApiErrorKind.MergeForbidden("dev", "main").source_ref == "dev"
    match ApiErrorKind.RevertIdenticalTable("t1", "t2"):
        case ApiErrorKind.RevertIdenticalTable(src, dst):
            assert (src, dst) == ("t1", "t2")
        case _:
            pytest.fail("no match")
    with pytest.raises(UnicodeEncodeError):
        ApiErrorKind.TagNotFound("\ud800")


# Every kind as the service sends it: wire tag, context, then the exception class, the kind's class
# and its fields in order (a reference as its class name, name and hash).
B = {"type": "BRANCH", "name": "main", "hash": "h1"}
T = {"type": "TAG", "name": "v1", "hash": "h2"}
D = {"type": "DETACHED", "hash": "h3"}
RB, RT, RD = ("Branch", "main", "h1"), ("Tag", "v1", "h2"), ("DetachedRef", "", "h3")
KINDS = [
    ("INVALID_REF", {"input_ref": "x~1"}, "InvalidRefError", "InvalidRef", ("x~1",)),
    ("NOT_A_BRANCH_REF", {"input_ref": "v1"}, "NotABranchRefError", "NotABranchRef", ("v1",)),
    ("NOT_A_TAG_REF", {"input_ref": "dev"}, "NotATagRefError", "NotATagRef", ("dev",)),
    ("NOT_A_WRITE_BRANCH_REF", {"input_ref": "ro"}, "NotAWriteBranchRefError", "NotAWriteBranchRef", ("ro",)),
    ("SAME_REF", {"input_ref": B, "ref": T}, "SameRefError", "SameRef", (RB, RT)),
    ("CREATE_BRANCH_FORBIDDEN", {"branch_name": "b5"}, "CreateBranchForbiddenError", "CreateBranchForbidden",
     ("b5",)),
    ("CREATE_NAMESPACE_FORBIDDEN", {"namespace_name": "n6"}, "CreateNamespaceForbiddenError",
     "CreateNamespaceForbidden", ("n6",)),
    ("CREATE_TAG_FORBIDDEN", {"tag_name": "t7"}, "CreateTagForbiddenError", "CreateTagForbidden", ("t7",)),
    ("DELETE_BRANCH_FORBIDDEN", {"branch_name": "b8"}, "DeleteBranchForbiddenError", "DeleteBranchForbidden",
     ("b8",)),
    ("DELETE_NAMESPACE_FORBIDDEN", {"namespace_name": "n9"}, "DeleteNamespaceForbiddenError",
     "DeleteNamespaceForbidden", ("n9",)),
    ("DELETE_TABLE_FORBIDDEN", {"table_name": "t10"}, "DeleteTableForbiddenError", "DeleteTableForbidden",
     ("t10",)),
    ("DELETE_TAG_FORBIDDEN", {"tag_name": "t11"}, "DeleteTagForbiddenError", "DeleteTagForbidden", ("t11",)),
    ("MERGE_FORBIDDEN", {"source_ref": "dev", "destination_branch": "main"}, "MergeForbiddenError",
     "MergeForbidden", ("dev", "main")),
    ("RENAME_BRANCH_FORBIDDEN", {"old_branch_name": "a", "new_branch_name": "b"}, "RenameBranchForbiddenError",
     "RenameBranchForbidden", ("a", "b")),
    ("RENAME_TAG_FORBIDDEN", {"old_tag_name": "c", "new_tag_name": "d"}, "RenameTagForbiddenError",
     "RenameTagForbidden", ("c", "d")),
    ("REVERT_TABLE_FORBIDDEN", {"table_name": "t", "source_ref": "v1", "destination_branch": "main"},
     "RevertTableForbiddenError", "RevertTableForbidden", ("t", "v1", "main")),
    ("BRANCH_NOT_FOUND", {"branch_name": "b16"}, "BranchNotFoundError", "BranchNotFound", ("b16",)),
    ("NAMESPACE_NOT_FOUND", {"namespace_name": "n17", "input_ref": "main", "ref": B}, "NamespaceNotFoundError",
     "NamespaceNotFound", ("n17", "main", RB)),
    ("REF_NOT_FOUND", {"input_ref": "r18"}, "RefNotFoundError", "RefNotFound", ("r18",)),
    ("TABLE_NOT_FOUND", {"table_name": "t19", "input_ref": "v1", "ref": T}, "TableNotFoundError",
     "TableNotFound", ("t19", "v1", RT)),
    ("TAG_NOT_FOUND", {"tag_name": "t20"}, "TagNotFoundError", "TagNotFound", ("t20",)),
    ("BRANCH_EXISTS", {"branch_name": "b21", "ref": D}, "BranchExistsError", "BranchExists", ("b21", RD)),
    ("BRANCH_HEAD_CHANGED", {"input_ref": B, "head_ref": D}, "BranchHeadChangedError", "BranchHeadChanged",
     (RB, RD)),
    ("MERGE_CONFLICT", {"source_ref": T, "destination_ref": B}, "MergeConflictError", "MergeConflict", (RT, RB)),
    ("NAMESPACE_EXISTS", {"namespace_name": "n24", "ref": B}, "NamespaceExistsError", "NamespaceExists",
     ("n24", RB)),
    ("NAMESPACE_IS_NOT_EMPTY", {"namespace_name": "n25", "branch_name": "main"}, "NamespaceIsNotEmptyError",
     "NamespaceIsNotEmpty", ("n25", "main")),
    ("NAMESPACE_UNRESOLVED", {"table_name": "t26", "namespace_name": "n26"}, "NamespaceUnresolvedError",
     "NamespaceUnresolved", ("t26", "n26")),
    ("REVERT_DESTINATION_TABLE_EXISTS", {"source_table_name": "s27", "destination_table_name": "d27"},
     "RevertDestinationTableExistsError", "RevertDestinationTableExists", ("s27", "d27")),
    ("REVERT_IDENTICAL_TABLE", {"source_table_name": "s28", "destination_table_name": "d28"},
     "RevertIdenticalTableError", "RevertIdenticalTable", ("s28", "d28")),
    ("TAG_EXISTS", {"tag_name": "t29", "ref": T}, "TagExistsError", "TagExists", ("t29", RT)),
]


def _plain(value):
    if isinstance(value, str):
        return value
    return (type(value).__name__, value.name, value.hash)


@pytest.mark.parametrize("tag, context, cls, variant, fields", KINDS, ids=[k[0] for k in KINDS])
def test_every_kind_from_the_wire(client, fresh_standin, tag, context, cls, variant, fields):
    """The class follows the kind whatever the status (418 belongs to no status class)."""
    fresh_standin.script("GET", "/catalog/v0/branches/main", status=418,
                         json_body={"error": {"message": "m", "type": tag, "context": context}})
    with pytest.raises(E.MorvaneHTTPError) as info:
        client.get_branch("main")
    err = info.value
    assert type(err) is getattr(E, cls)
    assert err.args[:3] == (418, tag, "m")
    kind = err.kind
    assert type(kind) is getattr(ApiErrorKind, variant)
    assert tuple(_plain(getattr(kind, name)) for name in kind.__match_args__) == fields
