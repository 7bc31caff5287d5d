"""REST routes of the catalog API and of the Iceberg registration, answered from the Catalog."""

from __future__ import annotations

import base64
import json
import os
import urllib.parse
import uuid

from catalog import (
    BranchInfo,
    Catalog,
    CatalogError,
    api_error,
    branch_ref,
    iceberg_error,
    name_matches,
    parse_when,
    plain_error,
    tag_ref,
)

_NO_TOKEN = object()


def envelope(data, *, ref=None, token=_NO_TOKEN, status=200):
    metadata = {} if token is _NO_TOKEN else {"pagination_token": token}
    return status, {"data": data, "metadata": metadata, "ref": ref}


def split_target(target: bytes) -> tuple[list[str], dict[str, str]]:
    """Path segments (percent-decoded after splitting) and the first value of each query key."""
    path, _, query = target.partition(b"?")
    segments = [urllib.parse.unquote_to_bytes(seg).decode("utf-8", "replace")
                for seg in path.split(b"/")[1:]]
    pairs = urllib.parse.parse_qsl(query.decode("utf-8", "replace"), keep_blank_values=True)
    params: dict[str, str] = {}
    for key, value in pairs:
        params.setdefault(key, value)
    return segments, params


def read_body(body: bytes, *, required: bool) -> dict:
    if not body.strip():
        if required:
            raise plain_error(400, "request body required")
        return {}
    try:
        value = json.loads(body)
    except ValueError:
        raise plain_error(400, "request body is not JSON") from None
    if not isinstance(value, dict):
        raise plain_error(400, "request body must be a JSON object")
    return value


def text_member(body: dict, key: str, *, required=True):
    value = body.get(key)
    if value is None and not required:
        return None
    if not isinstance(value, str):
        raise plain_error(400, f"member '{key}' must be a string")
    return value


def properties_member(body: dict, key: str = "commit_properties") -> dict:
    value = body.get(key) or {}
    if not isinstance(value, dict) or not all(isinstance(v, str) for v in value.values()):
        raise plain_error(400, f"member '{key}' must be an object of strings")
    return value


def _encode_token(offset: int) -> str:
    return base64.urlsafe_b64encode(f"offset:{offset}".encode()).decode().rstrip("=")


def _decode_token(token: str) -> int:
    try:
        text = base64.urlsafe_b64decode(token + "=" * (-len(token) % 4)).decode()
        kind, _, number = text.partition(":")
        if kind != "offset":
            raise ValueError(text)
        return int(number)
    except ValueError:
        raise plain_error(400, "invalid pagination_token") from None


def page(catalog: Catalog, items: list, params: dict, to_record, *, ref=None):
    """One page of a listing by max_records and pagination_token."""
    size = catalog.default_page_size
    if "max_records" in params:
        try:
            size = int(params["max_records"])
        except ValueError:
            raise plain_error(400, "max_records must be an integer") from None
        if size < 0:
            raise plain_error(400, "max_records must not be negative")
    size = min(size, catalog.max_page_size)
    offset = _decode_token(params["pagination_token"]) if "pagination_token" in params else 0
    chunk = items[offset:offset + size]
    following = offset + size
    token = _encode_token(following) if size and following < len(items) else None
    return envelope([to_record(item) for item in chunk], ref=ref, token=token)


