// The C interface between morvane._internal and the Arrow library _arrow.so that it loads at run time.
//
// _internal never links Arrow: it dlopens _arrow.so (built against the pyarrow wheel) on the first
// call that needs Arrow, looks up kArrowEntryName and checks the version of the table it returns.
// Only plain C types cross this boundary, so the two sides share no C++ ABI beyond the C library.
// Any change to the layout of the table or to the meaning of a member raises
// MORVANE_ARROW_ABI_VERSION.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The Arrow C data and stream interfaces (ArrowSchema, ArrowArray, ArrowArrayStream): plain C
// structs, header only; _internal needs the header of the pyarrow wheel but none of its libraries.
#include <arrow/c/abi.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MORVANE_ARROW_ABI_VERSION 5u

// Results of the query functions below; each names the exception the caller raises with the text.
enum MorvaneArrowStatus {
  MORVANE_ARROW_OK = 0,
  MORVANE_ARROW_INVALID_ENDPOINT = 1,  // MorvaneError, "invalid flight endpoint: <endpoint>"
  MORVANE_ARROW_QUERY_ERROR = 2,       // MorvaneQueryError with the text
  MORVANE_ARROW_SCHEMA_MISMATCH = 3,   // TypeError "All batches must have same schema"
  MORVANE_ARROW_TLS_SETUP = 4,         // the TLS client cannot be set up: a broken invariant (panic)
  MORVANE_ARROW_BAD_ARGUMENT = 5,      // a null or released argument: a fault of the caller
  MORVANE_ARROW_INTERRUPTED = 6,       // the query's interrupt check stopped a wait
};

// File formats of write_result_file.
enum MorvaneResultFormat {
  MORVANE_FORMAT_CSV = 1,
  MORVANE_FORMAT_JSON = 2,        // one JSON array of row objects
  MORVANE_FORMAT_JSON_LINES = 3,  // one row object per line
  MORVANE_FORMAT_PARQUET = 4,
};

// Where a query's result is fetched from. Texts are (pointer, size) pairs, not NUL-terminated.
typedef struct MorvaneFlightQuery {
  const char* endpoint;  // as the job announced it; "https://" is put in front unless it has a scheme
  size_t endpoint_size;
  const char* token;  // sent as "authorization: Bearer <token>" on every call
  size_t token_size;
  const char* trace_context;  // NULL: none; else the traceparent of the listing call
  size_t trace_context_size;
  int has_max_rows;
  uint64_t max_rows;  // sent as the criteria {"max_rows":n}; the stream stops after n rows (n < 2^63)
  // Bounds connecting, the listing and the wait for each DoGet's first answer (and for the next
  // message of a stream that has stalled); a result that keeps streaming is never cut. <= 0: none.
  double timeout_seconds;
  const char* tls_roots_pem;  // the roots trusted for an https endpoint (PEM); none: MORVANE_ARROW_TLS_SETUP
  size_t tls_roots_pem_size;
  // NULL, or the caller's interrupt check: run on the calling thread at least every 100 ms while
  // flight_fetch, or get_next of the stream it hands out (collect_stream and write_result_file
  // included), waits for the network. Nonzero stops that wait: flight_fetch returns
  // MORVANE_ARROW_INTERRUPTED, get_next EINTR (and the stream can be read on later), and
  // collect_stream and write_result_file return MORVANE_ARROW_INTERRUPTED. Calls that are given
  // up, or whose stream is released, are cancelled at once.
  int (*interrupted)(void);
  // Nonzero when the caller keeps every batch (collect_stream): each DoGet then reads ahead
  // without bound and the channel's receive window follows the bandwidth. Zero for a caller that
  // lets go of each batch before it reads the next (files, rows): each DoGet reads a bounded amount
  // ahead and the channel's receive window stays fixed, so a reader slower than the server holds
  // the server back instead of the result piling up in memory.
  int keeps_all;
} MorvaneFlightQuery;

