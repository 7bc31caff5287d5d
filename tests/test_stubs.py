"""The typing stubs shipped in the package describe the native module as it is.

The .pyi files are read with `ast` from the directory of the imported package (so an installed
wheel is checked as shipped) and compared with the classes and methods found at run time.
"""

import ast
import inspect
import types
from pathlib import Path

import pytest

import morvane
from morvane import _internal

PACKAGE_DIR = Path(morvane.__file__).resolve().parent
MISSING = inspect.Parameter.empty
P = inspect.Parameter


def parse_stub(name: str) -> ast.Module:
    return ast.parse((PACKAGE_DIR / f"{name}.pyi").read_text(), filename=f"{name}.pyi")


def classes_of(body: list[ast.stmt]) -> dict[str, ast.ClassDef]:
    return {node.name: node for node in body if isinstance(node, ast.ClassDef)}


def functions_of(cls: ast.ClassDef) -> dict[str, ast.FunctionDef]:
    return {node.name: node for node in cls.body if isinstance(node, ast.FunctionDef)}


def is_property(fn: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "property" for d in fn.decorator_list)


def stub_parameters(fn: ast.FunctionDef) -> list[tuple[str, inspect._ParameterKind, object]]:
    """(name, kind, default) of each parameter after self/cls; MISSING when there is no default."""
    a = fn.args
    positional = a.posonlyargs + a.args
    defaults = [MISSING] * (len(positional) - len(a.defaults)) + [ast.literal_eval(d) for d in a.defaults]
    params = [(arg.arg, P.POSITIONAL_ONLY if arg in a.posonlyargs else P.POSITIONAL_OR_KEYWORD, default)
              for arg, default in zip(positional, defaults)]
    if a.vararg:
        params.append((a.vararg.arg, P.VAR_POSITIONAL, MISSING))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        params.append((arg.arg, P.KEYWORD_ONLY, MISSING if default is None else ast.literal_eval(default)))
    if a.kwarg:
        params.append((a.kwarg.arg, P.VAR_KEYWORD, MISSING))
    assert params == [] or positional, f"{fn.name} has no self/cls parameter"
    return params[1:] if positional else params


def runtime_parameters(obj, *, skip_first: bool) -> list[tuple[str, inspect._ParameterKind, object]]:
    params = list(inspect.signature(obj).parameters.values())
    if skip_first:
        params = params[1:]
    return [(p.name, p.kind, p.default) for p in params]


def public(names) -> set[str]:
    return {n for n in names if not n.startswith("_")}


def runtime_properties(cls: type) -> set[str]:
    return public(k for k, v in vars(cls).items() if isinstance(v, types.GetSetDescriptorType))


def runtime_methods(cls: type) -> set[str]:
    return public(k for k, v in vars(cls).items() if isinstance(v, types.MethodDescriptorType))


def stub_properties(cls: ast.ClassDef) -> set[str]:
    return public(n for n, fn in functions_of(cls).items() if is_property(fn))


def stub_methods(cls: ast.ClassDef) -> set[str]:
    return public(n for n, fn in functions_of(cls).items() if not is_property(fn))


def base_name(cls: ast.ClassDef) -> str:
    if not cls.bases:
        return "object"
    (base,) = cls.bases
    return base.id if isinstance(base, ast.Name) else ast.unparse(base)


STUB_CLIENT = classes_of(parse_stub("_internal").body)["Client"]
CLIENT_METHODS = sorted(public(dir(_internal.Client)))


def test_stub_files_and_marker_are_shipped():
    for name in ("_internal.pyi", "schema.pyi", "state.pyi", "exceptions.pyi", "py.typed"):
        assert (PACKAGE_DIR / name).is_file(), name


def test_client_stub_has_exactly_the_runtime_methods():
    assert sorted(stub_methods(STUB_CLIENT)) == CLIENT_METHODS
    assert not stub_properties(STUB_CLIENT)


@pytest.mark.parametrize("name", CLIENT_METHODS)
def test_client_method_parameters_match_runtime(name):
    stub = stub_parameters(functions_of(STUB_CLIENT)[name])
    runtime = runtime_parameters(getattr(_internal.Client, name), skip_first=True)
    assert stub == runtime
    fn = functions_of(STUB_CLIENT)[name]
    assert fn.returns is not None
    assert all(a.annotation is not None for a in (fn.args.args + fn.args.kwonlyargs)[1:])


def test_client_constructor_matches_runtime():
    stub = stub_parameters(functions_of(STUB_CLIENT)["__new__"])
    assert stub == runtime_parameters(_internal.Client, skip_first=False)