class CatalogRoutes:
    """Dispatches one request to the catalog. Callers hold the stand-in lock."""

    def __init__(self, catalog: Catalog):
        self.catalog = catalog

    def handle(self, method: str, target: bytes, body: bytes):
        """Returns (status, JSON value)."""
        segments, params = split_target(target)
        try:
            return self._dispatch(method, segments, params, body)
        except CatalogError as error:
            return error.status, error.body

    def _dispatch(self, method, seg, params, body):
        n = len(seg)
        if n >= 2 and seg[:2] == ["catalog", "v0"]:
            rest = seg[2:]
            routes = [
                (["tags"], {"GET": self.list_tags, "POST": self.create_tag}),
                (["tags", None], {"GET": self.get_tag, "DELETE": self.delete_tag, "PATCH": self.rename_tag}),
                (["branches"], {"GET": self.list_branches, "POST": self.create_branch}),
                (["branches", None], {"GET": self.get_branch, "DELETE": self.delete_branch,
                                      "PATCH": self.rename_branch}),
                (["branches", None, "namespaces"], {"POST": self.create_namespace}),
                (["branches", None, "namespaces", None], {"DELETE": self.delete_namespace}),
                (["branches", None, "tables", None], {"DELETE": self.delete_table}),
                (["refs", None, "namespaces"], {"GET": self.list_namespaces}),
                (["refs", None, "namespaces", None], {"GET": self.get_namespace}),
                (["refs", None, "tables"], {"GET": self.list_tables}),
                (["refs", None, "tables", None], {"GET": self.get_table}),
                (["refs", None, "tables", None, "revert", None], {"POST": self.revert_table}),
                (["refs", None, "merge", None], {"POST": self.merge}),
                (["refs", None, "commits"], {"GET": self.list_commits}),
            ]
        elif n == 6 and seg[:2] == ["iceberg", "v1"]:
            rest = seg[2:]
            routes = [([None, "namespaces", None, "register"], {"POST": self.register_table})]
        else:
            raise plain_error(404, "Not Found")
        for pattern, methods in routes:
            if len(pattern) != len(rest):
                continue
            if any(p is not None and p != s for p, s in zip(pattern, rest)):
                continue
            handler = methods.get(method)
            if handler is None:
                raise plain_error(405, "Method Not Allowed")
            values = [s for p, s in zip(pattern, rest) if p is None]
            return handler(*values, params=params, body=body)
        raise plain_error(404, "Not Found")

    # ----- tags -----

    def list_tags(self, *, params, body):
        cat = self.catalog
        names = [t for t in cat.sorted_tags() if name_matches(params.get("filter_by_name"), t)]
        return page(cat, names, params, cat.tag_record)

    def _existing_tag(self, name):
        cat = self.catalog
        if name in cat.tags:
            return name
        if name in cat.branches:
            raise api_error("NOT_A_TAG_REF", f"Ref '{name}' is not a tag", input_ref=name)
        raise api_error("TAG_NOT_FOUND", f"Tag '{name}' not found", tag_name=name)

    def get_tag(self, name, *, params, body):
        name = self._existing_tag(name)
        return envelope(self.catalog.tag_record(name), ref=tag_ref(name, self.catalog.tags[name]))

    def create_tag(self, *, params, body):
        cat = self.catalog
        data = read_body(body, required=True)
        name, from_ref = text_member(data, "tag_name"), text_member(data, "from_ref")
        existing = cat.ref_holder(name)
        if existing is not None:
            raise api_error("TAG_EXISTS", f"Tag '{name}' already exists", tag_name=name, ref=existing)
        _, commit = cat.resolve(from_ref)
        cat.tags[name] = commit
        cat.touch()
        return envelope(cat.tag_record(name), ref=tag_ref(name, commit), status=201)

    def delete_tag(self, name, *, params, body):
        cat = self.catalog
        name = self._existing_tag(name)
        record = cat.tag_record(name)
        del cat.tags[name]
        cat.touch()
        return envelope(record)

    def rename_tag(self, name, *, params, body):
        cat = self.catalog
        data = read_body(body, required=True)
        new_name = text_member(data, "tag_name")
        name = self._existing_tag(name)
        existing = cat.ref_holder(new_name)
        if existing is not None and new_name != name:
            raise api_error("TAG_EXISTS", f"Tag '{new_name}' already exists", tag_name=new_name, ref=existing)
        cat.tags[new_name] = cat.tags.pop(name)
        cat.touch()
        return envelope(cat.tag_record(new_name), ref=tag_ref(new_name, cat.tags[new_name]))

    # ----- branches -----

    def list_branches(self, *, params, body):
        cat = self.catalog
        names = cat.sorted_branches()
        name_filter, user_filter = params.get("filter_by_name"), params.get("filter_by_user")
        if name_filter is not None or user_filter is not None:
            names = [b for b in names if name_matches(name_filter, b)
                     and (user_filter is None or cat.branches[b].user == user_filter)]
        return page(cat, names, params, cat.branch_record)

    def _existing_branch(self, name):
        cat = self.catalog
        if name in cat.branches:
            return name
        if name in cat.tags:
            raise api_error("NOT_A_BRANCH_REF", f"Ref '{name}' is not a branch", input_ref=name)
        raise api_error("BRANCH_NOT_FOUND", f"Branch '{name}' not found", branch_name=name)

    def get_branch(self, name, *, params, body):
        name = self._existing_branch(name)
        return envelope(self.catalog.branch_record(name), ref=branch_ref(name, self.catalog.branches[name].head))

    def create_branch(self, *, params, body):
        cat = self.catalog
        data = read_body(body, required=True)
        name, from_ref = text_member(data, "branch_name"), text_member(data, "from_ref")
        existing = cat.ref_holder(name)
        if existing is not None:
            raise api_error("BRANCH_EXISTS", f"Branch '{name}' already exists", branch_name=name, ref=existing)
        _, commit = cat.resolve(from_ref)
        cat.branches[name] = BranchInfo(commit, cat.user)
        cat.touch()
        return envelope(cat.branch_record(name), ref=branch_ref(name, commit), status=201)

    def delete_branch(self, name, *, params, body):
        cat = self.catalog
        name = self._existing_branch(name)
        if name in cat.protected_branches:
            raise api_error("DELETE_BRANCH_FORBIDDEN", f"Branch '{name}' cannot be deleted", branch_name=name)
        record = cat.branch_record(name)
        del cat.branches[name]
        cat.touch()
        return envelope(record)

    def rename_branch(self, name, *, params, body):
        cat = self.catalog
        data = read_body(body, required=True)
        new_name = text_member(data, "branch_name")
        name = self._existing_branch(name)
        if name in cat.protected_branches:
            raise api_error("RENAME_BRANCH_FORBIDDEN", f"Branch '{name}' cannot be renamed",
                            old_branch_name=name, new_branch_name=new_name)
        existing = cat.ref_holder(new_name)
        if existing is not None and new_name != name:
            raise api_error("BRANCH_EXISTS", f"Branch '{new_name}' already exists",
                            branch_name=new_name, ref=existing)
        cat.branches[new_name] = cat.branches.pop(name)
        cat.touch()
        return envelope(cat.branch_record(new_name), ref=branch_ref(new_name, cat.branches[new_name].head))

    # ----- merge -----

    def merge(self, source_text, into_text, *, params, body):
        cat = self.catalog
        data = read_body(body, required=False)
        message = text_member(data, "commit_message", required=False)
        commit_body = text_member(data, "commit_body", required=False)
        properties = properties_member(data)
        source_ref, source = cat.resolve(source_text)
        into = cat.write_branch(into_text)
        head = cat.branches[into].head
        dest_ref = branch_ref(into, head)
        if source_ref.get("type") == "BRANCH" and source_ref.get("name") == into:
            raise api_error("SAME_REF", f"Cannot merge '{into}' into itself", input_ref=source_ref, ref=dest_ref)
        if source in cat.ancestors(head):
            return envelope(None, ref=dest_ref)
        base = cat.merge_base(head, source)
        base_content = cat.content_of(base) if base else {}
        ours, theirs = cat.content_of(head), cat.content_of(source)
        merged = cat.copy_content(ours)
        for ns in set(base_content) | set(ours) | set(theirs):
            for table in set(base_content.get(ns, {})) | set(ours.get(ns, {})) | set(theirs.get(ns, {})):
                b = base_content.get(ns, {}).get(table)
                o = ours.get(ns, {}).get(table)
                t = theirs.get(ns, {}).get(table)
                if t == b or t == o:
                    continue
                if o != b:
                    raise api_error("MERGE_CONFLICT", f"Table '{ns}.{table}' changed on both sides",
                                    source_ref=source_ref, destination_ref=dest_ref)
                if t is None:
                    merged.get(ns, {}).pop(table, None)
                else:
                    merged.setdefault(ns, {})[table] = t
            if ns in theirs and ns not in ours and ns not in base_content:
                merged.setdefault(ns, {})
        commit = cat.commit_on(into, merged, message or f"Merge {source_text} into {into}",
                               body=commit_body, properties=properties, extra_parents=[source])
        return envelope(cat.branch_record(into), ref=branch_ref(into, commit.hash))

    # ----- namespaces -----

    def list_namespaces(self, ref_text, *, params, body):
        cat = self.catalog
        ref, commit = cat.resolve(ref_text)
        names = [ns for ns in sorted(cat.content_of(commit)) if name_matches(params.get("filter_by_name"), ns)]
        return page(cat, names, params, lambda ns: {"name": ns}, ref=ref)

    def get_namespace(self, ref_text, name, *, params, body):
        cat = self.catalog
        ref, commit = cat.resolve(ref_text)
        if name not in cat.content_of(commit):
            raise api_error("NAMESPACE_NOT_FOUND", f"Namespace '{name}' not found",
                            namespace_name=name, input_ref=ref_text, ref=ref)
        return envelope({"name": name}, ref=ref)

    def create_namespace(self, branch_text, *, params, body):
        cat = self.catalog
        data = read_body(body, required=True)
        name = text_member(data, "namespace_name")
        commit_body = text_member(data, "commit_body", required=False)
        properties = properties_member(data)
        branch = cat.write_branch(branch_text)
        head = cat.branches[branch].head
        if name in cat.content_of(head):
            raise api_error("NAMESPACE_EXISTS", f"Namespace '{name}' already exists",
                            namespace_name=name, ref=branch_ref(branch, head))
        content = cat.copy_content(cat.content_of(head))
        content[name] = {}
        commit = cat.commit_on(branch, content, f"Create namespace {name}", body=commit_body, properties=properties)
        return envelope({"name": name}, ref=branch_ref(branch, commit.hash), status=201)

    def delete_namespace(self, branch_text, name, *, params, body):
        cat = self.catalog
        data = read_body(body, required=False)
        commit_body = text_member(data, "commit_body", required=False)
        properties = properties_member(data)
        branch = cat.write_branch(branch_text)
        head = cat.branches[branch].head
        content = cat.content_of(head)
        if name not in content:
            raise api_error("NAMESPACE_NOT_FOUND", f"Namespace '{name}' not found",
                            namespace_name=name, input_ref=branch_text, ref=branch_ref(branch, head))
        if content[name]:
            raise api_error("NAMESPACE_IS_NOT_EMPTY", f"Namespace '{name}' is not empty",
                            namespace_name=name, branch_name=branch)
        content = cat.copy_content(content)
        del content[name]
        commit = cat.commit_on(branch, content, f"Delete namespace {name}", body=commit_body, properties=properties)
        return envelope({"name": name}, ref=branch_ref(branch, commit.hash))

    # ----- tables -----

    def list_tables(self, ref_text, *, params, body):
        cat = self.catalog
        ref, commit = cat.resolve(ref_text)
        content = cat.content_of(commit)
        ns_filter = params.get("filter_by_namespace")
        items = [(ns, t) for ns in sorted(content) if ns_filter is None or ns == ns_filter
                 for t in sorted(content[ns]) if name_matches(params.get("filter_by_name"), t)]
        return page(cat, items, params, lambda item: content[item[0]][item[1]], ref=ref)

    def _locate_table(self, content, table, namespace, ref_text, ref) -> tuple[str, str]:
        """(namespace, table name) of a table named alone, with its namespace, or as "ns.table"."""
        if namespace is not None:
            if table in content.get(namespace, {}):
                return namespace, table
        else:
            found = [ns for ns in sorted(content) if table in content[ns]]
            if len(found) == 1:
                return found[0], table
            if len(found) > 1:
                raise api_error("NAMESPACE_UNRESOLVED", f"Table '{table}' exists in several namespaces",
                                table_name=table, namespace_name=", ".join(found))
            ns, dot, short = table.rpartition(".")
            if dot and short in content.get(ns, {}):
                return ns, short
        raise api_error("TABLE_NOT_FOUND", f"Table '{table}' not found",
                        table_name=table, input_ref=ref_text, ref=ref)

    def get_table(self, ref_text, table, *, params, body):
        cat = self.catalog
        ref, commit = cat.resolve(ref_text)
        content = cat.content_of(commit)
        ns, short = self._locate_table(content, table, params.get("namespace"), ref_text, ref)
        return envelope(content[ns][short], ref=ref)

    def delete_table(self, branch_text, table, *, params, body):
        cat = self.catalog
        data = read_body(body, required=False)
        commit_body = text_member(data, "commit_body", required=False)
        properties = properties_member(data)
        branch = cat.write_branch(branch_text)
        head = cat.branches[branch].head
        content = cat.content_of(head)
        ns, short = self._locate_table(content, table, params.get("namespace"), branch_text, branch_ref(branch, head))
        content = cat.copy_content(content)
        record = content[ns].pop(short)
        commit = cat.commit_on(branch, content, f"Drop table {ns}.{short}", body=commit_body, properties=properties)
        return envelope(record, ref=branch_ref(branch, commit.hash))

    def revert_table(self, source_text, table, into_text, *, params, body):
        cat = self.catalog
        data = read_body(body, required=False)
        replace = data.get("replace", False)
        if not isinstance(replace, bool):
            raise plain_error(400, "member 'replace' must be a boolean")
        commit_body = text_member(data, "commit_body", required=False)
        properties = properties_member(data)
        source_ref, source = cat.resolve(source_text)
        into = cat.write_branch(into_text)
        head = cat.branches[into].head
        source_content = cat.content_of(source)
        ns, short = self._locate_table(source_content, table, params.get("namespace"), source_text, source_ref)
        record = source_content[ns][short]
        content = cat.copy_content(cat.content_of(head))
        current = content.get(ns, {}).get(short)
        qualified = f"{ns}.{short}"
        if current is not None:
            if current == record:
                raise api_error("REVERT_IDENTICAL_TABLE", f"Table '{qualified}' is already in that state",
                                source_table_name=qualified, destination_table_name=qualified)
            if not replace:
                raise api_error("REVERT_DESTINATION_TABLE_EXISTS", f"Table '{qualified}' exists on '{into}'",
                                source_table_name=qualified, destination_table_name=qualified)
        content.setdefault(ns, {})[short] = record
        commit = cat.commit_on(into, content, f"Revert table {qualified} to {source_text}",
                               body=commit_body, properties=properties)
        return envelope(record, ref=branch_ref(into, commit.hash))

    # ----- commits -----

    def list_commits(self, ref_text, *, params, body):
        cat = self.catalog
        ref, commit = cat.resolve(ref_text)
        checks = self._commit_filters(params)
        commits = [c for c in cat.history(commit) if all(check(c) for check in checks)]
        kind, name = ref["type"], ref.get("name", "")
        return page(cat, commits, params, lambda c: cat.commit_record(c, kind, name), ref=ref)

    @staticmethod
    def _commit_filters(params):
        checks = []

        def on_authors(key, pattern):
            checks.append(lambda c: any(name_matches(pattern, a.get(key) or "") for a in c.authors))

        if "filter_by_message" in params:
            pattern = params["filter_by_message"]
            checks.append(lambda c: name_matches(pattern, c.message or ""))
        for param, key in (("filter_by_author_username", "username"), ("filter_by_author_name", "name"),
                           ("filter_by_author_email", "email")):
            if param in params:
                on_authors(key, params[param])
        try:
            if "filter_by_authored_date" in params:
                moment, date_only = parse_when(params["filter_by_authored_date"])
                if date_only:
                    checks.append(lambda c: c.authored.date() == moment.date())
                else:
                    checks.append(lambda c: c.authored == moment)
            if "filter_by_authored_date_start_at" in params:
                start, _ = parse_when(params["filter_by_authored_date_start_at"])
                checks.append(lambda c: c.authored >= start)
            if "filter_by_authored_date_end_at" in params:
                end, date_only = parse_when(params["filter_by_authored_date_end_at"])
                if date_only:
                    checks.append(lambda c: c.authored.date() <= end.date())
                else:
                    checks.append(lambda c: c.authored <= end)
        except ValueError:
            raise plain_error(400, "invalid date filter") from None
        if "filter_by_parent_hash" in params:
            parent = params["filter_by_parent_hash"]
            checks.append(lambda c: any(p.startswith(parent) for p in c.parents) if parent else not c.parents)
        if "filter_by_properties" in params:
            try:
                wanted = json.loads(params["filter_by_properties"])
            except ValueError:
                raise plain_error(400, "filter_by_properties must be a JSON object") from None
            if not isinstance(wanted, dict):
                raise plain_error(400, "filter_by_properties must be a JSON object")
            checks.append(lambda c: all(c.properties.get(k) == v for k, v in wanted.items()))
        # "filter" holds an expression language the stand-in does not evaluate; it is recorded only.
        return checks

    # ----- Iceberg registration -----

    def register_table(self, branch_text, namespace, *, params, body):
        cat = self.catalog
        try:
            data = json.loads(body)
        except ValueError:
            raise iceberg_error(400, "BadRequestException", "request body is not JSON") from None
        if not isinstance(data, dict) or not isinstance(data.get("name"), str) \
                or not isinstance(data.get("metadata-location"), str) \
                or not isinstance(data.get("overwrite", False), bool):
            raise iceberg_error(400, "BadRequestException", "invalid register-table request")
        name, location, overwrite = data["name"], data["metadata-location"], data.get("overwrite", False)
        branch = cat.write_branch(branch_text)
        head = cat.branches[branch].head
        content = cat.content_of(head)
        if namespace not in content:
            raise api_error("NAMESPACE_NOT_FOUND", f"Namespace '{namespace}' not found",
                            namespace_name=namespace, input_ref=branch_text, ref=branch_ref(branch, head))
        if name in content[namespace] and not overwrite:
            raise iceberg_error(409, "AlreadyExistsException", f"Table already exists: {namespace}.{name}")
        metadata = load_metadata(location) or synthetic_metadata(namespace, name)
        content = cat.copy_content(content)
        content[namespace][name] = table_from_metadata(cat, name, namespace, location, metadata)
        cat.commit_on(branch, content, f"Register table {namespace}.{name}")
        return 200, {"metadata-location": location, "metadata": metadata, "config": {}}


