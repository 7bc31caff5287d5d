"""Checks, in a Python process set up like a user's, that no symbol binds across the two stacks.

A child interpreter loads the _internal module file the way `import` does (dlopen, RTLD_NOW |
RTLD_LOCAL), and a probe module linked the same way that surely uses Debian's gRPC, protobuf,
libcurl and OpenSSL, so that the whole Debian stack is in the process; then it imports pyarrow with its
Flight and Parquet modules, loads _arrow.so as the loader does, fetches rows from an in-process
Flight server through its table (read by pyarrow from the C stream) and writes a Parquet file. The dynamic linker's binding trace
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

class Stream(ctypes.Structure):
    _fields_ = [("get_schema", ctypes.c_void_p), ("get_next", ctypes.c_void_p), ("get_last_error", ctypes.c_void_p),
                ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p)]

class Query(ctypes.Structure):
    _fields_ = [("endpoint", ctypes.c_char_p), ("endpoint_size", ctypes.c_size_t),
                ("token", ctypes.c_char_p), ("token_size", ctypes.c_size_t),
                ("trace_context", ctypes.c_char_p), ("trace_context_size", ctypes.c_size_t),
                ("has_max_rows", ctypes.c_int), ("max_rows", ctypes.c_uint64), ("timeout_seconds", ctypes.c_double),
                ("tls_roots_pem", ctypes.c_char_p), ("tls_roots_pem_size", ctypes.c_size_t)]

FETCH = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(Query), ctypes.POINTER(Stream), ctypes.POINTER(ctypes.c_char_p))

class Api(ctypes.Structure):
    _fields_ = [("abi_version", ctypes.c_uint32), ("table_size", ctypes.c_uint32),
                ("arrow_version", ctypes.c_char_p), ("free_text", ctypes.c_void_p),
                ("runtime_arrow_version", ctypes.c_void_p), ("flight_fetch", FETCH)]

lib = ctypes.CDLL(arrow_module, mode=flags)
lib.morvane_arrow_api.restype = ctypes.POINTER(Api)
api = lib.morvane_arrow_api().contents
table = pa.table({"n": list(range(1234))})

class Server(flight.FlightServerBase):
    def list_flights(self, context, criteria):
        yield flight.FlightInfo(table.schema, flight.FlightDescriptor.for_command(b"t"),
                                [flight.FlightEndpoint(b"t", [])], -1, -1)

    def do_get(self, context, ticket):
        return flight.RecordBatchStream(table)

server = Server("grpc://127.0.0.1:0")
threading.Thread(target=server.serve, daemon=True).start()
endpoint = f"http://127.0.0.1:{server.port}".encode()
query = Query(endpoint, len(endpoint), b"", 0, None, 0, 0, 0, 20.0, None, 0)
stream, error = Stream(), ctypes.c_char_p()
rc = api.flight_fetch(ctypes.byref(query), ctypes.byref(stream), ctypes.byref(error))
rows = pa.RecordBatchReader._import_from_c(ctypes.addressof(stream)).read_all().num_rows if rc == 0 else -1
server.shutdown()
if rc != 0 or rows != 1234:
    sys.exit(f"fetch through _arrow.so failed: rc={rc} rows={rows} error={error.value}")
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
