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

#ifdef __cplusplus
extern "C" {
#endif

#define MORVANE_ARROW_ABI_VERSION 1u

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

  // Connects to the Flight server at `location` (a URI such as "grpc://127.0.0.1:5005"), makes one
  // DoGet with the ticket bytes and counts the rows of the stream. A timeout of 0 or less means
  // none. Returns 0 and sets *rows, or returns -1 and sets *error.
  int (*flight_count_rows)(const char* location, const uint8_t* ticket, size_t ticket_size,
                           double timeout_seconds, int64_t* rows, char** error);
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
