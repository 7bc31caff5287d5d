// The walk of a path one name at a time from folder descriptors.
#include "util/path_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace morvane {
namespace {

// As many links as the kernel follows in one path lookup.
constexpr int kMostLinks = 40;

// Whether `folder` is a /proc, whose links the kernel makes up itself.
bool in_proc(int folder) {
  struct statfs fs {};
  return ::fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Puts the names of `text` on `ahead`, where the next name to walk is the last one. A closing "/"
// is an empty name, walked as "." (what it follows must be a folder).
void push_names(std::vector<std::string>& ahead, std::string_view text) {
  std::vector<std::string> names;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('/', start), text.size());
    if (end > start) names.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (text.back() == '/') names.emplace_back();
  ahead.insert(ahead.end(), names.rbegin(), names.rend());
}

}  // namespace

Expected<std::string, int> read_link(int folder, const std::string& name) {
  std::string text(PATH_MAX, '\0');
  ssize_t size = ::readlinkat(folder, name.c_str(), text.data(), text.size());
  if (size < 0) return unexpected(errno);
  if (size == 0) return unexpected(ENOENT);
  if (static_cast<size_t>(size) == text.size()) return unexpected(ENAMETOOLONG);
  text.resize(static_cast<size_t>(size));
  return text;
}

Expected<WalkEnd, int> walk_path(int from, std::string_view path, const WalkRules& rules) {
  if (path.empty()) return unexpected(ENOENT);
  std::vector<std::string> ahead;
  UniqueFd folder;
  auto moved = [&](WalkMove move, const std::string& name) {
    return rules.moved ? rules.moved(move, name, folder.get()) : 0;
  };
  // Takes on the names of `text`, from "/" when it is absolute.
  auto take = [&](std::string_view text) {
    push_names(ahead, text);
    if (text.front() != '/') return 0;
    folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return folder.get() < 0 ? errno : moved(WalkMove::kElsewhere, "/");
  };
  if (path.front() != '/') {
    folder.reset(::openat(from, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return unexpected(errno);
  }
  if (int err = take(path)) return unexpected(err);
  for (int links = rules.links_before;;) {
    std::string name = std::move(ahead.back());
    ahead.pop_back();
    const bool last = ahead.empty();
    if (name.empty() || name == "." || name == "..") {
      if (name == "..") {
        // The kernel's lookup of ".." checks search permission on the folder it leaves, as for any
        // name, and stays at the root (the process's own).
        folder.reset(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) return unexpected(errno);
        if (int err = moved(WalkMove::kUp, name)) return unexpected(err);
      }
      if (!last) continue;
      struct stat st {};
      if (::fstat(folder.get(), &st) != 0) return unexpected(errno);
      return WalkEnd{std::move(folder), ".", st, UniqueFd(), false, links};
    }
    UniqueFd at(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // A file to be made (open() with O_CREAT) cannot have a closing "/": the kernel fails such a
    // name once the folder may be searched, without following it or looking at what it is.
    if (rules.last_may_be_missing && ahead.size() == 1 && ahead.back().empty() && (at.get() >= 0 || errno == ENOENT)) {
      return unexpected(EISDIR);
    }
    if (at.get() < 0) {
      if (errno == ENOENT && last && rules.last_may_be_missing) {
        return WalkEnd{std::move(folder), std::move(name), std::nullopt, UniqueFd(), false, links};
      }
      return unexpected(errno);
    }
    // What is looked at is what is walked into: a name swapped for a link meanwhile is seen as one.
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) return unexpected(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMostLinks) return unexpected(ELOOP);
      if (int err = rules.may_follow ? rules.may_follow(folder.get(), st) : 0) return unexpected(err);
      if (rules.kernel_links && in_proc(folder.get())) {
        UniqueFd led(::openat(folder.get(), name.c_str(), O_PATH | O_CLOEXEC));
        if (led.get() < 0 || ::fstat(led.get(), &st) != 0) return unexpected(errno);
        if (last) return WalkEnd{std::move(folder), std::move(name), st, std::move(led), true, links};
        if (!S_ISDIR(st.st_mode)) return unexpected(ENOTDIR);
        folder = std::move(led);
        if (int err = moved(WalkMove::kElsewhere, name)) return unexpected(err);
        continue;
      }
      auto text = read_link(folder.get(), name);
      if (!text) return unexpected(text.error());
      if (int err = take(*text)) return unexpected(err);
      continue;
    }
    if (last) return WalkEnd{std::move(folder), std::move(name), st, std::move(at), false, links};
    if (!S_ISDIR(st.st_mode)) return unexpected(ENOTDIR);
    folder = std::move(at);
    if (int err = moved(WalkMove::kDown, name)) return unexpected(err);
  }
}

}  // namespace morvane
