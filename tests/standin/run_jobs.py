"""Run jobs (CodeSnapshotRun): the stand-in opens the archive, checks the project file, decrypts the
secret parameters with its own private key, and answers with the events of a run whose tasks are
the archive's code files. GetMorvaneInfo hands out the public half of that key when a seeded
organization asks for it with the placeholder `STANDIN_PUBLIC_KEY` (or `STANDIN_PUBLIC_KEY_DER`,
the same key as one base64 line of DER)."""

from __future__ import annotations

import base64
import copy
import datetime
import io
import threading
import uuid
import zipfile

STANDIN_PUBLIC_KEY = "<standin public key>"
STANDIN_PUBLIC_KEY_DER = "<standin public key der>"
PROJECT_FILES = ("morvane_project.yml", "morvane_project.yaml")

_key = None
_key_lock = threading.Lock()


def private_key():
    """The stand-in's RSA key pair (2048 bits), made once per process."""
    global _key
    with _key_lock:
        if _key is None:
            from cryptography.hazmat.primitives.asymmetric import rsa
            _key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        return _key


def public_pem() -> str:
    from cryptography.hazmat.primitives import serialization
    return private_key().public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()


def public_der_b64() -> str:
    from cryptography.hazmat.primitives import serialization
    der = private_key().public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(der).decode()


def info_answer(info: dict | None) -> dict:
    """The GetMorvaneInfo answer: the seeded one, with the placeholders replaced by this key."""
    answer = copy.deepcopy(info or {})
    org = answer.get("organization_info")
    if org:
        value = org.get("default_parameter_secret_public_key")
        if value == STANDIN_PUBLIC_KEY:
            org["default_parameter_secret_public_key"] = public_pem()
        elif value == STANDIN_PUBLIC_KEY_DER:
            org["default_parameter_secret_public_key"] = public_der_b64()
    return answer


def decrypt(cipher_b64: str) -> str:
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding

    plain = private_key().decrypt(base64.b64decode(cipher_b64, validate=True), padding.OAEP(
        mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None))
    return plain.decode()


def _timestamp(at: datetime.datetime) -> str:
    return at.isoformat().replace("+00:00", "Z")


def _task_events(task: str, at: datetime.datetime, lines: list[str]) -> list[dict]:
    events = [{"task_start": {"task_id": task, "task_name": task, "timestamp": _timestamp(at)}}]
    for line in lines:
        events.append({"runtime_user_log": {"level": 4, "output_stream": 1, "type": 2, "msg": line}})
    events.append({"task_completion": {"task_id": task, "task_name": task,
                                       "timestamp": _timestamp(at + datetime.timedelta(seconds=1))}})
    return events


def check_run(request: dict) -> tuple[list[dict], str | None]:
    """The events of the run `request` asks for (JSON form of a CodeSnapshotRunRequest), and the
    error that ends it (None: success)."""
    import yaml

    try:
        archive = zipfile.ZipFile(io.BytesIO(base64.b64decode(request.get("code_snapshot", ""))))
        names = archive.namelist()
    except zipfile.BadZipFile as error:
        return [], f"bad code snapshot: {error}"
    project_names = [n for n in names if n in PROJECT_FILES]
    if len(project_names) != 1:
        return [], f"expected one project file in the snapshot, found {project_names}"
    try:
        # libyaml's loader where PyYAML has it: the pure-Python one needs seconds for a large file.
        project = yaml.load(archive.read(project_names[0]), Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))
        project_id = str(uuid.UUID(str(project["project"]["id"])))
    except Exception as error:  # noqa: BLE001 - any fault of the file is the run's failure
        return [], f"invalid project file: {error}"
    if project_id != request.get("project_id"):
        return [], f"project id {request.get('project_id')!r} does not match the project file's {project_id!r}"

    at = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    lines = []
    for parameter in request.get("parameters", []):
        name = parameter.get("name")
        if "secret_value" in parameter:
            secret = parameter["secret_value"]
            if secret.get("key") == "standin":
                try:
                    plain = decrypt(secret.get("value", ""))
                except Exception as error:  # noqa: BLE001
                    return [], f"cannot decrypt parameter {name}: {type(error).__name__}"
                prefix = project_id + "="
                if not plain.startswith(prefix):
                    return [], f"secret parameter {name} is not for project {project_id}"
                lines.append(f"secret {name}={plain[len(prefix):]}")
            else:
                lines.append(f"secret {name} under key {secret.get('key')}")
        else:
            kind, value = next(((k, v) for k, v in parameter.items() if k.endswith("_value")), ("none", {}))
            lines.append(f"parameter {name} {kind[:-6]}={value.get('value')!r}")
    events = _task_events("parameters", at, lines)
    for i, name in enumerate(n for n in names if n.endswith((".py", ".sql"))):
        size = len(archive.read(name))
        events += _task_events(name, at + datetime.timedelta(seconds=2 * (i + 1)), [f"ran {name} ({size} bytes)"])
    return events, None


def answer(store, request: dict) -> dict:
    """The CodeSnapshotRun answer: a new job whose events are those of the run, then its end."""
    from job_store import COMPLETE, FAIL, failure_events, finish  # job_store imports this module

    events, error = check_run(request)
    job_id = store.ran_job("CodeSnapshotRun")
    if error:
        finish(store.find_exact(job_id), FAIL, events + failure_events(job_id, error))
    else:
        finish(store.find_exact(job_id), COMPLETE,
               events + [{"job_completion": {"job_id": job_id, "success": {"msg": "ok"}}}])
    return {
        "job_response_common": {"job_id": job_id, "username": store.user},
        "snapshot_id": f"snap-{job_id}",
        "snapshot_uri": f"s3://standin/snapshots/{job_id}.zip",
        "ref": request.get("ref", "main"),
        "namespace": request.get("namespace", ""),
        "dry_run": request.get("dry_run", 0) == 1,
        "transaction": request.get("transaction", ""),
        "strict": request.get("strict", ""),
        "cache": request.get("cache", ""),
        "preview": request.get("preview", ""),
        "project_id": request.get("project_id", ""),
        "project_name": request.get("project_name", ""),
    }
