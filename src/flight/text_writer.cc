/*
 * Gives OwnedFd its unbuffered writes and its close, and turns an errno into the writers' "Io
 * error: " status.
 */
#include "flight/text_writer.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

namespace morvane::flight {

arrow::Status io_failure(int err) { return writer_failure(std::string("Io error: ") + std::strerror(err)); }

int OwnedFd::write_all(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int OwnedFd::close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  // Cleared even when close fails, so the destructor's later close returns 0 without closing
  // again.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

}  // namespace morvane::flight
