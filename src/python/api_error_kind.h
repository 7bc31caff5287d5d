// The ApiErrorKind class and its 30 final variant classes.
#pragma once

#include "api/error.h"
#include "python/classes.h"

namespace morvane::py {

// A new instance of the variant class of the kind's index, holding the kind.
Result<Object> kind_to_python(api::ApiErrorKind kind);

// The kind held by an instance of ApiErrorKind (any variant), copied; no borrow is needed.
Result<api::ApiErrorKind> extract_kind(PyObject* obj);

}  // namespace morvane::py
