"""Arrow Flight server of query results: registered tables under tickets, calls recorded."""

from __future__ import annotations

import base64
import struct
import threading
import time

import pyarrow as pa
import pyarrow.flight as fl

_ERRORS = {
    "unauthenticated": fl.FlightUnauthenticatedError,
    "unauthorized": fl.FlightUnauthorizedError,
    "unavailable": fl.FlightUnavailableError,
    "cancelled": fl.FlightCancelledError,
    "timed_out": fl.FlightTimedOutError,
    "internal": fl.FlightInternalError,
    "server": fl.FlightServerError,
}

_METHODS = {
    fl.FlightMethod.LIST_FLIGHTS: "ListFlights",
    fl.FlightMethod.DO_GET: "DoGet",
    fl.FlightMethod.GET_FLIGHT_INFO: "GetFlightInfo",
    fl.FlightMethod.GET_SCHEMA: "GetSchema",
    fl.FlightMethod.HANDSHAKE: "Handshake",
}


def _error(error: dict, default: str) -> Exception:
    return _ERRORS[error.get("code", "server")](error.get("message", default))


def _offsets(*values: int) -> pa.Buffer:
    return pa.py_buffer(struct.pack(f"<{len(values)}i", *values))


def _text(length: int, offsets: tuple, data: bytes, valid: int | None = None) -> pa.Array:
    """A string array made from its buffers as they are: pyarrow checks none of them."""
    validity = None if valid is None else pa.py_buffer(bytes([valid]))
    nulls = 0 if valid is None else length - bin(valid).count("1")
    return pa.Array.from_buffers(pa.string(), length, [validity, _offsets(*offsets), pa.py_buffer(data)],
                                 null_count=nulls)


def _crafted_column(name: str) -> tuple[pa.Array, pa.Array]:
    """(a sound column, a malformed one of the same type) for a crafted result."""
    if name == "offsets_past_data":
        return pa.array(["ab", "c"]), _text(3, (0, 2, 100, 3), b"abc")
    if name == "negative_offsets":
        return pa.array(["ab", "c"]), _text(3, (0, -50, 2, 3), b"abc")
    if name == "offsets_into_heap":  # sound first and last offsets; the null neighbour hides nothing
        return pa.array(["ab", "c"]), _text(2, (0, 4096, 5), b"hello", valid=0b01)
    if name == "dictionary_index":
        words = pa.array(["a", "b"])
        kind = pa.dictionary(pa.int32(), pa.string())
        encoded = [pa.DictionaryArray.from_buffers(kind, len(indices), [None, _offsets(*indices)], words)
                   for indices in ((1, 0), (0, 1, 7))]
        return encoded[0], encoded[1]
    if name == "nested_offsets":
        lists = pa.list_(pa.string())
        return (pa.array([["ab"], ["c"]], lists),
                pa.Array.from_buffers(lists, 1, [None, _offsets(0, 2)], children=[_text(2, (0, 900, 1), b"a")]))
    text = _NOT_UTF8.get(name)
    if text is not None:
        return text()
    if name in _NAME_NOT_UTF8:
        sound = pa.array([{"ete": "ab"}, {"ete": "c"}]) if name == "nested_name_not_utf8" else pa.array(["ab", "c"])
        return sound, sound
    raise ValueError(f"no crafted result {name!r}")


def _utf8_fault(kind: pa.DataType, offsets: pa.Buffer, data: bytes) -> pa.Array:
    """Two values of a text type, the second (bytes 1 to 3) not UTF-8."""
    return pa.Array.from_buffers(kind, 2, [None, offsets, pa.py_buffer(data)])


