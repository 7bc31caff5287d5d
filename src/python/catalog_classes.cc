// Ref, Branch, Tag, DetachedRef, Namespace, Table, TableField, PartitionField, Actor and Commit.
#include "python/catalog_classes.h"
#include "python/family.h"

#include <string>
#include <variant>

#include "api/catalog_records.h"
#include "python/record_class.h"
#include "util/utf8.h"

namespace morvane::py {

using api::Actor;
using api::Commit;
using api::PartitionField;
using api::Table;
using api::TableField;

// Ref is the base class of Branch, Tag and DetachedRef. All four store a RefRecord with the same
// instance size and deallocator, so record_of<RefRecord> and extract_copy<RefRecord> read any of
// them alike. Any change to RefRecord or to this size must hold for all four definitions.
constinit ClassDef kRefDef{"Ref", "morvane", "A reference to a branch, tag, or commit, as returned by API operations.",
                           nullptr, Root::Object, true, sizeof(Instance<RefRecord>), &object_dealloc<RefRecord>};
// Branch names kRefDef as its base. Its objects come only from make_ref with type 0, which keeps
// the class and the record's type byte in agreement.
constinit ClassDef kBranchDef{"Branch", "morvane", "A branch reference returned by the API.", &kRefDef, Root::Object,
                              false, sizeof(Instance<RefRecord>), &object_dealloc<RefRecord>};
// Tag is built by make_ref with type 1, from tag_to_python or from a TagRef.
constinit ClassDef kTagDef{"Tag", "morvane", "A tag reference returned by the API.", &kRefDef, Root::Object, false,
                           sizeof(Instance<RefRecord>), &object_dealloc<RefRecord>};
// DetachedRef is built by make_ref with type 2. catalog_ref_to_python gives it an empty name, so
// only its hash carries information.
constinit ClassDef kDetachedRefDef{"DetachedRef", "morvane",
                                   "A detached reference (a specific commit, not on any branch) returned by the API.",
                                   &kRefDef, Root::Object, false, sizeof(Instance<RefRecord>),
                                   &object_dealloc<RefRecord>};
// Each of the following definitions pairs sizeof(Instance<T>) with object_dealloc<T> for the same
// record type T. A mismatch would make create_object and the deallocator disagree about the stored
// record.
constinit ClassDef kNamespaceDef{"Namespace", "morvane", "A table namespace.", nullptr, Root::Object, false,
                                 sizeof(Instance<api::Namespace>), &object_dealloc<api::Namespace>};
// Table objects hold a full api::Table copy. extract_table reads that copy back through
// extract_copy.
constinit ClassDef kTableDef{"Table", "morvane", "A table in the lake.", nullptr, Root::Object, false,
                             sizeof(Instance<Table>), &object_dealloc<Table>};
// TableField objects are made only by table_fields, one per schema field.
constinit ClassDef kTableFieldDef{"TableField", "morvane", "A field in a table schema.", nullptr, Root::Object, false,
                                  sizeof(Instance<TableField>), &object_dealloc<TableField>};
// PartitionField objects are made only by table_partitions.
constinit ClassDef kPartitionFieldDef{"PartitionField", "morvane", "A partition field on a table.", nullptr,
                                      Root::Object, false, sizeof(Instance<PartitionField>),
                                      &object_dealloc<PartitionField>};
// Actor objects are made for the commit getters: authors, committer, signed_off_by and author.
constinit ClassDef kActorDef{"Actor", "morvane", "An actor (author or committer) in a commit.", nullptr, Root::Object,
                             false, sizeof(Instance<Actor>), &object_dealloc<Actor>};
// Commit objects are made by commit_to_python, one per item of a get_commits page.
constinit ClassDef kCommitDef{"Commit", "morvane", "A commit in the catalog.", nullptr, Root::Object, false,
                              sizeof(Instance<Commit>), &object_dealloc<Commit>};

namespace {

// Maps a RefRecord type byte to its class: 0 is Branch, 1 is Tag, and any other value, not only 2,
// is DetachedRef.
ClassDef& ref_class(uint8_t type) { return type == 0 ? kBranchDef : type == 1 ? kTagDef : kDetachedRefDef; }

// Builds the object and its record from the same type byte. The class, the repr text and the
// `type` getter therefore agree.
Result<Object> make_ref(std::string name, std::string hash, uint8_t type) {
  return create_object(ref_class(type), RefRecord{std::move(name), std::move(hash), type});
}

// First `n` code points of a text, never cutting a UTF-8 sequence.
std::string_view first_chars(std::string_view s, size_t n) {
  // i counts bytes and k counts code points. Each step advances i by the length of one UTF-8
  // sequence as decoded leniently. For example, "héllo" with n=2 gives i=1 after 'h' and i=3 after
  // the two-byte 'é', so the result is "hé".
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len;
    decode_utf8_lossy(s, i, len);
    i += len;
  }
  // The min keeps the substr length within the text even if the last decoded length reaches past
  // its end.
  return s.substr(0, std::min(i, s.size()));
}

// Every CatalogRef alternative must have a `hash` member for this generic visit to compile. The
// returned reference points into r, so r must outlive its use.
const std::string& ref_hash(const api::CatalogRef& r) {
  return std::visit([](const auto& v) -> const std::string& { return v.hash; }, r);
}

// --- Ref -------------------------------------------------------------------------------------

Result<Object> ref_type_value(const RefRecord& r) { return enum_member(EnumId::RefType, r.type); }

// Picks the class name from the type byte with the same mapping as ref_class. A record with type
// 1, name v1 and hash abc shows as Tag(name=..., hash=...) with both values quoted.
std::string ref_repr(const RefRecord& r) {
  const char* cls = r.type == 0 ? "Branch" : r.type == 1 ? "Tag" : "DetachedRef";
  return std::string(cls) + "(name=" + quote(r.name) + ", hash=" + quote(r.hash) + ")";
}

// Gives "name@hash", the same text extract_ref_name builds from a Ref object. str() of a ref and
// passing the ref itself therefore send the same name. A detached ref gives "@hash".
std::string ref_str(const RefRecord& r) { return r.name + "@" + r.hash; }

// Branch, Tag and DetachedRef register no member block of their own and take these getters from
// their Ref base. `type` is the RefType enum member numbered by the type byte.
PyGetSetDef ref_getset[] = {field<RefRecord, &RefRecord::name>("name"), field<RefRecord, &RefRecord::hash>("hash"),
                            computed_field<RefRecord, ref_type_value>("type"), kGetSetEnd};
// tp_str is set next to tp_repr, so str() gives the "name@hash" form while repr() gives the
// constructor-like form.
PyType_Slot ref_slots[] = {repr_slot<RefRecord, ref_repr>(),
                           {Py_tp_str, reinterpret_cast<void*>(&unary_slot<text_form<RefRecord, ref_str>>)},
                           {0, nullptr}};
// The block holds methods, getters and slots in that order. Ref has no methods.
MemberBlock ref_block{nullptr, ref_getset, ref_slots};

// --- Namespace -------------------------------------------------------------------------------

std::string namespace_repr(const api::Namespace& n) { return "Namespace(name=" + quote(n.name) + ")"; }

// The Namespace record's only exposed value is its name.
PyGetSetDef namespace_getset[] = {field<api::Namespace, &api::Namespace::name>("name", "The namespace name."),
                                  kGetSetEnd};
PyType_Slot namespace_slots[] = {repr_slot<api::Namespace, namespace_repr>(), {0, nullptr}};
MemberBlock namespace_block{nullptr, namespace_getset, namespace_slots};

// --- TableField, PartitionField --------------------------------------------------------------

std::string table_field_repr(const TableField& f) {
  // The id is left out of the repr and is reachable only through the `id` getter.
  return "TableField(name=" + quote(f.name) + ", type=" + quote(f.type) + ", required=" + bool_text(f.required) + ")";
}

// Each getter reads the field straight from the stored TableField.
PyGetSetDef table_field_getset[] = {field<TableField, &TableField::id>("id", "The field ID."),
                                    field<TableField, &TableField::name>("name", "The field name."),
                                    field<TableField, &TableField::required>("required", "Whether the field is required."),
                                    field<TableField, &TableField::type>("type", "The field type."), kGetSetEnd};
PyType_Slot table_field_slots[] = {repr_slot<TableField, table_field_repr>(), {0, nullptr}};
MemberBlock table_field_block{nullptr, table_field_getset, table_field_slots};

// Shows the name and the transform; the transform is quoted like the name.
std::string partition_field_repr(const PartitionField& f) {
  return "PartitionField(name=" + quote(f.name) + ", transform=" + quote(f.transform) + ")";
}

// Both getters read the stored PartitionField as is.
PyGetSetDef partition_field_getset[] = {
    field<PartitionField, &PartitionField::name>("name", "The partition field name."),
    field<PartitionField, &PartitionField::transform>("transform",
                                                      "The partition transform (e.g. \"day\", \"month\", \"identity\")."),
    kGetSetEnd};
// Only a repr slot is set, so str() falls back to the repr.
PyType_Slot partition_field_slots[] = {repr_slot<PartitionField, partition_field_repr>(), {0, nullptr}};
MemberBlock partition_field_block{nullptr, partition_field_getset, partition_field_slots};

// --- Table -----------------------------------------------------------------------------------

Result<Object> table_id(const Table& t) { return to_py(t.id); }
// The enum member number is the numeric value of api::TableKind. The TableKind enum must number
// its members to match.
Result<Object> table_kind(const Table& t) { return enum_member(EnumId::TableKind, static_cast<uint8_t>(t.kind)); }
// Converts the stored timestamp on each read.
Result<Object> table_updated(const Table& t) { return to_py(t.last_updated_at); }
// Builds a new list of new TableField objects, each holding a copy of one field, every time the
// getter runs.
Result<Object> table_fields(const Table& t) {
  return to_py_list(t.fields, [](const TableField& f) { return create_object(kTableFieldDef, f); });
}
// Works the same way as table_fields, for the partition fields.
Result<Object> table_partitions(const Table& t) {
  return to_py_list(t.partitions, [](const PartitionField& f) { return create_object(kPartitionFieldDef, f); });
}
// Joins namespace and name with a dot. An empty namespace gives ".name".
Result<Object> table_fqn(const Table& t) { return to_py(t.namespace_ + "." + t.name); }
// Only TableKind::Table counts as managed. table_is_external is its exact negation, so exactly one
// of the two is true.
Result<Object> table_is_managed(const Table& t) { return to_py(t.kind == api::TableKind::Table); }
Result<Object> table_is_external(const Table& t) { return to_py(t.kind != api::TableKind::Table); }

// Shows kind as TABLE or EXTERNAL_TABLE by the same test as is_managed.
std::string table_repr(const Table& t) {
  return "Table(name=" + quote(t.name) + ", namespace=" + quote(t.namespace_) +
         ", kind=" + (t.kind == api::TableKind::Table ? "TABLE" : "EXTERNAL_TABLE") + ")";
}

// Plain fields are read from the record. The computed ones (id, kind, last_updated_at, fields,
// partitions, fqn) convert or build a value on each read.
PyGetSetDef table_getset[] = {
    computed_field<Table, table_id>("id", "The table ID."),
    field<Table, &Table::name>("name", "The table name."),
    field<Table, &Table::namespace_>("namespace", "The table namespace."),
    computed_field<Table, table_kind>("kind", "The table type."),
    field<Table, &Table::records>("records", "The number of records in the table."),
    field<Table, &Table::size>("size", "The size of the table."),
    computed_field<Table, table_updated>("last_updated_at", "The timestamp when the table was last updated."),
    computed_field<Table, table_fields>("fields", "The fields in the table schema."),
    field<Table, &Table::snapshots>("snapshots", "The number of snapshots."),
    computed_field<Table, table_partitions>("partitions", "The partition fields on the table."),
    field<Table, &Table::metadata_location>("metadata_location", "The URI of the Iceberg metadata file."),
    field<Table, &Table::current_snapshot_id>("current_snapshot_id", "The current Iceberg snapshot ID."),
    field<Table, &Table::current_schema_id>("current_schema_id", "The current Iceberg schema ID."),
    field<Table, &Table::properties>("properties", "Table properties."),
    computed_field<Table, table_fqn>("fqn", "The fully qualified name: `namespace.name`."),
    kGetSetEnd};
// is_managed and is_external are METH_NOARGS methods, not getters. Each doc string carries the
// "($self)\n--\n\n" text-signature prefix, so Python shows the signature.
PyMethodDef table_methods[] = {
    {"is_managed", reinterpret_cast<PyCFunction>(&noargs_method<computed<Table, table_is_managed>>), METH_NOARGS,
     "is_managed($self)\n--\n\nWhether this is a managed table."},
    {"is_external", reinterpret_cast<PyCFunction>(&noargs_method<computed<Table, table_is_external>>), METH_NOARGS,
     "is_external($self)\n--\n\nWhether this is an external table."},
    {nullptr, nullptr, 0, nullptr}};
// Only a repr slot is set for Table.
PyType_Slot table_slots[] = {repr_slot<Table, table_repr>(), {0, nullptr}};
// Table is the only class in this file whose block has methods.
MemberBlock table_block{table_methods, table_getset, table_slots};

// --- Actor -----------------------------------------------------------------------------------

std::string actor_repr(const Actor& a) {
  // The email appears in the repr only when the optional holds a value.
  std::string out = "Actor(name=" + quote(a.name);
  if (a.email) out += ", email=" + quote(*a.email);
  return out + ")";
}

// `email` reads the optional field, presumably giving None when it is empty.
PyGetSetDef actor_getset[] = {field<Actor, &Actor::name>("name", "The actor's name."),
                              field<Actor, &Actor::email>("email", "The actor's email address."), kGetSetEnd};
// Only a repr slot is set for Actor.
PyType_Slot actor_slots[] = {repr_slot<Actor, actor_repr>(), {0, nullptr}};
MemberBlock actor_block{nullptr, actor_getset, actor_slots};

// --- Commit ----------------------------------------------------------------------------------

Result<Object> actors(const std::vector<Actor>& list) {
  // Shared by `authors` and `signed_off_by`. It builds one new Actor object per entry, in order.
  return to_py_list(list, [](const Actor& a) { return create_object(kActorDef, a); });
}
// The ref variant decides the class: BranchRef gives Branch, TagRef gives Tag, otherwise
// DetachedRef.
Result<Object> commit_ref(const Commit& c) { return catalog_ref_to_python(c.ref); }
Result<Object> commit_authors(const Commit& c) { return actors(c.authors); }
Result<Object> commit_authored(const Commit& c) { return to_py(c.authored_date); }
Result<Object> commit_committer(const Commit& c) { return create_object(kActorDef, c.committer); }
Result<Object> commit_committed(const Commit& c) { return to_py(c.committed_date); }
Result<Object> commit_parent_ref(const Commit& c) { return catalog_ref_to_python(c.parent_ref); }
Result<Object> commit_signed_off(const Commit& c) { return actors(c.signed_off_by); }
// Gives None for a commit without authors; otherwise an Actor for the first author only.
Result<Object> commit_author(const Commit& c) {
  if (c.authors.empty()) return none();
  return create_object(kActorDef, c.authors.front());
}
// Gives None when api::commit_subject finds no subject; commit_body below follows the same
// pattern.
Result<Object> commit_subject_value(const Commit& c) {
  auto s = api::commit_subject(c);
  if (!s) return none();
  return to_py(*s);
}
Result<Object> commit_body(const Commit& c) {
  auto body = api::commit_body(c);
  if (!body) return none();
  return to_py(*body);
}
// Gives a Branch only when there are at least two parent hashes and the parent ref is a branch.
// The Branch takes that branch's name and the second parent hash. For example, parent_hashes {a,
// b} with parent_ref BranchRef "main" gives Branch(name=main, hash=b). Any other case gives None.
Result<Object> commit_parent_merge_ref(const Commit& c) {
  const auto* branch = std::get_if<api::BranchRef>(&c.parent_ref);
  if (c.parent_hashes.size() < 2 || !branch) return none();
  return make_ref(branch->name, c.parent_hashes[1], 0);
}

// The repr shortens the hash to its first 8 code points. The author is the first author's name or
// empty, and the message is the subject or empty.
std::string commit_repr(const Commit& c) {
  std::string author = c.authors.empty() ? std::string() : c.authors.front().name;
  auto subject = api::commit_subject(c);
  return "Commit(hash=" + quote(first_chars(ref_hash(c.ref), 8)) + ", author=" + quote(author) +
         ", message=" + quote(subject ? *subject : std::string_view()) + ")";
}

// The last four getters (author, subject, body, parent_merge_ref) are derived values and carry no
// doc string.
PyGetSetDef commit_getset[] = {
    computed_field<Commit, commit_ref>("ref", "The ref (branch, tag, or detached) this commit is on."),
    field<Commit, &Commit::message>("message", "The commit message."),
    computed_field<Commit, commit_authors>("authors", "The authors of the commit."),
    computed_field<Commit, commit_authored>("authored_date", "The date the commit was authored."),
    computed_field<Commit, commit_committer>("committer", "The committer of the commit."),
    computed_field<Commit, commit_committed>("committed_date", "The date the commit was committed."),
    computed_field<Commit, commit_parent_ref>("parent_ref", "The parent ref."),
    field<Commit, &Commit::parent_hashes>("parent_hashes", "The parent commit hashes."),
    field<Commit, &Commit::properties>("properties", "Custom properties on the commit."),
    computed_field<Commit, commit_signed_off>("signed_off_by", "Actors who signed off on the commit."),
    computed_field<Commit, commit_author>("author"),
    computed_field<Commit, commit_subject_value>("subject"),
    computed_field<Commit, commit_body>("body"),
    computed_field<Commit, commit_parent_merge_ref>("parent_merge_ref"),
    kGetSetEnd};
// Only a repr slot is set for Commit.
PyType_Slot commit_slots[] = {repr_slot<Commit, commit_repr>(), {0, nullptr}};
// Commit has getters and a repr but no methods.
MemberBlock commit_block{nullptr, commit_getset, commit_slots};

}  // namespace

