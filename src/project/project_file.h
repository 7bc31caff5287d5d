// The project file of a run: where it is found, how it reads, and the errors of run preparation.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/values.h"
#include "yaml/yaml.h"
#include "util/expected.h"
#include "util/unique_fd.h"

namespace morvane::project {

enum class ParameterType : uint8_t { Str, Int, Float, Bool, Secret, Vault };

// "str", "int", "float", "bool", "secret", "vault".
const char* parameter_type_text(ParameterType type);

// A resolved value as it is sent.
struct SecretValue {
  std::string key;    // the key's name
  std::string value;  // base64 cipher text
};
struct VaultValue {
  std::string value;
};
struct ParameterValue {
  std::variant<std::string, int64_t, double, bool, SecretValue, VaultValue> v;
};

// A declared default that its declared type cannot take: resolution fails with "invalid value
// <value> of type <type>" where it uses it.
struct InvalidDefault {
  // The default's text form, cut as the error shows it. Declarations whose defaults are one node of
  // the file (through aliases) share it, and it counts once on the file's text bound.
  std::shared_ptr<const std::string> value;
};

// A secret default as declared: its cipher text, sent with the declaration's `key`, which only the
// declaration keeps.
struct SecretDefault {
  std::string value;
};

// A declared default as resolution uses it: none (also for a YAML null), the value its declared
// type makes of it (a secret's without its key), or an InvalidDefault. It is converted as the
// declaration is read, so nothing of the document's tree (a node's tag, a subtree that aliases
// repeat) outlives the reading.
using DeclaredDefault = std::variant<std::monostate, ParameterValue, SecretDefault, InvalidDefault>;

struct ParameterDefault {
  ParameterType type = ParameterType::Str;
  bool required = false;
  DeclaredDefault default_value;
  std::optional<std::string> description;
  std::optional<std::string> key;  // the key a secret default was encrypted with, sent with it
};

struct ProjectInfo {
  common::Uuid id;
  std::optional<std::string> name;
  std::optional<std::string> description;
};

struct ProjectFile {
  ProjectInfo project;
  std::map<std::string, ParameterDefault> parameters;  // ordered by name, byte order
};

// Why a run could not be prepared. Only `text()` reaches the user; causes are kept for debugging.
struct ProjectError {
  struct NoProjectFile {
    std::string dir;  // the project folder's path as the caller gave it
  };
  // The folder holds both project-file names. It is shown as `dir`, or where it has none (a folder
  // reached through a link, which the kernel cannot name), as the one that `link`, the project
  // file's name in the folder given, leads to.
  struct AmbiguousProjectFile {
    std::optional<std::string> dir;
    std::string link;
  };
  // The folder packed holds two project files, `parsed` and `other`, names in it: a project-file
  // name that leads to another file than the one parsed. The folder is shown as for
  // AmbiguousProjectFile.
  struct SecondProjectFile {
    std::optional<std::string> dir;
    std::string link;
    std::string parsed;
    std::string other;
  };
  struct Read {
    std::string cause;
  };
  struct Parse {
    std::string cause;
  };
  struct Archive {
    std::string cause;
  };
  struct Encryption {
    std::string cause;
  };
  struct InvalidValue {
    std::string value;  // the text form of the declared default
    ParameterType type;
  };
  // A kept file of the project folder is a symbolic link whose target lies outside the folder.
  struct LinkOutside {
    std::string name;
  };
  // The run request (its archive, or all of it) would pass kMaxRunRequestBytes.
  struct RequestTooLarge {};
  // A kept file was no longer the file the listing checked when it was read: another file, a link,
  // gone, or of another size; or the project file packed is not the one parsed.
  struct Changed {
    std::string name;
  };
  // The caller's interrupt check stopped the reading of the project file or the packing.
  struct Interrupted {};
  std::variant<NoProjectFile, AmbiguousProjectFile, SecondProjectFile, Read, Parse, Archive, Encryption,
               InvalidValue, LinkOutside, RequestTooLarge, Changed, Interrupted>
      v;