def load_metadata(location: str):
    """Reads a metadata file that lies on this machine; anything else is synthesised."""
    path = None
    if location.startswith("file://"):
        path = urllib.parse.unquote(urllib.parse.urlparse(location).path)
    elif location.startswith("/"):
        path = location
    if path is None or not os.path.isfile(path):
        return None
    try:
        with open(path, "rb") as handle:
            value = json.load(handle)
    except (OSError, ValueError):
        raise iceberg_error(400, "BadRequestException", f"cannot read metadata file {location}") from None
    if not isinstance(value, dict):
        raise iceberg_error(400, "BadRequestException", f"metadata file {location} is not an object")
    return value


def synthetic_metadata(namespace: str, name: str) -> dict:
    return {
        "format-version": 2,
        "table-uuid": str(uuid.uuid5(uuid.NAMESPACE_URL, f"standin/{namespace}/{name}")),
        "location": f"s3://standin-warehouse/{namespace}/{name}",
        "last-sequence-number": 0,
        "last-updated-ms": 1704067200000,
        "last-column-id": 1,
        "current-schema-id": 0,
        "schemas": [{"type": "struct", "schema-id": 0,
                     "fields": [{"id": 1, "name": "id", "required": False, "type": "long"}]}],
        "default-spec-id": 0,
        "partition-specs": [{"spec-id": 0, "fields": []}],
        "last-partition-id": 999,
        "default-sort-order-id": 0,
        "sort-orders": [{"order-id": 0, "fields": []}],
        "properties": {},
        "snapshots": [],
        "snapshot-log": [],
        "metadata-log": [],
        "refs": {},
    }


