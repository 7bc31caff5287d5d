"""Checks that the two gRPC stacks of the package cannot see each other's symbols.

The job-service client links Debian's gRPC C++, protobuf and OpenSSL; _arrow.so links the pyarrow
wheel's Flight library, which carries its own gRPC, protobuf, abseil and OpenSSL. They can share a
process only if neither side resolves a symbol in the other. The checks cover every Arrow library
of the wheel (`import pyarrow` loads most of them), each printed with the symbols at fault:

1. The wheel exports no symbol of its bundled gRPC, protobuf or upb runtime (instantiations of
   those templates over Arrow's own types are Arrow's and may be exported).
2. No symbol that the wheel imports is defined by a library of the Debian stack.
3. No symbol that the wheel exports is also exported by the Debian stack (the libraries that
   _internal and the test executable load, without the C and C++ runtime), apart from KNOWN_SHARED:
   libparquet exports the OpenSSL libcrypto it bundles, libarrow_compute the re2 (and abseil
   hooks) it bundles, and libarrow and libparquet the simdjson they bundle. Those would bind to Debian's copies if Debian's libraries were in the global symbol scope;
   they are not in a Python process, because extension modules are loaded RTLD_LOCAL and _arrow.so
   likewise. deps_bindings.py proves that on a running process; here they are only reported.
4. _arrow.so exports only its entry point and links nothing of the Debian stack but abseil: its time
   libraries (time zones) and what they use (the sanitizer build links some of those directly
   too), which the Debian side loads anyway: their names are in Debian's own inline
   namespace (absl::debian3), not the bundled abseil's, and checks 2 and 3 cover them too.
5. _internal (and the test executable) load no Arrow library by themselves.
"""

import argparse
import os
import re
import subprocess
import sys

# Exports of the wheel known to duplicate the Debian stack: (wheel library, Debian library, what).
KNOWN_SHARED = (
    ("libparquet", "libcrypto.so", "the OpenSSL libcrypto bundled for Parquet encryption"),
    ("libarrow_compute", "libre2.so", "the bundled re2"),
    ("libarrow_compute", "libabsl_", "the unversioned C hooks of the bundled abseil"),
    ("libarrow", "libsimdjson.so", "the bundled simdjson"),
    ("libparquet", "libsimdjson.so", "the bundled simdjson"),
)
# Libraries every C++ program shares (and the sanitizer runtimes of a sanitized build, which
# intercept the C library); symbols resolved there are expected on both sides.
BASE_LIBS = re.compile(r"^(libc|libm|libstdc\+\+|libgcc_s|ld-linux[-\w]*|libpthread|libdl|librt|linux-vdso|"
                       r"libasan|libubsan|liblsan|libtsan)\.so")
BUNDLED_C = re.compile(r"^(grpc_|gpr_|upb_|_upb|census_|address_sorting_)")
BUNDLED_CXX = re.compile(r"^((typeinfo|typeinfo name|vtable|VTT|guard variable|construction vtable) for )?"
                         r"(grpc|grpc_core|grpc_event_engine|grpc_impl|google::protobuf|upb)::")
# Vague-linkage C++ library entities that every C++ library may define identically.
STD_CXX = re.compile(r"^((typeinfo|typeinfo name|vtable|VTT|guard variable|construction vtable) for )?(std|__gnu_cxx)::")
LINKER_SYMBOLS = {"_init", "_fini", "_edata", "_end", "__bss_start"}
# The libraries of the Debian stack that _arrow.so may link (see 4.).
ARROW_MODULE_DEBIAN = re.compile(r"^libabsl_\w+\.so")


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def dynamic_symbols(path, defined):
    """Names of the dynamic symbols of `path` that it defines (or, with defined=False, imports)."""
    flag = "--defined-only" if defined else "--undefined-only"
    names = set()
    for line in run("nm", "-D", flag, "--format=posix", path).splitlines():
        parts = line.split()
        if parts:
            names.add(parts[0].split("@")[0])
    return names - LINKER_SYMBOLS


def demangle(names):
    names = sorted(names)
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


def needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", path))


def loaded_libraries(path):
    """name -> resolved path of every library that `path` pulls in when loaded (ldd)."""
    libs = {}
    for line in run("ldd", path).splitlines():
        m = re.match(r"\s*(\S+) => (\S+)", line)
        if m and m.group(2) != "not":
            libs[m.group(1)] = m.group(2)
    return libs


