// The result file's placement: the target behind the links, the temporary file and its publication.
#include "flight/placed_file.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "util/interrupt.h"
#include "util/path_walk.h"
#include "util/utf8.h"

namespace morvane::flight {
namespace {

std::string io_error(int err) { return std::string("Io error: ") + std::strerror(err); }

// The access ACL of a file, as the kernel stores it in an extended attribute (no libacl needed:
// the blob is copied as it is).
constexpr const char kAccessAcl[] = "system.posix_acl_access";

// Whether the file system of `file` keeps POSIX ACLs: there the kernel applies the umask (or the
// folder's default ACL) to every new file itself.
bool keeps_acls(int file) {
  return ::fgetxattr(file, kAccessAcl, nullptr, 0) >= 0 || errno != ENOTSUP;
}

// Whether an ACL as the kernel gives it (a 4-byte version, then entries of a 2-byte tag, 2-byte
// permissions and a 4-byte id, little-endian) names a user or group that the process's user
// namespace does not map: the kernel gives such an entry the id -1, and refuses to set it on
// another file. Leaving the entry out would narrow or widen what the ACL lets through.
bool names_unmapped_id(std::string_view acl) {
  constexpr uint16_t kNamedUser = 0x02, kNamedGroup = 0x08;
  constexpr size_t kHeader = 4, kEntry = 8;
  for (size_t at = kHeader; at + kEntry <= acl.size(); at += kEntry) {
    uint16_t tag;
    uint32_t id;
    std::memcpy(&tag, acl.data() + at, sizeof tag);
    std::memcpy(&id, acl.data() + at + 4, sizeof id);
    if ((le16toh(tag) == kNamedUser || le16toh(tag) == kNamedGroup) && le32toh(id) == static_cast<uint32_t>(-1)) {
      return true;
    }
  }
  return false;
}

// The first `limit` bytes of a small file the kernel makes in /proc; none where it cannot be read.
std::optional<std::string> proc_text(const char* file, size_t limit) {
  UniqueFd in(::open(file, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::nullopt;
  std::string text(limit, '\0');
  size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t size = ::read(in.get(), text.data() + filled, text.size() - filled);
    if (size < 0 && errno == EINTR) continue;
    if (size < 0) return std::nullopt;
    if (size == 0) break;
    filled += static_cast<size_t>(size);
  }
  text.resize(filled);
  return text;
}

// The process's umask as the kernel reports it, read without changing it (umask(2) would, for a
// moment, for every thread); none where the kernel does not report it.
std::optional<mode_t> reported_umask() {
  const auto text = proc_text("/proc/self/status", 4095);
  if (!text || text->empty()) return std::nullopt;
  const char* line = std::strstr(text->c_str(), "\nUmask:");
  if (line == nullptr) return std::nullopt;
  char* end = nullptr;
  unsigned long mask = std::strtoul(line + 7, &end, 8);
  if (end == line + 7 || mask > 0777) return std::nullopt;
  return static_cast<mode_t>(mask);
}

// The number a /proc file holds (such as /proc/sys/kernel/overflowuid), or none.
std::optional<unsigned long> number_in(const char* file) {
  const auto text = proc_text(file, 63);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text->c_str(), &end, 10);
  if (end == text->c_str()) return std::nullopt;
  return value;
}

// The ranges of the id map `file` ("/proc/self/uid_map" or "gid_map": lines of "inside outside
// count"), as (first id inside, count); none where it cannot be read.
std::optional<std::vector<std::pair<unsigned long long, unsigned long long>>> id_ranges(const char* file) {
  const auto text = proc_text(file, 16384);  // at most 340 lines of 33 bytes
  if (!text) return std::nullopt;
  std::vector<std::pair<unsigned long long, unsigned long long>> ranges;
  for (const char* at = text->c_str(); *at != '\0';) {
    char* end = nullptr;
    const unsigned long long inside = std::strtoull(at, &end, 10);
    std::strtoull(end, &end, 10);
    const char* count = end;
    const unsigned long long size = std::strtoull(count, &end, 10);
    if (end == count) break;
    ranges.emplace_back(inside, size);
    at = end;
  }
  return ranges;
}

// Whether the id map `file` covers every id; none where it cannot be read.
std::optional<bool> maps_every_id(const char* file) {
  const auto ranges = id_ranges(file);
  if (!ranges) return std::nullopt;
  unsigned long long covered = 0;
  for (const auto& [inside, size] : *ranges) covered += size;
  return covered >= 0xFFFFFFFFull;  // every id but (uid_t)-1, which names none
}

// Whether the id map `file` maps the id `id` (as the namespace sees it); none where it cannot be read.
std::optional<bool> maps_id(const char* file, unsigned long long id) {
  const auto ranges = id_ranges(file);
  if (!ranges) return std::nullopt;
  for (const auto& [inside, size] : *ranges) {
    if (id >= inside && id - inside < size) return true;
  }
  return false;
}

// The ids that the process's user namespace shows for an owner or group it does not map: the
// kernel's overflow ids, which the namespace may map to a user and group of its own, so that a file
// given them would belong to neither its owner nor the process. None where the namespace maps every
// id (the initial one does); where the maps cannot be read (no /proc), the kernel's default ids.
// Every owner the namespace does not map reads as the same id, and so does the namespace's own user
// of that id: an entry of that owner cannot be told to be anyone's in particular.
constexpr unsigned long kDefaultOverflowId = 65534;

std::optional<uid_t> unmapped_uid() {
  if (maps_every_id("/proc/self/uid_map").value_or(false)) return std::nullopt;
  return static_cast<uid_t>(number_in("/proc/sys/kernel/overflowuid").value_or(kDefaultOverflowId));
}

std::optional<gid_t> unmapped_gid() {
  if (maps_every_id("/proc/self/gid_map").value_or(false)) return std::nullopt;
  return static_cast<gid_t>(number_in("/proc/sys/kernel/overflowgid").value_or(kDefaultOverflowId));
}

// Whether the capability `capability` is in the process's effective set (which counts in its own
// user namespace).
bool has_capability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

// Whether the process is in the group `group`, as the kernel counts it for a file's group: its
// effective group or one of its supplementary groups.
bool in_group(gid_t group) {
  if (group == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int filled = ::getgroups(count, groups.data());
  return filled > 0 && std::find(groups.begin(), groups.begin() + filled, group) != groups.begin() + filled;
}

// Makes a file under a hidden name that starts with `prefix` by `make` (true: made; else errno
// says why), trying another random name while the one tried exists already. The name made.
Expected<std::string, std::string> under_hidden_name(const std::string& prefix,
                                                     const std::function<bool(const std::string&)>& make) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name.push_back(kLetters[random() % (sizeof kLetters - 1)]);
    if (make(name)) return name;
    if (errno != EEXIST || attempt == 100) return unexpected(io_error(errno));
  }
}

// The kernel's protections of shared folders (fs.protected_symlinks = 1 and fs.protected_regular =
// 2, their strictest settings), kept whatever the machine's own settings, for root too: in a sticky
// folder that others may write, an entry that neither the process nor the folder's owner owns may
// have been put there by another user to lead the result elsewhere or into that user's hands. A
// link counts as such in a folder that everyone may write, an existing file also in one that its
// group may write. The kernel compares the real owners; here they are what the process's user
// namespace shows, where every owner it does not map reads as the overflow id (`unmapped`). Such an
// owner is never taken for the folder's, whose owner may read so too.

// OK, or "Io error: Permission denied" for a link of `owner` in `holder`, a folder: a link whose
// owner reads as the overflow id is never the process's own either, even where the process runs as
// that id (the kernel gives no way to ask whose a link is), so it is not followed.
Expected<Ok, std::string> not_planted_link(const struct stat& holder, uid_t owner) {
  if ((holder.st_mode & S_ISVTX) == 0 || (holder.st_mode & S_IWOTH) == 0) return Ok{};
  if (owner == unmapped_uid() || (owner != ::geteuid() && owner != holder.st_uid)) return unexpected(io_error(EACCES));
  return Ok{};
}

// What the open that judges an existing file must ask the kernel before it is replaced, where its
// owner reads as the overflow id and so cannot be told from its `stat`: whether it is the process's
// own, or whether the owner half of the kernel's sticky rename rule lets the process rename over it.
// Both are asked by opening it with O_NOATIME, which the kernel allows to the file's owner, or with
// CAP_FOWNER (effective) in a user namespace that maps that owner: that half itself, and whether the
// file is the process's own for a process without CAP_FOWNER, or in a namespace that does not map
// the overflow id (every owner that reads so is then unmapped). The kernel refuses the flag before
// the open takes effect: a file refused so is left as it was, no lease on it broken, no watcher told
// of an open. With CAP_FOWNER in a namespace that maps the overflow id, the flag passes on the file
// of that id's own user too: there the open file is asked as well (`ask_lease`, see
// owned_by_process), once that open broke any lease on it. Where the answer is no, the file is
// refused with `refusal`: a shared folder's EACCES as it is, the rename rule's EPERM as
// rename_refusal gives it.
struct Question {
  enum Kind { None, OwnedByProcess, OwnerRule } kind = None;
  int refusal = 0;
  bool ask_lease = false;
};

// The attributes that decide what may be renamed in a folder, and what keeps a file from being
// opened for writing.
struct Attributes {
  bool append_only = false;  // in a folder a file may be added, nothing renamed or removed
  bool immutable = false;    // nothing at all
};

// Those of the folder or file open as `entry` (O_PATH), read by statx from that descriptor, which
// needs no read permission (a folder the process may search and write but not read is one the
// result can be put in). None where the file system does not report them: the result then fails as
// it would have without this look, when it is put in place.
Attributes attributes_of(int entry) {
  struct statx seen {};
  if (::statx(entry, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, 0, &seen) != 0) return {};
  const auto reported = seen.stx_attributes_mask & seen.stx_attributes;
  return {(reported & STATX_ATTR_APPEND) != 0, (reported & STATX_ATTR_IMMUTABLE) != 0};
}

// Why the process may not have the access `mode` to the file or folder open as `entry` (O_PATH), as
// the kernel's access check answers it with the effective ids, without opening anything: its
// permissions or ACL (EACCES), a read-only mount (EROFS), the immutable attribute (EPERM). 0 where
// it may, and where the check gives no such answer: a kernel without faccessat2 (called itself,
// since glibc's faccessat makes its ENOSYS an EINVAL for AT_EMPTY_PATH), or a filter that refuses
// the call. Asked of a file with W_OK, whether open() would refuse to write it at all (an
// append-only file and a running program pass); of a folder with W_OK | X_OK, what rename() refuses
// before its sticky rule (an append-only folder passes: rename() asks its permissions first).
int access_refusal([[maybe_unused]] int entry, [[maybe_unused]] int mode) {
#ifdef SYS_faccessat2
  if (::syscall(SYS_faccessat2, entry, "", mode, AT_EMPTY_PATH | AT_EACCESS) == 0) return 0;
  if (errno == EACCES || errno == EROFS || errno == EPERM) return errno;
#endif
  return 0;
}

// The refusal of the file open as `file` (O_PATH) in `folder` that the kernel's sticky rule would
// not let the process rename over, given in the order the kernel's own refusals come, so that the
// text is the one open(path, "w") or rename() would give: what open() refuses first (a file the
// process may not write at all, then an append-only one, "Operation not permitted"), then what
// rename() refuses before its sticky rule (a folder the process may not write and search), and only
// then the rule's own "Operation not permitted".
std::string rename_refusal(int folder, int file) {
  if (const int refusal = access_refusal(file, W_OK); refusal != 0) return io_error(refusal);
  if (attributes_of(file).append_only) return io_error(EPERM);
  if (const int refusal = access_refusal(folder, W_OK | X_OK); refusal != 0) return io_error(refusal);
  return io_error(EPERM);
}

// The question for the file `st` (open as `file`, O_PATH) in `folder` (None: it may be replaced as
// far as its folder goes), or why it is not replaced: one planted there (above), or one the kernel
// would not let this process rename over (rename_refusal), which is better said before the result
// is written than after. In a sticky folder the kernel lets a process rename over a file it owns, or
// any file of a folder it owns; otherwise only with CAP_FOWNER (in the effective set) in a user
// namespace that maps both the file's owner and its group. A group read as the overflow id counts as
// unmapped: no look that changes nothing tells the namespace's own group of that id from an
// unmapped one.
Expected<Question, std::string> may_replace(int folder, int file, const struct stat& st) {
  struct stat holder {};
  if (::fstat(folder, &holder) != 0) return unexpected(io_error(errno));
  if ((holder.st_mode & S_ISVTX) == 0) return Question{};
  const bool shared = (holder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const uid_t self = ::geteuid();
  const std::optional<uid_t> unmapped = unmapped_uid();
  if (unmapped && st.st_uid == *unmapped) {
    // Whose file this is only the kernel can say: where the process runs as the overflow id too, it
    // may be its own, which a folder's owner cannot tell from another's (the kernel lets the owner
    // of a folder rename over anything in it, so a shared folder of its own is no safer).
    if (self == *unmapped) {
      // O_NOATIME tells, unless CAP_FOWNER covers an owner of that id the namespace maps (without
      // /proc the map is not known: it may).
      const bool ask_lease =
          has_capability(CAP_FOWNER) && maps_id("/proc/self/uid_map", *unmapped).value_or(true);
      if (shared) return Question{Question::OwnedByProcess, EACCES, ask_lease};
      if (holder.st_uid == self) return Question{};
      return Question{Question::OwnedByProcess, EPERM, ask_lease};
    }
    if (shared) return unexpected(io_error(EACCES));
    if (holder.st_uid == self) return Question{};
    // The namespace's own user of the overflow id is mapped; an unmapped owner is not.
    if (has_capability(CAP_FOWNER) && st.st_gid != unmapped_gid()) return Question{Question::OwnerRule, EPERM};
    return unexpected(rename_refusal(folder, file));
  }
  if (shared && st.st_uid != self && st.st_uid != holder.st_uid) return unexpected(io_error(EACCES));
  if (st.st_uid == self || holder.st_uid == self) return Question{};
  if (has_capability(CAP_FOWNER) && st.st_gid != unmapped_gid()) return Question{};
  return unexpected(rename_refusal(folder, file));
}

// Whether the kernel counts the file open as `file` as the process's own (its owner is the process's
// file-system uid): only the owner of a file may give up a lease on it (CAP_LEASE counts only in the
// initial user namespace, which maps every id and so never asks), and a descriptor that holds none
// has none to give up (EAGAIN). The question itself changes nothing, but it is asked of the file
// opened for writing, an open that broke any other process's lease on it. Any other answer (a
// security module's, or a file system's without leases) is not a clear yes.
bool owned_by_process(int file) { return ::fcntl(file, F_SETLEASE, F_UNLCK) == 0 || errno == EAGAIN; }

// The file the process found as `seen` (`file`, its O_PATH descriptor, named `name` in `folder`)
// opened for writing as open(path, "w") would open it, without truncating it: whether the process
// may write it is judged by that open, so a running program (ETXTBSY), an append-only or immutable
// file (EPERM), one the process may not write (EACCES) are refused. A file another process holds a
// lease on is waited for as open() waits, until the holder gives it up or the kernel's lease-break
// time ends: the open (non-blocking, so that the wait can be stopped) is tried again every
// interrupt::kPollInterval while `keep_waiting` (null: always) says so; when it stops the wait, the
// failure is "Resource temporarily unavailable", which the caller names by what stopped it. The file
// is reopened through /proc, so that it is the one found; without /proc by its name, which must
// still be that file. This open also answers `question` (may_replace) by carrying O_NOATIME, and
// the file is refused with its refusal where the answer is no. The kernel looks at that flag after
// the file's permissions and attributes and before the open takes effect (a lease is broken only by
// an open that passed): a file the process may not write is refused as open() refuses it (EACCES),
// and an EPERM is the flag's only where the file has neither the append-only nor the immutable
// attribute (which refuse any open for writing: EPERM, as open() gives it), read by statx from
// `file`; it may also be a security module's, no clear yes either. Where the flag's yes is not a
// clear one, the open file is asked whether it is the process's own. The flag is looked at before
// the mount's write check too, so a no that stands for the rename rule's EPERM is given as
// rename_refusal gives it: a read-only mount, or a folder the process may not write, comes first
// there as it would for open() or rename(). A shared folder's EACCES is the refusal itself.
Expected<UniqueFd, std::string> open_for_writing(int folder, const std::string& name, int file,
                                                 const struct stat& seen, Question question,
                                                 const std::function<bool()>& keep_waiting) {
  const bool asking = question.kind != Question::None;
  const int for_writing = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (asking ? O_NOATIME : 0);
  const std::string through_proc = "/proc/self/fd/" + std::to_string(file);
  auto open_once = [&] {
    UniqueFd opened(::open(through_proc.c_str(), for_writing));
    if (opened.get() < 0 && errno == ENOENT) opened.reset(::openat(folder, name.c_str(), for_writing | O_NOFOLLOW));
    return opened;
  };
  UniqueFd opened = open_once();
  while (opened.get() < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (keep_waiting && !keep_waiting()) return unexpected(io_error(EAGAIN));
    std::this_thread::sleep_for(interrupt::kPollInterval);
    opened = open_once();
  }
  const auto refused = [&] {
    return question.refusal == EPERM ? rename_refusal(folder, file) : io_error(question.refusal);
  };
  if (opened.get() < 0 && errno == EPERM && asking) {
    const Attributes attributes = attributes_of(file);
    if (attributes.append_only || attributes.immutable) return unexpected(io_error(EPERM));
    return unexpected(refused());
  }
  struct stat now {};
  if (opened.get() < 0 || ::fstat(opened.get(), &now) != 0) return unexpected(io_error(errno));
  if (!same_file(now, seen)) return unexpected(io_error(ENOENT));  // replaced meanwhile
  if (question.kind == Question::OwnedByProcess && question.ask_lease && !owned_by_process(opened.get())) {
    return unexpected(refused());
  }
  return opened;
}

// Whether `file` (a descriptor) is the root of a mount, such as a file bind-mounted over another:
// the kernel renames nothing over it (EBUSY).
bool mount_root(int file) {
  struct statx seen {};
  return ::statx(file, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, 0, &seen) == 0 &&
         (seen.stx_attributes_mask & seen.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The writable descriptor of the existing entry `st` (`file`, its O_PATH descriptor) named `name` in
// `folder` (whose attributes are `attributes`), or why it is not replaced: a folder ("Is a
// directory"), anything else that is not a regular file, a file the folder's owner rules keep
// (may_replace), a mount point ("Device or resource busy"), a folder where nothing may be renamed
// ("Operation not permitted"), and what opening it for writing refuses (open_for_writing, which
// waits for a lease and asks what may_replace leaves to the kernel). An empty descriptor when `open`
// is false: the file was judged so before, and keeps the answers it had then.
Expected<UniqueFd, std::string> judge_existing(int folder, const std::string& name, int file, const struct stat& st,
                                               Attributes attributes, bool open,
                                               const std::function<bool()>& keep_waiting) {
  if (S_ISDIR(st.st_mode)) return unexpected(io_error(EISDIR));
  // Renaming over a device, FIFO or socket would replace the node itself.
  if (!S_ISREG(st.st_mode)) return unexpected(std::string("Io error: not a regular file"));
  auto question = may_replace(folder, file, st);
  if (!question) return unexpected(std::move(question.error()));
  if (mount_root(file)) return unexpected(io_error(EBUSY));
  if (attributes.append_only || attributes.immutable) return unexpected(io_error(EPERM));
  if (!open) return UniqueFd();
  return open_for_writing(folder, name, file, st, *question, keep_waiting);
}

// The file that opening `path` for writing reaches, found as the kernel finds it (walk_path), where
// a link is followed only if its folder's protections allow it (see not_planted_link). A folder ends the
// walk as ".", a file to be made has no `st`. The kernel's own links are followed by the kernel; one
// that is the last name is then walked by its text, which must lead to the same file.
Expected<WalkEnd, std::string> reach(const std::string& path) {
  WalkRules rules;
  rules.kernel_links = true;
  rules.last_may_be_missing = true;
  rules.may_follow = [](int folder, const struct stat& link) {
    struct stat holder {};
    if (::fstat(folder, &holder) != 0) return errno;
    return not_planted_link(holder, link.st_uid) ? 0 : EACCES;
  };
  auto reached = walk_path(AT_FDCWD, path, rules);
  if (!reached && reached.error() == ELOOP) return unexpected(io_error(ELOOP) + ": " + to_utf8_lossy(path));
  if (!reached) return unexpected(io_error(reached.error()));
  // The kernel's link to a folder or a special file counts as that, which the caller refuses.
  if (!reached->kernel_link || !S_ISREG(reached->st->st_mode)) return std::move(*reached);
  // A file is replaced under a name: the one its text gives, if that is still the file's. Any
  // failure on the way there means it has no such name.
  const std::string no_name = "Io error: the file has no name to replace: " + to_utf8_lossy(path);
  auto text = read_link(reached->folder.get(), reached->name);
  if (!text || text->front() != '/') return unexpected(no_name);
  rules.last_may_be_missing = false;
  rules.links_before = reached->links;
  auto named = walk_path(AT_FDCWD, *text, rules);
  if (!named) return unexpected(no_name);
  const struct stat& file = *reached->st;
  const struct stat& there = *named->st;
  // A second kernel's link to a file has no name either.
  if (named->kernel_link ? S_ISREG(there.st_mode) : !same_file(there, file)) {
    return unexpected(no_name);
  }
  return std::move(*named);
}

}  // namespace

Expected<Ok, std::string> PlacedFile::create(std::string_view path, std::function<bool()> keep_waiting) {
  keep_waiting_ = std::move(keep_waiting);
  if (path.find('\0') != std::string_view::npos) return std::string("Io error: file name contained an unexpected NUL byte");
  // The kernel takes a path of at most PATH_MAX bytes with its closing NUL.
  if (path.size() >= PATH_MAX) return io_error(ENAMETOOLONG);
  auto reached = reach(std::string(path));
  if (!reached) return reached.error();
  folder_ = std::move(reached->folder);
  name_ = reached->name;
  replacing_ = reached->st.has_value();
  const struct stat* replaced = replacing_ ? &*reached->st : nullptr;
  // A folder with the append-only attribute lets a file be added (a nameless file linked in) but
  // nothing renamed or removed; one with the immutable attribute, nothing at all. What would end in
  // a failed rename, or in a hidden file nobody may remove, is refused here.
  const Attributes attributes = attributes_of(folder_.get());
  append_only_ = attributes.append_only;
  // A file the caller may not write is not replaced behind its back. Its ACL is read through the
  // descriptor that judged it. The file judged stays held until the result is put in place: while
  // it is, no other file can have its inode number, which is how publish() knows it again.
  UniqueFd writable;
  if (replaced != nullptr) {
    auto judged = judge_existing(folder_.get(), name_, reached->file.get(), *replaced, attributes, true, keep_waiting_);
    if (!judged) return judged.error();
    writable = std::move(*judged);
    judged_ = *replaced;
    judged_file_ = std::move(reached->file);
  } else if (attributes.immutable) {
    return io_error(EPERM);
  }
  // Short enough for any file-name limit, whatever the length of the target's name.
  prefix_ = "." + name_.substr(0, 64) + ".part-";
  if (auto made = open_temporary(replaced); !made) return made;
  if (replaced == nullptr) return Ok{};
  return take_on(*replaced, writable.get());
}

// Gives the temporary file what the replaced file `replaced` (`writable`, a descriptor of it) has:
// its group where the process may set it, its ACL and permission bits while the process still owns
// the file (setting them takes ownership or CAP_FOWNER), its owner where the process may set it,
// and then its set-ID bits where they still may be set and stay. One that may not give the file
// another owner may still give it the replaced file's group, one it belongs to. An owner or group
// that the process's user namespace does not map reads as the overflow id, which names another user
// there (the namespace's own "nobody"): it cannot be kept, and the file keeps the writer's.
Expected<Ok, std::string> PlacedFile::take_on(const struct stat& replaced, int writable) {
  const bool owner_mapped = replaced.st_uid != unmapped_uid();
  const bool group_mapped = replaced.st_gid != unmapped_gid();
  if (group_mapped) (void)::fchown(fd_, static_cast<uid_t>(-1), replaced.st_gid);
  if (auto acl = copy_access_acl(writable); !acl) return acl;
  constexpr mode_t kSetIds = S_ISUID | S_ISGID;
  const mode_t mode = replaced.st_mode & 07777;
  if (::fchmod(fd_, mode & ~kSetIds) != 0) return io_error(errno);
  if (owner_mapped) (void)::fchown(fd_, replaced.st_uid, static_cast<gid_t>(-1));
  struct stat made {};
  if (::fstat(fd_, &made) != 0) return io_error(errno);
  // A set-ID bit stays only with the owner or group it belongs to, judged by the ids the file has
  // now: one for another owner or group would hand out that one's rights.
  mode_t set_ids = mode & kSetIds;
  if (!owner_mapped || made.st_uid != replaced.st_uid) set_ids &= ~mode_t{S_ISUID};
  if (!group_mapped || made.st_gid != replaced.st_gid) set_ids &= ~mode_t{S_ISGID};
  // They are those a truncating open() by this process would leave on the replaced file itself.
  // The kernel applies its own rule to this file when it is truncated below (which capability
  // counts, in which user namespace, and whether the process is in the file's group); it differs
  // only where the replaced file's owner is not mapped, which makes the namespace's CAP_FSETID
  // count for nothing there: set-group-ID then stays only with a member of the file's group, on a
  // file its group may not execute.
  if (!owner_mapped && ((mode & S_IXGRP) != 0 || !in_group(replaced.st_gid))) set_ids &= ~mode_t{S_ISGID};
  if (set_ids == 0) return Ok{};
  // Giving the owner cleared set-user-ID; a process that no longer owns the file and has no
  // CAP_FOWNER cannot set the bits again, and they are lost.
  if (::fchmod(fd_, (mode & ~kSetIds) | set_ids) != 0 && errno != EPERM) return io_error(errno);
  // Done here, not left to the first write: an empty result writes nothing.
  if (::ftruncate(fd_, 0) != 0) return io_error(errno);
  return Ok{};
}

// The temporary file: without a name in the target's folder where the file system can make one, so
// that nothing is left when the process dies on the way; elsewhere a hidden named file beside it.
Expected<Ok, std::string> PlacedFile::open_temporary(const struct stat* replaced) {
  const mode_t mode = replaced != nullptr ? 0600 : 0666;
  int fd = ::openat(folder_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd >= 0) {
    // It gets its name through /proc at the end; a process without /proc writes a named file.
    unnamed_ = fd;
    // Kernels before 6.0 left the umask out of such a file on a file system without ACLs: there
    // it is applied here, and where the umask cannot be read the file is made by name instead.
    bool applied = replaced != nullptr || keeps_acls(fd);
    std::optional<mode_t> umask = applied ? std::nullopt : reported_umask();
    if (umask && fchmod(fd, 0666 & ~*umask) != 0) return io_error(errno);
    if (::access(proc_path().c_str(), F_OK) != 0 || !(applied || umask)) {
      ::close(fd);
      unnamed_ = -1;
      fd = -1;
      errno = EOPNOTSUPP;
    }
  }
  if (fd < 0) {
    // EISDIR: a kernel that takes O_TMPFILE for O_DIRECTORY; the others: a file system without it.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return io_error(errno);
    // A named file could neither be renamed nor removed in an append-only folder.
    if (append_only_) return io_error(EPERM);
    return create_named(mode);
  }
  // The writer closes the one it is given; this one stays open to link the file in.
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) return io_error(errno);
  return Ok{};
}

// A hidden file beside the target, made as open() makes a file (mkstemp would force 0600).
Expected<Ok, std::string> PlacedFile::create_named(mode_t mode) {
  auto named = under_hidden_name(prefix_, [&](const std::string& name) {
    fd_ = ::openat(folder_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    return fd_ >= 0;
  });
  if (!named) return named.error();
  named_ = std::move(*named);
  return Ok{};
}

int PlacedFile::take_fd() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Expected<Ok, std::string> PlacedFile::publish() {
  // Held until this call ends: the result is then in place, or the call failed.
  const UniqueFd judged_file = std::move(judged_file_);
  if (unnamed_ >= 0) {
    auto link_as = [this](const std::string& name) {
      return ::linkat(AT_FDCWD, proc_path().c_str(), folder_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    };
    // A new target gets the file under its own name at once, so that a process killed at any
    // moment leaves the whole file or nothing. A file that is replaced (or that appeared there
    // meanwhile: a link would fail) is replaced by a rename from a hidden name.
    const bool linked = !replacing_ && link_as(name_);
    if (!linked) {
      if (!replacing_ && errno != EEXIST) return io_error(errno);
      // Where the folder has the append-only or immutable attribute (read again: it may have got
      // it while the result was written), the rename would fail and the hidden name could not be
      // removed again: the file is not linked in.
      const Attributes attributes = attributes_of(folder_.get());
      if (attributes.append_only || attributes.immutable) return io_error(EPERM);
      auto named = under_hidden_name(prefix_, link_as);
      if (!named) return named.error();
      named_ = std::move(*named);
    }
    ::close(unnamed_);
    unnamed_ = -1;
    if (linked) return Ok{};
  }
  auto renamed = [this]() -> Expected<Ok, std::string> {
    if (::renameat(folder_.get(), named_.c_str(), folder_.get(), name_.c_str()) != 0) return io_error(errno);
    named_.clear();
    return Ok{};
  };
  // A name with nothing at it is taken only while nothing is there (RENAME_NOREPLACE). What is at
  // the name (a file put there since create() looked, or the file being replaced) is looked at and
  // replaced only as a file found there at the start would be, by every rule create() applies (the
  // file create() judged, still held, is not opened again: its inode number is its own while it is
  // held); a file that vanishes again sends the rename back to the first way, a bounded number of
  // times. Another user may still put a file there between a look that found one and the rename:
  // that narrow race remains for a file being replaced, no rename flag replaces only a given file.
  // A file system without RENAME_NOREPLACE gets the look and a plain rename.
  constexpr int kMostTries = 10;
  bool exclusive = true;
  for (int attempt = 0; attempt < kMostTries; ++attempt) {
    if (attempt > 0 || replacing_) {
      UniqueFd entry(::openat(folder_.get(), name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat there {};
      if (entry.get() >= 0) {
        if (::fstat(entry.get(), &there) != 0) return io_error(errno);
        const bool judged_before = judged_file.get() >= 0 && same_file(there, judged_);
        auto judged = judge_existing(folder_.get(), name_, entry.get(), there, attributes_of(folder_.get()),
                                     !judged_before, keep_waiting_);
        if (!judged) return judged.error();
        return renamed();
      }
      if (errno != ENOENT) return io_error(errno);
      if (!exclusive) return renamed();
    }
    if (::renameat2(folder_.get(), named_.c_str(), folder_.get(), name_.c_str(), RENAME_NOREPLACE) == 0) {
      named_.clear();
      return Ok{};
    }
    if (errno == EINVAL || errno == ENOSYS) {
      exclusive = false;
    } else if (errno != EEXIST) {
      return io_error(errno);
    }
  }
  return io_error(EEXIST);
}

void PlacedFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  if (unnamed_ >= 0) ::close(unnamed_);
  judged_file_.reset();
  if (!named_.empty()) ::unlinkat(folder_.get(), named_.c_str(), 0);
  fd_ = unnamed_ = -1;
  named_.clear();
}

std::string PlacedFile::proc_path() const { return "/proc/self/fd/" + std::to_string(unnamed_); }

// Gives the file the access ACL of the replaced file (`replaced`, a descriptor of it), or none when
// that has none (a default ACL of the folder gave it one): a lost entry could widen what the file's
// group bits let through.
Expected<Ok, std::string> PlacedFile::copy_access_acl(int replaced) {
  auto read = [&](char* into, size_t size) { return ::fgetxattr(replaced, kAccessAcl, into, size); };
  std::string acl;
  for (int attempt = 0;; ++attempt) {
    ssize_t size = read(nullptr, 0);
    if (size < 0) {
      if (errno != ENODATA && errno != ENOTSUP) return io_error(errno);
      if (::fremovexattr(fd_, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) return io_error(errno);
      return Ok{};
    }
    acl.resize(static_cast<size_t>(size));
    size = read(acl.data(), acl.size());
    if (size >= 0) {
      acl.resize(static_cast<size_t>(size));
      break;
    }
    if (errno != ERANGE || attempt == 3) return io_error(errno);  // ERANGE: it grew meanwhile
  }
  if (names_unmapped_id(acl)) {
    return std::string("Io error: the file's ACL names a user or group that this process's user namespace does not map");
  }
  if (::fsetxattr(fd_, kAccessAcl, acl.data(), acl.size(), 0) != 0 && errno != ENOTSUP) return io_error(errno);
  return Ok{};
}

}  // namespace morvane::flight
