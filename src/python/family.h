// The tables in which each class family's file hands its classes and Client methods to start-up.
#pragma once

#include <Python.h>

#include <span>
#include <string>

#include "python/args.h"
#include "python/class_layer.h"

namespace morvane::py {

// A constructor's parameter table and the docstring that follows its text signature; start-up
// makes the class's doc from them.
struct Constructor {
  std::span<const Param> params;
  const char* doc = "";
};

// A class of the family, the members its file defines for it (none for a class that adds nothing
// to its base) and, for a class whose doc carries its constructor's signature, that constructor.
struct ClassEntry {
  ClassDef* def;
  MemberBlock* block;
  const Constructor* constructor = nullptr;
};

// One Client method: its name, C entry, parameter table (which gives the text signature) and the
// docstring that follows the signature.
struct ClientMethodDef {
  const char* name;
  PyObject* (*entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);  // METH_FASTCALL | METH_KEYWORDS
  std::span<const Param> params;
  const char* doc;
};

struct Family {
  const char* name;
  std::span<const ClassEntry> classes;
  std::span<const ClientMethodDef> client_methods;
};

// Each file's table, listed by module start-up (module.cc) in this order.
extern const Family kClientFamily;
extern const Family kCatalogClassesFamily;
extern const Family kCatalogMethodsFamily;
extern const Family kTableMethodsFamily;
extern const Family kTableJobMethodsFamily;
extern const Family kJobClassesFamily;
extern const Family kJobMethodsFamily;
extern const Family kQueryMethodsFamily;
extern const Family kRunMethodsFamily;
extern const Family kStateClassesFamily;
extern const Family kEnumFamily;
extern const Family kIteratorFamily;
extern const Family kExceptionFamily;
extern const Family kApiErrorKindFamily;

// Registers every family's member blocks with their classes, and the Client methods (with the
// docs their parameter tables give) as blocks of Client. Runs once per process, before any type
// of the module is created.
void install_families();

}  // namespace morvane::py