def report(failures, title, symbols, pretty):
    if symbols:
        shown = sorted(pretty.get(s, s) for s in symbols)
        failures.append(f"{title}: {len(shown)} symbol(s)\n    " + "\n    ".join(shown[:40]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pyarrow-dir", required=True)
    ap.add_argument("--so-version", required=True)
    ap.add_argument("--arrow-module", required=True)
    ap.add_argument("--module", required=True)
    ap.add_argument("--executable", action="append", default=[])
    args = ap.parse_args()

    failures, notes = [], []
    suffix = f".so.{args.so_version}"
    wheel = sorted(os.path.join(args.pyarrow_dir, f) for f in os.listdir(args.pyarrow_dir)
                   if f.startswith(("libarrow", "libparquet")) and f.endswith(suffix))
    if not any(os.path.basename(p) == f"libarrow_flight{suffix}" for p in wheel):
        failures.append(f"no libarrow_flight{suffix} in {args.pyarrow_dir}")
    wheel_defined, wheel_undefined, owner = set(), set(), {}
    for path in wheel:
        defined = dynamic_symbols(path, True)
        for s in defined:
            owner.setdefault(s, os.path.basename(path).split(".so")[0])
        wheel_defined |= defined
        wheel_undefined |= dynamic_symbols(path, False)
    pretty = demangle(wheel_defined | wheel_undefined)

    # 1. Bundled gRPC and protobuf kept hidden.
    leaked = {s for s in wheel_defined
              if BUNDLED_C.match(s) or (BUNDLED_CXX.match(pretty.get(s, s)) and "arrow::" not in pretty.get(s, s))}
    report(failures, "the pyarrow wheel exports symbols of its bundled gRPC/protobuf", leaked, pretty)

    # The Debian side: what _internal and the test executables load, minus the base libraries.
    stack = {}
    for path in [args.module] + args.executable:
        stack.update((name, lib) for name, lib in loaded_libraries(path).items() if not BASE_LIBS.match(name))
    stack.update((name, lib) for name, lib in loaded_libraries(args.arrow_module).items()
                 if ARROW_MODULE_DEBIAN.match(name))
    if not any(name.startswith("libgrpc++") for name in stack):
        failures.append(f"none of {[args.module] + args.executable} loads Debian's libgrpc++ (found: {sorted(stack)})")
    stack_defined, stack_owner = set(), {}
    for name, path in sorted(stack.items()):
        defined = dynamic_symbols(path, True)
        for sym in defined:
            stack_owner.setdefault(sym, name)
        stack_defined |= defined

    # 2. and 3. No symbol resolves across the two stacks, in either direction.
    report(failures, "symbols the wheel imports that Debian's gRPC stack defines", wheel_undefined & stack_defined, pretty)
    both = {s for s in wheel_defined & stack_defined if not STD_CXX.match(pretty.get(s, s))}
    for lib, debian, what in KNOWN_SHARED:
        known = {s for s in both if owner[s] == lib and stack_owner[s].startswith(debian)}
        if known:
            notes.append(f"known: {lib} exports {len(known)} symbols of {what}, also exported by Debian's "
                         f"{debian}*; harmless while both are loaded RTLD_LOCAL (deps_bindings checks it)")
        both -= known
    report(failures, "symbols exported by both the wheel and Debian's gRPC stack", both, pretty)

    # 4. _arrow.so: one export, no Debian gRPC.
    exports = dynamic_symbols(args.arrow_module, True)
    if exports != {"morvane_arrow_api"}:
        failures.append(f"{args.arrow_module} exports {sorted(exports)[:20]}, expected only morvane_arrow_api")
    arrow_needed = needed(args.arrow_module)
    bad = [n for n in arrow_needed if re.match(r"lib(grpc|gpr|protobuf|absl|upb|address_sorting|ssl|crypto)", n)
           and not ARROW_MODULE_DEBIAN.match(n)]
    if bad:
        failures.append(f"{args.arrow_module} links {bad}; it must use only the wheel's bundled stack "
                        "(and Debian's abseil for its time libraries)")
    if f"libarrow_flight.so.{args.so_version}" not in arrow_needed:
        failures.append(f"{args.arrow_module} does not link libarrow_flight.so.{args.so_version}: {arrow_needed}")

    # 5. Arrow only through the loader.
    for path in [args.module] + args.executable:
        arrow = [n for n in loaded_libraries(path) if n.startswith(("libarrow", "libparquet"))]
        if arrow:
            failures.append(f"{path} loads {arrow} by itself; Arrow must come only through _arrow.so")

    print(f"wheel libraries: {', '.join(os.path.basename(p) for p in wheel)}")
    for note in notes:
        print(note)
    print(f"Debian stack: {', '.join(sorted(stack))}")
    print(f"wheel exports {len(wheel_defined)} symbols, imports {len(wheel_undefined)}; "
          f"Debian stack exports {len(stack_defined)}")
    if failures:
        print("FAILED\n" + "\n".join(failures))
        return 1
    print("OK: the two gRPC stacks share no symbols")
    return 0


if __name__ == "__main__":
    sys.exit(main())
