// Conversions of catalog arguments: names given as text or as objects, dates, property maps.
#pragma once

#include <Python.h>

#include <map>
#include <optional>
#include <string>

#include "python/error.h"

namespace morvane::py {

// A str as is; a Ref object as "name@hash". TypeError "expected str or Ref" otherwise.
Result<std::string> extract_ref_name(PyObject* obj);
// A str; a Tag object's name. TypeError "expected str or Tag".
Result<std::string> extract_tag_name(PyObject* obj);
// A str; a Branch object's name. TypeError "expected str or Branch".
Result<std::string> extract_branch_name(PyObject* obj);
// The `table` argument of the methods that name one table: a str names it alone; a Table object
// also names its own namespace, which the call sends unless it has a `namespace` argument.
struct TableArg {
  std::string name;
  std::optional<std::string> namespace_name;
};
// TypeError "expected str or Table" for anything else.
Result<TableArg> extract_table_arg(PyObject* obj);
// A str; else the str returned by obj.isoformat(). TypeError "expected str or datetime".
Result<std::string> extract_date_filter(PyObject* obj);
// A dict of str to str, ordered by key.
Result<std::map<std::string, std::string>> extract_property_map(PyObject* obj);

}  // namespace morvane::py