// Takes the variant by value so its strings can be moved into the record. The type bytes are 0 for
// BranchRef, 1 for TagRef and 2 for DetachedRef, and the detached form gets an empty name.
Result<Object> catalog_ref_to_python(api::CatalogRef ref) {
  if (auto* b = std::get_if<api::BranchRef>(&ref)) return make_ref(std::move(b->name), std::move(b->hash), 0);
  if (auto* t = std::get_if<api::TagRef>(&ref)) return make_ref(std::move(t->name), std::move(t->hash), 1);
  return make_ref(std::string(), std::move(std::get<api::DetachedRef>(ref).hash), 2);
}

// The inverse of catalog_ref_to_python. It copies the RefRecord out of a Ref-family object and
// chooses the variant by the type byte. Type 0 gives a branch, 1 gives a tag, and anything else
// gives a detached ref whose name is dropped.
Result<api::CatalogRef> extract_catalog_ref(PyObject* obj) {
  auto r = extract_copy<RefRecord>(obj, kRefDef);
  if (!r) return std::move(r).error();
  if (r->type == 0) return api::CatalogRef(api::BranchRef{std::move(r->name), std::move(r->hash)});
  if (r->type == 1) return api::CatalogRef(api::TagRef{std::move(r->name), std::move(r->hash)});
  return api::CatalogRef(api::DetachedRef{std::move(r->hash)});
}

