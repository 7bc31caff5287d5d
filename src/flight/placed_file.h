// Where a result file goes and how it gets there: the file a path reaches through its links, the
// temporary file beside it with the permissions the result must have, and its publication.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "util/expected.h"
#include "util/unique_fd.h"

namespace morvane::flight {

// A file being written for `path`, which replaces the file that path reaches (or becomes it) only
// when published; discarded otherwise. Failures are texts "Io error: ...", valid UTF-8: a path
// shown in one has each sequence that is not valid UTF-8 as U+FFFD.
class PlacedFile {
 public:
  PlacedFile() = default;
  PlacedFile(const PlacedFile&) = delete;
  PlacedFile& operator=(const PlacedFile&) = delete;
  ~PlacedFile() { discard(); }

  // Finds the file that opening `path` for writing reaches and makes the temporary file beside it.
  // A path text of PATH_MAX bytes or more fails as the kernel fails it ("Io error: File name too
  // long"), and one that ends in "/" names no file to write ("Io error: Is a directory", once the
  // folders before it were found). The path is followed as the kernel follows it, one folder
  // descriptor and one name at a time, so no resolved path is ever spelled out (it may be longer
  // than PATH_MAX). Every link on the way is
  // followed to what it names, which need not exist yet at the end (it is the file made), a
  // relative link text taken from the link's folder, as the kernel does; ".." needs search
  // permission on the folder it leaves and stays put at the root; more than 40 links fail ("Io
  // error: Too many levels of symbolic links: <path>"). The kernel's own links in /proc (a process's
  // root or cwd, a descriptor) are followed by the kernel, never by their text, so they lead where
  // open() leads; as the last name, one whose file is not found again under the link's text (a
  // deleted file, a memfd) is refused ("Io error: the file has no name to replace: <path>"). In a
  // sticky folder that everyone may write, a link owned by neither the process (its effective uid)
  // nor the folder's owner is not followed; in a sticky folder that its group or everyone may
  // write, an existing file owned by neither is not replaced ("Io error: Permission denied"),
  // whatever the kernel's own settings, for root too. In a user namespace that does not map every
  // id, an owner it does not map reads as the overflow id, as the folder's owner may: such an owner
  // is never the folder's, and its link there never the process's, so that link is not followed
  // and that file not replaced. Where the process itself runs as the overflow id, such a file may
  // be its own, which the open that judges the file asks the kernel by O_NOATIME (allowed only to
  // the file's owner, or with CAP_FOWNER over an owner the namespace maps), refused before the open
  // takes effect: its own is replaced; another's, or one the kernel gives no clear answer for, is
  // refused ("Io error: Permission denied"), in a shared folder of the process's own too, with no
  // lease on it broken. Only with CAP_FOWNER in its effective set, in a namespace that maps the
  // overflow id, does the flag pass on the file of that id's own user too: there the open file is
  // asked as well (only a file's owner may give up a lease on it), after that open broke any lease
  // on it. A file in a sticky folder that the kernel would not let the process rename over is
  // refused here, before anything is written ("Io error: Operation not permitted"): one that
  // neither the process nor the folder's owner owns, where the process has no CAP_FOWNER in its
  // effective set in a user namespace that maps the file's owner and group. Where that owner reads
  // as the overflow id, the judging open asks the kernel by O_NOATIME, which it allows only to the
  // file's owner or with CAP_FOWNER over an owner it maps; a group that reads so counts as
  // unmapped. Wherever the rule refuses (by what the file's owner and group read as, before any
  // open, or by that O_NOATIME), the kernel's access check (faccessat2, which opens nothing) is
  // asked first whether the process may write the file at all, and its refusal comes first (its
  // permissions or ACL: "Permission denied"; a read-only mount: "Read-only file system"; immutable:
  // "Operation not permitted"), then an append-only file's ("Operation not permitted"), then
  // whether it may write and search the folder, as rename() asks before its sticky rule (its
  // permissions or ACL: "Permission denied"; immutable: "Operation not permitted"); a kernel
  // without that call, or a filter that refuses it, leaves the rule's refusal. What the
  // open itself refuses comes before either answer: a file the process may not
  // write ("Io error: Permission denied"), an append-only or immutable one ("Io error: Operation
  // not permitted"), told apart from O_NOATIME's refusal by the file's attributes, read from its
  // O_PATH descriptor. A target that is not a regular file is refused ("Io error: not a regular
  // file"); so is one that is a mount point, which no rename replaces ("Io error: Device or
  // resource busy"). Whether the process may
  // write an existing target is judged by opening it for writing without truncating it, as
  // open(path, "w") does, and closing it again: what that open refuses is refused with its errno
  // (a running program: "Text file busy"; an append-only or immutable file: "Operation not
  // permitted"). A file another process holds a lease on is waited for as open() waits, checking
  // `keep_waiting` (null: none) at least every interrupt::kPollInterval; once it returns false the
  // call fails ("Io error: Resource temporarily unavailable") with nothing made, and the caller
  // names the failure by what stopped it. publish() waits the same way, by the same check. In a
  // folder with the immutable attribute nothing is made; in one with the append-only attribute only
  // a new target the file system can make without a name (nothing there can be renamed or
  // removed): the rest fails before anything is written ("Io error: Operation not permitted"),
  // where the attributes can be read (from the folder's O_PATH descriptor: no read permission is
  // needed). The temporary file has no name where the file system allows it (O_TMPFILE), else it
  // is a hidden ".<name>.part-XXXXXX". A new file gets what open(path, "w") would make there: the
  // kernel applies the umask or the folder's default ACL. One that replaces a file starts open to
  // its owner alone and then takes the replaced file's group where the process may set it, its
  // permission bits and ACL while the process still owns it, then its owner where the process may
  // set it, and last its set-ID bits. An owner or group that the process's user namespace does not
  // map (which it reads as the overflow id) is not kept: the file keeps the writer's owner, and the
  // group it was made with (the folder's, in a set-group-ID folder). An ACL that names a user or
  // group the namespace does not map cannot be set on the file: it is refused ("Io error: the
  // file's ACL names a user or group that this process's user namespace does not map"). A set-ID
  // bit goes with an owner or group that was not kept: set-user-ID where the file's owner is not
  // the replaced file's, set-group-ID where its group is not; a process that gave the file another
  // owner and has no CAP_FOWNER cannot set them again, and they are lost. Its set-ID bits are
  // otherwise those a truncating open() by the process would leave on the replaced file, even when
  // nothing is written to it: the file is truncated once its mode is set, and the kernel applies its
  // own rule: a process with CAP_FSETID in the initial user namespace keeps both; any other loses
  // set-user-ID, and set-group-ID where the group may execute the file, or where the process is not
  // in that group and has no CAP_FSETID in a user namespace that maps the file's owner and group
  // (worked out here where the replaced file's owner is not mapped, since the result's owner is
  // then the writer's).
  Expected<Ok, std::string> create(std::string_view path, std::function<bool()> keep_waiting = nullptr);

