// ApiErrorKind: a non-instantiable base whose 30 variant classes carry the fields of an API error.
#include "python/api_error_kind.h"
#include "python/family.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "python/args.h"
#include "python/catalog_classes.h"
#include "python/convert.h"
#include "python/trampoline.h"

namespace morvane::py {
namespace {

// Instances of the kind classes hold the value and no borrow counter: they never change.
struct KindInstance {
  // Must come first, so that a KindInstance pointer and the PyObject pointer Python passes are the
  // same address.
  PyObject ob_base;
  // Built in place by placement new after allocation and destroyed explicitly in kind_dealloc,
  // since memory allocated for Python objects runs no C++ constructors or destructors.
  api::ApiErrorKind kind;
};

// The type pointer is read before tp_free because self must not be touched afterwards. One
// reference to the type is then dropped.
void kind_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<KindInstance*>(self)->kind.~ApiErrorKind();
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Everything a variant class needs, made once when ApiErrorKind's attributes are initialised.
struct VariantClass {
  // doc must not change once def exists, because the ClassDef keeps its c_str() pointer. Likewise
  // block points into getset, slots and attrs, so none of them may move after block is built.
  std::string doc;
  std::vector<Param> params;
  std::string qualname;
  std::vector<PyGetSetDef> getset;
  std::array<PyType_Slot, 2> slots{};
  std::array<ClassAttr, 2> attrs{};
  MemberBlock block;
  std::unique_ptr<ClassDef> def;
};

// One entry per kind index, null until make_variant_class first builds that variant. Entries are
// never freed.
std::array<VariantClass*, api::kKindCount> g_variants{};

Result<Object> make_variant_class(size_t index);

// ClassAttr takes a factory with no arguments, so each kind index gets its own instantiation with
// the index fixed as a template argument.
template <size_t I>
Result<Object> variant_attr() {
  return make_variant_class(I);
}

template <size_t... I>
constexpr std::array<ClassAttr, api::kKindCount + 1> variant_attrs(std::index_sequence<I...>) {
  return {ClassAttr{nullptr, &variant_attr<I>}..., ClassAttr{nullptr, nullptr}};
}

// Holds kKindCount entries plus a null terminator. The names are filled from kKinds during static
// initialisation, so base attribute i yields the variant class for kind i.
std::array<ClassAttr, api::kKindCount + 1> g_base_attrs = [] {
  auto attrs = variant_attrs(std::make_index_sequence<api::kKindCount>());
  for (size_t i = 0; i < api::kKindCount; ++i) attrs[i].name = api::kKinds[i].variant;
  return attrs;
}();
MemberBlock g_base_block{nullptr, nullptr, nullptr, g_base_attrs.data()};

}  // namespace

constinit ClassDef kApiErrorKindDef{"ApiErrorKind", "morvane.exceptions",
                                    "A typed API error kind, deserialized from the `type` and `context` fields\n"
                                    "of an error response.",
                                    nullptr, Root::Object, true, sizeof(KindInstance), &kind_dealloc, false};

namespace {


// Linear scan over the variants built so far. Returns -1 for any type that is not one of them.
int variant_index_of(PyTypeObject* type) {
  for (size_t i = 0; i < api::kKindCount; ++i)
    if (g_variants[i] && g_variants[i]->def->type == type) return static_cast<int>(i);
  return -1;
}

Result<Object> variant_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  int index = variant_index_of(type);
  if (index < 0) panic("ApiErrorKind variant constructor called for an unknown class");
  const VariantClass& vc = *g_variants[index];
  const api::KindInfo& info = api::kKinds[index];
  Signature sig{vc.qualname.c_str(), vc.params.data(), vc.params.size()};
  // Room for three bound arguments only. bind_tuple writes one slot per parameter, so no kind may
  // have more than three fields.
  PyObject* bound[3] = {nullptr, nullptr, nullptr};
  auto b = bind_tuple(sig, args, kwargs, bound);
  if (!b) return std::move(b).error();
  // The kind is filled completely before any allocation, so a conversion error leaves no half-made
  // instance behind.
  api::ApiErrorKind kind;
  kind.index = static_cast<uint8_t>(index);
  for (size_t f = 0; f < info.field_count; ++f) {
    if (info.fields[f].type == api::FieldType::Text) {
      auto text = extract_text(bound[f]);
      // A failing field's error is tagged with that field's name. Fields are converted in declared
      // order, so the first bad one is the one reported.
      if (!text) return std::move(text).error().with_argument(info.fields[f].name);
      kind.fields.emplace_back(std::move(*text));
    } else {
      auto ref = extract_catalog_ref(bound[f]);
      if (!ref) return std::move(ref).error().with_argument(info.fields[f].name);
      kind.fields.emplace_back(std::move(*ref));
    }
  }
  auto obj = allocate(type, Root::Object);
  if (!obj) return std::move(obj).error();
  new (&reinterpret_cast<KindInstance*>(obj->get())->kind) api::ApiErrorKind(std::move(kind));
  return obj;
}

PyObject* variant_get(PyObject* self, void* closure) {
  return guard([&]() -> Result<Object> {
    // The closure carries the field index set in make_variant_class, cast to a pointer; it is a
    // number, not an address.
    size_t field = reinterpret_cast<uintptr_t>(closure);
    const api::ApiErrorKind& kind = reinterpret_cast<KindInstance*>(self)->kind;
    if (variant_index_of(Py_TYPE(self)) != kind.index) {
      panic("internal error: entered unreachable code: Wrong complex enum variant found in variant wrapper PyClass");
    }
    if (std::holds_alternative<std::string>(kind.fields[field])) return to_py(std::get<std::string>(kind.fields[field]));
    return catalog_ref_to_python(std::get<api::CatalogRef>(kind.fields[field]));
  });
}

// Builds the __match_args__ tuple of field names in declared order, so class patterns can match a
// variant's fields positionally.
Result<Object> match_args(size_t index) {
  const api::KindInfo& info = api::kKinds[index];
  Object tuple = Object::steal(PyTuple_New(info.field_count));
  if (!tuple) return Error::fetch();
  for (size_t f = 0; f < info.field_count; ++f) {
    PyObject* name = PyUnicode_FromString(info.fields[f].name);
    if (!name) return Error::fetch();
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(f), name);
  }
  return tuple;
}

