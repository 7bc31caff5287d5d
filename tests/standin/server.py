"""Stand-in for the hosted service: REST catalog and job service on one port, Flight, control API.

Run: python3 tests/standin/server.py [--tls] [--ca-file PATH] ...; see README.md beside this file.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import shlex
import shutil
import signal
import sys
import tempfile
import threading
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
# One stand-in per test session shares the machine with the client under test: numpy, which pyarrow
# loads, would otherwise start a BLAS thread per core that nothing here uses.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ.setdefault(_name, "1")
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

# The Python packages the stand-in serves with, by module and by the name pip installs: without
# one, a part of the service is missing (no job service, no query engine, no TLS or secrets).
PACKAGES = (
    ("pyarrow", "pyarrow"),
    ("grpc", "grpcio"),
    ("grpc_tools", "grpcio-tools"),
    ("duckdb", "duckdb"),
    ("cryptography", "cryptography"),
    ("yaml", "pyyaml"),
)


def missing_packages() -> list[str]:
    import importlib.util

    missing = []
    for module, package in PACKAGES:
        try:
            found = importlib.util.find_spec(module) is not None
        except (ImportError, ValueError):
            found = False
        if not found:
            missing.append(package)
    return missing


def repository_venv() -> str | None:
    """The repository's virtualenv .venv (so named from the repository's folder, else by its full
    path) when this interpreter is externally managed (PEP 668's marker in its standard library's
    folder, and not itself a virtualenv), so that pip refuses to install into it and
    scripts/setup.sh installs into .venv; None otherwise, or when there is no .venv with an
    interpreter."""
    import sysconfig

    managed = os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))
    venv = HERE.parent.parent / ".venv"
    if sys.prefix != sys.base_prefix or not managed or not os.access(venv / "bin" / "python", os.X_OK):
        return None
    return ".venv" if Path.cwd() == venv.parent else str(venv)


def report_missing_packages() -> None:
    """One line on standard error naming what is missing and how to install it, before anything needs it."""
    missing = missing_packages()
    if not missing:
        return
    venv = repository_venv()
    if venv is not None:
        how = (f"{shlex.quote(sys.executable)} is externally managed, so scripts/setup.sh installs them into the "
               f"virtualenv {venv}: activate it (`. {shlex.quote(venv + '/bin/activate')}`) or run the stand-in "
               f"with `{shlex.quote(venv + '/bin/python')}`")
    else:
        how = (f"install them with `{shlex.quote(sys.executable)} -m pip install {' '.join(missing)}` "
               f"(or run scripts/setup.sh, which installs everything)")
    print(f"standin: missing Python packages: {', '.join(missing)}; {how}", file=sys.stderr, flush=True)


if __name__ == "__main__":
    report_missing_packages()

from control import Control  # noqa: E402
from front import Front, server_tls_context  # noqa: E402
from rest import RestServer  # noqa: E402
from state import State  # noqa: E402


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="public port (default: chosen by the OS)")
    parser.add_argument("--control-port", type=int, default=0, help="control API port (default: chosen by the OS)")
    parser.add_argument("--tls", action="store_true", help="serve the public endpoint and Flight with TLS")
    parser.add_argument("--tls-dir", help="folder for the generated CA and server certificate (default: temp)")
    parser.add_argument("--ca-file", help="also copy the CA certificate (PEM) to this path")
    parser.add_argument("--proto-root", default=str(HERE.parent.parent / "proto"),
                        help="folder of the job service's .proto files (default: <repo>/proto)")
    parser.add_argument("--no-grpc", action="store_true", help="do not serve the job service")
    parser.add_argument("--no-flight", action="store_true", help="do not start the Flight server")
    parser.add_argument("--watch-stdin", action="store_true", help="exit when standard input reaches its end")
    return parser.parse_args(argv)


def start_jobs(state, proto_root: Path):
    """The job service, or None (with the reason on stderr) when it cannot be served."""
    try:
        from jobs import JobService, load_service

        descriptor = load_service(proto_root)
        if descriptor is None:
            print(f"standin: no job service definitions under {proto_root}; gRPC not served", file=sys.stderr)
            return None
        service = JobService(state, descriptor)
        service.start()
        return service
    except Exception:  # the REST side stays useful without the job service
        print("standin: job service not served:\n" + traceback.format_exc(), file=sys.stderr)
        return None


def main(argv=None) -> int:
    args = parse_args(argv)
    state = State()
    pki = None
    if args.tls:
        from certs import make_test_pki

        folder = Path(args.tls_dir) if args.tls_dir else Path(tempfile.mkdtemp(prefix="standin-tls-"))
        pki = make_test_pki(folder)
        if args.ca_file:
            Path(args.ca_file).write_bytes(Path(pki["ca_file"]).read_bytes())
            pki["ca_file"] = str(Path(args.ca_file).resolve())

    jobs = None if args.no_grpc else start_jobs(state, Path(args.proto_root))

    flight_server, flight_endpoint = None, None
    if not args.no_flight:
        from flight import start_flight
        import pyarrow.flight as fl

        certificates = None
        if pki:
            certificates = [fl.CertKeyPair(Path(pki["cert_file"]).read_text(), Path(pki["key_file"]).read_text())]
        flight_server, flight_endpoint = start_flight(state, tls_certificates=certificates)
    state.flight_endpoint = flight_endpoint  # announced by the query jobs that run on DuckDB
    gzip_flight, gzip_flight_endpoint = None, None
    if flight_endpoint and jobs is not None:  # grpcio is there
        from flight_gzip import start_gzip_flight

        pair = (Path(pki["key_file"]).read_bytes(), Path(pki["cert_file"]).read_bytes()) if pki else None
        gzip_flight, gzip_flight_endpoint = start_gzip_flight(state, tls_pair=pair)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    stop = asyncio.Event()

    def request_stop():
        loop.call_soon_threadsafe(stop.set)

    tls_context = server_tls_context(pki["cert_file"], pki["key_file"]) if pki else None
    front = Front(state, RestServer(state), grpc_port=jobs.port if jobs else None, tls=tls_context)
    port = loop.run_until_complete(front.start(args.port))
    scheme = "https" if pki else "http"
    info = {
        "event": "ready",
        "endpoint": f"{scheme}://127.0.0.1:{port}",
        "port": port,
        "tls": bool(pki),
        "ca_file": pki["ca_file"] if pki else None,
        "grpc": jobs is not None,
        "grpc_methods": sorted(jobs.methods) if jobs else [],
        "flight": flight_endpoint,
        "flight_gzip": gzip_flight_endpoint,
        "pid": os.getpid(),
    }
    control = Control(state, info=info, jobs=jobs, on_shutdown=request_stop)
    control_port = control.start(args.control_port)
    info["control"] = f"http://127.0.0.1:{control_port}"

    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    if args.watch_stdin:
        def watch():
            while os.read(0, 65536):
                pass
            request_stop()
        threading.Thread(target=watch, name="stdin", daemon=True).start()

    print(json.dumps(info), flush=True)
    try:
        loop.run_until_complete(stop.wait())
    finally:
        front.close()
        if jobs is not None:
            jobs.stop()
        if gzip_flight is not None:
            gzip_flight.stop(0)
        if pki and not args.tls_dir:  # the test certificates it made for itself
            shutil.rmtree(folder, ignore_errors=True)
    # Nothing is kept across runs: leave at once instead of waiting for every server thread to wind down.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
