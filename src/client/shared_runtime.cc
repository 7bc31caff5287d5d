// RUNTIME_PID, SHARED_RUNTIME and the fork guard.
#include "client/shared_runtime.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace morvane::client {
namespace {

// The pid is 0 until the first guard stores its own; the runtime pointer stays null until creation
// succeeds; the mutex only serializes that creation.
std::atomic<pid_t> g_runtime_pid{0};
std::atomic<Runtime*> g_shared_runtime{nullptr};
std::mutex g_runtime_mutex;

}  // namespace

std::string ForkDetected::message() const {
  return "Forked process detected - current PID is " + std::to_string(current) +
         " but the runtime was created by process " + std::to_string(owner) +
         "; the runtime does not support forked processes. If you are seeing this message while using Python "
         "multithreading make sure to use the `spawn` or `forkserver` mode.";
}

std::string RuntimeCreationFailed::message() const { return "Failed to create the shared runtime: " + cause; }

std::string failure_message(const RuntimeFailure& failure) {
  return std::visit([](const auto& f) { return f.message(); }, failure);
}

pid_t runtime_pid() { return g_runtime_pid.load(std::memory_order_acquire); }

Expected<Runtime*, RuntimeFailure> require_same_process() {
  pid_t current = getpid();
  pid_t expected = 0;
  // Only the first caller replaces 0 with its pid. Later callers leave it unchanged, so a forked
  // child sees its parent's pid and is refused.
  g_runtime_pid.compare_exchange_strong(expected, current, std::memory_order_acq_rel);
  pid_t owner = g_runtime_pid.load(std::memory_order_acquire);
  if (owner != current) return RuntimeFailure(ForkDetected{current, owner});
  // Double-checked: the lock-free load serves every call after creation, and the reload under the
  // mutex keeps two first callers from each making a runtime.
  Runtime* rt = g_shared_runtime.load(std::memory_order_acquire);
  if (rt) return rt;
  std::lock_guard<std::mutex> lock(g_runtime_mutex);
  rt = g_shared_runtime.load(std::memory_order_acquire);
  if (!rt) {
    try {
      // One worker now, more as posted work needs them. Never released.
      rt = new Runtime(std::thread::hardware_concurrency());
    } catch (const std::exception& e) {
      // The pointer stays null, so the next guard tries to create the runtime again.
      return RuntimeFailure(RuntimeCreationFailed{e.what()});
    }
    g_shared_runtime.store(rt, std::memory_order_release);
  }
  return rt;
}

}  // namespace morvane::client
