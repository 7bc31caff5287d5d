# Type hints of the native module `morvane._internal`. Its submodules are described by
# morvane/exceptions.pyi, morvane/schema.pyi and morvane/state.pyi, which type checkers find both
# as `morvane.<name>` and through the attributes below.

import os
import pathlib
import typing
from datetime import datetime
from typing import Literal, Self, final

import pyarrow

from morvane import exceptions as exceptions
from morvane import schema as schema
from morvane import state as state
from morvane.state import RunState
from morvane.schema import (
    Branch,
    Commit,
    Job,
    JobContext,
    JobKind,
    JobLogEvent,
    JobState,
    Namespace,
    Ref,
    Table,
    Tag,
)
from morvane.state import (
    ExternalTableCreateState,
    TableCreatePlanApplyState,
    TableCreatePlanState,
    TableDataImportState,
)

__all__ = [
    "Client",
    "exceptions",
    "schema",
    "state",
    "InfoState",
    "OrganizationInfo",
    "RunnerNodeInfo",
    "UserInfo",
    "__version__",
]

__version__: str

# Raised when the native code fails an internal invariant, and in a forked child that uses what its
# parent made (the message starts "Forked process detected"). Like SystemExit it derives from
# BaseException, so `except Exception` does not catch it. Outside `__all__`: callers reach it as
# `morvane.PanicException`, the name it carries.
class PanicException(BaseException): ...

