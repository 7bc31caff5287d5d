// The standard-error writer.
#include "util/stderr_text.h"

#include <unistd.h>

#include <cerrno>

namespace morvane {

void write_stderr(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    // A write interrupted before any byte went out retries the same range.
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written also stops the loop, since retrying could spin forever.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace morvane