# Crafted results whose malformed batch holds text that is not UTF-8, wherever text can lie.
_NOT_UTF8 = {
    "text_not_utf8": lambda: (pa.array(["ab", "c"]), _text(2, (0, 1, 3), b"a\xff\xfe")),
    "large_text_not_utf8": lambda: (pa.array(["ab", "c"], pa.large_string()),
                                    _utf8_fault(pa.large_string(), pa.py_buffer(struct.pack("<3q", 0, 1, 3)),
                                                b"a\xc3(")),
    "text_view_not_utf8": lambda: (pa.array(["ab", "c"], pa.string_view()),
                                   pa.array([b"ok", b"longer than twelve bytes \xed\xa0\x80"],
                                            pa.binary_view()).view(pa.string_view())),
    "map_key_not_utf8": lambda: (pa.array([[("ab", 1)], [("c", 2)]], pa.map_(pa.string(), pa.int64())),
                                 pa.array([[(b"ab", 1)], [(b"\xe9t\xe9", 2)]],
                                          pa.map_(pa.binary(), pa.int64())).view(pa.map_(pa.string(), pa.int64()))),
    "dictionary_not_utf8": lambda: (pa.array(["a", "b"]).dictionary_encode(),
                                    pa.DictionaryArray.from_arrays(pa.array([0, 0], pa.int32()),
                                                                   _text(2, (0, 1, 3), b"a\x80\x80"))),
    "run_end_not_utf8": lambda: (
        pa.RunEndEncodedArray.from_arrays(pa.array([1, 2], pa.int32()), pa.array(["ab", "c"])),
        pa.Array.from_buffers(pa.run_end_encoded(pa.int32(), pa.string()), 2, [None],
                              children=[pa.array([1, 2], pa.int32()), _text(2, (0, 1, 3), b"a\xf8\x88")])),
    "extension_not_utf8": lambda: (pa.ExtensionArray.from_storage(pa.json_(), pa.array(['"ab"', '"c"'])),
                                   pa.ExtensionArray.from_storage(pa.json_(), _text(2, (0, 1, 3), b"1\xfe\xff"))),
}

# Crafted results whose batches name a field with bytes that are not UTF-8, while the listing announces
# the sound name: a stream has one schema, so the sound batch bears the name too.
_NAME_NOT_UTF8 = {
    "name_not_utf8": lambda column: pa.field(b"s\xff", column.type),
    "nested_name_not_utf8": lambda column: pa.field("s", pa.struct([pa.field(b"\xe9t\xe9", pa.string())])),
}


def crafted_batches(name: str) -> list:
    """A sound batch, then a malformed one a broken server could send, of one column "s"."""
    columns = _crafted_column(name)
    if name in _NAME_NOT_UTF8:
        field = _NAME_NOT_UTF8[name](columns[0])
        return [pa.RecordBatch.from_arrays([column.view(field.type)], schema=pa.schema([field])) for column in columns]
    return [pa.RecordBatch.from_arrays([column], ["s"]) for column in columns]


def table_from_request(plan: dict) -> pa.Table:
    if plan.get("crafted") is not None:
        return pa.schema([("s", _crafted_column(plan["crafted"])[0].type)]).empty_table()
    if plan.get("ipc_b64") is not None:
        with pa.ipc.open_stream(base64.b64decode(plan["ipc_b64"])) as stream:
            return stream.read_all()
    return pa.table(plan.get("columns") or {})


def split_batches(table: pa.Table, sizes) -> list:
    """The table as record batches of the given row counts (0 gives an empty batch)."""
    if sizes is None:
        return table.to_batches() or [pa.RecordBatch.from_pylist([], schema=table.schema)]
    batches, offset = [], 0
    for size in sizes:
        part = table.slice(offset, size)
        arrays = [column.combine_chunks() for column in part.columns]
        batches.append(pa.RecordBatch.from_arrays(arrays, schema=table.schema))
        offset += size
    return batches


class _Recorder(fl.ServerMiddleware):
    def __init__(self, entry):
        self.entry = entry


class _RecorderFactory(fl.ServerMiddlewareFactory):
    def __init__(self, state):
        super().__init__()
        self.state = state

    def start_call(self, info, headers):
        entry = {
            "method": _METHODS.get(info.method, str(info.method)),
            "headers": {k: [v.decode("latin-1") if isinstance(v, bytes) else v for v in vs]
                        for k, vs in headers.items()},
        }
        self.state.record("flight_calls", entry)
        return _Recorder(entry)