  // The descriptor to write the file through; the caller owns it from then on.
  int take_fd();

  // Gives the written file the target's name (after the writer closed its descriptor). A nameless
  // file for a new target is linked in under that name, so nothing else ever appears; one that
  // replaces a file (or one that appeared there meanwhile) is linked in under a hidden name and
  // renamed over the target, and a process killed between the two leaves that hidden file. The
  // folder's attributes are read again before that link: where the folder got the append-only or
  // immutable attribute while the result was written, the call fails ("Io error: Operation not
  // permitted") with nothing left; a temporary file that had a hidden name from the start stays
  // there, where nothing can remove it until the attribute is cleared. An attribute set between that
  // look and the link or rename (only root can set them) leaves the hidden file too: the
  // append-only one at the link, either one at the rename. A hidden file for a new
  // target is renamed only while nothing is at its name; what is there (the file replaced, or one
  // that appeared meanwhile) is replaced only where every rule create() applies to a file found at
  // the start lets it be (a regular file, the owner and folder rules, not a mount point, and opened
  // for writing, with what that open asks the kernel, unless it is the file create() judged, which
  // keeps the answers it had), else the call fails with nothing replaced
  // and nothing left. The file create() judged is held open (its O_PATH descriptor) until this call
  // ends or discard(), so that no other file can have its inode number meanwhile: only that file is
  // known again by its number. Another user may still put a file there between that look and the
  // rename of a file being replaced.
  Expected<Ok, std::string> publish();

  // Removes what was written, if it is still there.
  void discard();

 private:
  Expected<Ok, std::string> open_temporary(const struct stat* replaced);
  Expected<Ok, std::string> create_named(mode_t mode);
  Expected<Ok, std::string> take_on(const struct stat& replaced, int writable);
  Expected<Ok, std::string> copy_access_acl(int replaced);
  std::string proc_path() const;

  UniqueFd folder_;     // the target's folder (O_PATH), as the walk reached it
  std::string name_;    // there, of the file the result replaces or becomes
  std::string prefix_;  // of the hidden names beside it
  bool replacing_ = false;
  bool append_only_ = false;  // the folder's attribute as create() found it: nothing renamed or removed
  struct stat judged_ {};     // the file being replaced, as create() judged it
  UniqueFd judged_file_;      // that file (O_PATH), held until publish() ends or discard()
  std::function<bool()> keep_waiting_;  // while a leased file is waited for
  int fd_ = -1;         // for the writer, until it takes it
  int unnamed_ = -1;    // the file without a name, until it has one
  std::string named_;   // the file's name in the folder while it has one
};

}  // namespace morvane::flight
