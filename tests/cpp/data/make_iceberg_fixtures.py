"""Writes the Iceberg table-metadata fixtures of test_iceberg.cc into iceberg/.

Documents are written by pyiceberg (format versions 1, 2 and 3) and then copied with one change
each. Every copy is checked against pyiceberg's own parser: files named accept_*.json must be
accepted by it and reject_*.json refused, so the C++ reader is held to the same line.
Run: python3 tests/cpp/data/make_iceberg_fixtures.py   (needs pyiceberg)
"""

import copy
import json
import pathlib
import uuid
import warnings

from pyiceberg.partitioning import PartitionField, PartitionSpec
from pyiceberg.schema import Schema
from pyiceberg.table.metadata import TableMetadataUtil, new_table_metadata
from pyiceberg.table.refs import SnapshotRef, SnapshotRefType
from pyiceberg.table.snapshots import Operation, Snapshot, SnapshotLogEntry, Summary
from pyiceberg.table.sorting import NullOrder, SortDirection, SortField, SortOrder
from pyiceberg.transforms import BucketTransform, DayTransform, IdentityTransform
from pyiceberg.types import (
    DecimalType,
    DoubleType,
    FixedType,
    ListType,
    LongType,
    MapType,
    NestedField,
    StringType,
    StructType,
    TimestamptzType,
)

OUT = pathlib.Path(__file__).with_name("iceberg")
TABLE_UUID = uuid.UUID("9c12d441-03fe-4693-9a96-a0705ddf69c1")
UPDATED_MS = 1714557600000


def schema() -> Schema:
    return Schema(
        NestedField(1, "id", LongType(), required=True),
        NestedField(2, "ts", TimestamptzType(), required=True),
        NestedField(3, "price", DecimalType(10, 2), required=False),
        NestedField(4, "tags", ListType(5, StringType(), element_required=False), required=False),
        NestedField(6, "attrs", MapType(7, StringType(), 8, DoubleType(), value_required=True), required=False),
        NestedField(
            9,
            "location",
            StructType(NestedField(10, "lat", DoubleType(), required=True), NestedField(11, "code", FixedType(3), required=True)),
            required=True,
        ),
        identifier_field_ids=[1],
    )


def metadata(version: int):
    spec = PartitionSpec(
        PartitionField(source_id=2, field_id=1000, transform=DayTransform(), name="ts_day"),
        PartitionField(source_id=1, field_id=1001, transform=BucketTransform(16), name="id_bucket"),
    )
    order = SortOrder(SortField(source_id=1, transform=IdentityTransform(), direction=SortDirection.DESC, null_order=NullOrder.NULLS_LAST))
    md = new_table_metadata(
        schema(), spec, order, "s3://bucket/warehouse/sales", {"format-version": str(version), "owner": "data-eng"}, TABLE_UUID
    )
    snapshot = Snapshot(
        snapshot_id=3051729675574597004,
        sequence_number=1 if version > 1 else None,
        timestamp_ms=UPDATED_MS,
        manifest_list="s3://bucket/warehouse/sales/metadata/snap-3051729675574597004.avro",
        summary=Summary(Operation.APPEND, **{"added-records": "10"}),
        schema_id=0,
    )
    update = {
        "last_updated_ms": UPDATED_MS,
        "snapshots": [snapshot],
        "current_snapshot_id": snapshot.snapshot_id,
        "snapshot_log": [SnapshotLogEntry(snapshot_id=snapshot.snapshot_id, timestamp_ms=UPDATED_MS)],
        "refs": {"main": SnapshotRef(snapshot_id=snapshot.snapshot_id, snapshot_ref_type=SnapshotRefType.BRANCH)},
    }
    if version > 1:
        update["last_sequence_number"] = 1
    return md.model_copy(update=update)


def dump(md) -> dict:
    if md.format_version == 3:
        # pyiceberg refuses model_dump_json for version 3; its pydantic dump is the same mapping.
        return md.model_dump(mode="json", by_alias=True, exclude_none=True)
    return json.loads(md.model_dump_json())


def parses(doc: dict) -> bool:
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            TableMetadataUtil.parse_raw(json.dumps(doc))
        return True
    except Exception:
        return False


def write(name: str, doc: dict) -> None:
    (OUT / name).write_text(json.dumps(doc) + "\n")