# The classes of each module, as listed by its __all__ (for _internal: its classes only).
MODULES = {
    "_internal": _internal,
    "schema": _internal.schema,
    "state": _internal.state,
    "exceptions": _internal.exceptions,
}


def module_classes(module) -> list[str]:
    """The public classes a module holds: those of its __all__, then any others (PanicException)."""
    listed = [name for name in module.__all__ if isinstance(getattr(module, name), type)]
    return listed + sorted(name for name, value in vars(module).items()
                           if isinstance(value, type) and not name.startswith("_") and name not in listed)


CLASSES = [(stub, name) for stub, module in MODULES.items() for name in module_classes(module)]


@pytest.mark.parametrize("stub", MODULES)
def test_module_stub_lists_the_runtime_names(stub):
    tree = parse_stub(stub)
    module = MODULES[stub]
    all_value = next(ast.literal_eval(node.value) for node in tree.body
                     if isinstance(node, ast.Assign) and node.targets[0].id == "__all__")
    assert all_value == module.__all__
    assert set(classes_of(tree.body)) == set(module_classes(module))


@pytest.mark.parametrize("stub,name", CLASSES)
def test_class_stub_matches_runtime(stub, name):
    cls = getattr(MODULES[stub], name)
    node = classes_of(parse_stub(stub).body)[name]
    assert base_name(node) == cls.__bases__[0].__name__
    # A stub may declare an inherited property again to narrow its type (an error class's `kind`).
    narrowed = stub_properties(node) - runtime_properties(cls)
    assert narrowed <= {"kind"} and all(isinstance(getattr(cls, n), types.GetSetDescriptorType) for n in narrowed)
    assert runtime_properties(cls) <= stub_properties(node)
    if name != "Client":
        assert stub_methods(node) == runtime_methods(cls)
    # Enum members: class attributes holding instances of the class itself.
    members = [k for k, v in vars(cls).items() if type(v) is cls]
    stub_members = [n.target.id for n in node.body if isinstance(n, ast.AnnAssign)
                    and isinstance(n.target, ast.Name) and not n.target.id.startswith("_")]
    assert stub_members == members
    if "__new__" in functions_of(node):
        assert stub_parameters(functions_of(node)["__new__"]) == runtime_parameters(cls, skip_first=False)
    else:
        assert "__new__" not in vars(cls)


def test_api_error_kind_variants_match_runtime():
    kind = _internal.exceptions.ApiErrorKind
    node = classes_of(parse_stub("exceptions").body)["ApiErrorKind"]
    variants = classes_of(node.body)
    runtime = [k for k, v in vars(kind).items() if isinstance(v, type)]
    assert list(variants) == runtime
    for name, variant_node in variants.items():
        variant = getattr(kind, name)
        assert base_name(variant_node) == "ApiErrorKind"
        match_args = next(ast.literal_eval(n.value) for n in variant_node.body
                          if isinstance(n, ast.Assign) and n.targets[0].id == "__match_args__")
        assert match_args == variant.__match_args__, name
        assert sorted(stub_properties(variant_node)) == sorted(runtime_properties(variant)), name
        params = stub_parameters(functions_of(variant_node)["__new__"])
        assert params == runtime_parameters(variant, skip_first=False), name
        assert [p[0] for p in params] == list(match_args), name


def stub_kind_annotation(name: str) -> str:
    """The return annotation of `kind` that the stub gives class `name`, declared there or inherited."""
    classes = classes_of(parse_stub("exceptions").body)
    node = classes[name]
    while "kind" not in functions_of(node):
        node = classes[base_name(node)]
    return ast.unparse(functions_of(node)["kind"].returns)


def test_each_error_class_types_kind_as_the_kinds_it_is_raised_with():
    """The class of an error kind is raised with that kind (and its subclasses with theirs): its `kind`
    is typed as exactly those kind classes, never None, so `e.kind.branch_name` type-checks."""
    E = _internal.exceptions
    variants = [k for k, v in vars(E.ApiErrorKind).items() if isinstance(v, type)]
    for variant in variants:
        cls = getattr(E, variant + "Error")
        raised_with = sorted(v for v in variants if issubclass(getattr(E, v + "Error"), cls))
        annotation = stub_kind_annotation(cls.__name__)
        assert sorted(annotation.split(" | ")) == [f"ApiErrorKind.{v}" for v in raised_with], cls.__name__
    assert stub_kind_annotation("NotFoundError") == "ApiErrorKind | None"  # a status alone has no kind
