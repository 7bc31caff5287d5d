// Writing straight to the process's standard error, past any buffering of a language runtime.
#pragma once

#include <string_view>

namespace morvane {

// Writes all of `text` to file descriptor 2, retrying short writes and EINTR; gives up silently
// when the descriptor refuses (a closed or broken stream is no failure of the caller's call).
void write_stderr(std::string_view text);

}  // namespace morvane
