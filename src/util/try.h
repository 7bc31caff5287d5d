// The one pair of early-return macros, for chains of fallible steps (Expected results).
#pragma once

#include <utility>

#define MORVANE_CONCAT_INNER(a, b) a##b
#define MORVANE_CONCAT(a, b) MORVANE_CONCAT_INNER(a, b)

// Evaluates `expr` (an Expected); on failure returns its error from the enclosing function.
#define MORVANE_RETURN_IF_ERROR(expr)                                   \
  do {                                                                  \
    auto morvane_status_ = (expr);                                      \
    if (!morvane_status_) return std::move(morvane_status_).error();    \
  } while (0)

// Evaluates `expr` (an Expected); on failure returns its error, else declares `var` holding the
// value.
#define MORVANE_ASSIGN_OR_RETURN(var, expr) \
  MORVANE_ASSIGN_OR_RETURN_IMPL(MORVANE_CONCAT(morvane_result_, __LINE__), var, expr)
#define MORVANE_ASSIGN_OR_RETURN_IMPL(tmp, var, expr) \
  auto tmp = (expr);                                  \
  if (!tmp) return std::move(tmp).error();            \
  auto var = std::move(*tmp)
