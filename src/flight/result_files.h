// The result files of the query family: CSV, JSON array, JSON lines and Parquet, written batch by
// batch into a temporary file beside the target and renamed over it only when the whole result is in.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/type_fwd.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "flight/result_writer.h"
#include "util/expected.h"

namespace morvane::flight {

enum class FileFormat { Csv, JsonArray, JsonLines, Parquet };

// A failure of a writer or of the file, with the text that the caller raises ("Io error: ...",
// "Csv error: ...", "Json error: ...", "Parquet argument error: ..."), or a failed item of the result
// stream with its own text.
struct WriteError {
  std::string text;
  bool interrupted = false;  // the caller's interrupt check stopped the write
};

// What ends a write before the result does. A batch's writing may take at most `batch_timeout_seconds`
// from when it was taken from the source (the end of the source counts as one more, for finishing the
// file, and the call's start as one, for a leased target waited for); past it the write fails with
// "query execution timed out". <= 0: no bound. `interrupted` (null: none) runs on the calling
// thread between slices of a batch, at least every interrupt::kPollInterval while the write waits
// for its other threads or for a leased target, and once more with the deadline just before the
// finished file replaces the target; nonzero stops the write (WriteError::interrupted). The
// source's own waits are the source's matter.
struct WriteLimits {
  double batch_timeout_seconds = 0;
  int (*interrupted)() = nullptr;
};

// `fd` is owned by the writer from here on. Only the Parquet writer can fail to be created; it runs
// `poll` inside its batches (see make_parquet_writer).
arrow::Result<std::unique_ptr<ResultWriter>> make_result_writer(FileFormat format, int fd,
                                                                const std::shared_ptr<arrow::Schema>& schema,
                                                                Poll poll = nullptr);

// Pulls batches from `next` (nullptr: end; an error: a failed item whose text is kept as it is) and
// writes them to `path`: into a temporary file in the target's folder, which becomes the target
// when everything was written and finished. The temporary file has no name until then where the
// file system allows it (O_TMPFILE): a new target gets it under its own name, so a process killed
// on the way leaves nothing; a file being replaced is replaced by a rename from a hidden
// ".<name>.part-XXXXXX", which a kill between the link and the rename leaves. Elsewhere the
// temporary file is that hidden file from the start. On any failure the temporary file is removed
// and an existing target keeps its content. A replaced file keeps its permission bits and ACL, its
// owner where the process may set it and its group where the process may set that, with the set-ID
// bits a truncating open() by the process would leave on it, as the kernel's own rule decides, even
// for an empty result (set-user-ID only where the owner was kept and set-group-ID only where the
// group was, and never an owner or group that the process's user namespace does not map; a process
// without CAP_FOWNER that gave the file another owner loses them); an ACL that names a user or group
// the namespace does not map is refused before anything is written; a new one gets
// what open(path, "w") would make there (the umask, or the folder's default ACL). A link is written
// through: the file it names is replaced or made, a relative link text taken from the link's
// folder; a loop of links fails ("Io error: Too many levels of symbolic links: <path>") with
// nothing changed. In a sticky folder that everyone may write, a link that neither the process nor
// the folder's owner owns is not followed; in one that its group or everyone may write, an existing
// file that neither owns is not replaced ("Io error: Permission denied", nothing changed), whatever
// the kernel's own settings; from a user namespace, an owner it does not map is neither (see
// PlacedFile::create). A target that is not a regular file, or that the process may not
// write, is refused; one another process holds a lease on is waited for as open() waits, within the
// deadline of the call's start and with the interrupt check, which end the wait as they end a
// write, with nothing changed. A batch without columns holds no values and writes nothing, whatever
// number of rows it declares.
using BatchSource = std::function<arrow::Result<std::shared_ptr<arrow::RecordBatch>>()>;
Expected<Ok, WriteError> write_result_file(FileFormat format, std::string_view path,
                                           const std::shared_ptr<arrow::Schema>& schema, const BatchSource& next,
                                           const WriteLimits& limits = {});

}  // namespace morvane::flight