def table_from_metadata(cat: Catalog, name: str, namespace: str, location: str, metadata: dict) -> dict:
    schemas = metadata.get("schemas") or ([metadata["schema"]] if "schema" in metadata else [])
    schema_id = metadata.get("current-schema-id", 0)
    schema = next((s for s in schemas if s.get("schema-id", 0) == schema_id), schemas[0] if schemas else {})
    fields = [{"id": f.get("id", 0), "name": f.get("name", ""), "required": bool(f.get("required")),
               "type": f["type"] if isinstance(f.get("type"), str) else f.get("type", {}).get("type", "struct")}
              for f in schema.get("fields", [])]
    partition_specs = metadata.get("partition-specs") or []
    spec_id = metadata.get("default-spec-id", 0)
    default_partition = next((s for s in partition_specs if s.get("spec-id") == spec_id),
                             {"fields": metadata.get("partition-spec", [])})
    snapshot_id = metadata.get("current-snapshot-id")
    table_id = metadata.get("table-uuid")
    try:
        table_id = str(uuid.UUID(table_id))
    except (TypeError, ValueError):
        table_id = str(uuid.uuid5(uuid.NAMESPACE_URL, location))
    return cat.new_table(
        name, namespace,
        id=table_id,
        kind="EXTERNAL_TABLE",
        records=None,
        size=None,
        last_updated_at=int(metadata.get("last-updated-ms", 0)),
        fields=fields,
        snapshots=len(metadata.get("snapshots") or []),
        partitions=[{"name": f.get("name", ""), "transform": str(f.get("transform", ""))}
                    for f in default_partition.get("fields", [])],
        metadata_location=location,
        current_snapshot_id=snapshot_id if isinstance(snapshot_id, int) and snapshot_id >= 0 else None,
        current_schema_id=schema_id,
        properties={k: str(v) for k, v in (metadata.get("properties") or {}).items()},
    )
