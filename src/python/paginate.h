// PyPaginator's view of a core pager: each step's item becomes a Python object as it is handed out.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "python/error.h"
#include "python/failures.h"
#include "python/object.h"
#include "util/pager.h"

namespace morvane::py {

// One step at a time: an item as a new Python object, a failure, or the end (an empty Object).
class ItemIterator {
 public:
  virtual ~ItemIterator() = default;
  virtual Result<Object> next() = 0;
};

template <class Item>
using ItemToPython = Result<Object> (*)(Item);

template <class Item, class Failure>
class PagerItems final : public ItemIterator {
 public:
  PagerItems(Pager<Item, Failure> pager, ItemToPython<Item> to_python)
      : pager_(std::move(pager)), to_python_(to_python) {}

  Result<Object> next() override {
    auto step = pager_.next();
    using Kind = typename Pager<Item, Failure>::Step::Kind;
    switch (step.kind) {
      case Kind::kItem:
        return hand_out(std::move(*step.item));
      case Kind::kFailed:
        return to_exception(std::move(*step.failure));
      case Kind::kTokenRepeated:
        return to_exception(client::failure(client::Failure::Code::Service, "pagination token repeated"));
      case Kind::kEnd:
        break;
    }
    return Object();
  }

 private:
  // Takes the interpreter lock itself, so the pager may be driven from a thread without it.
  Result<Object> hand_out(Item item) {
    PyGILState_STATE gil = PyGILState_Ensure();
    Result<Object> obj = to_python_(std::move(item));
    PyGILState_Release(gil);
    return obj;
  }

  Pager<Item, Failure> pager_;
  ItemToPython<Item> to_python_;
};

// A new PyPaginator owning the iterator.
Result<Object> create_py_paginator_object(std::unique_ptr<ItemIterator> items);

// A list method's result: the first page's failure as its exception, else a new PyPaginator.
template <class Item, class Failure>
Result<Object> paginator_result(Expected<Pager<Item, Failure>, Failure> started, ItemToPython<Item> to_python) {
  if (!started) return to_exception(std::move(started).error());
  return create_py_paginator_object(std::make_unique<PagerItems<Item, Failure>>(std::move(*started), to_python));
}

// The `limit` argument of the list methods: None, else an int converted to unsigned 64 bits.
Result<std::optional<uint64_t>> extract_limit(PyObject* obj);

}  // namespace morvane::py
