// Finding and reading the project file of a run.
#include "project/project_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "common/uuid_text.h"
#include "log/log.h"
#include "project/below_folder.h"
#include "project/parameters.h"
#include "util/interrupt.h"
#include "util/path_walk.h"
#include "util/utf8.h"

namespace morvane::project {
namespace {

constexpr const char* kTypeTexts[] = {"str", "int", "float", "bool", "secret", "vault"};

ProjectError parse_error(std::string cause) { return ProjectError{ProjectError::Parse{std::move(cause)}}; }
ProjectError read_error(std::string cause) { return ProjectError{ProjectError::Read{std::move(cause)}}; }

// The readers below copy texts that aliases may repeat (within the reader's bound on the text):
// `check` counts what they copy and compare, and a reading it stops fails with any text, told by
// check.stopped().
constexpr const char* kStopped = "interrupted";

// A scalar read as text: plain, quoted or block; a number or boolean reads as it is written.
// Null is absent; a collection is refused.
Expected<std::optional<std::string>, std::string> optional_text(const yaml::Node& node, const char* field,
                                                                interrupt::WorkCheck& check) {
  if (node.is_null()) return std::optional<std::string>();
  if (!node.is_scalar()) return unexpected(std::string("invalid type for `") + field + "`, expected a string");
  if (check.stop_after(node.text.size())) return unexpected(std::string(kStopped));
  return std::optional<std::string>(node.text);
}

// The key of a mapping entry as text; only scalars name fields. Not a copy: a key may repeat a long
// text through an alias.
std::optional<std::string_view> key_text(const yaml::Node& key) {
  if (!key.is_scalar() || key.is_null()) return std::nullopt;
  return key.text;
}

Expected<ProjectInfo, std::string> read_project_info(const yaml::Node& node, interrupt::WorkCheck& check) {
  if (!node.is_mapping()) return unexpected(std::string("invalid type for `project`, expected a map"));
  ProjectInfo info;
  bool have_id = false, have_name = false, have_description = false;
  for (const auto& [k, v] : node.entries) {
    auto key = key_text(*k);
    if (!key) continue;
    if (*key == "id") {
      if (have_id) return unexpected(std::string("duplicate field `id`"));
      have_id = true;
      if (!v->is_scalar() || v->is_null()) return unexpected(std::string("invalid type for `id`"));
      auto id = common::parse_uuid(v->text);  // a text of no UUID's length is refused unread
      if (!id) return unexpected(std::move(id).error());
      info.id = *id;
    } else if (*key == "name" || *key == "description") {
      bool& seen = *key == "name" ? have_name : have_description;
      if (seen) return unexpected("duplicate field `" + std::string(*key) + "`");
      seen = true;
      auto text = optional_text(*v, *key == "name" ? "name" : "description", check);
      if (!text) return unexpected(std::move(text).error());
      (*key == "name" ? info.name : info.description) = std::move(*text);
    }
  }
  if (!have_id) return unexpected(std::string("missing field `id`"));
  return info;
}

Expected<ParameterDefault, std::string> read_declaration(const yaml::Node& node, InvalidDefaultTexts& invalid_texts,
                                                         interrupt::WorkCheck& check) {
  ParameterDefault decl;
  if (node.is_null()) return decl;
  if (!node.is_mapping()) return unexpected(std::string("invalid type for a parameter, expected a map"));
  bool seen[5] = {};
  static constexpr const char* kFields[] = {"type", "required", "default", "description", "key"};
  const yaml::Node* default_node = nullptr;
  for (const auto& [k, v] : node.entries) {
    auto key = key_text(*k);
    if (!key) continue;
    int field = -1;
    for (int i = 0; i < 5; ++i) {
      if (*key == kFields[i]) field = i;
    }
    if (field < 0) continue;
    if (seen[field]) return unexpected("duplicate field `" + std::string(*key) + "`");
    seen[field] = true;
    switch (field) {
      case 0: {
        bool known = false;
        if (v->is_scalar() && !v->is_null()) {
          for (int i = 0; i < 6; ++i) {
            if (v->text == kTypeTexts[i]) {
              decl.type = static_cast<ParameterType>(i);
              known = true;
            }
          }
        }
        if (!known) return unexpected(std::string("unknown parameter type"));
        break;
      }
      case 1:
        if (!v->is_scalar() || v->scalar_kind != yaml::ScalarKind::Bool) {
          return unexpected(std::string("invalid type for `required`, expected a boolean"));
        }
        decl.required = v->text[0] == 't' || v->text[0] == 'T';
        break;
      case 2:
        default_node = v.get();
        break;
      case 3:
      case 4: {
        auto text = optional_text(*v, kFields[field], check);
        if (!text) return unexpected(std::move(text).error());
        (field == 3 ? decl.description : decl.key) = std::move(*text);
        break;
      }
    }
  }
  // Converted once the type and key are known; a scalar's text is copied or read whole.
  if (default_node) {
    if (check.stop_after(default_node->is_scalar() ? default_node->text.size() : 0)) {
      return unexpected(std::string(kStopped));
    }
    auto converted = convert_parameter_default(*default_node, decl.type, decl.key.has_value(), invalid_texts, check);
    if (!converted) return unexpected(std::move(converted).error());
    decl.default_value = std::move(*converted);
  }
  return decl;
}

// Reads the project record and the declarations from `doc`, whose `text_bytes_left` (what the
// document's scalars left of the reader's text bound) the texts kept for defaults that their types
// cannot take count on. What the reading is done with goes as it goes, where no alias shows it:
// the root's entries that it skips, the project record once read, and each declaration once
// converted (its tags and texts, a node its default alone holds).
Expected<ProjectFile, std::string> read_project_document(yaml::Document& doc, interrupt::WorkCheck& check) {
  yaml::Unshared root(doc);
  if (!root->is_mapping()) return unexpected(std::string("the project file is not a map"));
  std::optional<size_t> project, parameters;  // their entries in the root
  for (size_t i = 0; i < root->entries.size(); ++i) {
    auto key = key_text(*root->entries[i].first);
    if (key && (*key == "project" || *key == "parameters")) {
      std::optional<size_t>& slot = *key == "project" ? project : parameters;
      if (slot) return unexpected("duplicate field `" + std::string(*key) + "`");
      slot = i;
    } else {
      root.give_up(i);
    }
  }
  if (!project) return unexpected(std::string("missing field `project`"));
  ProjectFile file;
  auto info = read_project_info(*root->entries[*project].second, check);
  if (!info) return unexpected(std::move(info).error());
  file.project = std::move(*info);
  root.give_up(*project);
  if (!parameters) return file;
  const yaml::Node& declared = *root->entries[*parameters].second;
  if (declared.is_null()) return file;
  if (!declared.is_mapping()) return unexpected(std::string("invalid type for `parameters`, expected a map"));
  // Always a view by now. An alias of the declarations could stand only in a node completed after
  // them (an anchor names its node once the node is complete, and the parser's anchor table went
  // with the parse), so not inside them; and every other entry of the root, with whatever alias
  // it held, has been given up. Kept as a guard: were it none, the declarations would only stay
  // whole until the tree goes.
  std::optional<yaml::Unshared> declarations = root.value(*parameters);
  InvalidDefaultTexts invalid_texts(doc.text_bytes_left);
  for (size_t i = 0; i < declared.entries.size(); ++i) {
    const yaml::Node& name = *declared.entries[i].first;
    if (!name.is_scalar() || name.is_null()) return unexpected(std::string("a parameter name must be a string"));
    auto decl = read_declaration(*declared.entries[i].second, invalid_texts, check);
    if (!decl) return unexpected(std::move(decl).error());
    if (check.stop_after_insert(name.text.size(), file.parameters.size())) return unexpected(std::string(kStopped));
    file.parameters.insert_or_assign(name.text, std::move(*decl));  // a later declaration wins
    if (declarations) declarations->give_up(i);
  }
  return file;
}

// Whether `name` of `folder` leads to anything, links followed.
bool exists_below(int folder, const char* name) {
  struct stat st;
  return ::fstatat(folder, name, &st, 0) == 0;
}

// The folder of a "found in" text: its path, or the folder a link leads to where it has none.
std::string folder_shown(const std::optional<std::string>& dir, const std::string& link) {
  return dir ? log::quoted_value(to_utf8_lossy(*dir)) : "the folder that " + log::quoted_value(link) + " leads to";
}

// The whole content of the regular file open as `fd` (of `size` bytes when opened). A file that
// grows past kMaxProjectFileSize meanwhile is refused.
ProjectResult<std::string> read_whole(int fd, uint64_t size) {
  std::string content;
  try {
    content.reserve(static_cast<size_t>(size));
    char buf[65536];
    for (uint64_t unchecked = 0;;) {
      if (unchecked >= kBytesPerInterruptCheck) {
        unchecked = 0;
        if (interrupt::requested()) return unexpected(ProjectError{ProjectError::Interrupted{}});
      }
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return unexpected(read_error(std::strerror(errno)));
      if (n == 0) break;
      if (content.size() + static_cast<size_t>(n) > kMaxProjectFileSize) {
        return unexpected(read_error("file too large"));
      }
      content.append(buf, static_cast<size_t>(n));
      unchecked += static_cast<uint64_t>(n);
    }
  } catch (const std::bad_alloc&) {
    return unexpected(read_error(std::strerror(ENOMEM)));
  }
  return content;
}

// Whether `text` is UTF-8, checked a MiB at a time with the interrupt check between (Interrupted).
ProjectResult<bool> is_utf8_text(std::string_view text) {
  while (!text.empty()) {
    size_t n = std::min<size_t>(text.size(), kBytesPerInterruptCheck);
    // Cut before a character's first byte; four continuation bytes in a row are no UTF-8 anyway.
    for (int back = 0; back < 3 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++back) {
      --n;
    }
    if (!is_utf8(text.substr(0, n))) return false;
    text.remove_prefix(n);
    if (!text.empty() && interrupt::requested()) return unexpected(ProjectError{ProjectError::Interrupted{}});
  }
  return true;
}

// The path by which the kernel names the folder open as `folder`; none where it cannot tell (no
// /proc, or a path longer than a page).
std::optional<std::string> folder_path(int folder) {
  std::string path(PATH_MAX, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(folder);
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size() || path[0] != '/') return std::nullopt;
  path.resize(static_cast<size_t>(n));
  return path;
}

// Reads the project file `name` of `folder` (the folder given as `given`), held from then on as
// the project's folder: looked at first (O_PATH, a link followed by its walk), opened for reading
// only once it is known to be a regular file, and then only that file.
ProjectResult<FoundProject> read_project_file(UniqueFd folder, std::string name, const std::string& given) {
  FoundProject found;
  found.found_name = name;
  found.folder_text = given;
  UniqueFd file(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0) return unexpected(read_error(std::strerror(errno)));
  if (S_ISLNK(st.st_mode)) {
    // A link: the folder held is the one its target lies in, opened from where the walk found it.
    auto end = follow_link(folder.get(), name);
    if (!end) return unexpected(read_error(std::strerror(end.error())));
    struct stat here {}, there {};
    if (::fstat(folder.get(), &here) != 0 || ::fstat(end->folder.get(), &there) != 0) {
      return unexpected(read_error(std::strerror(errno)));
    }
    found.in_folder_given = same_file(here, there);
    folder.reset(::openat(end->folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return unexpected(read_error(std::strerror(errno)));
    if (!found.in_folder_given) found.folder_text = folder_path(folder.get());
    name = std::move(end->name);
    file = std::move(end->file);
    st = end->st;
  }
  // A directory, FIFO, socket or device is never opened: opening some has effects of its own.
  if (!S_ISREG(st.st_mode)) return unexpected(read_error("not a regular file"));
  if (static_cast<uint64_t>(st.st_size) > kMaxProjectFileSize) return unexpected(read_error("file too large"));
  UniqueFd descriptors = open_descriptor_folder();
  UniqueFd reading(open_to_read(descriptors.get(), file.get(), folder.get(), name));
  if (reading.get() < 0) {
    if (errno == ELOOP || errno == ENOENT) return unexpected(ProjectError{ProjectError::Changed{name}});
    return unexpected(read_error(std::strerror(errno)));
  }
  struct stat opened {};
  if (::fstat(reading.get(), &opened) != 0) return unexpected(read_error(std::strerror(errno)));
  if (!S_ISREG(opened.st_mode) || !same_file(opened, st)) {
    return unexpected(ProjectError{ProjectError::Changed{name}});
  }
  if (static_cast<uint64_t>(opened.st_size) > kMaxProjectFileSize) return unexpected(read_error("file too large"));
  auto text = read_whole(reading.get(), static_cast<uint64_t>(opened.st_size));
  if (!text) return unexpected(std::move(text).error());
  auto utf8 = is_utf8_text(*text);
  if (!utf8) return unexpected(std::move(utf8).error());
  if (!*utf8) return unexpected(read_error("the project file is not UTF-8"));
  auto parsed = parse_project_file(*text);
  if (!parsed) return unexpected(std::move(parsed).error());
  found.folder = std::move(folder);
  found.project = std::move(*parsed);
  found.text = std::move(*text);
  found.file_name = std::move(name);
  found.file = stamp_of(opened);
  return found;
}

}  // namespace

const char* parameter_type_text(ParameterType type) { return kTypeTexts[static_cast<int>(type)]; }

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size), st.st_ctim, st.st_mtim};
}

