# Type hints of the catalog and job classes of `morvane.schema` (also `morvane._internal.schema`).
# Instances are made by the client only; every property is read-only and returns a new value.

import datetime
import uuid
from typing import ClassVar, final

__all__ = [
    "Branch",
    "DetachedRef",
    "Ref",
    "RefType",
    "Tag",
    "Actor",
    "Commit",
    "Namespace",
    "PartitionField",
    "Table",
    "TableField",
    "TableKind",
    "Job",
    "JobKind",
    "JobState",
    "DAGEdge",
    "DAGNode",
    "JobContext",
    "JobLogEvent",
    "JobLogLevel",
    "JobLogStream",
]

# Enum classes: each member is a class attribute holding the one instance of that member.
# Members compare with == and != only and are not hashable.

@final
class RefType:
    BRANCH: ClassVar[RefType]
    TAG: ClassVar[RefType]
    DETACHED: ClassVar[RefType]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: RefType, /) -> bool: ...  # type: ignore[override]
    def __ne__(self, other: RefType, /) -> bool: ...  # type: ignore[override]

@final
class TableKind:
    Table: ClassVar[TableKind]
    ExternalTable: ClassVar[TableKind]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: TableKind | int, /) -> bool: ...  # type: ignore[override]
    def __ne__(self, other: TableKind | int, /) -> bool: ...  # type: ignore[override]

@final
class JobKind:
    UNSPECIFIED: ClassVar[JobKind]
    RUN: ClassVar[JobKind]
    QUERY: ClassVar[JobKind]
    IMPORT_PLAN_CREATE: ClassVar[JobKind]
    IMPORT_PLAN_APPLY: ClassVar[JobKind]
    TABLE_PLAN_CREATE: ClassVar[JobKind]
    TABLE_PLAN_CREATE_APPLY: ClassVar[JobKind]
    TABLE_IMPORT: ClassVar[JobKind]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: JobKind, /) -> bool: ...  # type: ignore[override]
    def __ne__(self, other: JobKind, /) -> bool: ...  # type: ignore[override]

@final
class JobState:
    UNSPECIFIED: ClassVar[JobState]
    NOT_STARTED: ClassVar[JobState]
    RUNNING: ClassVar[JobState]
    COMPLETE: ClassVar[JobState]
    ABORT: ClassVar[JobState]
    FAIL: ClassVar[JobState]
    OTHER: ClassVar[JobState]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: JobState, /) -> bool: ...  # type: ignore[override]
    def __ne__(self, other: JobState, /) -> bool: ...  # type: ignore[override]

@final
class JobLogLevel:
    ERROR: ClassVar[JobLogLevel]
    WARN: ClassVar[JobLogLevel]
    DEBUG: ClassVar[JobLogLevel]
    INFO: ClassVar[JobLogLevel]
    TRACE: ClassVar[JobLogLevel]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: JobLogLevel, /) -> bool: ...  # type: ignore[override]
    def __ne__(self, other: JobLogLevel, /) -> bool: ...  # type: ignore[override]

@final
class JobLogStream:
    STDOUT: ClassVar[JobLogStream]
    STDERR: ClassVar[JobLogStream]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: JobLogStream, /) -> bool: ...  # type: ignore[override]
    def __ne__(self, other: JobLogStream, /) -> bool: ...  # type: ignore[override]

# Catalog references. `str()` of a ref is "<name>@<hash>".

class Ref:
    @property
    def name(self) -> str: ...
    @property
    def hash(self) -> str: ...
    @property
    def type(self) -> RefType: ...

@final
class Branch(Ref): ...

@final
class Tag(Ref): ...

@final
class DetachedRef(Ref): ...

# Catalog records.

@final
class Actor:
    @property
    def name(self) -> str: ...
    @property
    def email(self) -> str | None: ...

@final
class Commit:
    @property
    def ref(self) -> Ref: ...
    @property
    def message(self) -> str | None: ...
    @property
    def authors(self) -> list[Actor]: ...
    @property
    def authored_date(self) -> datetime.datetime: ...
    @property
    def committer(self) -> Actor: ...
    @property
    def committed_date(self) -> datetime.datetime: ...
    @property
    def parent_ref(self) -> Ref: ...
    @property
    def parent_hashes(self) -> list[str]: ...
    @property
    def properties(self) -> dict[str, str]: ...
    @property
    def signed_off_by(self) -> list[Actor]: ...
    @property
    def author(self) -> Actor | None: ...
    @property
    def subject(self) -> str | None: ...
    @property
    def body(self) -> str | None: ...
    @property
    def parent_merge_ref(self) -> Branch | None: ...

@final
class Namespace:
    @property
    def name(self) -> str: ...

@final
class PartitionField:
    @property
    def name(self) -> str: ...
    @property
    def transform(self) -> str: ...

@final
class TableField:
    @property
    def id(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def required(self) -> bool: ...
    @property
    def type(self) -> str: ...

@final
class Table:
    @property
    def id(self) -> uuid.UUID: ...
    @property
    def name(self) -> str: ...
    @property
    def namespace(self) -> str: ...
    @property
    def kind(self) -> TableKind: ...
    @property
    def records(self) -> int | None: ...
    @property
    def size(self) -> int | None: ...
    @property
    def last_updated_at(self) -> datetime.datetime: ...
    @property
    def fields(self) -> list[TableField]: ...
    @property
    def snapshots(self) -> int | None: ...
    @property
    def partitions(self) -> list[PartitionField]: ...
    @property
    def metadata_location(self) -> str: ...
    @property
    def current_snapshot_id(self) -> int | None: ...
    @property
    def current_schema_id(self) -> int | None: ...
    @property
    def properties(self) -> dict[str, str]: ...
    @property
    def fqn(self) -> str: ...
    def is_managed(self) -> bool: ...
    def is_external(self) -> bool: ...

# Jobs.

@final
class Job:
    @property
    def id(self) -> str: ...
    @property
    def status(self) -> JobState: ...
    @property
    def human_readable_status(self) -> str: ...
    @property
    def kind(self) -> JobKind: ...
    @property
    def user(self) -> str: ...
    @property
    def created_at(self) -> datetime.datetime | None: ...
    @property
    def started_at(self) -> datetime.datetime | None: ...
    @property
    def finished_at(self) -> datetime.datetime | None: ...
    @property
    def runner(self) -> str: ...

@final
class JobLogEvent:
    @property
    def stream(self) -> JobLogStream: ...
    @property
    def level(self) -> JobLogLevel: ...
    @property
    def message(self) -> str: ...

@final
class DAGNode:
    @property
    def id(self) -> str: ...
    @property
    def name(self) -> str: ...

@final
class DAGEdge:
    @property
    def source_model(self) -> str | None: ...
    @property
    def destination_model(self) -> str: ...

@final
class JobContext:
    @property
    def id(self) -> str: ...
    @property
    def project_id(self) -> str | None: ...
    @property
    def project_name(self) -> str | None: ...
    @property
    def ref(self) -> str | None: ...
    @property
    def tx_ref(self) -> str | None: ...
    @property
    def logs(self) -> list[JobLogEvent]: ...
    @property
    def dag_nodes(self) -> list[DAGNode]: ...
    @property
    def dag_edges(self) -> list[DAGEdge]: ...
    @property
    def snapshot_dict(self) -> dict[str, str]: ...
