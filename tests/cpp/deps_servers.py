"""Peers for the dependency test (deps_test): a grpcio job service and a pyarrow.flight server.

Usage:
  deps_servers.py grpc PROTO_DIR   serve GetMorvaneInfo of V2CommanderService, built from PROTO_DIR
  deps_servers.py flight           serve ListFlights (one flight whose one endpoint has the caller's
                                   bearer token as its ticket) and DoGet with tickets b"rows:<n>"
                                   (n rows in batches of 1000)

Both bind 127.0.0.1 on a free port, print "PORT <n>" on one line once they accept calls, and run
until their standard input closes, so they never outlive the test that started them.
"""

import sys
import threading

from peer_support import announce, generated_protocol, wait_for_stdin_close  # beside this script


def serve_grpc(proto_dir):
    from concurrent import futures

    import grpc

    with generated_protocol(proto_dir, "morvane-deps-proto-"):
        from mrvn_proto.commander.service.v2 import messages_pb2, service_pb2_grpc

        class Commander(service_pb2_grpc.V2CommanderServiceServicer):
            def GetMorvaneInfo(self, request, context):
                # Echo what arrived, so the caller can check both directions of the exchange.
                metadata = dict(context.invocation_metadata())
                return messages_pb2.GetMorvaneInfoResponse(
                    client_version="deps-server",
                    runners=[messages_pb2.RunnerNodeInfo(hostname="runner-1"),
                             messages_pb2.RunnerNodeInfo(hostname="runner-2")],
                    user_info=messages_pb2.UserInfo(
                        username=metadata.get("authorization", ""), first_name="Ada"),
                    organization_info=messages_pb2.OrganizationInfo(
                        name="org", default_parameter_secret_key=""),
                )

        server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        service_pb2_grpc.add_V2CommanderServiceServicer_to_server(Commander(), server)
        port = server.add_insecure_port("127.0.0.1:0")
        server.start()
        announce(port)
        wait_for_stdin_close()
        server.stop(grace=None)


def serve_flight():
    import pyarrow as pa
    import pyarrow.flight as flight

    schema = pa.schema([("n", pa.int64())])

    class Token(flight.ServerMiddleware):
        def __init__(self, headers):
            values = headers.get("authorization", [])
            self.ticket = values[0].removeprefix("Bearer ").encode() if values else b""

    class TokenFactory(flight.ServerMiddlewareFactory):
        def start_call(self, info, headers):
            return Token(headers)

    class Results(flight.FlightServerBase):
        def list_flights(self, context, criteria):
            ticket = context.get_middleware("token").ticket
            yield flight.FlightInfo(schema, flight.FlightDescriptor.for_command(b"rows"),
                                    [flight.FlightEndpoint(ticket, [])], -1, -1)

        def do_get(self, context, ticket):
            text = ticket.ticket.decode("utf-8", "replace")
            if not text.startswith("rows:") or not text[5:].isdigit():
                raise flight.FlightServerError(f"unknown ticket {text!r}")
            rows = int(text[5:])
            batches = []
            for start in range(0, rows, 1000):
                n = min(1000, rows - start)
                batches.append(pa.record_batch([pa.array(range(start, start + n), pa.int64())], names=["n"]))
            return flight.RecordBatchStream(pa.RecordBatchReader.from_batches(schema, iter(batches)))

    server = Results("grpc://127.0.0.1:0", middleware={"token": TokenFactory()})
    announce(server.port)
    threading.Thread(target=server.serve, daemon=True).start()
    wait_for_stdin_close()
    server.shutdown()


def main(argv):
    if len(argv) == 3 and argv[1] == "grpc":
        serve_grpc(argv[2])
    elif len(argv) == 2 and argv[1] == "flight":
        serve_flight()
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
