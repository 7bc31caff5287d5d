"""The public endpoint: one port, optional TLS; HTTP/2 connections go to gRPC, the rest to REST."""

from __future__ import annotations

import asyncio
import socket
import ssl

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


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

    def close(self) -> None:
        if self.server is not None:
            self.server.close()
