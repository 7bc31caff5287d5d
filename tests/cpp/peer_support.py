"""What the Python peers of the C++ tests share: messages and stubs generated from PROTO_DIR when
they start, and the way child_process.h runs them (a "PORT <n>" line on standard output, then
serving until standard input closes)."""

import contextlib
import os
import shutil
import sys
import tempfile


@contextlib.contextmanager
def generated_protocol(proto_dir, prefix):
    """Generates the Python messages and stubs of proto_dir into a temporary directory (named with
    prefix) and makes them importable; the directory is removed on leaving."""
    out_dir = tempfile.mkdtemp(prefix=prefix)
    try:
        _generate(proto_dir, out_dir)
        yield
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


def _generate(proto_dir, out_dir):
    import grpc_tools
    from grpc_tools import protoc

    well_known = os.path.join(os.path.dirname(grpc_tools.__file__), "_proto")
    protos = []
    for root, _dirs, files in os.walk(proto_dir):
        protos += [os.path.join(root, f) for f in files if f.endswith(".proto")]
    args = ["protoc", f"-I{proto_dir}", f"-I{well_known}", f"--python_out={out_dir}",
            f"--grpc_python_out={out_dir}"] + sorted(protos)
    if protoc.main(args) != 0:
        raise SystemExit("protoc failed for " + proto_dir)
    sys.path.insert(0, out_dir)


def announce(port):
    sys.stdout.write(f"PORT {port}\n")
    sys.stdout.flush()


def wait_for_stdin_close():
    while sys.stdin.buffer.read(4096):
        pass
