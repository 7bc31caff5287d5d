"""Checks, in a Python process set up like a user's, that no symbol binds across the two stacks.

A child interpreter loads the _internal module file the way `import` does (dlopen, RTLD_NOW |
RTLD_LOCAL), and a probe module linked the same way that surely uses Debian's gRPC, protobuf,
libcurl and OpenSSL, so that the whole Debian stack is in the process; then it imports pyarrow with its
Flight and Parquet modules, loads _arrow.so as the loader does, fetches rows from an in-process
Flight server through it and writes a Parquet file. The dynamic linker's binding trace
(LD_DEBUG=bindings) must show no binding from a library of the pyarrow wheel to a library of the
Debian stack, nor the other way round.

This is what makes the wheel's exported OpenSSL (libparquet bundles libcrypto with its symbols
visible, see deps_symbols.py) harmless here: the Debian libraries never enter the global scope.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

CHILD = r"""
import ctypes, os, sys, threading
workdir, arrow_module, *modules = sys.argv[1:]
flags = os.RTLD_NOW | os.RTLD_LOCAL
for module in modules:
    ctypes.CDLL(module, mode=flags)
import pyarrow as pa, pyarrow.flight as flight, pyarrow.parquet as pq

class Api(ctypes.Structure):
    _fields_ = [("abi_version", ctypes.c_uint32), ("table_size", ctypes.c_uint32),
                ("arrow_version", ctypes.c_char_p), ("free_text", ctypes.c_void_p),
                ("runtime_arrow_version", ctypes.c_void_p), ("flight_count_rows", ctypes.c_void_p)]

lib = ctypes.CDLL(arrow_module, mode=flags)
lib.morvane_arrow_api.restype = ctypes.POINTER(Api)
api = lib.morvane_arrow_api().contents
count_rows = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_double,
                              ctypes.POINTER(ctypes.c_int64), ctypes.POINTER(ctypes.c_char_p))(api.flight_count_rows)

class Server(flight.FlightServerBase):
    def do_get(self, context, ticket):
        return flight.RecordBatchStream(pa.table({"n": list(range(1234))}))

server = Server("grpc://127.0.0.1:0")
threading.Thread(target=server.serve, daemon=True).start()
rows, error = ctypes.c_int64(-1), ctypes.c_char_p()
rc = count_rows(f"grpc://127.0.0.1:{server.port}".encode(), b"t", 1, 20.0, ctypes.byref(rows), ctypes.byref(error))
server.shutdown()
if rc != 0 or rows.value != 1234:
    sys.exit(f"DoGet through _arrow.so failed: rc={rc} rows={rows.value} error={error.value}")
pq.write_table(pa.table({"n": [1, 2, 3]}), os.path.join(workdir, "t.parquet"))
assert pq.read_table(os.path.join(workdir, "t.parquet")).num_rows == 3
print("child ok")
"""

BINDING = re.compile(r"binding file (\S+) \[\d+\] to (\S+) \[\d+\]: \S+ symbol `([^']+)'")
DEBIAN_STACK = re.compile(r"/lib(grpc|gpr|protobuf|absl_\w+|upb|re2|cares|address_sorting|ssl|crypto|curl|z)\.so")


def is_wheel(path, pyarrow_dir):
    return os.path.dirname(os.path.realpath(path)) == os.path.realpath(pyarrow_dir)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module", action="append", required=True,
                    help="the _internal extension module file, and other modules linked like it")
    ap.add_argument("--arrow-module", required=True, help="_arrow.so")
    ap.add_argument("--pyarrow-dir", required=True)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="morvane-bindings-") as work:
        env = dict(os.environ, LD_DEBUG="bindings", LD_DEBUG_OUTPUT=os.path.join(work, "ld"))
        child = subprocess.run([sys.executable, "-c", CHILD, work, args.arrow_module] + args.module,
                               env=env, capture_output=True, text=True, timeout=120)
        print(child.stdout, end="")
        if child.returncode != 0:
            print(child.stderr[-4000:])
            print(f"FAILED: the child process exited with {child.returncode}")
            return 1
        crossings, total = {}, 0
        for name in os.listdir(work):
            if not name.startswith("ld"):
                continue
            with open(os.path.join(work, name), errors="replace") as f:
                for line in f:
                    m = BINDING.search(line)
                    if not m:
                        continue
                    total += 1
                    src, dst, symbol = m.groups()
                    wheel_to_debian = is_wheel(src, args.pyarrow_dir) and DEBIAN_STACK.search(dst)
                    debian_to_wheel = DEBIAN_STACK.search(src) and is_wheel(dst, args.pyarrow_dir)
                    if wheel_to_debian or debian_to_wheel:
                        key = (os.path.basename(src), os.path.basename(dst))
                        crossings.setdefault(key, []).append(symbol)
    print(f"{total} symbol bindings traced")
    if total == 0:
        print("FAILED: no bindings traced (LD_DEBUG had no effect)")
        return 1
    if crossings:
        print("FAILED: symbols bound across the two stacks")
        for (src, dst), symbols in sorted(crossings.items()):
            print(f"  {src} -> {dst}: {len(symbols)}, e.g. {', '.join(sorted(set(symbols))[:8])}")
        return 1
    print("OK: no binding between the pyarrow wheel and Debian's gRPC/protobuf/OpenSSL")
    return 0


if __name__ == "__main__":
    sys.exit(main())