bool operator==(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.changed.tv_sec == b.changed.tv_sec &&
         a.changed.tv_nsec == b.changed.tv_nsec && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec;
}

std::string ProjectError::text() const {
  struct Visitor {
    std::string operator()(const NoProjectFile& e) const {
      return "no morvane_project.yaml found in " + log::quoted_value(to_utf8_lossy(e.dir));
    }
    std::string operator()(const AmbiguousProjectFile& e) const {
      return "both morvane_project.yml and .yaml found in " + folder_shown(e.dir, e.link) +
             "; remove one to avoid ambiguity";
    }
    std::string operator()(const SecondProjectFile& e) const {
      return "both " + log::quoted_value(to_utf8_lossy(e.parsed)) + " and " + log::quoted_value(e.other) +
             " found in " + folder_shown(e.dir, e.link) + "; remove one to avoid ambiguity";
    }
    std::string operator()(const Read&) const { return "failed to read project file"; }
    std::string operator()(const Parse&) const { return "failed to parse project file"; }
    std::string operator()(const Archive&) const { return "failed to create archive"; }
    std::string operator()(const Encryption&) const { return "encryption failed"; }
    std::string operator()(const InvalidValue& e) const {
      return "invalid value " + e.value + " of type " + parameter_type_text(e.type);
    }
    std::string operator()(const LinkOutside& e) const {
      return "symbolic link " + log::quoted_value(e.name) + " leads outside the project folder";
    }
    std::string operator()(const RequestTooLarge&) const {
      return "run request larger than gRPC's message limit of " + std::to_string(kMaxRunRequestBytes) + " bytes";
    }
    std::string operator()(const Changed& e) const {
      return "file " + log::quoted_value(e.name) + " changed while the project was packed";
    }
    std::string operator()(const Interrupted&) const { return "interrupted"; }
  };
  return std::visit(Visitor{}, v);
}

