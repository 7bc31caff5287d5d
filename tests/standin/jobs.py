"""The job service: compiled from proto/ at start, answers scripted calls and records every call."""

from __future__ import annotations

import base64
import concurrent.futures
import hashlib
import os
import tempfile
import time
from pathlib import Path

SERVICE = "mrvn_proto.commander.service.v2.V2CommanderService"
SERVICE_DIR = Path("mrvn_proto/commander/service/v2")
SUBMISSIONS = ("QueryRun", "CodeSnapshotRun", "TableCreatePlan", "TableCreatePlanApply", "TableDataImport",
               "ExternalTableCreate")
# The recorded calls keep the request bodies of the newest calls within this many bytes (and always the
# newest call's), and only the size of older ones: a session that sends large project archives would
# otherwise hold every one of them.
CALL_BODY_BUDGET = 64 << 20


def status_code(value):
    """A grpc.StatusCode from its number or its name ("NOT_FOUND", "not_found")."""
    import grpc

    for code in grpc.StatusCode:
        if value == code.value[0] or (isinstance(value, str) and value.upper() == code.name):
            return code
    raise ValueError(f"unknown status code {value!r}")


def compile_protos(proto_root: Path) -> Path | None:
    """Compiles every .proto under proto_root into one descriptor set (imports included), cached in the
    system temp dir by content. Returns its path, or None when the job service's definitions are not
    there (yet)."""
    files = sorted(proto_root.rglob("*.proto"))
    if not any(p.parent == proto_root / SERVICE_DIR for p in files):
        return None
    import grpc_tools
    from grpc_tools import protoc

    digest = hashlib.sha256(grpc_tools.__file__.encode())
    for path in files:
        digest.update(str(path.relative_to(proto_root)).encode() + b"\0" + path.read_bytes())
    out = Path(tempfile.gettempdir()) / f"morvane-standin-proto-{digest.hexdigest()[:16]}.desc"
    if not out.exists():
        include = Path(grpc_tools.__file__).parent / "_proto"
        work = out.with_name(f"{out.name}.{os.getpid()}.tmp")
        args = ["protoc", f"-I{proto_root}", f"-I{include}", "--include_imports",
                f"--descriptor_set_out={work}", *[str(p.relative_to(proto_root)) for p in files]]
        code = protoc.main(args)
        if code != 0:
            raise RuntimeError(f"protoc failed with exit code {code}")
        os.replace(work, out)  # atomic: a concurrent start sees either nothing or the whole file
    return out


def load_service(proto_root: Path):
    """The service descriptor, from a private descriptor pool (the default pool is left alone, so
    other generated code in the same process cannot clash); None when there is nothing to serve."""
    from google.protobuf import descriptor_pb2, descriptor_pool

    path = compile_protos(proto_root)
    if path is None:
        return None
    pool = descriptor_pool.DescriptorPool()
    for file in descriptor_pb2.FileDescriptorSet.FromString(path.read_bytes()).file:
        pool.Add(file)
    return pool.FindServiceByName(SERVICE)


def _metadata(pairs) -> list:
    result = []
    for key, value in pairs or ():
        if isinstance(value, bytes):
            value = base64.b64encode(value).decode()
        result.append([key, value])
    return result


