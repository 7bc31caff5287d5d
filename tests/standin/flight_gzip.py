"""A second Flight server of the same results whose DoGet answers come gzip-compressed, whatever the
caller accepts: pyarrow's Flight server cannot compress, so this one speaks the protocol over grpcio."""

from __future__ import annotations

import concurrent.futures

import pyarrow as pa
import pyarrow.flight as fl

SERVICE = "arrow.flight.protocol.FlightService"


def _varint(value: int) -> bytes:
    out = bytearray()
    while value > 0x7F:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def _bytes_field(number: int, data) -> bytes:
    return _varint(number << 3 | 2) + _varint(len(data)) + bytes(data)


def flight_data(result: dict):
    """The result's schema and batches as encoded FlightData messages (data_header, data_body)."""
    from flight import split_batches

    table = result["table"]
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema, options=pa.ipc.IpcWriteOptions(allow_64bit=True)) as writer:
        for batch in split_batches(table, result.get("batches")):
            writer.write_batch(batch)
    reader = pa.ipc.MessageReader.open_stream(sink.getvalue())
    while True:
        try:
            message = reader.read_next_message()
        except StopIteration:
            return
        body = message.body
        yield _bytes_field(2, message.metadata) + (_bytes_field(1000, body) if body is not None and body.size else b"")


class GzipFlight:
    """ListFlights (uncompressed: one flight of the tickets the caller may see) and DoGet (gzip),
    recorded with the pyarrow server's calls; a token is checked as that server checks it."""

    def __init__(self, state):
        self.state = state

    def _call(self, method: str, context) -> dict:
        headers: dict[str, list[str]] = {}
        for key, value in context.invocation_metadata():
            headers.setdefault(key, []).append(value if isinstance(value, str) else value.decode("latin-1"))
        return self.state.record("flight_calls", {"method": method, "headers": headers, "compressed": True})

    def _allowed(self, entry: dict, token: str | None) -> bool:
        with self.state.lock:
            wanted = [t for t in (self.state.flight_token, token) if t is not None]
        return all(entry["headers"].get("authorization") == [f"Bearer {t}"] for t in wanted)

    def list_flights(self, request: bytes, context):
        import grpc

        entry = self._call("ListFlights", context)
        if not self._allowed(entry, None):
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "invalid token")
        with self.state.lock:
            visible = [(t, r) for t, r in self.state.flight_results.items()
                       if r.get("token") is None or self._allowed(entry, r["token"])]
        if visible:
            endpoints = [fl.FlightEndpoint(ticket, []) for ticket, _ in visible]
            yield fl.FlightInfo(visible[0][1]["table"].schema, fl.FlightDescriptor.for_command(b"standin-result"),
                                endpoints, -1, -1).serialize()

    def do_get(self, request: bytes, context):
        import grpc

        entry = self._call("DoGet", context)
        ticket = fl.Ticket.deserialize(request).ticket
        entry["ticket"] = ticket.decode("utf-8", "replace")
        with self.state.lock:
            result = self.state.flight_results.get(ticket)
        if result is None:
            context.abort(grpc.StatusCode.UNKNOWN, f"unknown ticket {ticket!r}")
        if not self._allowed(entry, result.get("token")):
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "invalid token")
        context.set_compression(grpc.Compression.Gzip)
        yield from flight_data(result)


def start_gzip_flight(state, *, tls_pair=None):
    """The server and its endpoint (`http://` or, with a (key PEM, certificate PEM) pair, `https://`)."""
    import grpc

    service = GzipFlight(state)
    handlers = {name: grpc.unary_stream_rpc_method_handler(handler)
                for name, handler in (("ListFlights", service.list_flights), ("DoGet", service.do_get))}
    server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=8), options=[("grpc.so_reuseport", 0)])
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))
    if tls_pair:
        port = server.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials([tls_pair]))
    else:
        port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    return server, f"{'https' if tls_pair else 'http'}://127.0.0.1:{port}"
