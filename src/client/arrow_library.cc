// Locating, loading and checking _arrow.so; see arrow_library.h for the contract.
#include "client/arrow_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <mutex>

#include "morvane/arrow_build.h"

namespace morvane::client {
namespace {

std::string last_dl_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

std::string executable_path() {
  char buf[PATH_MAX];
  // readlink does not end the buffer with a terminator, so one byte is held back and the returned
  // length builds the string; a failure (-1) or an empty link gives an empty path, which
  // loader_directory turns into its own empty result.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Loads the wheel's Arrow libraries from `dir` so that _arrow.so's dependencies resolve to them
// by soname. After `import pyarrow` libarrow is already mapped and dlopen only takes a reference.
Expected<Ok, std::string> preload_pyarrow_libraries(const std::string& dir) {
  // The libraries are opened in the order of kPyarrowLibraries; the first one that fails stops the
  // loop, and those already opened stay mapped.
  for (const char* name : kPyarrowLibraries) {
    std::string path = dir + "/" + name;
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
      return unexpected("failed to load " + path + " (pyarrow " + std::string(kPyarrowBuildVersion) +
                        " or a release with the same library version is required): " + last_dl_error());
    }
  }
  return Ok{};
}

}  // namespace

std::string loader_directory() {
  Dl_info info{};
  // dladdr on the address of this very function finds the object that holds the code: the module,
  // or a test executable.
  if (dladdr(reinterpret_cast<const void*>(&loader_directory), &info) == 0) return {};
  std::string path = info.dli_fname != nullptr ? info.dli_fname : "";
  // The main executable may be reported by its argv[0], which can be relative or bare.
  if (path.empty() || path.front() != '/') {
    char resolved[PATH_MAX];
    // A relative name with a slash is resolved against the current directory; a bare name, or one
    // realpath cannot resolve, falls back to the /proc/self/exe link.
    if (!path.empty() && path.find('/') != std::string::npos && realpath(path.c_str(), resolved) != nullptr) {
      path = resolved;
    } else {
      path = executable_path();
    }
  }
  size_t slash = path.rfind('/');
  if (path.empty() || slash == std::string::npos) return {};
  // Example: "/a/b/_internal.so" gives "/a/b", while "/x.so" has its slash at 0 and gives "/"
  // rather than an empty text.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

Expected<const MorvaneArrowApi*, std::string> load_arrow_library_at(const std::string& path,
                                                                     const std::string& pyarrow_dir) {
  // The preload comes first so that the dlopen below finds the wheel's libraries already mapped
  // when it resolves dependencies by soname.
  if (!pyarrow_dir.empty()) {
    auto preloaded = preload_pyarrow_libraries(pyarrow_dir);
    if (!preloaded) return unexpected(std::move(preloaded.error()));
  }
  // Never closed: Arrow starts threads and registers process-wide state while it loads.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return unexpected("failed to load the Arrow library of morvane (" + path + "): " + last_dl_error());
  }
  dlerror();
  void* symbol = dlsym(handle, flight::kArrowEntryName);
  if (symbol == nullptr) {
    return unexpected("the Arrow library of morvane (" + path + ") has no entry point " +
                      std::string(flight::kArrowEntryName));
  }
  const MorvaneArrowApi* api = reinterpret_cast<MorvaneArrowEntry>(symbol)();
  // The table is refused when the versions differ or when it is smaller than the struct this build
  // reads, so no field past its end is ever used; a matching version with a short table_size still
  // fails.
  if (api == nullptr || api->abi_version != flight::kArrowAbiVersion || api->table_size < sizeof(MorvaneArrowApi)) {
    std::string found = api == nullptr ? std::string("none") : std::to_string(api->abi_version);
    return unexpected("the Arrow library of morvane (" + path + ") has interface version " + found +
                      ", this module expects " + std::to_string(flight::kArrowAbiVersion) +
                      "; the two files come from different builds");
  }
  return api;
}

Expected<const MorvaneArrowApi*, std::string> load_arrow_library(const std::string& pyarrow_dir) {
  // The mutex serializes first loads across threads, so two callers do not both run the load; only
  // a success sets `loaded`.
  static std::mutex mutex;
  static const MorvaneArrowApi* loaded = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  // Once a load has succeeded, the `pyarrow_dir` of later calls is ignored.
  if (loaded != nullptr) return loaded;
  std::string dir = loader_directory();
  if (dir.empty()) return unexpected(std::string("cannot locate the file of the morvane._internal module"));
  auto api = load_arrow_library_at(dir + "/" + flight::kArrowLibraryName, pyarrow_dir);
  if (api) loaded = *api;
  return api;
}

}  // namespace morvane::client
