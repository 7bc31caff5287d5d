"""Python client for the Morvane data-lakehouse service."""

import logging as _logging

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

import sys as _sys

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
