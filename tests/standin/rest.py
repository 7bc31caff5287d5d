"""HTTP/1.1 server of the REST side: keep-alive, recording, scripted answers, else the catalog."""

from __future__ import annotations

import asyncio
import base64
import http
import json
import time

from catalog import dumps

MAX_HEAD = 1 << 20


def _reason(status: int) -> str:
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"


def _header(headers: list, name: bytes):
    name = name.lower()
    for key, value in headers:
        if key.lower() == name:
            return value
    return None


class BadRequest(Exception):
    pass


class RestServer:
    def __init__(self, state):
        self.state = state

    async def serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                    prefix: bytes, conn: dict) -> None:
        buf = bytearray(prefix)
        try:
            while True:
                head = await self._read_head(reader, buf)
                if head is None:
                    return
                try:
                    method, target, version, headers = self._parse_head(head)
                    if _header(headers, b"expect") and _header(headers, b"expect").lower() == b"100-continue":
                        writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                    body = await self._read_body(reader, buf, headers)
                except BadRequest as error:
                    writer.write(self._simple(400, {"error": {"message": str(error)}}, close=True))
                    await writer.drain()
                    return
                started = time.perf_counter()
                keep_alive = self._keep_alive(version, headers)
                if not await self._answer(writer, conn, method, target, version, headers, body, started,
                                          keep_alive):
                    return
                await writer.drain()
                if not keep_alive:
                    return
        except (ConnectionError, asyncio.IncompleteReadError, OSError):
            return
        finally:
            writer.close()

    # ----- reading -----

    @staticmethod
    async def _read_more(reader, buf) -> bool:
        data = await reader.read(65536)
        if not data:
            return False
        buf += data
        return True

    async def _read_head(self, reader, buf):
        start = 0
        while True:
            end = buf.find(b"\r\n\r\n", start)
            if end >= 0:
                head = bytes(buf[:end])
                del buf[:end + 4]
                return head
            if len(buf) > MAX_HEAD:
                return None
            start = max(0, len(buf) - 3)
            if not await self._read_more(reader, buf):
                return None

    @staticmethod
    def _parse_head(head: bytes):
        lines = head.split(b"\r\n")
        while lines and lines[0] == b"":  # tolerate stray line ends between requests
            lines.pop(0)
        parts = lines[0].split(b" ") if lines else []
        if len(parts) != 3 or not parts[2].startswith(b"HTTP/"):
            raise BadRequest("malformed request line")
        headers = []
        for line in lines[1:]:
            name, colon, value = line.partition(b":")
            if not colon or not name or name != name.strip():
                raise BadRequest("malformed header line")
            headers.append((name, value.strip(b" \t")))
        return parts[0].decode("latin-1"), parts[1], parts[2].decode("latin-1"), headers

    async def _read_exact(self, reader, buf, count: int) -> bytes:
        while len(buf) < count:
            if not await self._read_more(reader, buf):
                raise ConnectionError("body cut short")
        data = bytes(buf[:count])
        del buf[:count]
        return data

    async def _read_line(self, reader, buf) -> bytes:
        while True:
            end = buf.find(b"\r\n")
            if end >= 0:
                line = bytes(buf[:end])
                del buf[:end + 2]
                return line
            if not await self._read_more(reader, buf):
                raise ConnectionError("chunk cut short")

    async def _read_body(self, reader, buf, headers) -> bytes:
        encoding = _header(headers, b"transfer-encoding")
        if encoding is not None and b"chunked" in encoding.lower():
            chunks = []
            while True:
                size_line = await self._read_line(reader, buf)
                try:
                    size = int(size_line.split(b";")[0].strip(), 16)
                except ValueError:
                    raise BadRequest("malformed chunk size") from None
                if size == 0:
                    while await self._read_line(reader, buf):
                        pass
                    return b"".join(chunks)
                chunks.append(await self._read_exact(reader, buf, size))
                await self._read_line(reader, buf)
        length = _header(headers, b"content-length")
        if length is None:
            return b""
        try:
            count = int(length)
        except ValueError:
            raise BadRequest("malformed content-length") from None
        return await self._read_exact(reader, buf, count)

    @staticmethod
    def _keep_alive(version: str, headers) -> bool:
        connection = (_header(headers, b"connection") or b"").lower()
        if version == "HTTP/1.0":
            return b"keep-alive" in connection
        return b"close" not in connection

    # ----- answering -----

    async def _answer(self, writer, conn, method, target, version, headers, body, started, keep_alive) -> bool:
        """Writes the answer; False when the connection must end without more reading."""
        state = self.state
        target_text = target.decode("utf-8", "replace")
        entry = {
            "conn": conn["id"],
            "method": method,
            "target": target_text,
            "target_b64": base64.b64encode(target).decode(),
            "version": version,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in headers],
            "body_b64": base64.b64encode(body).decode(),
            "tls": conn["tls"],
            "server_time": None,
        }
        state.record("rest_requests", entry)
        script = state.take_rest_script(method, target_text)
        if script is not None:
            entry["script"] = script.id
            return await self._scripted(writer, script.plan, entry, started, keep_alive)
        with state.lock:
            if state.api_key is not None and _header(headers, b"authorization") != \
                    f"Bearer {state.api_key}".encode():
                status, value = 401, {"error": {"message": "invalid or missing API key"}}
            else:
                status, value = state.routes.handle(method, target, body)
        payload = self._simple(status, value, close=not keep_alive)
        entry["status"] = status
        self._answered(entry, started)
        writer.write(payload)
        return True

    def _answered(self, entry, started) -> None:
        """Marks the answer as handed to the connection: the seconds since the request was complete,
        and the id reached then (every entry recorded after it has a larger one)."""
        entry["server_time"] = time.perf_counter() - started
        entry["answered_id"] = self.state.next_id()

    @staticmethod
    def _simple(status: int, value, *, close: bool) -> bytes:
        body = dumps(value)
        head = [f"HTTP/1.1 {status} {_reason(status)}", "content-type: application/json",
                f"content-length: {len(body)}"]
        if close:
            head.append("connection: close")
        return ("\r\n".join(head) + "\r\n\r\n").encode() + body

    async def _scripted(self, writer, plan, entry, started, keep_alive) -> bool:
        transport = writer.transport
        if plan.get("delay"):
            await asyncio.sleep(float(plan["delay"]))
        if plan.get("close_before_headers"):
            self._answered(entry, started)
            transport.abort()
            return False
        if plan.get("raw_b64") is not None:
            self._answered(entry, started)
            writer.write(base64.b64decode(plan["raw_b64"]))
            await writer.drain()
            return bool(plan.get("keep_open", False))
        body = self._script_body(plan)
        status = int(plan.get("status", 200))
        headers = [(str(k), str(v)) for k, v in plan.get("headers") or []]
        names = {k.lower() for k, _ in headers}
        if "json" in plan and "content-type" not in names:
            headers.insert(0, ("content-type", "application/json"))
        framed = "content-length" in names or "transfer-encoding" in names
        if not framed and not plan.get("omit_content_length"):
            headers.append(("content-length", str(len(body))))
        close = bool(plan.get("close")) or not keep_alive or (not framed and plan.get("omit_content_length"))
        if close and "connection" not in names:
            headers.append(("connection", "close"))
        head = f"HTTP/1.1 {status} {plan.get('reason', _reason(status))}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
        entry["status"] = status
        drop_after = plan.get("drop_after")
        slow = plan.get("slow")
        if drop_after is not None:
            body = body[:int(drop_after)]
        if slow:
            chunk, interval = int(slow.get("chunk", 1)), float(slow.get("interval", 0.01))
            writer.write(head.encode())
            for offset in range(0, len(body), max(chunk, 1)):
                await writer.drain()
                await asyncio.sleep(interval)
                writer.write(body[offset:offset + chunk])
            self._answered(entry, started)
        else:
            self._answered(entry, started)
            writer.write(head.encode() + body)
        if drop_after is not None:
            await writer.drain()
            transport.abort()
            return False
        if close:
            await writer.drain()
            return False
        return True

    @staticmethod
    def _script_body(plan) -> bytes:
        if "json" in plan:
            return json.dumps(plan["json"], separators=(",", ":"), ensure_ascii=False).encode()
        if plan.get("body_b64") is not None:
            return base64.b64decode(plan["body_b64"])
        body = plan.get("body", "")
        return body.encode() if isinstance(body, str) else bytes(body)
