// Opening and following links below an open folder with openat, fstatat and readlinkat.
#include "project/below_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace morvane::project {
namespace {

// As many links as the kernel follows in one path lookup.
constexpr int kMaxLinks = 40;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The target text of the link `name` of `folder`, read whole however long it is.
Expected<std::string, int> read_link(int folder, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0) return unexpected(errno);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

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

Expected<LinkEnd, int> follow_link(int root, std::string_view name) {
  struct stat root_st;
  if (::fstat(root, &root_st) != 0) return unexpected(errno);
  UniqueFd at(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return unexpected(errno);
  // The names still to walk, the next one last; and where the walk is: below `root` (by these
  // parts) or not.
  std::vector<std::string> todo{std::string(name)};
  bool inside = true;
  std::vector<std::string> below;
  int links = 0;

  // Moves the walk into `folder`, which was reached from outside `root` or by leaving it.
  auto arrive_outside = [&](const struct stat& folder) {
    inside = same_file(folder, root_st);
    below.clear();
  };

  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      UniqueFd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (up.get() < 0) return unexpected(errno);
      at = std::move(up);
      if (inside && !below.empty()) {
        below.pop_back();
      } else {
        struct stat st;
        if (::fstat(at.get(), &st) != 0) return unexpected(errno);
        arrive_outside(st);
      }
      continue;
    }
    struct stat st;
    if (::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unexpected(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return unexpected(ELOOP);
      auto target = read_link(at.get(), part);
      if (!target) return unexpected(target.error());
      if (target->empty()) return unexpected(ENOENT);
      for (size_t end = target->size();;) {
        const size_t slash = end == 0 ? std::string::npos : target->rfind('/', end - 1);
        const size_t start = slash == std::string::npos ? 0 : slash + 1;
        todo.emplace_back(*target, start, end - start);
        if (slash == std::string::npos) break;
        end = slash;
      }
      if ((*target)[0] == '/') {
        UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (top.get() < 0) return unexpected(errno);
        struct stat top_st;
        if (::fstat(top.get(), &top_st) != 0) return unexpected(errno);
        at = std::move(top);
        arrive_outside(top_st);
      }
      continue;
    }
    if (todo.empty()) {
      LinkEnd end{std::move(at), part, st, std::nullopt};
      if (inside) {
        below.push_back(std::move(part));
        end.below = joined(below);
      }
      return end;
    }
    if (!S_ISDIR(st.st_mode)) return unexpected(ENOTDIR);
    // O_NOFOLLOW with O_DIRECTORY: a folder that has become a link since it was looked at fails.
    UniqueFd next(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return unexpected(errno);
    at = std::move(next);
    if (inside) {
      below.push_back(std::move(part));
    } else {
      if (::fstat(at.get(), &st) != 0) return unexpected(errno);
      arrive_outside(st);
    }
  }
  // The walk ended at a folder ("..", "." or a closing "/").
  LinkEnd end{std::move(at), ".", {}, std::nullopt};
  if (::fstat(end.folder.get(), &end.st) != 0) return unexpected(errno);
  if (inside && !below.empty()) end.below = joined(below);
  return end;
}

}  // namespace morvane::project
