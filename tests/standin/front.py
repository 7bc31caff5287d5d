"""The public endpoint: one port, optional TLS; HTTP/2 connections go to gRPC, the rest to REST."""

from __future__ import annotations

import asyncio
import socket
import ssl

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

# HTTP/2 frame types and flags used by the scripted answers.
DATA, HEADERS, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0x0, 0x1, 0x4, 0x6, 0x7, 0x8, 0x9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4


def _frame(kind: int, flags: int, stream: int, payload: bytes = b"") -> bytes:
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def _hpack_literal(name_index: int, value: bytes) -> bytes:
    """A header field "without indexing" whose name is an entry of the static table, with a plain value:
    it leaves the client's dynamic table alone, so nothing of the requests needs decoding."""
    assert len(value) < 127
    prefix = bytes([name_index]) if name_index < 15 else bytes([0x0F, name_index - 15])
    return prefix + bytes([len(value)]) + value


STATUS_NAME, CONTENT_TYPE_NAME = 8, 31  # ":status" and "content-type" in the static table


def server_tls_context(cert_file: str, key_file: str) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    # The server's order wins: a client that offers HTTP/1.1 (the REST client) keeps it,
    # a client that offers only h2 (gRPC) gets h2.
    context.set_alpn_protocols(["http/1.1", "h2"])
    return context


def _nodelay(writer: asyncio.StreamWriter) -> bool:
    sock = writer.get_extra_info("socket")
    if sock is None:
        return False
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return bool(sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY))


class Front:
    def __init__(self, state, rest, *, grpc_port: int | None, tls: ssl.SSLContext | None):
        self.state = state
        self.rest = rest
        self.grpc_port = grpc_port
        self.tls = tls
        self.server: asyncio.base_events.Server | None = None
        self.port = 0

    async def start(self, port: int = 0) -> int:
        self.server = await asyncio.start_server(self._on_connection, "127.0.0.1", port, ssl=self.tls,
                                                 limit=1 << 20)
        self.port = self.server.sockets[0].getsockname()[1]
        return self.port

    async def _on_connection(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        ssl_object = writer.get_extra_info("ssl_object")
        conn = {
            "id": self.state.next_id(),
            "peer": list(writer.get_extra_info("peername") or ()),
            "tls": ssl_object is not None,
            "alpn": ssl_object.selected_alpn_protocol() if ssl_object is not None else None,
            "nodelay": _nodelay(writer),
            "kind": None,
        }
        self.state.record("connections", conn)
        buf = b""
        try:
            while True:
                if buf[:len(PREFACE)] == PREFACE:
                    conn["kind"] = "grpc"
                    script = self.state.take_http2_script()
                    if script is not None:
                        conn["script"] = script.id
                        await self._answer_http2(reader, writer, buf[len(PREFACE):], script.plan)
                        return
                    await self._proxy_grpc(reader, writer, buf)
                    return
                if not PREFACE.startswith(buf[:len(PREFACE)]):
                    conn["kind"] = "rest"
                    await self.rest.serve(reader, writer, buf, conn)
                    return
                data = await reader.read(65536)
                if not data:
                    writer.close()
                    return
                buf += data
        except (ConnectionError, OSError, ssl.SSLError):
            writer.close()

    async def _proxy_grpc(self, reader, writer, first: bytes) -> None:
        if self.grpc_port is None:
            writer.close()
            return
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.grpc_port)
        _nodelay(up_writer)
        up_writer.write(first)

        async def pump(source, sink):
            try:
                while True:
                    data = await source.read(65536)
                    if not data:
                        break
                    sink.write(data)
                    await sink.drain()
            except (ConnectionError, OSError, ssl.SSLError):
                pass

        tasks = [asyncio.create_task(pump(reader, up_writer)), asyncio.create_task(pump(up_reader, writer))]
        await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        for task in tasks:
            task.cancel()
        for side in (writer, up_writer):
            try:
                side.close()
            except (ConnectionError, OSError, ssl.SSLError):
                pass

    async def _answer_http2(self, reader, writer, buf: bytes, plan: dict) -> None:
        """Serves the connection itself, as an HTTP/2 proxy in front of a service that is down: each
        request, once the client has sent all of it, gets the scripted status and body and no
        grpc-status. The requests are read frame by frame but never decoded."""
        body = plan.get("body", "").encode()
        head = _hpack_literal(STATUS_NAME, str(plan["status"]).encode())
        head += _hpack_literal(CONTENT_TYPE_NAME, b"text/plain")
        writer.write(_frame(SETTINGS, 0, 0))
        ends_with_headers = set()  # streams whose request ends with its (still continued) header block
        try:
            while True:
                while len(buf) < 9 or len(buf) < 9 + int.from_bytes(buf[:3], "big"):
                    data = await reader.read(65536)
                    if not data:
                        writer.close()
                        return
                    buf += data
                length = int.from_bytes(buf[:3], "big")
                kind, flags, stream = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                payload, buf = buf[9:9 + length], buf[9 + length:]
                request_ended = False
                if kind == SETTINGS and not flags & ACK:
                    writer.write(_frame(SETTINGS, ACK, 0))
                elif kind == PING and not flags & ACK:
                    writer.write(_frame(PING, ACK, 0, payload))
                elif kind == GOAWAY:
                    writer.close()
                    return
                elif kind == DATA:
                    if length:  # give the connection's window back; each stream sends little
                        writer.write(_frame(WINDOW_UPDATE, 0, 0, length.to_bytes(4, "big")))
                    request_ended = bool(flags & END_STREAM)
                elif kind in (HEADERS, CONTINUATION):
                    if kind == HEADERS and flags & END_STREAM:
                        ends_with_headers.add(stream)
                    if flags & END_HEADERS and stream in ends_with_headers:
                        ends_with_headers.discard(stream)
                        request_ended = True
                if request_ended:
                    writer.write(_frame(HEADERS, END_HEADERS | (0 if body else END_STREAM), stream, head))
                    if body:
                        writer.write(_frame(DATA, END_STREAM, stream, body))
                await writer.drain()
        except (ConnectionError, OSError, ssl.SSLError):
            writer.close()

    def close(self) -> None:
        if self.server is not None:
            self.server.close()