// Tags and branches reuse make_ref with type 1 and 0, so they become Tag and Branch objects of the
// Ref family.
Result<Object> tag_to_python(api::Tag tag) { return make_ref(std::move(tag.name), std::move(tag.hash), 1); }
Result<Object> branch_to_python(api::Branch branch) {
  return make_ref(std::move(branch.name), std::move(branch.hash), 0);
}
// The remaining conversions move the api record into a new object of the matching class.
Result<Object> namespace_to_python(api::Namespace ns) { return create_object(kNamespaceDef, std::move(ns)); }
Result<Object> table_to_python(api::Table table) { return create_object(kTableDef, std::move(table)); }
Result<Object> commit_to_python(api::Commit commit) { return create_object(kCommitDef, std::move(commit)); }
// Fails through extract_copy for anything that is not a Table object. extract_table_arg relies on
// that failure to report "expected str or Table".
Result<api::Table> extract_table(PyObject* obj) { return extract_copy<api::Table>(obj, kTableDef); }

// Ref comes before the three classes that name it as their base. Those three have a null block and
// use Ref's members.
const ClassEntry kCatalogClassesClasses[] = {
    {&kRefDef, &ref_block},
    {&kBranchDef, nullptr},
    {&kTagDef, nullptr},
    {&kDetachedRefDef, nullptr},
    {&kNamespaceDef, &namespace_block},
    {&kTableFieldDef, &table_field_block},
    {&kPartitionFieldDef, &partition_field_block},
    {&kTableDef, &table_block},
    {&kActorDef, &actor_block},
    {&kCommitDef, &commit_block},
};

// This family registers only classes. kCatalogMethodsFamily is its counterpart with only methods.
const Family kCatalogClassesFamily{"catalog classes", kCatalogClassesClasses, {}};

}  // namespace morvane::py
