// Start-up registration of every family's classes and Client methods.
#include "python/family.h"

#include <deque>
#include <mutex>
#include <vector>

#include "python/classes.h"

namespace morvane::py {
namespace {

// Every family of the module; the Client methods appear in this order.
const Family* const kFamilies[] = {&kClientFamily,     &kCatalogClassesFamily, &kCatalogMethodsFamily,
                                   &kTableMethodsFamily, &kJobClassesFamily,   &kStateClassesFamily,
                                   &kEnumFamily,       &kIteratorFamily,       &kExceptionFamily,
                                   &kApiErrorKindFamily};

// The method arrays and docs given to CPython, kept for the life of the process.
struct MethodBlock {
  std::deque<std::string> docs;
  std::vector<PyMethodDef> defs;
  MemberBlock block;
};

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
    kClientDef.doc = client_class_doc().c_str();
    for (const Family* family : kFamilies) {
      for (const ClassEntry& entry : family->classes)
        if (entry.block) RegisterBlock(*entry.def, *entry.block);
      install_client_methods(*family);
    }
  });
}

}  // namespace morvane::py