  // "no morvane_project.yaml found in <dir>", "both morvane_project.yml and .yaml found in <dir>;
  // remove one to avoid ambiguity", "both <parsed> and <other> found in <dir>; remove one to avoid
  // ambiguity" (in both, <dir> is "the folder that <link> leads to" where it has no path), "failed
  // to read project file", "failed to parse project file", "failed to create archive", "encryption
  // failed", "invalid value <value> of type <type>", "symbolic link <name> leads outside the project
  // folder", "run request larger than gRPC's message limit of 2147483647 bytes", "file <name>
  // changed while the project was packed", "interrupted". A value shown (a folder, a name) is cut to
  // its first 1,024 characters followed by "...", as a value in a log event is. The text is valid UTF-8: in a
  // folder's path, each sequence that is not becomes U+FFFD.
  std::string text() const;
};

template <class T>
using ProjectResult = Expected<T, ProjectError>;

// The largest run request that can be sent: gRPC serializes a message of at most 2^31 - 1 bytes,
// and hands a larger one to a check that aborts the process.
inline constexpr uint64_t kMaxRunRequestBytes = 2147483647;

// The YAML reader's bounds for a project file, those of every file a user writes.
inline constexpr yaml::Limits kProjectFileLimits = yaml::kUserFileLimits;

// The largest project file read: far more than any project's name and parameters need, and small
// enough that no step of reading it that runs without the interrupt check (libyaml growing the
// buffer of one long value, a copy or a scan of that value) takes more than some tens of
// milliseconds.
inline constexpr uint64_t kMaxProjectFileSize = uint64_t{16} << 20;

// Reads the text of a project file by the mapping rules (failure: Parse, with the reader's text).
// The calling thread's interrupt check (interrupt.h) runs after every MiB of text parsed, also
// inside one long comment or scalar, and after every MiB of texts copied or names compared as the
// document's fields are read (aliases may repeat long texts) and defaults rendered; when it fires,
// the call stops as Interrupted. The texts kept for defaults that their types cannot take count on
// what the file's scalars left of the reader's text bound: past it the file is Parse ("text length
// limit exceeded"), as one whose scalars pass it. A text longer than kMaxProjectFileSize is Parse
// ("file too large"), unread.
ProjectResult<ProjectFile> parse_project_file(std::string_view text);

// What identifies a regular file, and the times that any write or a new link count moves: a file
// rewritten in place, or made again with a reused inode number, has another stamp.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t size = 0;
  timespec changed{};   // st_ctim
  timespec modified{};  // st_mtim
};

FileStamp stamp_of(const struct stat& st);
bool operator==(const FileStamp& a, const FileStamp& b);

// The largest file that can be packed (an archive entry without zip64).
inline constexpr uint64_t kMaxEntrySize = 0xFFFFFFFFull;

// How many bytes of a file are read between two runs of the caller's interrupt check, while the
// project file is read, checked and parsed and while the project is packed (Deflate needs some
// 30 ms for a MiB that it cannot shrink, so that a stop comes well within 0.3 s also on a busy
// machine).
inline constexpr uint64_t kBytesPerInterruptCheck = uint64_t{1} << 20;

// A project as a run uses it: its folder, held open so that everything packed comes from the
// folder the record was read in, whatever is renamed in its place meanwhile, and the file the
// record was parsed from, whose bytes as parsed are the ones packed.
struct FoundProject {
  UniqueFd folder;  // O_RDONLY | O_DIRECTORY: the folder the project file lies in
  ProjectFile project;
  std::string text;       // the project file's bytes, as they were parsed
  std::string file_name;  // the project file's name in `folder` (a link's: its target's name there)
  FileStamp file;         // the project file as it was opened for reading, before its first byte
  // The name it was found by in the folder given ("morvane_project.yml" or ".yaml"), and whether
  // that folder is `folder` (else the name is a link to a file in another folder).
  std::string found_name;
  bool in_folder_given = true;
  // `folder` for error texts: as given, or as the kernel names another one; none where it cannot.
  std::optional<std::string> folder_text;
};

// Which project-file names of the folder open as `folder` lead to something (links followed). Both
// at once: a run of that folder would not know which one is meant (AmbiguousProjectFile), whether
// it is the folder given or one a link leads to.
struct ProjectFileNames {
  bool yml = false;   // "morvane_project.yml"
  bool yaml = false;  // "morvane_project.yaml"
  bool both() const { return yml && yaml; }
};
ProjectFileNames project_file_names(int folder);

// Opens `project_dir` first, then finds the one project file below it ("morvane_project.yml" or
// ".yaml") and reads it. A project file that is a symbolic link is followed one name at a time
// (below_folder.h) and the folder of the file it leads to is the one held. Nothing is opened for
// reading before it is known to be a regular file: the file is looked at O_PATH (a link by where
// its walk ends), and what is not a regular file is Read, never opened; nor is one larger than
// kMaxProjectFileSize ("file too large"). The file looked at is then opened
// for reading (open_to_read) and must be the same file (else Changed, naming it). While it is
// read, checked to be UTF-8 and parsed, the calling thread's interrupt check (interrupt.h) runs
// after every MiB, and once more after any failure; when it fires, the call stops as Interrupted.
// Memory that cannot be had for its text is Read (ENOMEM's text).
// `project_dir` is opened as given (one that holds a NUL is Read: the kernel would take only the
// path before it); error texts show it in that form.
ProjectResult<FoundProject> find_project_file(const std::filesystem::path& project_dir);

}  // namespace morvane::project
