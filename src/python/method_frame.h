// What every Client method wrapper shares: its signature and entry, results of REST operations.
#pragma once

#include <Python.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/catalog.h"
#include "api/lists.h"
#include "python/args.h"
#include "python/client.h"
#include "python/failures.h"
#include "python/convert.h"
#include "python/family.h"
#include "python/paginate.h"
#include "python/trampoline.h"
#include "util/try.h"

namespace morvane::py {

// A core result handed to Python: a failure as its exception, else the value through `convert`.
template <class F>
auto through(F convert) {
  return [convert](auto result) -> Result<Object> {
    if (!result) return to_exception(std::move(result).error());
    return convert(std::move(*result));
  };
}

inline Result<Object> bool_result(bool b) { return to_py(b); }

// A method's receiver once its type is checked, not yet borrowed. The one order of every Client
// method: the frame checks the receiver, the method converts all its arguments (which may run the
// caller's Python code: __index__, __fspath__, isoformat), then `exclusive` or `shared` borrows
// the Client for the core call alone and builds the Python result after giving it back. So no
// Python code runs while a method holds its borrow of the Client.
class Receiver {
 public:
  explicit Receiver(PyObject* self) : self_(self) {}

  // `core(ClientRecord&)` under an exclusive borrow, then `present(its result)` without it.
  template <class Core, class Present>
  Result<Object> exclusive(Core&& core, Present&& present) {
    return call<false>(core, present);
  }
  // The same under a shared borrow.
  template <class Core, class Present>
  Result<Object> shared(Core&& core, Present&& present) {
    return call<true>(core, present);
  }

 private:
  template <bool Shared, class Core, class Present>
  Result<Object> call(Core& core, Present& present) {
    std::optional<std::invoke_result_t<Core&, ClientRecord&>> out;
    {
      auto client = Shared ? ClientRef::shared(self_) : ClientRef::exclusive(self_);
      if (!client) return std::move(client).error();
      out.emplace(core(**client));
    }
    return present(std::move(*out));
  }

  PyObject* self_;
};

// A Client method's signature, written once: its name and parameter table. The binder reads it
// for every call and start-up derives the method's text signature from it.
template <size_t N>
struct MethodSig {
  const char* name;
  std::array<Param, N> params;
  constexpr MethodSig(const char* n, const Param (&p)[N]) : name(n), params(std::to_array(p)) {}
};

// The arguments bound to a method's parameter table, in its order; nullptr when not given.
using Bound = PyObject* const*;

// The C entry of a method: binds the call to `Sig`, checks the receiver, then runs `Body` under
// the panic guard.
template <Result<Object> (*Body)(Receiver, Bound), const auto& Sig>
PyObject* client_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> Result<Object> {
    static const std::string qualname = std::string("Client.") + Sig.name;
    const Signature sig{qualname.c_str(), Sig.params.data(), Sig.params.size()};
    PyObject* bound[Sig.params.size() ? Sig.params.size() : 1];
    MORVANE_RETURN_IF_ERROR(bind_vector(sig, args, nargs, kwnames, bound));
    MORVANE_RETURN_IF_ERROR(cast(self, kClientDef));
    return Body(Receiver(self), bound);
  });
}

template <Result<Object> (*Body)(Receiver, Bound), const auto& Sig>
constexpr ClientMethodDef client_method(const char* doc) {
  return ClientMethodDef{Sig.name, &client_entry<Body, Sig>, Sig.params, doc};
}

// An optional text argument: None or absent is nullopt.
inline Result<std::optional<std::string>> opt_text(PyObject* obj, const char* name) {
  return optional_arg(obj, name, extract_text);
}

// An option flag: absent is false; only a bool (or numpy's) is accepted.
inline Result<bool> option_flag(PyObject* obj, const char* name) {
  if (!obj) return false;
  return required_arg(obj, name, extract_bool);
}

// A path argument: a str, or an object whose file-system path (os.fspath) is a str, as the bytes
// that open() would use: encoded with the file-system encoding and its error handler, as
// os.fsencode does (surrogateescape on Linux, so a name that os.listdir or os.fsdecode gave names
// the same file; what cannot be encoded is its UnicodeEncodeError). Anything else is the
// TypeError of a failed conversion to `target` naming the refused object's type (the fspath
// result's, when that is what is not a str).
Result<std::string> extract_path_as(PyObject* obj, const char* target);

// A job priority as given, within unsigned 32 bits (OverflowError outside); its range 1 to 10 is
// the core's check.
inline Result<uint64_t> extract_priority(PyObject* obj) {
  auto v = extract_long_in(obj, 0, 4294967295L);
  if (!v) return std::move(v).error();
  return static_cast<uint64_t>(*v);
}

// The optional commit body and property map of a writing operation.
Result<api::CommitFields> commit_fields(PyObject* body, PyObject* properties);

}  // namespace morvane::py
