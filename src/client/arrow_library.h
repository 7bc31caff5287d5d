// Finds and loads _arrow.so, the Arrow-linked half of the package, on the first call that needs it.
#pragma once

#include <string>

#include "flight/abi.h"
#include "util/expected.h"

namespace morvane::client {

// Loads _arrow.so from the directory of the shared object that holds this code (the _internal
// module; a test executable in tests) with RTLD_NOW | RTLD_LOCAL, looks up its entry and checks the
// interface version. The first success is kept for the life of the process and returned again by
// later calls; a failure is not kept, so a later call tries again.
//
// Call it only after `import pyarrow`: the Arrow libraries must be those of the imported wheel.
// `pyarrow_dir` is the directory that holds the wheel's libraries (pyarrow.get_library_dirs());
// when given, they are loaded from there first, so that they are found even when pyarrow is
// installed apart from this package. Not loaded and never unloaded: a library once mapped stays.
//
// Returns the library's function table (static lifetime), or a text naming the file and the step
// that failed.
Expected<const MorvaneArrowApi*, std::string> load_arrow_library(const std::string& pyarrow_dir = {});

// Loads the library at an explicit path, with the same checks, without keeping the result.
Expected<const MorvaneArrowApi*, std::string> load_arrow_library_at(const std::string& path,
                                                                     const std::string& pyarrow_dir = {});

// Absolute directory of the shared object (or executable) that holds this code; empty when it
// cannot be found.
std::string loader_directory();

}  // namespace morvane::client
