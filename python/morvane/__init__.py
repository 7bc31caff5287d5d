"""Python client for the Morvane data-lakehouse service."""

import logging as _logging

from morvane import _internal
from morvane._internal import (
    Client,
    InfoState,
    OrganizationInfo,
    RunnerNodeInfo,
    UserInfo,
    __version__,
    exceptions,
    schema,
    state,
)

_logging.getLogger("morvane").addHandler(_logging.NullHandler())

__all__ = [
    "Client",
    "InfoState",
    "OrganizationInfo",
    "RunnerNodeInfo",
    "UserInfo",
    "__version__",
    "exceptions",
    "schema",
    "state",
]
