// The project archive of a run: the project folder's top-level code files zipped in memory.
#pragma once

#include <cstdint>
#include <string>

#include "project/project_file.h"

namespace morvane::project {

// Whether a file name of the project folder goes into the archive: names ending in ".py" or
// ".sql" (case-sensitive), the two project file names and "requirements.txt".
bool is_kept_name(std::string_view name);

// Zips the kept files that lie directly in the folder of `project` (held open: nothing is looked
// up by its path), in listing order: Deflate level 6, time 1980-01-01 00:00:00, mode 0o100644,
// names without folders. Only regular files are read: a symbolic link is followed when its target
// lies inside the folder (else LinkOutside), a directory or unreadable file is Read, a FIFO, socket
// or device is Archive; nothing blocks. Each file is read while the archive is written, one at a
// time, and it must be the file the listing checked: looked at O_PATH below the folder with no
// link on the way (an inside link by its target's path) and opened for reading only when it has
// the listed stamp (device, inode, size, change and modification times), then opened through that
// look (open_to_read) with the same stamp, read to its end at that size, and with the same stamp
// once its last byte is read; anything else, and a file gone between its listing and its check,
// is Changed, naming the entry. The project file packed is the one parsed, with the bytes parsed
// (project.text), never read again: the entry that carries it (the name it was found by when its
// folder is the one packed, else its own name when that is packed) must be the file parsed (or a
// link to it) with the stamp it was parsed with (project.file), and so must any other kept name
// that leads to it; otherwise, and when the listing does not return the carrying entry, Changed,
// naming that entry. A project-file name that leads to the file parsed (a link or a hard link) is
// that file, so a folder reached through a link packs as it packs when run directly; a
// project-file name that leads to another file (in a folder reached through a link, or made
// meanwhile) is SecondProjectFile; both project-file names in the folder, wherever they lead, are
// AmbiguousProjectFile, as for a run of that folder. The calling thread's interrupt check
// (interrupt.h) runs while names are listed, between entries and after every MiB read inside one;
// when it fires, packing stops as Interrupted.
// Packing stops with RequestTooLarge as soon as the archive passes `max_bytes`: what limits a run
// is the packed size, not the files' own, since the archive is what the request carries.
ProjectResult<std::string> pack_project(const FoundProject& project, uint64_t max_bytes = kMaxRunRequestBytes);

}  // namespace morvane::project