class JobService:
    def __init__(self, state, service_descriptor):
        from google.protobuf import message_factory

        self.state = state
        self.descriptor = service_descriptor
        self.methods = {}
        for method in service_descriptor.methods:
            self.methods[method.name] = (
                method,
                message_factory.GetMessageClass(method.input_type),
                message_factory.GetMessageClass(method.output_type),
            )
        self.server = None
        self.port = None

    # ----- scripting checks (run on the control thread) -----

    def check_script(self, plan: dict, *, stream: bool) -> None:
        """Raises ValueError when a script names an unknown method or a message that does not parse."""
        from google.protobuf import json_format

        name = plan.get("method")
        if name not in self.methods:
            raise ValueError(f"unknown method {name!r}; known: {sorted(self.methods)}")
        method, _, response_class = self.methods[name]
        if method.server_streaming != stream:
            raise ValueError(f"{name} is {'' if method.server_streaming else 'not '}server-streaming")
        messages = [e["message"] for e in plan.get("events", []) if "message" in e] if stream \
            else [plan["response"]] if "response" in plan else []
        for message in messages:
            json_format.ParseDict(message, response_class())
        if plan.get("status") is not None:
            status_code(plan["status"])

    # ----- serving -----

    def start(self) -> int:
        import grpc

        handlers = {}
        for name, (method, request_class, response_class) in self.methods.items():
            deserialize = self._deserializer(request_class)
            if method.client_streaming:
                continue
            if method.server_streaming:
                handlers[name] = grpc.unary_stream_rpc_method_handler(
                    self._stream_handler(name, response_class),
                    request_deserializer=deserialize, response_serializer=_serialize)
            else:
                handlers[name] = grpc.unary_unary_rpc_method_handler(
                    self._unary_handler(name, response_class),
                    request_deserializer=deserialize, response_serializer=_serialize)
        self.server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=64),
                                  options=[("grpc.so_reuseport", 0),
                                           ("grpc.max_receive_message_length", 1 << 30)])
        self.server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()
        return self.port

    def stop(self) -> None:
        if self.server is not None:
            self.server.stop(0)

    @staticmethod
    def _parse(request_class, raw: bytes):
        message = request_class()
        try:
            message.ParseFromString(raw)
        except Exception:  # undecodable requests are still recorded
            return None
        return message

    @classmethod
    def _deserializer(cls, request_class):
        return lambda raw: (raw, cls._parse(request_class, raw))

    @staticmethod
    def _as_json(message) -> dict | None:
        from google.protobuf import json_format

        return json_format.MessageToDict(message, preserving_proto_field_name=True) if message is not None else None

    def _record(self, name, context, request) -> dict:
        raw, _ = request
        remaining = context.time_remaining()
        entry = {
            "method": name,
            "metadata": _metadata(context.invocation_metadata()),
            "deadline": remaining if remaining is not None and remaining < 1e9 else None,
        }
        return self.state.record_call(entry, raw, CALL_BODY_BUDGET)

    def _compress(self, context) -> None:
        """Compresses the call's answer when the service is set to, whatever the caller accepts."""
        import grpc

        with self.state.lock:
            algorithm = self.state.grpc_compression
        if algorithm is not None:
            context.set_compression(grpc.Compression.Gzip if algorithm == "gzip" else grpc.Compression.Deflate)

    def recorded_call(self, call: dict) -> dict:
        """A copy of a recorded call made into what the control API gives: the request's JSON and
        base64 forms are made from its body now, and are None once the body has been let go (its size
        stays)."""
        raw = call.pop("body", None)
        call["request"] = call["request_b64"] = None
        if raw is not None:
            call["request"] = self._as_json(self._parse(self.methods[call["method"]][1], raw))
            call["request_b64"] = base64.b64encode(raw).decode()
        return call

    @staticmethod
    def _wait(context, seconds: float) -> None:
        deadline = time.monotonic() + seconds
        while context.is_active() and time.monotonic() < deadline:
            time.sleep(min(0.01, max(0.0, deadline - time.monotonic())))

    @staticmethod
    def _finish(context, plan) -> None:
        if plan.get("trailing_metadata"):
            context.set_trailing_metadata([tuple(p) for p in plan["trailing_metadata"]])
        if plan.get("status") is not None:
            code = status_code(plan["status"])
            if code.value[0] != 0:
                context.abort(code, plan.get("details", ""))

    def _default_answer(self, name: str, request: dict) -> dict:
        """What the service answers from the jobs it knows when no script says otherwise."""
        import run_jobs

        with self.state.lock:
            store = self.state.job_store
            if name == "GetJobs":
                return store.get_jobs(request)
            if name == "CancelJob":
                import query_engine

                answer = store.cancel(request)
                query_engine.drop_result(self.state, (request.get("job") or {}).get("job_id", ""))
                self.state.jobs_changed.notify_all()
                return answer
            if name == "GetLogs":
                return store.logs(request)
            if name == "GetJobContext":
                return store.contexts(request)
            if name == "GetMorvaneInfo":
                return run_jobs.info_answer(store.info)
            if name == "CodeSnapshotRun":
                return run_jobs.answer(store, request)
            if name == "QueryRun":  # answered at once; the SQL runs on DuckDB as the job
                import query_engine

                return {"job_response_common": {"job_id": query_engine.start(self.state, request),
                                                "username": store.user}}
            if name in SUBMISSIONS:
                from table_jobs import carry_out  # the server's own folder, not the test package

                job_id = store.ran_job(name)
                answer = carry_out(self.state, name, request, store.find_exact(job_id))
                return answer or {"job_response_common": {"job_id": job_id, "username": store.user}}
            return {}

    def _note_submission(self, name: str, response: dict | None) -> None:
        """A scripted submission answer names the job the stand-in now runs."""
        job_id = ((response or {}).get("job_response_common") or {}).get("job_id")
        if name in SUBMISSIONS and job_id:
            with self.state.lock:
                self.state.job_store.ran_job(name, job_id)

    def _unary_handler(self, name, response_class):
        import grpc
        from google.protobuf import json_format

        def handle(request, context):
            start = time.perf_counter()
            entry = self._record(name, context, request)
            self._compress(context)
            try:
                return answer(entry, self._as_json(request[1]) or {}, context)
            finally:
                entry["server_time"] = time.perf_counter() - start

        def answer(entry, request_json, context):
            script = self.state.take_call_script(name, request_json, stream=False)
            if script is None:
                try:
                    reply = self._default_answer(name, request_json)
                except ValueError as error:
                    context.abort(grpc.StatusCode.INVALID_ARGUMENT, str(error))
                return json_format.ParseDict(reply, response_class())
            plan = script.plan
            self._note_submission(name, plan.get("response"))
            entry["script"] = script.id
            if plan.get("delay"):
                self._wait(context, float(plan["delay"]))
            if plan.get("initial_metadata"):
                context.send_initial_metadata([tuple(p) for p in plan["initial_metadata"]])
            self._finish(context, plan)
            if plan.get("response_b64") is not None:
                return base64.b64decode(plan["response_b64"])
            return json_format.ParseDict(plan.get("response", {}), response_class())
        return handle

    def _follow(self, job_id: str, context, response_class):
        """The job's events, then the end; for a job that still runs here, its events as they come,
        until it ends or the caller goes away."""
        from google.protobuf import json_format

        sent = 0
        while True:
            with self.state.lock:
                store = self.state.job_store
                events, live = store.events(job_id), store.live(job_id)
                if live and len(events) <= sent:
                    if not context.is_active():
                        return
                    self.state.jobs_changed.wait(0.05)
                    continue
            for event in events[sent:]:
                yield json_format.ParseDict(event["message"], response_class())
            sent = max(sent, len(events))
            if not live:
                return

    def _stream_handler(self, name, response_class):
        from google.protobuf import json_format

        def handle(request, context):
            entry = self._record(name, context, request)
            self._compress(context)
            request_json = self._as_json(request[1]) or {}
            script = self.state.take_call_script(name, request_json, stream=True)
            if script is None:
                yield from self._follow(request_json.get("job_id", ""), context, response_class)
                return
            plan = script.plan
            entry["script"] = script.id
            if plan.get("initial_metadata"):
                context.send_initial_metadata([tuple(p) for p in plan["initial_metadata"]])
            for event in plan.get("events", []):
                if event.get("delay"):
                    self._wait(context, float(event["delay"]))
                if not context.is_active():
                    return
                if "message" in event:
                    yield json_format.ParseDict(event["message"], response_class())
                elif event.get("raw_b64") is not None:
                    yield base64.b64decode(event["raw_b64"])
            hold = plan.get("hold")
            if hold:
                self._wait(context, 1e9 if hold is True else float(hold))
            self._finish(context, plan)
        return handle


def _serialize(message) -> bytes:
    return message if isinstance(message, bytes) else message.SerializeToString()
