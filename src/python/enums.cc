// Enum classes: one cached instance per member, int conversion, reprs, display texts, equality.
#include "python/enums.h"
#include "python/family.h"

#include <array>
#include <string>
#include <utility>

#include "python/convert.h"
#include "python/trampoline.h"

namespace morvane::py {
namespace {

// Static description of one enum class; its position in kInfo is its EnumId value, and a member's
// number is its position in members and display.
struct EnumInfo {
  ClassDef* def;
  const char* class_name;
  std::array<const char*, 8> members;
  // Only display[0] is tested when installing __str__, so an enum gives display texts for all its
  // members or for none.
  std::array<const char*, 8> display;  // nullptr: no display text of its own
  // Number of members in use; entries past it are null, and member numbers passed in must stay
  // below it.
  uint8_t count;
};

using Member = Instance<uint8_t>;

}  // namespace

// Each instance is a Member whose record is nothing but the member number.
constinit ClassDef kRefTypeDef{"RefType", "morvane", "The type of a ref.", nullptr, Root::Object, false, sizeof(Member),
                     &object_dealloc<uint8_t>};
constinit ClassDef kTableKindDef{"TableKind", "morvane", "The kind of table entry.", nullptr, Root::Object, false,
                       sizeof(Member), &object_dealloc<uint8_t>};
constinit ClassDef kJobKindDef{"JobKind", "morvane", "The kind/type of a job.", nullptr, Root::Object, false, sizeof(Member),
                     &object_dealloc<uint8_t>};
constinit ClassDef kJobStateDef{"JobState", "morvane", "The state of a job.", nullptr, Root::Object, false, sizeof(Member),
                      &object_dealloc<uint8_t>};
constinit ClassDef kJobLogLevelDef{"JobLogLevel", "morvane", "The log level for a log event.", nullptr, Root::Object, false,
                         sizeof(Member), &object_dealloc<uint8_t>};
constinit ClassDef kJobLogStreamDef{"JobLogStream", "morvane", "The output stream for a log event.", nullptr, Root::Object,
                          false, sizeof(Member), &object_dealloc<uint8_t>};

namespace {

// Ordered as EnumId: the template parameter E and static_cast<EnumId>(E) both index this table,
// e.g. E = 3 is JobState.
const EnumInfo kInfo[] = {
    {&kRefTypeDef, "RefType", {"BRANCH", "TAG", "DETACHED"}, {"BRANCH", "TAG", "DETACHED"}, 3},
    {&kTableKindDef, "TableKind", {"Table", "ExternalTable"}, {}, 2},
    {&kJobKindDef,
     "JobKind",
     {"UNSPECIFIED", "RUN", "QUERY", "IMPORT_PLAN_CREATE", "IMPORT_PLAN_APPLY", "TABLE_PLAN_CREATE",
      "TABLE_PLAN_CREATE_APPLY", "TABLE_IMPORT"},
     {"Unknown", "Run", "Query", "ImportPlanCreate", "ImportPlanApply", "TablePlanCreate", "TablePlanCreateApply",
      "TableImport"},
     8},
    {&kJobStateDef,
     "JobState",
     {"UNSPECIFIED", "NOT_STARTED", "RUNNING", "COMPLETE", "ABORT", "FAIL", "OTHER"},
     {"Unspecified", "Not Started", "Running", "Complete", "Abort", "Fail", "Other"},
     7},
    {&kJobLogLevelDef, "JobLogLevel", {"ERROR", "WARN", "DEBUG", "INFO", "TRACE"}, {}, 5},
    {&kJobLogStreamDef, "JobLogStream", {"STDOUT", "STDERR"}, {}, 2},
};

// One cache cell per enum and member number; each holds one reference taken in enum_member and
// never released, so every member is a single object for the life of the process.
std::array<std::array<PyObject*, 8>, 6> g_members{};  // once-cells, kept for the process

// Reads the stored number without a type check; the callers below first take a borrow on the
// object.
uint8_t number_of(PyObject* self) { return reinterpret_cast<Member*>(self)->record; }

// The repr joins class and member name, e.g. number 2 of JobState reads "JobState.RUNNING".
template <int E>
Result<Object> repr(PyObject* self) {
  auto b = SharedBorrow::take(self);
  if (!b) return std::move(b).error();
  return to_py(std::string(kInfo[E].class_name) + "." + kInfo[E].members[number_of(self)]);
}

// Installed only for enums with display texts; e.g. JobState number 1 gives "Not Started" and
// JobKind number 0 gives "Unknown".
template <int E>
Result<Object> str(PyObject* self) {
  auto b = SharedBorrow::take(self);
  if (!b) return std::move(b).error();
  return to_py(std::string(kInfo[E].display[number_of(self)]));
}

// __int__ returns the member number itself, e.g. 4 for JobKind.IMPORT_PLAN_APPLY.
template <int E>
Result<Object> to_int(PyObject* self) {
  auto b = SharedBorrow::take(self);
  if (!b) return std::move(b).error();
  return to_py_uint(number_of(self));
}

// Called only for Py_EQ and Py_NE, so any op other than Py_EQ is answered as Py_NE.
Result<Object> compare_numbers(bool equal, int op) { return to_py(op == Py_EQ ? equal : !equal); }

// Only == and != are answered; ordering comparisons and unmatched types give NotImplemented so
// that Python tries the other operand.
template <int E>
Result<Object> richcompare(PyObject* self, PyObject* other, int op) {
  auto b = SharedBorrow::take(self);
  // A failed borrow of self is not reported: its error is cleared and the comparison is handed
  // back as NotImplemented.
  if (!b) {
    PyErr_Clear();
    return not_implemented();
  }
  if (op != Py_EQ && op != Py_NE) return not_implemented();
  ClassDef& def = *kInfo[E].def;
  if (is_instance(other, def)) {
    auto ob = SharedBorrow::take(other);
    if (!ob) return not_implemented();
    return compare_numbers(number_of(self) == number_of(other), op);
  }
  // Only TableKind also compares with integers, e.g. TableKind.ExternalTable == 1 is True and
  // TableKind.Table != 1 is True.
  if (static_cast<EnumId>(E) != EnumId::TableKind) return not_implemented();
  long v = PyLong_AsLong(other);
  // A non-integer other makes PyLong_AsLong raise; an ordinary error is dropped and NotImplemented
  // returned, but KeyboardInterrupt and the like fail the comparison.
  if (v == -1 && PyErr_Occurred()) {
    if (!clear_ordinary_error()) return Error::fetch();
    return not_implemented();
  }
  return compare_numbers(static_cast<long>(number_of(self)) == v, op);
}

// One factory per (enum, member) pair, so each class attribute yields that member's cached object.
template <int E, int M>
Result<Object> member_factory() {
  return enum_member(static_cast<EnumId>(E), M);
}

// Slots and member attributes of one enum class, listed in the family table below.
template <int E>
struct EnumRegistration {
  // At most four slots are filled, so at least one zero entry remains to end the slot list.
  std::array<PyType_Slot, 5> slots{};
  // At most eight attributes are filled, leaving at least one zero entry after them to end the
  // list.
  std::array<ClassAttr, 9> attrs{};
  MemberBlock block;