ProjectResult<ProjectFile> parse_project_file(std::string_view text) {
  if (text.size() > kMaxProjectFileSize) return unexpected(parse_error("file too large"));
  auto doc = yaml::read_document(text, kProjectFileLimits);
  if (!doc && doc.error().interrupted) return unexpected(ProjectError{ProjectError::Interrupted{}});
  if (!doc) return unexpected(parse_error(doc.error().display()));
  interrupt::WorkCheck check;
  auto file = read_project_document(*doc, check);
  if (!file && check.stopped()) return unexpected(ProjectError{ProjectError::Interrupted{}});
  if (!file) return unexpected(parse_error(std::move(file).error()));
  return std::move(*file);
}

ProjectFileNames project_file_names(int folder) {
  return {exists_below(folder, "morvane_project.yml"), exists_below(folder, "morvane_project.yaml")};
}

ProjectResult<FoundProject> find_project_file(const std::filesystem::path& project_dir) {
  // The kernel takes a path up to its first NUL: one inside would name another folder.
  if (project_dir.native().find('\0') != std::string::npos) {
    return unexpected(read_error("file name contained an unexpected NUL byte"));
  }
  UniqueFd folder(::open(project_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    const int code = errno;
    struct stat st;
    // A file given as the folder holds no project file, as a folder without one does not.
    if (code == ENOTDIR && ::stat(project_dir.c_str(), &st) == 0) {
      return unexpected(ProjectError{ProjectError::NoProjectFile{project_dir.string()}});
    }
    return unexpected(read_error(std::strerror(code)));
  }
  const char* yml = "morvane_project.yml";
  const ProjectFileNames names = project_file_names(folder.get());
  if (names.both()) return unexpected(ProjectError{ProjectError::AmbiguousProjectFile{project_dir.string(), yml}});
  if (!names.yml && !names.yaml) return unexpected(ProjectError{ProjectError::NoProjectFile{project_dir.string()}});
  auto found = read_project_file(std::move(folder), names.yml ? yml : "morvane_project.yaml", project_dir.string());
  // A stop asked for while the reading failed on its own (between two checks) is still a stop, so
  // that the caller's Ctrl-C is not raised only after this failure was.
  if (!found && !std::holds_alternative<ProjectError::Interrupted>(found.error().v) && interrupt::requested()) {
    return unexpected(ProjectError{ProjectError::Interrupted{}});
  }
  return found;
}

}  // namespace morvane::project
