// Names below an open folder, reached one name at a time and never through path text.
//
// A folder renamed or swapped while it is in use then changes nothing that was found below it.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/expected.h"
#include "util/unique_fd.h"

namespace morvane::project {

// Opens `relative` (parts joined by '/', none of them "." or "..") below the folder `root` without
// following a link anywhere on the way: a part that has become a link fails (ELOOP or ENOTDIR), so
// nothing outside the folder is reached whatever changed since it was found. `flags` gets
// O_NOFOLLOW and O_CLOEXEC added; -1 and errno on failure. With O_PATH a last part that is a link
// opens the link itself, for a look at what it is.
int open_below(int root, std::string_view relative, int flags);

// The folder of this process's descriptors (/proc/self/fd), O_PATH; none where no /proc is
// mounted there.
UniqueFd open_descriptor_folder();

// Opens for reading (O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) the file that the O_PATH
// descriptor `file` is, so that what is opened is the file already looked at (a regular one)
// whatever its name leads to meanwhile: through `descriptors` (open_descriptor_folder). Where that
// is -1, `relative` below `root` is opened as open_below opens it, which may be another file by
// now: the caller compares it with the one it looked at. -1 and errno on failure.
int open_to_read(int descriptors, int file, int root, std::string_view relative);

// Where a symbolic link ends: the file it leads to, found but not opened.
struct LinkEnd {
  UniqueFd folder;  // an O_PATH descriptor of the folder that holds the file
  std::string name;  // the file's name in `folder`; "." when the link ends at a folder itself
  UniqueFd file;     // the file, O_PATH (never opened for I/O); none when `name` is "."
  struct stat st {};  // the file as found, not followed: never a link
  // Its path below the folder the link lies in, for open_below; none when it lies outside that
  // folder or is that folder itself.
  std::optional<std::string> below;
};

// Follows the symbolic link `name` of the folder `root` as the kernel would, one name at a time
// (a relative target from the folder holding that link, an absolute one from "/", ".." to the
// folder above, at most 40 links, a closing "/" for a folder), with each name on the way opened
// O_PATH only, so that no file, FIFO or device is opened for reading on the way. Whether the end
// lies below `root` is told by the folders passed, not by comparing texts: a walk that leaves `root`
// and comes back through it (another path, "..", an absolute target naming it) is below it again.
// Failure: the errno of the step that failed (ENOENT for a dangling link, ELOOP past 40 links).
Expected<LinkEnd, int> follow_link(int root, std::string_view name);

}  // namespace morvane::project
