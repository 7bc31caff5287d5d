// The pager behind every list method and the PyPaginator class that Python iterates.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/page.h"
#include "python/classes.h"
#include "python/error.h"

namespace morvane::py {

// One step at a time: an item as a new Python object, a failure, or the end (an empty Object).
class ItemIterator {
 public:
  virtual ~ItemIterator() = default;
  virtual Result<Object> next() = 0;
};

// Fetches one page: the pagination token (absent for the first page) and the count of records
// asked for (absent without a limit). Failures are already deferred exceptions.
template <class Item>
using PageFetch = std::function<Expected<api::Page<Item>, Error>(std::optional<std::string> token,
                                                                 std::optional<uint64_t> count)>;

template <class Item>
using ItemToPython = Result<Object> (*)(Item);

template <class Item>
class PageIterator final : public ItemIterator {
 public:
  PageIterator(std::optional<uint64_t> limit, PageFetch<Item> fetch, ItemToPython<Item> to_python,
               api::Page<Item> first)
      : limit_(limit), fetch_(std::move(fetch)), to_python_(to_python) {
    take_page(std::move(first));
  }

  Result<Object> next() override {
    if (ended_) return Object();
    if (limit_ && count_ >= *limit_) return end();
    if (pos_ < buffer_.size()) return hand_out();
    if (!token_) return end();
    std::optional<std::string> token = std::move(token_);
    token_.reset();
    std::optional<uint64_t> ask;
    if (limit_) ask = *limit_ - count_;
    auto page = fetch_(std::move(token), ask);
    if (!page) {
      ended_ = true;
      buffer_.clear();
      return std::move(page).error();
    }
    take_page(std::move(*page));
    if (buffer_.empty()) return end();
    return hand_out();
  }

 private:
  Result<Object> end() {
    ended_ = true;
    buffer_.clear();
    token_.reset();
    return Object();
  }

  void take_page(api::Page<Item> page) {
    buffer_ = std::move(page.items);
    pos_ = 0;
    token_ = std::move(page.next_token);
  }

  Result<Object> hand_out() {
    ++count_;
    PyGILState_STATE gil = PyGILState_Ensure();
    Result<Object> obj = to_python_(std::move(buffer_[pos_++]));
    PyGILState_Release(gil);
    return obj;
  }

  std::optional<uint64_t> limit_;
  uint64_t count_ = 0;
  PageFetch<Item> fetch_;
  ItemToPython<Item> to_python_;
  std::vector<Item> buffer_;
  size_t pos_ = 0;
  std::optional<std::string> token_;
  bool ended_ = false;
};

// Fetches the first page (asking for `limit` records) and makes the pager; the first page's
// failure is returned as is.
template <class Item>
Result<std::unique_ptr<ItemIterator>> paginate(std::optional<uint64_t> limit, PageFetch<Item> fetch,
                                               ItemToPython<Item> to_python) {
  auto first = fetch(std::nullopt, limit);
  if (!first) return std::move(first).error();
  return std::unique_ptr<ItemIterator>(
      std::make_unique<PageIterator<Item>>(limit, std::move(fetch), to_python, std::move(*first)));
}

// A new PyPaginator owning the iterator.
Result<Object> create_py_paginator_object(std::unique_ptr<ItemIterator> items);

// The `limit` argument of the list methods: None, else an int converted to unsigned 64 bits.
Result<std::optional<uint64_t>> extract_limit(PyObject* obj);

}  // namespace morvane::py
