"""In-memory versioned catalog: branches, tags, commits with their namespaces and tables."""

from __future__ import annotations

import copy
import dataclasses
import datetime as dt
import hashlib
import json
import re
import uuid

# Hash that the root commit names as its parent.
NO_ANCESTOR = hashlib.sha256(b"no-ancestor").hexdigest()

# HTTP status and context keys of every error tag the catalog answers with.
ERROR_KINDS = {
    "INVALID_REF": (400, ("input_ref",)),
    "NOT_A_BRANCH_REF": (400, ("input_ref",)),
    "NOT_A_TAG_REF": (400, ("input_ref",)),
    "NOT_A_WRITE_BRANCH_REF": (400, ("input_ref",)),
    "SAME_REF": (400, ("input_ref", "ref")),
    "CREATE_BRANCH_FORBIDDEN": (403, ("branch_name",)),
    "CREATE_NAMESPACE_FORBIDDEN": (403, ("namespace_name",)),
    "CREATE_TAG_FORBIDDEN": (403, ("tag_name",)),
    "DELETE_BRANCH_FORBIDDEN": (403, ("branch_name",)),
    "DELETE_NAMESPACE_FORBIDDEN": (403, ("namespace_name",)),
    "DELETE_TABLE_FORBIDDEN": (403, ("table_name",)),
    "DELETE_TAG_FORBIDDEN": (403, ("tag_name",)),
    "MERGE_FORBIDDEN": (403, ("source_ref", "destination_branch")),
    "RENAME_BRANCH_FORBIDDEN": (403, ("old_branch_name", "new_branch_name")),
    "RENAME_TAG_FORBIDDEN": (403, ("old_tag_name", "new_tag_name")),
    "REVERT_TABLE_FORBIDDEN": (403, ("table_name", "source_ref", "destination_branch")),
    "BRANCH_NOT_FOUND": (404, ("branch_name",)),
    "NAMESPACE_NOT_FOUND": (404, ("namespace_name", "input_ref", "ref")),
    "REF_NOT_FOUND": (404, ("input_ref",)),
    "TABLE_NOT_FOUND": (404, ("table_name", "input_ref", "ref")),
    "TAG_NOT_FOUND": (404, ("tag_name",)),
    "BRANCH_EXISTS": (409, ("branch_name", "ref")),
    "BRANCH_HEAD_CHANGED": (409, ("input_ref", "head_ref")),
    "MERGE_CONFLICT": (409, ("source_ref", "destination_ref")),
    "NAMESPACE_EXISTS": (409, ("namespace_name", "ref")),
    "NAMESPACE_IS_NOT_EMPTY": (409, ("namespace_name", "branch_name")),
    "NAMESPACE_UNRESOLVED": (409, ("table_name", "namespace_name")),
    "REVERT_DESTINATION_TABLE_EXISTS": (409, ("source_table_name", "destination_table_name")),
    "REVERT_IDENTICAL_TABLE": (409, ("source_table_name", "destination_table_name")),
    "TAG_EXISTS": (409, ("tag_name", "ref")),
}

_BASE_TIME = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)


class CatalogError(Exception):
    """An answer other than success: HTTP status plus the JSON body to send."""

    def __init__(self, status: int, body):
        super().__init__(status)
        self.status = status
        self.body = body


def api_error(tag: str, message: str, **context) -> CatalogError:
    status, keys = ERROR_KINDS[tag]
    if set(context) != set(keys):
        raise AssertionError(f"{tag} needs context {keys}, got {sorted(context)}")
    ordered = {key: context[key] for key in keys}
    return CatalogError(status, {"error": {"message": message, "type": tag, "context": ordered}})


def plain_error(status: int, message: str) -> CatalogError:
    """An error body without a kind: clients read it as a status-only failure."""
    return CatalogError(status, {"error": {"message": message}})


def iceberg_error(status: int, kind: str, message: str) -> CatalogError:
    return CatalogError(status, {"error": {"message": message, "type": kind, "code": status}})


def branch_ref(name: str, commit: str) -> dict:
    return {"type": "BRANCH", "name": name, "hash": commit}


def tag_ref(name: str, commit: str) -> dict:
    return {"type": "TAG", "name": name, "hash": commit}


def detached_ref(commit: str) -> dict:
    return {"type": "DETACHED", "hash": commit}


def rfc3339(moment: dt.datetime) -> str:
    return moment.astimezone(dt.timezone.utc).isoformat(timespec="microseconds").replace("+00:00", "Z")


