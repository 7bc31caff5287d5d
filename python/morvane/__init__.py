"""Python client for the Morvane data-lakehouse service."""

import logging as _logging
import sys as _sys

# grpcio-tools' compiler module carries a protobuf of its own whose process-wide (GNU unique)
# statics the system protobuf under _internal binds to when loaded after it; the interpreter then
# crashes, at the latest when it exits. The other way round, the compiler module binds to the few
# such statics of the system protobuf instead, and protoc still runs.
if "grpc_tools._protoc_compiler" in _sys.modules:
    raise ImportError(
        "morvane cannot be imported after grpc_tools._protoc_compiler (loaded by grpc_tools.protoc): "
        "the protobuf library inside that module would take over the one morvane uses and crash the "
        "interpreter; import morvane before grpc_tools.protoc, or run protoc in a child process",
        name=__name__)

from morvane import _internal
from morvane._internal import (
    Client,
    InfoState,
    OrganizationInfo,
    PanicException,
    RunnerNodeInfo,
    UserInfo,
    __version__,
    exceptions,
    schema,
    state,
)

# Let `import morvane.schema` and `from morvane.state import ...` work like the exceptions module.
_sys.modules.setdefault(__name__ + ".schema", schema)
_sys.modules.setdefault(__name__ + ".state", state)

_logging.addLevelName(5, "TRACE")
_logging.getLogger("morvane").addHandler(_logging.NullHandler())

__all__ = [
    "Client",
    "InfoState",
    "OrganizationInfo",
    "PanicException",
    "RunnerNodeInfo",
    "UserInfo",
    "__version__",
    "exceptions",
    "schema",
    "state",
]