def main() -> None:
    OUT.mkdir(exist_ok=True)
    for old in OUT.glob("*.json"):
        old.unlink()
    bases = {v: dump(metadata(v)) for v in (1, 2, 3)}
    for v, doc in bases.items():
        assert parses(doc), v
        write(f"accept_v{v}.json", doc)

    def variant(name, version, change, accepted):
        doc = copy.deepcopy(bases[version])
        change(doc)
        assert parses(doc) == accepted, f"pyiceberg disagrees on {name}"
        write(f"{'accept' if accepted else 'reject'}_v{version}_{name}.json", doc)

    def drop(*keys):
        def f(d):
            for k in keys:
                d.pop(k, None)
        return f

    def put(key, value):
        return lambda d: d.__setitem__(key, value)

    def field0(key, value):
        return lambda d: d["schemas"][0]["fields"][0].__setitem__(key, value)

    # Forms the Python client accepts.
    variant("minimal", 2, drop("table-uuid", "last-updated-ms", "sort-orders", "snapshots", "snapshot-log", "metadata-log",
                               "refs", "statistics", "partition-statistics", "properties", "last-partition-id",
                               "current-snapshot-id", "last-sequence-number", "default-sort-order-id"), True)
    variant("no_current_snapshot", 2, put("current-snapshot-id", -1), True)
    variant("lenient_numbers", 2, lambda d: d.update({"last-column-id": "11", "current-schema-id": 0.0}), True)
    variant("lenient_flag", 2, field0("required", "true"), True)
    variant("lenient_element_flag", 2, lambda d: d["schemas"][0]["fields"][3]["type"].__setitem__("element-required", "TRUE"), True)
    variant("property_scalars", 2, put("properties", {"n": 3, "b": True}), True)
    variant("braced_uuid", 2, put("table-uuid", "{" + str(TABLE_UUID) + "}"), True)
    variant("unknown_members", 2, put("x-vendor", {"nested": [1, 2]}), True)
    variant("unknown_transform", 2, lambda d: d["partition-specs"][0]["fields"].append(
        {"source-id": 1, "field-id": 1002, "transform": "zorder", "name": "z"}), True)
    variant("schema_only", 1, drop("schemas", "partition-specs", "sort-orders", "default-spec-id"), True)
    variant("unknown_schema_id", 1, put("current-schema-id", 7), True)

    # Documents the Iceberg table format (and the Python client) refuses.
    variant("no_format_version", 2, drop("format-version"), False)
    variant("format_version_4", 2, put("format-version", 4), False)
    variant("format_version_text", 2, put("format-version", "2"), False)
    variant("no_location", 2, drop("location"), False)
    variant("location_number", 2, put("location", 5), False)
    variant("no_last_column_id", 3, drop("last-column-id"), False)
    variant("no_schemas", 2, drop("schemas"), False)
    variant("unknown_current_schema", 2, put("current-schema-id", 7), False)
    variant("unknown_default_spec", 3, put("default-spec-id", 7), False)
    variant("unknown_sort_order", 2, put("default-sort-order-id", 7), False)
    variant("bad_uuid", 2, put("table-uuid", "not-a-uuid"), False)
    variant("unknown_type", 2, field0("type", "int128"), False)
    variant("field_without_id", 2, lambda d: d["schemas"][0]["fields"][0].pop("id"), False)
    variant("optional_identifier", 2, lambda d: d["schemas"][0].__setitem__("identifier-field-ids", [3]), False)
    variant("missing_identifier", 2, lambda d: d["schemas"][0].__setitem__("identifier-field-ids", [99]), False)
    variant("fractional_number", 2, put("last-column-id", 11.5), False)
    variant("null_sequence_number", 2, put("last-sequence-number", None), False)
    variant("snapshot_without_manifest_list", 2, lambda d: d["snapshots"][0].pop("manifest-list"), False)
    variant("bad_operation", 2, lambda d: d["snapshots"][0]["summary"].__setitem__("operation", "merge"), False)
    variant("bad_sort_direction", 2, lambda d: d["sort-orders"][-1]["fields"][0].__setitem__("direction", "up"), False)
    variant("bad_ref_type", 2, lambda d: d["refs"]["main"].__setitem__("type", "head"), False)
    variant("null_property", 2, put("properties", {"a": None}), False)
    variant("no_schema", 1, drop("schema"), False)


if __name__ == "__main__":
    main()
