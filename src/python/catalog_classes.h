// Catalog classes of the schema module and the conversions between references and ref objects.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

#include "api/records.h"
#include "python/classes.h"

namespace morvane::py {

// Record shared by Ref, Branch, Tag and DetachedRef.
struct RefRecord {
  std::string name;
  std::string hash;
  uint8_t type = 0;  // RefType member number: 0 branch, 1 tag, 2 detached
};

Result<Object> catalog_ref_to_python(api::CatalogRef ref);
Result<api::CatalogRef> extract_catalog_ref(PyObject* obj);
Result<Object> tag_to_python(api::Tag tag);
Result<Object> branch_to_python(api::Branch branch);
Result<Object> namespace_to_python(api::Namespace ns);
Result<Object> table_to_python(api::Table table);
Result<Object> commit_to_python(api::Commit commit);
Result<api::Table> extract_table(PyObject* obj);


}  // namespace morvane::py
