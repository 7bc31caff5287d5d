// Opening names below an open folder with openat, and following its links by the shared path walk.
#include "project/below_folder.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "util/path_walk.h"

namespace morvane::project {
namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace

int open_below(int root, std::string_view relative, int flags) {
  UniqueFd folder;
  int at = root;
  for (size_t slash; (slash = relative.find('/')) != std::string_view::npos; relative.remove_prefix(slash + 1)) {
    const std::string part(relative.substr(0, slash));
    folder.reset(::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return -1;
    at = folder.get();
  }
  return ::openat(at, std::string(relative).c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

UniqueFd open_descriptor_folder() {
  UniqueFd folder(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct statfs fs {};
  // Only the kernel's own: a folder of that name made elsewhere would lead anywhere.
  if (folder.get() >= 0 && (::fstatfs(folder.get(), &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC)) folder.reset();
  return folder;
}

int open_to_read(int descriptors, int file, int root, std::string_view relative) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (descriptors < 0) return open_below(root, relative, kFlags);
  return ::openat(descriptors, std::to_string(file).c_str(), kFlags);
}

Expected<LinkEnd, int> follow_link(int root, std::string_view name) {
  struct stat root_st;
  if (::fstat(root, &root_st) != 0) return unexpected(errno);
  // Where the walk is: below `root` (by these names) or not.
  bool inside = true;
  std::vector<std::string> below;
  WalkRules rules;
  rules.moved = [&](WalkMove move, const std::string& into, int folder) {
    if (inside && move == WalkMove::kDown) {
      below.push_back(into);
    } else if (inside && move == WalkMove::kUp && !below.empty()) {
      below.pop_back();
    } else {
      // Reached from outside `root` or by leaving it: inside again only at `root` itself.
      struct stat st;
      if (::fstat(folder, &st) != 0) return errno;
      inside = same_file(st, root_st);
      below.clear();
    }
    return 0;
  };
  auto end = walk_path(root, name, rules);
  if (!end) return unexpected(end.error());
  LinkEnd link{std::move(end->folder), std::move(end->name), std::move(end->file), *end->st, std::nullopt};
  if (inside && link.name != ".") below.push_back(link.name);
  if (inside && !below.empty()) link.below = joined(below);
  return link;
}

}  // namespace morvane::project