template <size_t I>
Result<Object> match_args_attr() {
  return match_args(I);
}

template <size_t... I>
constexpr std::array<Result<Object> (*)(), api::kKindCount> match_args_factories(std::index_sequence<I...>) {
  return {&match_args_attr<I>...};
}

Result<Object> make_variant_class(size_t index) {
  if (!g_variants[index]) {
    // One factory per index, built on first use, in the same way as variant_attr is for the base.
    static const auto factories = match_args_factories(std::make_index_sequence<api::kKindCount>());
    const api::KindInfo& info = api::kKinds[index];
    auto* vc = new VariantClass();  // kept for the life of the process, like its type
    for (size_t f = 0; f < info.field_count; ++f) {
      vc->params.push_back(required(info.fields[f].name));
      vc->getset.push_back(PyGetSetDef{info.fields[f].name, &variant_get, nullptr, nullptr,
                                       reinterpret_cast<void*>(static_cast<uintptr_t>(f))});
    }
    vc->doc = signature_doc(info.variant, vc->params.data(), vc->params.size(), false, "");
    // The terminator is appended only after all fields. The data() pointers are taken below only
    // once the vectors are final, because push_back may move their storage.
    vc->getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    vc->qualname = std::string(info.variant) + ".__new__";
    vc->slots = {PyType_Slot{Py_tp_new, reinterpret_cast<void*>(&new_slot<variant_new>)}, PyType_Slot{0, nullptr}};
    vc->attrs = {ClassAttr{"__match_args__", factories[index]}, ClassAttr{nullptr, nullptr}};
    vc->block = MemberBlock{nullptr, vc->getset.data(), vc->slots.data(), vc->attrs.data()};
    vc->def.reset(new ClassDef{info.variant, "morvane.exceptions", vc->doc.c_str(), &kApiErrorKindDef, Root::Object,
                               false, sizeof(KindInstance), &kind_dealloc, false});
    RegisterBlock(*vc->def, vc->block);
    // Published only after registration. A later call for this index skips the build and just
    // looks the type up.
    g_variants[index] = vc;
  }
  auto type = try_type_object(*g_variants[index]->def);
  if (!type) return std::move(type).error();
  return Object::borrow(reinterpret_cast<PyObject*>(*type));
}

}  // namespace

Result<Object> kind_to_python(api::ApiErrorKind kind) {
  // The base type is obtained first, because every variant ClassDef names kApiErrorKindDef as its
  // base.
  type_object(kApiErrorKindDef);
  auto cls = make_variant_class(kind.index);
  if (!cls) return std::move(cls).error();
  // Unlike variant_new, nothing is checked here: the kind is moved in as given, and its index
  // alone picks the class.
  auto obj = allocate(reinterpret_cast<PyTypeObject*>(cls->get()), Root::Object);
  if (!obj) return std::move(obj).error();
  new (&reinterpret_cast<KindInstance*>(obj->get())->kind) api::ApiErrorKind(std::move(kind));
  return obj;
}

Result<api::ApiErrorKind> extract_kind(PyObject* obj) {
  // The check is against the base, so an instance of any variant passes. The stored kind is
  // returned as a copy, and the object is left unchanged.
  if (!is_instance(obj, kApiErrorKindDef)) return cast_error(obj, "ApiErrorKind");
  return reinterpret_cast<KindInstance*>(obj)->kind;
}

// Only the base class is listed. Each variant class is reached through the base's attributes and
// made on first access.
const ClassEntry kApiErrorKindClasses[] = {
    {&kApiErrorKindDef, &g_base_block},
};

const Family kApiErrorKindFamily{"error kinds", kApiErrorKindClasses, {}};

}  // namespace morvane::py
