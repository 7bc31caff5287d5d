// The fork guard and the shared runtime: one runtime per process, refused in a forked child.
#include "client/shared_runtime.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>

namespace morvane::client {
namespace {

// Both calls must hand back the same runtime, and runtime_pid must be this process. The posted
// lambda sets 7 on the promise, and the future's get blocks the test until the runtime has
// actually run the task.
TEST(SharedRuntime, OneRuntimeWhoseWorkersRunPostedTasks) {
  auto first = require_same_process();
  ASSERT_TRUE(first);
  auto second = require_same_process();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(runtime_pid(), getpid());
  std::promise<int> done;
  (*first)->post([&] { done.set_value(7); });
  EXPECT_EQ(done.get_future().get(), 7);
}

TEST(SharedRuntime, ForkedChildIsRefusedWithTheForkMessage) {
  // The runtime is created in the parent before forking, so the child inherits a runtime that
  // another PID created and its own call must be refused.
  ASSERT_TRUE(require_same_process());
  pid_t parent = getpid();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = require_same_process();
    // Exit code 1 means the child was not refused, 2 means it was refused with the wrong error
    // alternative or text, and 0 means the expected ForkDetected message; the parent accepts only
    // 0.
    int code = 1;
    if (!r) {
      std::string text = failure_message(r.error());
      std::string head = "Forked process detected - current PID is " + std::to_string(getpid()) +
                         " but the runtime was created by process " + std::to_string(parent);
      std::string tail =
          ". If you are seeing this message while using Python multithreading make sure to use the `spawn` or "
          "`forkserver` mode.";
      // The text must start with head (rfind at position 0) and end with tail; whatever lies
      // between them is not checked.
      bool ok = std::holds_alternative<ForkDetected>(r.error()) && text.rfind(head, 0) == 0 &&
                text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
      code = ok ? 0 : 2;
    }
    // _exit ends the child without running exit handlers or static destructors copied from the
    // parent, so gtest and runtime state are not torn down a second time.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SharedRuntime, CreationFailureNamesItsCause) {
  EXPECT_EQ(failure_message(RuntimeCreationFailed{"Resource temporarily unavailable"}),
            "Failed to create the shared runtime: Resource temporarily unavailable");
}

}  // namespace
}  // namespace morvane::client
