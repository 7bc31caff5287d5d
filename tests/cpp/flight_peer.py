"""The stand-in's Flight server (tests/standin/flight.py) for the C++ tests of the Flight fetch.

Usage: flight_peer.py SCENARIO RECORD

SCENARIO is a JSON file: {"token": text or null, "results": {ticket: plan}, "listing": [...] or
null, "listing_error": {...} or null, "listing_delay": seconds or null, "tls": true for TLS with a
fresh test CA, whose certificate is written as ca.pem beside RECORD}. A plan gives the table as "rows" (int64 column "n" counting
from "start", plus a string column "s" of "width" characters per row when "width" is given; "n_type"
changes the type of "n") and the stand-in's own keys "batches", "delay", "batch_delay", "error",
"fail_after" and "token". Prints "PORT <n>", serves until standard input closes, then writes the
recorded calls as a JSON list to RECORD.
"""

import json
import os
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "standin"))

import pyarrow as pa  # noqa: E402

from flight import ResultServer  # noqa: E402
from peer_support import announce, wait_for_stdin_close  # noqa: E402


def make_table(plan):
    rows, start = int(plan.get("rows", 0)), int(plan.get("start", 0))
    columns = {"n": pa.array(range(start, start + rows), pa.int64()).cast(plan.get("n_type", "int64"))}
    if plan.get("width"):
        columns["s"] = pa.array(["x" * int(plan["width"])] * rows, pa.string())
    return pa.table(columns)


class PeerState:
    """What ResultServer reads and records, scripted once from the scenario."""

    def __init__(self, scenario):
        self.lock = threading.RLock()
        self.flight_token = scenario.get("token")
        self.flight_listing = scenario.get("listing")
        self.flight_listing_options = {"error": scenario.get("listing_error"), "delay": scenario.get("listing_delay")}
        self.flight_calls = []
        self.flight_results = {}
        for ticket, plan in scenario.get("results", {}).items():
            entry = {key: plan.get(key) for key in ("batches", "delay", "batch_delay", "error", "fail_after", "token")}
            entry["table"] = make_table(plan)
            self.flight_results[ticket.encode()] = entry

    def record(self, kind, entry):
        import time

        with self.lock:
            entry.setdefault("time", time.time())
            getattr(self, kind).append(entry)
            return entry


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    state = PeerState(json.loads(Path(argv[1]).read_text()))
    scenario = json.loads(Path(argv[1]).read_text())
    if scenario.get("tls"):
        import pyarrow.flight as fl
        from certs import make_test_pki

        pki = make_test_pki(Path(argv[2]).parent / "pki")
        Path(argv[2]).with_name("ca.pem").write_bytes(Path(pki["ca_file"]).read_bytes())
        pair = fl.CertKeyPair(Path(pki["cert_file"]).read_text(), Path(pki["key_file"]).read_text())
        server = ResultServer(state, "grpc+tls://127.0.0.1:0", [pair])
    else:
        server = ResultServer(state, "grpc+tcp://127.0.0.1:0")
    threading.Thread(target=server.serve, daemon=True).start()
    announce(server.port)
    wait_for_stdin_close()
    with state.lock:
        Path(argv[2]).write_text(json.dumps(state.flight_calls))
    sys.stdout.flush()
    os._exit(0)  # calls still streaming are not waited for


if __name__ == "__main__":
    main(sys.argv)