// Functions of _arrow.so. Texts handed out through `char** error` are allocated by the library and
// released by the caller with free_text. Every function catches its own failures: none throws
// across the boundary or aborts on bad input.
typedef struct MorvaneArrowApi {
  uint32_t abi_version;  // MORVANE_ARROW_ABI_VERSION of the library's build
  uint32_t table_size;   // sizeof(MorvaneArrowApi) of the library's build
  const char* arrow_version;  // Arrow version the library was compiled against, e.g. "26.0.1"

  void (*free_text)(char* text);

  // Runtime version of the Arrow C++ library actually loaded (static text, not to be freed).
  const char* (*runtime_arrow_version)(void);

  // Connects, lists the flights ({"max_rows":...}) and reads the result schema; then moves into
  // *out a C stream of the result: get_next gives the batches as they arrive (never an empty one,
  // each checked to lie within its buffers), fetched with at most two DoGet calls in flight and one
  // endpoint's batches at a time. Nothing is fetched before the first get_next. get_schema gives
  // the schema of the first flight until get_next has handed out a batch, then that batch's
  // schema: a batch whose fields (names, types) differ from the first flight's keeps its own,
  // and each consumer decides whether to take it. get_next returns EIO for a failed item or a
  // malformed batch (the text from get_last_error is the MorvaneQueryError's), and EINTR when the
  // query's interrupt check stopped its wait; unlike plain C streams, reading may go on after
  // either and continues with the next item. get_next blocks on the network; call it without
  // holding the interpreter lock if others are to run meanwhile. Returns a MorvaneArrowStatus; on
  // failure *out is untouched and *error set.
  int (*flight_fetch)(const MorvaneFlightQuery* query, struct ArrowArrayStream* out, char** error);

  // Takes over *source (marks it released), reads it to its end and moves into *out a C stream of
  // the collected batches under the source's schema, sharing their buffers (for pyarrow.table).
  // The first failed item ends it (MORVANE_ARROW_QUERY_ERROR), and so does the first batch whose
  // fields differ from the source's schema (MORVANE_ARROW_SCHEMA_MISMATCH).
  int (*collect_stream)(struct ArrowArrayStream* source, struct ArrowArrayStream* out, char** error);

  // Takes over *source and writes it, one batch at a time and each under its own schema, to the
  // file at `path` (format: a MorvaneResultFormat): into a temporary file in the target's folder,
  // renamed over the target only when everything was written; on failure the temporary file is
  // removed and an existing target keeps its content. A replaced file keeps its permission bits.
  // A batch whose fields differ from the first one's is written as CSV while it has as many
  // columns, and as JSON always; Parquet refuses it. A batch without columns writes nothing.
  // The writing of one batch may take at most `timeout_seconds` (<= 0: no bound) from when it was
  // read from the source, and finishing the file as long again: past it the write fails with
  // "query execution timed out". `interrupted` (NULL: none) runs on the calling thread inside long
  // batches and at least every 100 ms while the write waits; nonzero stops the write
  // (MORVANE_ARROW_INTERRUPTED), as it stops the source's waits. Failures are
  // MORVANE_ARROW_QUERY_ERROR with the text ("Io error: ...", "Csv error: ...", "Json error: ...",
  // "Parquet argument error: ...", the timeout's or the failed item's own text).
  int (*write_result_file)(struct ArrowArrayStream* source, int format, const char* path, size_t path_size,
                           double timeout_seconds, int (*interrupted)(void), char** error);
} MorvaneArrowApi;

// The one exported symbol of _arrow.so. Returns a table with static lifetime.
typedef const MorvaneArrowApi* (*MorvaneArrowEntry)(void);
#define MORVANE_ARROW_ENTRY_NAME "morvane_arrow_api"

#ifdef __cplusplus
}  // extern "C"

namespace morvane::flight {
inline constexpr uint32_t kArrowAbiVersion = MORVANE_ARROW_ABI_VERSION;
inline constexpr const char kArrowEntryName[] = MORVANE_ARROW_ENTRY_NAME;
inline constexpr const char kArrowLibraryName[] = "_arrow.so";
}  // namespace morvane::flight
#endif
