// The Client class: its record, construction, and what its methods share.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/client.h"
#include "python/class_layer.h"
#include "python/classes.h"

namespace morvane::py {

// The Client object's record is the client core.
using ClientRecord = client::Client;

class Receiver;

// A method's receiver: checks the type, then holds a shared or an exclusive borrow for the call.
// Only the method frame (`Receiver`) takes one, so that every method borrows in the same order.
class ClientRef {
 public:
  ClientRecord& operator*() const { return *record_; }
  ClientRecord* operator->() const { return record_; }

 private:
  friend class Receiver;
  static Result<ClientRef> shared(PyObject* self);
  static Result<ClientRef> exclusive(PyObject* self);
  ClientRef(ClientRecord* r, std::optional<SharedBorrow> s, std::optional<ExclusiveBorrow> e)
      : record_(r), shared_(std::move(s)), exclusive_(std::move(e)) {}
  ClientRecord* record_;
  std::optional<SharedBorrow> shared_;
  std::optional<ExclusiveBorrow> exclusive_;
};

// A str gives its text, a Namespace its name; anything else TypeError("expected str or Namespace").
Result<std::string> extract_namespace_name(PyObject* obj);

}  // namespace morvane::py