def _pause(context, entry, seconds: float) -> None:
    """Waits `seconds` before answering, or until the client cancels the call; a cancelled call is
    noted in its entry ("cancelled": when the server saw it) and answers nothing more."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if context.is_cancelled():
            entry["cancelled"] = time.time()
            raise fl.FlightCancelledError("cancelled by the client")
        time.sleep(0.05)


class ResultServer(fl.FlightServerBase):
    def __init__(self, state, location: str, tls_certificates=None):
        self.state = state
        super().__init__(location, tls_certificates=tls_certificates or [],
                         middleware={"recorder": _RecorderFactory(state)})

    def _entry(self, context) -> dict:
        return context.get_middleware("recorder").entry

    def _check_token(self, entry, token=None) -> None:
        """The call must bear the global token when one is set, and a result's own token when it has one."""
        with self.state.lock:
            wanted = [t for t in (self.state.flight_token, token) if t is not None]
        presented = entry["headers"].get("authorization")
        if any(presented != [f"Bearer {t}"] for t in wanted):
            raise fl.FlightUnauthenticatedError("invalid token")

    @staticmethod
    def _visible(entry, result) -> bool:
        return result.get("token") is None or entry["headers"].get("authorization") == [f"Bearer {result['token']}"]

    def _result(self, ticket: bytes) -> dict:
        with self.state.lock:
            result = self.state.flight_results.get(ticket)
        if result is None:
            raise fl.FlightServerError(f"unknown ticket {ticket!r}")
        return result

    def _take(self, ticket: bytes, result: dict) -> None:
        """Unregisters a result read once (a query job's): from now on only this stream holds it."""
        with self.state.lock:
            if self.state.flight_results.get(ticket) is result:
                del self.state.flight_results[ticket]

    def list_flights(self, context, criteria):
        entry = self._entry(context)
        entry["criteria"] = criteria.decode("utf-8", "replace") if criteria is not None else None
        self._check_token(entry)
        with self.state.lock:
            listing = self.state.flight_listing
            tickets = [t for t, r in self.state.flight_results.items() if self._visible(entry, r)]
            settings = dict(self.state.flight_listing_options)
        if settings.get("delay"):
            _pause(context, entry, float(settings["delay"]))
        if settings.get("error"):
            error = settings["error"]
            raise _error(error, "listing failed")
        if listing is None:
            listing = [{"tickets": [t.decode() for t in tickets]}] if tickets else []
        for flight in listing:
            # A ticket given as None is an endpoint without a ticket (sent as an empty one).
            names = [t.encode() if t is not None else b"" for t in flight.get("tickets", [])]
            schema_from = flight.get("schema_ticket")
            named = [n for n in names if n]
            schema_ticket = schema_from.encode() if schema_from else (named[0] if named else None)
            schema = self._result(schema_ticket)["table"].schema if schema_ticket else pa.schema([])
            endpoints = [fl.FlightEndpoint(name, []) for name in names]
            yield fl.FlightInfo(schema, fl.FlightDescriptor.for_command(b"standin-result"), endpoints, -1, -1)

    def do_get(self, context, ticket):
        entry = self._entry(context)
        entry["ticket"] = ticket.ticket.decode("utf-8", "replace")
        result = self._result(ticket.ticket)
        self._check_token(entry, result.get("token"))
        if result.get("fetch_once"):
            self._take(ticket.ticket, result)
        if result.get("delay"):
            _pause(context, entry, float(result["delay"]))
        if result.get("error") and result.get("fail_after") is None:
            raise _error(result["error"], "do_get failed")
        table = result["table"]
        if result.get("crafted"):
            # Written as they are: the IPC writer checks no offsets or indices.
            batches = crafted_batches(result["crafted"])
            return fl.RecordBatchStream(pa.RecordBatchReader.from_batches(batches[0].schema, batches))
        batches = split_batches(table, result.get("batches"))
        wide = pa.ipc.IpcWriteOptions(allow_64bit=True)  # a batch may declare more than 2^31 - 1 rows
        if any(pa.types.is_dictionary(field.type) for field in table.schema):
            # A generator stream sends no dictionaries; a reader's stream sends them before the batches.
            return fl.RecordBatchStream(pa.RecordBatchReader.from_batches(table.schema,
                                                                          self._stream(entry, batches, result)),
                                        options=wide)
        return fl.GeneratorStream(table.schema, self._stream(entry, batches, result), options=wide)

    @staticmethod
    def _stream(entry, batches, result):
        """The batches, with a pause before each after the first ("batch_delay") and a failure after
        the first "fail_after" of them; the entry notes when the stream ended."""
        pause = float(result.get("batch_delay") or 0)
        fail_after = result.get("fail_after")
        try:
            for index, batch in enumerate(batches):
                if fail_after is not None and index == fail_after:
                    raise _error(result.get("error") or {}, "stream failed")
                if pause and index:
                    time.sleep(pause)
                yield batch
            if fail_after is not None and fail_after >= len(batches):
                raise _error(result.get("error") or {}, "stream failed")
        finally:
            entry["finished"] = time.time()


def start_flight(state, *, tls_certificates=None) -> tuple[ResultServer, str]:
    scheme = "grpc+tls" if tls_certificates else "grpc+tcp"
    server = ResultServer(state, f"{scheme}://127.0.0.1:0", tls_certificates)
    threading.Thread(target=server.serve, name="flight", daemon=True).start()
    endpoint = f"{'https' if tls_certificates else 'http'}://127.0.0.1:{server.port}"
    return server, endpoint