  EnumRegistration() {
    slots[0] = {Py_tp_repr, reinterpret_cast<void*>(&unary_slot<repr<E>>)};
    slots[1] = {Py_nb_int, reinterpret_cast<void*>(&unary_slot<to_int<E>>)};
    slots[2] = {Py_tp_richcompare, reinterpret_cast<void*>(&compare_slot<richcompare<E>>)};
    // When the enum has no display texts this slot stays zero and ends the list after the three
    // slots above.
    if (kInfo[E].display[0]) slots[3] = {Py_tp_str, reinterpret_cast<void*>(&unary_slot<str<E>>)};
    // Expands to one conditional store per index 0 to 7, filling attrs[M] only for M below the
    // member count, so TableKind gets just Table and ExternalTable.
    fill_attrs(std::make_index_sequence<8>());
    // The block points into this object, which is why each registration is a global that lives for
    // the whole program.
    block.slots = slots.data();
    block.attrs = attrs.data();
  }

  template <size_t... M>
  void fill_attrs(std::index_sequence<M...>) {
    ((M < kInfo[E].count ? (attrs[M] = ClassAttr{kInfo[E].members[M], &member_factory<E, M>}, 0) : 0), ...);
  }
};

// Each global's template index matches kInfo and EnumId, and kEnumClasses pairs it with the same
// class definition.
EnumRegistration<0> g_ref_type_registration;
EnumRegistration<1> g_table_kind_registration;
EnumRegistration<2> g_job_kind_registration;
EnumRegistration<3> g_job_state_registration;
EnumRegistration<4> g_job_log_level_registration;
EnumRegistration<5> g_job_log_stream_registration;

}  // namespace

// Builds the member on first request and afterwards returns the same object each time, with a new
// reference for the caller.
Result<Object> enum_member(EnumId id, uint8_t number) {
  int e = static_cast<int>(id);
  // A reference to the cell, so the store below fills the cache itself; number indexes it
  // unchecked and must be below both 8 and the enum's count.
  PyObject*& cell = g_members[e][number];
  if (!cell) {
    PyTypeObject* type = type_object(*kInfo[e].def);
    auto obj = create_object_in(*kInfo[e].def, number, type);
    if (!obj) return std::move(obj).error();
    // Checked again in case the cell was filled while the object was being created; then the new
    // object is dropped with obj and the cached one returned.
    if (!cell) cell = obj->release();
  }
  return Object::borrow(cell);
}

Result<uint8_t> enum_number(PyObject* obj, EnumId id) {
  ClassDef& def = *kInfo[static_cast<int>(id)].def;
  // Any object not of this enum's class fails with the cast error naming the class.
  if (!is_instance(obj, def)) return cast_error(obj, def.name);
  auto b = SharedBorrow::take(obj);
  if (!b) return std::move(b).error();
  return number_of(obj);
}

// Each entry pairs a class definition with the slots and member attributes of its registration;
// kEnumFamily carries this table.
const ClassEntry kEnumClasses[] = {
    {kInfo[0].def, &g_ref_type_registration.block},      {kInfo[1].def, &g_table_kind_registration.block},
    {kInfo[2].def, &g_job_kind_registration.block},      {kInfo[3].def, &g_job_state_registration.block},
    {kInfo[4].def, &g_job_log_level_registration.block}, {kInfo[5].def, &g_job_log_stream_registration.block},
};

const Family kEnumFamily{"enums", kEnumClasses, {}};

}  // namespace morvane::py