def parse_when(text: str) -> tuple[dt.datetime, bool]:
    """Reads a date or date-time filter; the flag says whether only a date was given."""
    text = text.strip()
    if re.fullmatch(r"\d{4}-\d{2}-\d{2}", text):
        day = dt.date.fromisoformat(text)
        return dt.datetime(day.year, day.month, day.day, tzinfo=dt.timezone.utc), True
    moment = dt.datetime.fromisoformat(text.replace("Z", "+00:00").replace("z", "+00:00"))
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=dt.timezone.utc)
    return moment, False


def name_matches(pattern: str | None, value: str) -> bool:
    """Filters are regular expressions searched in the value; a broken pattern is a substring."""
    if pattern is None:
        return True
    try:
        return re.search(pattern, value) is not None
    except re.error:
        return pattern in value


@dataclasses.dataclass
class Commit:
    hash: str
    parents: list
    message: str | None
    authors: list  # [{"name", "email", "username"}]
    committer: dict
    authored: dt.datetime
    committed: dt.datetime
    properties: dict
    signed_off_by: list
    content: dict  # namespace -> {table name -> table record}; never mutated once committed


@dataclasses.dataclass
class BranchInfo:
    head: str
    user: str


class Catalog:
    """The catalog state. Callers hold the stand-in's lock around every method."""

    def __init__(self):
        self.reset()

    # ----- state -----

    def reset(self) -> None:
        self.commits: dict[str, Commit] = {}
        self.branches: dict[str, BranchInfo] = {}
        self.tags: dict[str, str] = {}
        self.protected_branches = {"main"}
        self.read_only_branches: set[str] = set()
        self.default_branch = "main"
        self.user = "standin-user"
        self.default_page_size = 100
        self.max_page_size = 1000
        self._counter = 0
        self._sorted_branches = None
        self._sorted_tags = None
        root = self._make_commit([], "Initial commit", {})
        self.branches["main"] = BranchInfo(root.hash, self.user)

    def touch(self) -> None:
        self._sorted_branches = None
        self._sorted_tags = None

    def _tick(self) -> dt.datetime:
        self._counter += 1
        return _BASE_TIME + dt.timedelta(minutes=self._counter)

    def _make_commit(self, parents, message, content, *, properties=None, author=None,
                     authored=None, committed=None, signed_off_by=None) -> Commit:
        when = self._tick()
        commit_hash = hashlib.sha256(f"standin-commit-{self._counter}".encode()).hexdigest()
        actor = dict(author or {"name": self.user, "email": f"{self.user}@example.com"})
        actor.setdefault("username", actor.get("name"))
        commit = Commit(
            hash=commit_hash,
            parents=list(parents),
            message=message,
            authors=[actor],
            committer=dict(actor),
            authored=authored or when,
            committed=committed or when,
            properties=dict(properties or {}),
            signed_off_by=list(signed_off_by or []),
            content=content,
        )
        self.commits[commit_hash] = commit
        return commit

    def commit_on(self, branch: str, content: dict, message: str, *, body=None, properties=None,
                  extra_parents=(), **more) -> Commit:
        if body:
            message = f"{message}\n\n{body}"
        head = self.branches[branch].head
        commit = self._make_commit([head, *extra_parents], message, content, properties=properties, **more)
        self.branches[branch].head = commit.hash
        self.touch()
        return commit

    def content_of(self, commit_hash: str) -> dict:
        return self.commits[commit_hash].content

    @staticmethod
    def copy_content(content: dict) -> dict:
        return {ns: dict(tables) for ns, tables in content.items()}

    # ----- references -----

    def _find_commit(self, text: str) -> str | None:
        if text in self.commits:
            return text
        if len(text) >= 6 and re.fullmatch(r"[0-9a-fA-F]+", text):
            found = [h for h in self.commits if h.startswith(text.lower())]
            if len(found) == 1:
                return found[0]
        return None

    def resolve(self, text: str) -> tuple[dict, str]:
        """A ref text ("name", "name@hash", "@hash" or a hash) to its CatalogRef and commit; "-" is the
        default branch."""
        if text == "-":
            text = self.default_branch
        if text == "" or text.endswith("@"):
            raise api_error("INVALID_REF", f"Invalid ref '{text}'", input_ref=text)
        if "@" in text:
            name, _, wanted = text.rpartition("@")
            commit = self._find_commit(wanted)
            if commit is None:
                raise api_error("REF_NOT_FOUND", f"Commit '{wanted}' not found", input_ref=text)
            if not name:
                return detached_ref(commit), commit
            if name in self.branches:
                return branch_ref(name, commit), commit
            if name in self.tags:
                return tag_ref(name, commit), commit
            raise api_error("REF_NOT_FOUND", f"Ref '{name}' not found", input_ref=text)
        if text in self.branches:
            head = self.branches[text].head
            return branch_ref(text, head), head
        if text in self.tags:
            return tag_ref(text, self.tags[text]), self.tags[text]
        commit = self._find_commit(text)
        if commit is not None:
            return detached_ref(commit), commit
        raise api_error("REF_NOT_FOUND", f"Ref '{text}' not found", input_ref=text)

    def write_branch(self, text: str) -> str:
        """The branch that a write names; it must be a branch at its head. "-" is the default branch."""
        if text == "-":
            text = self.default_branch
        name, at, wanted = text.rpartition("@") if "@" in text else (text, "", "")
        if not name or name in self.tags and name not in self.branches:
            raise api_error("NOT_A_BRANCH_REF", f"Ref '{text}' is not a branch", input_ref=text)
        if name not in self.branches:
            raise api_error("BRANCH_NOT_FOUND", f"Branch '{name}' not found", branch_name=name)
        if name in self.read_only_branches:
            raise api_error("NOT_A_WRITE_BRANCH_REF", f"Branch '{name}' is read-only", input_ref=text)
        head = self.branches[name].head
        if at and self._find_commit(wanted) != head:
            raise api_error("BRANCH_HEAD_CHANGED", f"Branch '{name}' has moved",
                            input_ref=branch_ref(name, wanted), head_ref=branch_ref(name, head))
        return name

    def ref_holder(self, name: str) -> dict | None:
        if name in self.branches:
            return branch_ref(name, self.branches[name].head)
        if name in self.tags:
            return tag_ref(name, self.tags[name])
        return None

    def sorted_branches(self) -> list:
        if self._sorted_branches is None:
            self._sorted_branches = sorted(self.branches)
        return self._sorted_branches

    def sorted_tags(self) -> list:
        if self._sorted_tags is None:
            self._sorted_tags = sorted(self.tags)
        return self._sorted_tags

    # ----- records -----

    def branch_record(self, name: str) -> dict:
        return {"name": name, "hash": self.branches[name].head}

    def tag_record(self, name: str) -> dict:
        return {"name": name, "hash": self.tags[name]}

    def commit_record(self, commit: Commit, ref_kind: str, ref_name: str) -> dict:
        def ref(commit_hash):
            if ref_kind == "BRANCH":
                return branch_ref(ref_name, commit_hash)
            if ref_kind == "TAG":
                return tag_ref(ref_name, commit_hash)
            return detached_ref(commit_hash)

        def actor(a):
            return {"name": a["name"], "email": a.get("email")}

        parent = commit.parents[0] if commit.parents else NO_ANCESTOR
        return {
            "ref": ref(commit.hash),
            "message": commit.message,
            "authors": [actor(a) for a in commit.authors],
            "authored_date": rfc3339(commit.authored),
            "committer": actor(commit.committer),
            "committed_date": rfc3339(commit.committed),
            "parent_ref": ref(parent) if commit.parents else detached_ref(NO_ANCESTOR),
            "parent_hashes": list(commit.parents),
            "properties": dict(commit.properties),
            "signed_off_by": [actor(a) for a in commit.signed_off_by],
        }

    def new_table(self, name: str, namespace: str, **overrides) -> dict:
        when = self._tick()
        record = {
            "id": str(uuid.UUID(hashlib.md5(f"table-{self._counter}-{namespace}.{name}".encode()).hexdigest())),
            "name": name,
            "namespace": namespace,
            "kind": "TABLE",
            "records": 0,
            "size": 0,
            "last_updated_at": int(when.timestamp() * 1000),
            "fields": [{"id": 1, "name": "id", "required": True, "type": "long"}],
            "snapshots": 0,
            "partitions": [],
            "metadata_location": f"s3://standin-warehouse/{namespace}/{name}/metadata/00000.metadata.json",
            "current_snapshot_id": None,
            "current_schema_id": 0,
            "properties": {},
        }
        record.update(overrides)
        return record

    # ----- commit history -----

    def history(self, start: str):
        """First-parent history from a commit, newest first."""
        current = start
        while current is not None:
            commit = self.commits[current]
            yield commit
            current = commit.parents[0] if commit.parents else None

    def ancestors(self, start: str) -> set:
        seen, stack = set(), [start]
        while stack:
            current = stack.pop()
            if current in seen:
                continue
            seen.add(current)
            stack.extend(self.commits[current].parents)
        return seen

    def merge_base(self, left: str, right: str) -> str | None:
        left_side = self.ancestors(left)
        for commit in self._breadth_first(right):
            if commit in left_side:
                return commit
        return None

    def _breadth_first(self, start: str):
        seen, queue = set(), [start]
        while queue:
            current = queue.pop(0)
            if current in seen:
                continue
            seen.add(current)
            yield current
            queue.extend(self.commits[current].parents)

    # ----- seeding -----

    def seed(self, plan: dict) -> dict:
        """Fills the catalog; see the README for the keys. Returns a summary."""
        for key in ("default_page_size", "max_page_size", "user", "default_branch"):
            if key in plan:
                setattr(self, key, plan[key])
        if "protected_branches" in plan:
            self.protected_branches = set(plan["protected_branches"])
        if "read_only_branches" in plan:
            self.read_only_branches = set(plan["read_only_branches"])

        by_branch: dict[str, list] = {}
        for entry in plan.get("namespaces", []):
            entry = {"name": entry} if isinstance(entry, str) else entry
            by_branch.setdefault(entry.get("branch", "main"), []).append(("ns", entry))
        for entry in plan.get("tables", []):
            by_branch.setdefault(entry.get("branch", "main"), []).append(("table", entry))
        for branch, items in by_branch.items():
            self._require_branch(branch)
            content = self.copy_content(self.content_of(self.branches[branch].head))
            for kind, entry in items:
                if kind == "ns":
                    content.setdefault(entry["name"], {})
                else:
                    fields = {k: v for k, v in entry.items() if k not in ("branch", "name", "namespace")}
                    namespace = entry.get("namespace", "default")
                    table = self.new_table(entry["name"], namespace, **fields)
                    content.setdefault(namespace, {})[entry["name"]] = table
            self.commit_on(branch, content, "Seed namespaces and tables")

        for entry in plan.get("commits", []):
            branch = entry.get("branch", "main")
            self._require_branch(branch)
            for _ in range(int(entry.get("count", 1))):
                more = {}
                if "author" in entry:
                    more["author"] = entry["author"]
                if "authored_date" in entry:
                    more["authored"] = parse_when(entry["authored_date"])[0]
                if "signed_off_by" in entry:
                    more["signed_off_by"] = entry["signed_off_by"]
                content = self.content_of(self.branches[branch].head)
                self.commit_on(branch, content, entry.get("message", "Seed commit"),
                               properties=entry.get("properties"), **more)

        for entry in plan.get("branches", []):
            entry = {"name": entry} if isinstance(entry, str) else entry
            _, commit = self.resolve(entry.get("from", self.default_branch))
            self.branches[entry["name"]] = BranchInfo(commit, entry.get("user", self.user))
        count = int(plan.get("branch_count", 0))
        if count:
            prefix = plan.get("branch_prefix", "branch-")
            _, commit = self.resolve(plan.get("branch_from", self.default_branch))
            width = len(str(count - 1))
            user = plan.get("branch_user", self.user)
            for index in range(count):
                self.branches[f"{prefix}{index:0{width}d}"] = BranchInfo(commit, user)
        for entry in plan.get("tags", []):
            entry = {"name": entry} if isinstance(entry, str) else entry
            _, commit = self.resolve(entry.get("from", self.default_branch))
            self.tags[entry["name"]] = commit
        self.touch()
        return {"branches": len(self.branches), "tags": len(self.tags), "commits": len(self.commits)}

    def _require_branch(self, name: str) -> None:
        if name not in self.branches:
            raise ValueError(f"no branch {name!r} to seed")

    def dump(self) -> dict:
        """The visible state, for tests that check what a client changed."""
        def heads(content):
            return {ns: sorted(tables) for ns, tables in sorted(content.items())}

        return {
            "branches": {name: {"hash": info.head, "user": info.user,
                                "namespaces": heads(self.content_of(info.head))}
                         for name, info in sorted(self.branches.items())},
            "tags": dict(sorted(self.tags.items())),
            "commits": len(self.commits),
        }

    def table_at(self, ref_text: str, namespace: str, table: str) -> dict | None:
        _, commit = self.resolve(ref_text)
        return copy.deepcopy(self.content_of(commit).get(namespace, {}).get(table))


def dumps(value) -> bytes:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()
