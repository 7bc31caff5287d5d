// Start-up registration of every family's classes and Client methods.
#include "python/family.h"

#include <deque>
#include <mutex>
#include <vector>

#include "python/classes.h"

namespace morvane::py {
namespace {

// Every family of the module; the Client methods appear in this order.
const Family* const kFamilies[] = {&kClientFamily,         &kCatalogClassesFamily,  &kCatalogMethodsFamily,
                                   &kTableMethodsFamily,   &kTableJobMethodsFamily, &kJobClassesFamily,
                                   &kJobMethodsFamily,     &kQueryMethodsFamily,    &kRunMethodsFamily,
                                   &kStateClassesFamily,   &kEnumFamily,            &kIteratorFamily,
                                   &kExceptionFamily,      &kApiErrorKindFamily};

// The method arrays and docs given to CPython, kept for the life of the process.
struct MethodBlock {
  std::deque<std::string> docs;
  std::vector<PyMethodDef> defs;
  MemberBlock block;
};

// A class doc in CPython's form, made from the constructor's table; kept for the process.
const char* constructor_doc(const ClassDef& def, const Constructor& ctor) {
  static auto* docs = new std::deque<std::string>();  // never released
  docs->push_back(signature_doc(def.name, ctor.params.data(), ctor.params.size(), false, ctor.doc));
  return docs->back().c_str();
}

void install_client_methods(const Family& family) {
  if (family.client_methods.empty()) return;
  auto* m = new MethodBlock();  // never released, like the type that uses it
  for (const ClientMethodDef& def : family.client_methods) {
    m->docs.push_back(signature_doc(def.name, def.params.data(), def.params.size(), true, def.doc));
    m->defs.push_back(PyMethodDef{def.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(def.entry)),
                                  METH_FASTCALL | METH_KEYWORDS, m->docs.back().c_str()});
  }
  m->defs.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  m->block.methods = m->defs.data();
  RegisterBlock(kClientDef, m->block);
}

}  // namespace

void install_families() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const Family* family : kFamilies) {
      for (const ClassEntry& entry : family->classes) {
        if (entry.block) RegisterBlock(*entry.def, *entry.block);
        if (entry.constructor) entry.def->doc = constructor_doc(*entry.def, *entry.constructor);
      }
      install_client_methods(*family);
    }
  });
}

}  // namespace morvane::py
