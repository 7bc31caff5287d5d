// PyPaginator and BatchStreamRowIterator: iterators over results that arrive piece by piece.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "python/args.h"
#include "python/family.h"
#include "python/classes.h"
#include "python/paginate.h"
#include "python/row_iterator.h"
#include "python/signals.h"
#include "python/trampoline.h"
#include "util/interrupt.h"
#include "util/try.h"

namespace morvane::py {
namespace {

// The lock of one iterator's state, held for a whole step (which may wait on the network and calls
// into pyarrow). Another thread that finds it held waits with the interpreter lock released, since
// the step may need the interpreter lock to finish; it never waits for the interpreter lock while
// it holds the iterator's lock (the short internal mutex guards only the flags). A panic that
// passes while the lock is held poisons it.
class StepLock {
 public:
  // Takes the lock for the calling thread, which holds the interpreter lock. The wait runs the
  // signal handlers at least every interrupt::kPollInterval; an exception from one ends it.
  Result<Ok> acquire() {
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!busy_) {
          busy_ = true;
          owner_ = std::this_thread::get_id();
          return Ok{};
        }
        // A step re-entered from code that the step itself runs on this thread (a signal handler).
        if (owner_ == std::this_thread::get_id()) return Error::runtime_error("Already borrowed");
      }
      PyThreadState* state = PyEval_SaveThread();
      {
        std::unique_lock<std::mutex> guard(mutex_);
        freed_.wait_for(guard, interrupt::kPollInterval, [&] { return !busy_; });
      }
      PyEval_RestoreThread(state);
      if (interrupt::requested()) return signal_exception();
    }
  }

  void release() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      busy_ = false;
      owner_ = std::thread::id();
    }
    freed_.notify_one();
  }

  bool poisoned = false;  // only read or written while the lock is held

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool busy_ = false;
  std::thread::id owner_;
};

struct PaginatorRecord {
  std::unique_ptr<StepLock> lock = std::make_unique<StepLock>();
  std::unique_ptr<ItemIterator> items;
};

struct RowIteratorRecord {
  std::unique_ptr<StepLock> lock = std::make_unique<StepLock>();
  std::unique_ptr<RowSource> rows;
};

// Runs `step` under the lock; a panic poisons it, and a poisoned lock panics on every later use.
template <class F>
Result<Object> locked_step(StepLock& lock, F&& step) {
  MORVANE_RETURN_IF_ERROR(lock.acquire());
  struct Release {
    StepLock& lock;
    ~Release() { lock.release(); }
  } release{lock};
  if (lock.poisoned) panic("called `Result::unwrap()` on an `Err` value: PoisonError { .. }");
  try {
    return step();
  } catch (...) {
    lock.poisoned = true;
    throw;
  }
}

Result<Object> self_iter(PyObject* self) {
  auto b = SharedBorrow::take(self);
  if (!b) return std::move(b).error();
  return Object::borrow(self);
}

Result<Object> paginator_next(PyObject* self) {
  auto b = ExclusiveBorrow::take(self);
  if (!b) return std::move(b).error();
  Object keep = Object::borrow(self);
  auto& record = record_of<PaginatorRecord>(self);
  return locked_step(*record.lock, [&] { return record.items->next(); });
}

Result<Object> row_iterator_next(PyObject* self) {
  auto b = SharedBorrow::take(self);
  if (!b) return std::move(b).error();
  auto& record = record_of<RowIteratorRecord>(self);
  return locked_step(*record.lock, [&]() -> Result<Object> {
    if (!record.rows) return Object();
    return record.rows->next_row();
  });
}

PyType_Slot paginator_slots[] = {{Py_tp_iter, reinterpret_cast<void*>(&unary_slot<self_iter>)},
                                 {Py_tp_iternext, reinterpret_cast<void*>(&unary_slot<paginator_next>)},
                                 {0, nullptr}};
PyType_Slot row_iterator_slots[] = {{Py_tp_iter, reinterpret_cast<void*>(&unary_slot<self_iter>)},
                                    {Py_tp_iternext, reinterpret_cast<void*>(&unary_slot<row_iterator_next>)},
                                    {0, nullptr}};

}  // namespace

constinit ClassDef kPyPaginatorDef{"PyPaginator", nullptr,
                                   "A Python iterator that wraps morvane's native paginating iterator.", nullptr,
                                   Root::Object, false, sizeof(Instance<PaginatorRecord>),
                                   &object_dealloc<PaginatorRecord>};
constinit ClassDef kBatchStreamRowIteratorDef{
    "BatchStreamRowIterator", nullptr,
    "A Python iterator that yields object rows from a stream of record batches.\n\n"
    "Each record batch is converted with `pa.Table.to_pylist()` and its rows are yielded one by one.",
    nullptr, Root::Object, false, sizeof(Instance<RowIteratorRecord>), &object_dealloc<RowIteratorRecord>};

namespace {
MemberBlock paginator_block{nullptr, nullptr, paginator_slots};
MemberBlock row_iterator_block{nullptr, nullptr, row_iterator_slots};
}  // namespace

Result<Object> create_py_paginator_object(std::unique_ptr<ItemIterator> items) {
  PaginatorRecord record;
  record.items = std::move(items);
  return create_object(kPyPaginatorDef, std::move(record));
}

Result<Object> create_row_iterator_object(std::unique_ptr<RowSource> rows) {
  RowIteratorRecord record;
  record.rows = std::move(rows);
  return create_object(kBatchStreamRowIteratorDef, std::move(record));
}

Result<std::optional<uint64_t>> extract_limit(PyObject* obj) { return optional_arg(obj, "limit", extract_u64); }

const ClassEntry kIteratorClasses[] = {
    {&kPyPaginatorDef, &paginator_block},
    {&kBatchStreamRowIteratorDef, &row_iterator_block},
};

const Family kIteratorFamily{"iterators", kIteratorClasses, {}};

}  // namespace morvane::py
