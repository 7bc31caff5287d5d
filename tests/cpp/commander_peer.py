"""Job-service peer for test_commander: a grpcio V2CommanderService that reports what it received.

Usage: commander_peer.py PROTO_DIR WORK_DIR [--tls]

Serves on 127.0.0.1 (port chosen by the OS), plaintext or, with --tls, with a test CA whose
certificate it writes to WORK_DIR/ca.pem (server certificate for 127.0.0.1 and localhost). Prints
"PORT <n>" once it accepts calls and runs until its standard input closes.

Methods:
  GetMorvaneInfo  answers with `user` = JSON {"metadata": [[name, value], ...], "time_remaining":
                  seconds or null (no deadline), "peer": the client's address}
  GetJobs         stalls until the caller gives up (at most 20 s), then answers empty
  GetJobContext   fails with NOT_FOUND 'no job "<ids joined by ,>"' and the trailing metadata x-detail: a"b
"""

import json
import sys
import time
from concurrent import futures
from pathlib import Path

from peer_support import announce, generated_protocol, wait_for_stdin_close  # beside this script

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))  # tests/, for standin.certs


def serve(proto_dir, work_dir, tls):
    import grpc

    from mrvn_proto.commander.service.v2 import messages_pb2, service_pb2_grpc

    class Commander(service_pb2_grpc.V2CommanderServiceServicer):
        def GetMorvaneInfo(self, request, context):
            left = context.time_remaining()
            if left is not None and left > 1e15:  # grpcio's reading of "no deadline"
                left = None
            report = {
                "metadata": [[k, v if isinstance(v, str) else v.decode("latin-1")]
                             for k, v in context.invocation_metadata()],
                "time_remaining": left,
                "peer": context.peer(),
            }
            return messages_pb2.GetMorvaneInfoResponse(user=json.dumps(report), client_version="peer")

        def GetJobs(self, request, context):
            start = time.monotonic()
            while context.is_active() and time.monotonic() - start < 20:
                time.sleep(0.02)
            return messages_pb2.GetJobsResponse()

        def GetJobContext(self, request, context):
            context.set_trailing_metadata((("x-detail", 'a"b'),))
            context.abort(grpc.StatusCode.NOT_FOUND, f'no job "{",".join(request.job_ids)}"')

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    service_pb2_grpc.add_V2CommanderServiceServicer_to_server(Commander(), server)
    if tls:
        from standin.certs import make_test_pki

        pki = make_test_pki(Path(work_dir))
        credentials = grpc.ssl_server_credentials(
            [(Path(pki["key_file"]).read_bytes(), Path(pki["cert_file"]).read_bytes())])
        port = server.add_secure_port("127.0.0.1:0", credentials)
    else:
        port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    announce(port)
    wait_for_stdin_close()
    server.stop(grace=None)


def main(argv):
    if len(argv) not in (3, 4) or (len(argv) == 4 and argv[3] != "--tls"):
        raise SystemExit(__doc__)
    with generated_protocol(argv[1], "morvane-peer-proto-"):
        serve(argv[1], argv[2], len(argv) == 4)


if __name__ == "__main__":
    main(sys.argv)
