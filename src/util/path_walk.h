// The walk of a path one name at a time from folder descriptors, as the kernel's own lookup goes.
//
// No path text longer than one name reaches the kernel, so a folder renamed or swapped on the way
// changes nothing already passed, and each link is seen (and may be refused) before it is followed.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.h"
#include "util/unique_fd.h"

namespace morvane {

// How the walk came into the folder it is in now, for a caller that tracks where that lies.
enum class WalkMove {
  kDown,       // into the folder `name` of the one before
  kUp,         // by ".."
  kElsewhere,  // to "/" for an absolute text, or to where one of the kernel's links led
};

// What the callers of a walk differ in; the defaults walk as the kernel does.
struct WalkRules {
  // The kernel's own links (those in a /proc: a process's root or cwd, a descriptor) are followed
  // by the kernel: their text is a name for people, which may lead elsewhere (another mount
  // namespace's files) or nowhere (a deleted file's "/tmp/x (deleted)"). One that is the last name
  // ends the walk there (WalkEnd::kernel_link).
  bool kernel_links = false;
  // A last name that does not exist ends the walk at its folder: the file is to be made there (as
  // open() with O_CREAT). A name followed by a closing "/" then fails the walk (EISDIR), whatever it
  // names, as the kernel's open fails it.
  bool last_may_be_missing = false;
  // Links already followed on the way to this walk's path; they count towards the kernel's 40.
  int links_before = 0;
  // Before the link `link` (as fstat saw it) in `folder` is followed: 0, or the errno refusing it.
  std::function<int(int folder, const struct stat& link)> may_follow;
  // After each move into another folder (`folder`): 0, or the errno that stops the walk.
  std::function<int(WalkMove move, const std::string& name, int folder)> moved;
};

struct WalkEnd {
  UniqueFd folder;                // O_PATH: the folder that holds the end
  std::string name;               // the end's name there; "." when the walk ends at a folder itself
  std::optional<struct stat> st;  // the end as found, never a link; none: a missing last name
  UniqueFd file;                  // the end (O_PATH, never opened for I/O) when it is a name of `folder`
  bool kernel_link = false;       // the last name was a kernel's link: `st` and `file` are what it leads to
  int links = 0;                  // links followed, those before the walk included
};

// Whether two looks at files saw the same file (its device and inode).
inline bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Walks `path` from the folder `from` (or AT_FDCWD), or from "/" when it is absolute: every link on
// the way, to a folder or at the end, is followed to what its text names (a relative text from the
// link's own folder, so ".." of a folder reached through a link is its real parent); a closing "/"
// means a folder. Failure: the errno of the step that failed (ELOOP past 40 links).
Expected<WalkEnd, int> walk_path(int from, std::string_view path, const WalkRules& rules);

// The text of the link `name` in `folder`; ENOENT for an empty one, as the kernel reads it.
Expected<std::string, int> read_link(int folder, const std::string& name);

}  // namespace morvane