@final
class Client:
    def __new__(
        cls,
        profile: str | None = None,
        api_key: str | None = None,
        client_timeout: int | None = None,
        config_file_path: str | None = None,
    ) -> Self: ...

    # Tags.
    def get_tag(self, tag: str | Tag) -> Tag: ...
    def has_tag(self, tag: str | Tag) -> bool: ...
    def get_tags(
        self, *, filter_by_name: str | None = None, limit: int | None = None
    ) -> typing.Iterator[Tag]: ...
    def create_tag(self, tag: str | Tag, from_ref: str | Ref, *, if_not_exists: bool = False) -> Tag: ...
    def delete_tag(self, tag: str | Tag, *, if_exists: bool = False) -> bool: ...
    def rename_tag(self, tag: str | Tag, new_tag: str | Tag) -> Tag: ...

    # Branches and merge.
    def get_branch(self, branch: str | Branch) -> Branch: ...
    def has_branch(self, branch: str | Branch) -> bool: ...
    def get_branches(
        self, *, name: str | None = None, user: str | None = None, limit: int | None = None
    ) -> typing.Iterator[Branch]: ...
    def create_branch(
        self, branch: str | Branch, from_ref: str | Ref, *, if_not_exists: bool = False
    ) -> Branch: ...
    def delete_branch(self, branch: str | Branch, *, if_exists: bool = False) -> bool: ...
    def rename_branch(self, branch: str | Branch, new_branch: str | Branch) -> Branch: ...
    def merge_branch(
        self,
        source_ref: str | Ref,
        into_branch: str | Branch,
        *,
        commit_message: str | None = None,
        commit_body: str | None = None,
        commit_properties: dict[str, str] | None = None,
    ) -> Branch: ...

    # Commits.
    def get_commits(
        self,
        ref: str | Ref,
        *,
        filter_by_message: str | None = None,
        filter_by_author_username: str | None = None,
        filter_by_author_name: str | None = None,
        filter_by_author_email: str | None = None,
        filter_by_authored_date: str | datetime | None = None,
        filter_by_authored_date_start_at: str | datetime | None = None,
        filter_by_authored_date_end_at: str | datetime | None = None,
        filter_by_parent_hash: str | None = None,
        filter_by_properties: dict[str, str] | None = None,
        filter: str | None = None,
        limit: int | None = None,
    ) -> typing.Iterator[Commit]: ...

    # Namespaces.
    def get_namespace(self, namespace: str | Namespace, ref: str | Ref) -> Namespace: ...
    def has_namespace(self, namespace: str | Namespace, ref: str | Ref) -> bool: ...
    def get_namespaces(
        self, ref: str | Ref, *, filter_by_name: str | None = None, limit: int | None = None
    ) -> typing.Iterator[Namespace]: ...
    def create_namespace(
        self,
        namespace: str | Namespace,
        branch: str | Branch,
        *,
        commit_body: str | None = None,
        commit_properties: dict[str, str] | None = None,
        if_not_exists: bool = False,
    ) -> Namespace: ...
    def delete_namespace(
        self,
        namespace: str | Namespace,
        branch: str | Branch,
        *,
        if_exists: bool = False,
        commit_body: str | None = None,
        commit_properties: dict[str, str] | None = None,
    ) -> Branch: ...

    # Tables.
    def get_table(
        self, table: str | Table, ref: str | Ref, *, namespace: str | Namespace | None = None
    ) -> Table: ...
    def has_table(
        self, table: str | Table, ref: str | Ref, *, namespace: str | Namespace | None = None
    ) -> bool: ...
    def get_tables(
        self,
        ref: str | Ref,
        *,
        filter_by_name: str | None = None,
        filter_by_namespace: str | None = None,
        limit: int | None = None,
    ) -> typing.Iterator[Table]: ...
    def delete_table(
        self,
        table: str | Table,
        branch: str | Branch,
        *,
        namespace: str | Namespace | None = None,
        if_exists: bool = False,
        commit_body: str | None = None,
        commit_properties: dict[str, str] | None = None,
    ) -> Branch: ...
    def revert_table(
        self,
        table: str | Table,
        *,
        namespace: str | Namespace | None = None,
        source_ref: str | Ref,
        into_branch: str | Branch,
        replace: bool | None = None,
        commit_body: str | None = None,
        commit_properties: dict[str, str] | None = None,
    ) -> Branch: ...
    def create_external_table_from_metadata(
        self,
        table: str | Table,
        metadata_json_uri: str,
        *,
        namespace: str | Namespace,
        branch: str | Branch | None = None,
        overwrite: bool = False,
    ) -> Table: ...

    # Table jobs.
    def plan_table_creation(
        self,
        table: str | Table,
        search_uri: str,
        *,
        branch: str | Branch | None = None,
        namespace: str | Namespace | None = None,
        partitioned_by: str | None = None,
        replace: bool | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
    ) -> TableCreatePlanState: ...
    def apply_table_creation_plan(
        self,
        plan: TableCreatePlanState | str,
        *,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
    ) -> TableCreatePlanApplyState: ...
    def create_table(
        self,
        table: str | Table,
        search_uri: str,
        *,
        branch: str | Branch | None = None,
        namespace: str | Namespace | None = None,
        partitioned_by: str | None = None,
        replace: bool | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
    ) -> Table: ...
    def import_data(
        self,
        table: str | Table,
        search_uri: str,
        *,
        branch: str | Branch | None = None,
        namespace: str | Namespace | None = None,
        continue_on_error: bool = False,
        import_duplicate_files: bool = False,
        best_effort: bool = False,
        preview: str | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
        detach: bool = False,
    ) -> TableDataImportState: ...
    def create_external_table_from_parquet(
        self,
        table: str | Table,
        search_patterns: list[str],
        *,
        branch: str | Branch | None = None,
        namespace: str | Namespace | None = None,
        overwrite: bool = False,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
        detach: bool = False,
    ) -> ExternalTableCreateState: ...

    # Jobs.
    def get_job(self, job_id: str, /) -> Job: ...
    def get_jobs(
        self,
        *,
        all_users: bool = False,
        filter_by_ids: str | Job | list[str] | list[Job] | None = None,
        filter_by_users: str | Job | list[str] | list[Job] | None = None,
        filter_by_kinds: str | JobKind | list[str | JobKind] | None = None,
        filter_by_statuses: str | JobState | list[str | JobState] | None = None,
        filter_by_created_after: datetime | None = None,
        filter_by_created_before: datetime | None = None,
        limit: int | None = None,
    ) -> typing.Iterator[Job]: ...
    def cancel_job(self, job_id: str, /) -> None: ...
    def get_job_logs(self, job: str | Job) -> list[JobLogEvent]: ...
    def get_job_context(
        self, job: str | Job, *, include_logs: bool = False, include_snapshot: bool = False
    ) -> JobContext: ...
    def get_job_contexts(
        self, jobs: list[str | Job], *, include_logs: bool = False, include_snapshot: bool = False
    ) -> list[JobContext]: ...
    def info(self, *, client_timeout: int | None = None) -> InfoState: ...
    def run(
        self,
        project_dir: str | os.PathLike[str],
        *,
        ref: str | Ref | None = None,
        namespace: str | Namespace | None = None,
        parameters: dict[str, str | int | float | bool | None] | None = None,
        cache: typing.Literal["on", "off"] | None = None,
        transaction: typing.Literal["on", "off"] | None = None,
        dry_run: bool | None = None,
        strict: typing.Literal["on", "off"] | None = None,
        preview: str | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
        detach: bool = False,
    ) -> RunState: ...

    # Queries.
    def query(
        self,
        query: str,
        *,
        ref: str | Ref | None = None,
        max_rows: int | None = None,
        cache: Literal["on", "off"] | None = None,
        namespace: str | Namespace | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
    ) -> pyarrow.Table: ...
    def query_to_generator(
        self,
        query: str,
        *,
        ref: str | Ref | None = None,
        max_rows: int | None = None,
        cache: Literal["on", "off"] | None = None,
        namespace: str | Namespace | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
    ) -> typing.Iterator[dict[str, typing.Any]]: ...
    def query_to_parquet_file(
        self,
        path: str | pathlib.Path,
        query: str,
        *,
        ref: str | Ref | None = None,
        max_rows: int | None = None,
        cache: Literal["on", "off"] | None = None,
        namespace: str | Namespace | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
    ) -> pathlib.Path: ...
    def query_to_csv_file(
        self,
        path: str | pathlib.Path,
        query: str,
        *,
        ref: str | Ref | None = None,
        max_rows: int | None = None,
        cache: Literal["on", "off"] | None = None,
        namespace: str | Namespace | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
    ) -> pathlib.Path: ...
    def query_to_json_file(
        self,
        path: str | pathlib.Path,
        query: str,
        *,
        file_format: Literal["json", "jsonl"] = "json",
        ref: str | Ref | None = None,
        max_rows: int | None = None,
        cache: Literal["on", "off"] | None = None,
        namespace: str | Namespace | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
    ) -> pathlib.Path: ...
    def scan(
        self,
        table: str | Table,
        *,
        ref: str | Ref | None = None,
        columns: list[str] | None = None,
        filters: str | None = None,
        limit: int | None = None,
        cache: Literal["on", "off"] | None = None,
        namespace: str | Namespace | None = None,
        args: dict[str, str] | None = None,
        priority: int | None = None,
        client_timeout: int | None = None,
    ) -> pyarrow.Table: ...

# Account information returned by the client.

@final
class OrganizationInfo:
    @property
    def id(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def slug(self) -> str: ...
    @property
    def default_parameter_secret_key(self) -> str | None: ...
    @property
    def default_parameter_secret_public_key(self) -> str | None: ...

@final
class UserInfo:
    @property
    def id(self) -> str: ...
    @property
    def username(self) -> str: ...
    @property
    def first_name(self) -> str: ...
    @property
    def last_name(self) -> str: ...
    @property
    def full_name(self) -> str: ...

@final
class RunnerNodeInfo:
    @property
    def hostname(self) -> str: ...

@final
class InfoState:
    @property
    def client_version(self) -> str: ...
    @property
    def organization(self) -> OrganizationInfo | None: ...
    @property
    def user(self) -> UserInfo | None: ...
    @property
    def runners(self) -> list[RunnerNodeInfo]: ...
