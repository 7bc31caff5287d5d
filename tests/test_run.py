"""Client.run against the stand-in: the archive, the request, parameters and secrets, the run's
state, and every preparation error (raised before anything is sent)."""

import base64
import io
import os
import signal
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import morvane
from morvane.exceptions import MorvaneJobError
from standin.client import job_messages
from standin.run_jobs import STANDIN_PUBLIC_KEY, STANDIN_PUBLIC_KEY_DER

PROJECT_ID = "67e55044-10b1-426f-9247-bb680e5fe0c8"
PROJECT_FILE = f"""project:
  id: {PROJECT_ID}
  name: demo
parameters:
  day: {{type: str, default: "2024-01-01"}}
  limit: {{type: int, default: 0}}
  token: {{type: secret}}
  other: {{type: secret}}
"""


def make_project(root: Path, project_file: str = PROJECT_FILE, files: dict | None = None,
                 name: str = "morvane_project.yml") -> Path:
    root.mkdir(parents=True, exist_ok=True)
    (root / name).write_text(project_file)
    for file, content in (files if files is not None else {"pipeline.py": "print('hi')\n"}).items():
        (root / file).write_bytes(content if isinstance(content, bytes) else content.encode())
    return root


def seed_key(service, public_key=STANDIN_PUBLIC_KEY, key_name="standin"):
    org = {"id": "o1", "name": "Org", "slug": "org", "default_parameter_secret_key": key_name}
    if public_key is not None:
        org["default_parameter_secret_public_key"] = public_key
    service.seed_jobs(info={"organization_info": org})


def run_request(service) -> dict:
    calls = service.grpc_calls("CodeSnapshotRun")
    assert len(calls) == 1
    return calls[0]["request"]


def archive_of(request: dict) -> zipfile.ZipFile:
    return zipfile.ZipFile(io.BytesIO(base64.b64decode(request["code_snapshot"])))


def wire_values(request: dict) -> list:
    out = []
    for p in request.get("parameters", []):
        kind, value = next((k, v) for k, v in p.items() if k.endswith("_value"))
        out.append((p["name"], kind, value))
    return out


# ----- the archive -----------------------------------------------------------------------------

def test_archive_holds_the_top_level_code_files_with_fixed_metadata(client, standin_env, tmp_path):
    root = make_project(tmp_path / "p", files={
        "pipeline.py": "print(1)\n", "model.sql": "select 1", "requirements.txt": "", "README.md": "x",
        "data.csv": "a,b", "Upper.PY": "x", "query.SQL": "x", ".py": "dot", ".hidden.py": "hidden"})
    (root / "models").mkdir()
    (root / "models" / "inner.sql").write_text("select 2")
    (root / "lib.py").symlink_to(root / "models" / "inner.sql")  # a link inside the folder is followed
    os.utime(root / "pipeline.py", (1_700_000_000, 1_700_000_000))
    (root / "model.sql").chmod(0o600)
    (root / os.fsdecode(b"bad\xff.py")).write_text("skipped")  # not UTF-8: left out

    state = client.run(str(root))
    assert state.job_status == "SUCCESS", state.error
    archive = archive_of(run_request(standin_env))
    assert sorted(archive.namelist()) == sorted(
        ["morvane_project.yml", "pipeline.py", "model.sql", "requirements.txt", ".py", ".hidden.py", "lib.py"])
    for info in archive.infolist():
        assert info.date_time == (1980, 1, 1, 0, 0, 0)
        assert info.external_attr >> 16 == 0o100644
        assert info.compress_type == zipfile.ZIP_DEFLATED
        assert info.create_system == 3  # Unix
    assert archive.read("requirements.txt") == b""
    assert archive.read("lib.py") == b"select 2"
    assert archive.read("morvane_project.yml").decode() == PROJECT_FILE
    assert archive.testzip() is None
    # The stand-in ran a task per code file of the archive.
    assert set(state.tasks_started) == {"parameters", "pipeline.py", "model.sql", ".py", ".hidden.py", "lib.py"}
    assert set(state.tasks_stopped) == set(state.tasks_started)


def test_project_file_reached_by_a_link_packs_the_target_folder(client, standin_env, tmp_path):
    real = make_project(tmp_path / "real", files={"a.py": "a"})
    caller = tmp_path / "caller"
    caller.mkdir()
    (caller / "b.py").write_text("b")
    (caller / "morvane_project.yaml").symlink_to(real / "morvane_project.yml")
    client.run(caller)
    assert sorted(archive_of(run_request(standin_env)).namelist()) == ["a.py", "morvane_project.yml"]


def _b_links_to_its_target(b, a):
    (b / "morvane_project.yml").symlink_to("config.yml")
    (a / "morvane_project.yml").symlink_to("../B/config.yml")


def _a_links_to_bs_link(b, a):
    (b / "morvane_project.yml").symlink_to("config.yml")
    (a / "morvane_project.yml").symlink_to("../B/morvane_project.yml")


def _b_hard_links_its_target(b, a):
    os.link(b / "config.yml", b / "morvane_project.yml")
    (a / "morvane_project.yml").symlink_to("../B/config.yml")


def _b_yaml_links_to_its_target(b, a):
    (b / "morvane_project.yaml").symlink_to("config.yml")
    (a / "morvane_project.yml").symlink_to("../B/config.yml")


def _b_links_through_a(b, a):
    (b / "morvane_project.yml").symlink_to("../A/x.yml")
    (a / "x.yml").symlink_to("../B/config.yml")
    (a / "morvane_project.yml").symlink_to("../B/config.yml")


@pytest.mark.parametrize("layout", [_b_links_to_its_target, _a_links_to_bs_link, _b_hard_links_its_target,
                                    _b_yaml_links_to_its_target, _b_links_through_a],
                         ids=["b-links-to-its-target", "a-links-to-bs-link", "b-hard-links-its-target",
                              "b-yaml-links-to-its-target", "b-links-through-a"])
def test_a_folder_reached_by_a_link_runs_as_it_runs_when_given(client, standin_env, tmp_path, layout):
    """B's own project file leads to the file that A's link leads to, config.yml: it is that file,
    not a second one, and A packs what B packs, the same names and bytes."""
    b = make_project(tmp_path / "B", name="config.yml", files={"a.py": "a"})
    a = tmp_path / "A"
    a.mkdir()
    layout(b, a)
    packed = []
    for folder in (b, a):
        client.run(folder, detach=True)
        archive = archive_of(standin_env.grpc_calls("CodeSnapshotRun")[-1]["request"])
        packed.append({name: archive.read(name) for name in archive.namelist()})
    assert packed[1] == packed[0]
    assert [name for name in packed[0] if name.startswith("morvane_project.")] in (
        ["morvane_project.yml"], ["morvane_project.yaml"])
    assert packed[0].get("morvane_project.yml", packed[0].get("morvane_project.yaml")) == PROJECT_FILE.encode()
    assert packed[0]["a.py"] == b"a"


@pytest.mark.parametrize("second", ["link", "file"])
def test_both_project_file_names_fail_alike_from_a_link(client, standin_env, tmp_path, second):
    """Both project-file names in B fail a run of B and a run of A, whose project file is a link to
    B's config.yml, with one text, whether both lead to config.yml or one is a file of its own."""
    b = make_project(tmp_path / "B", name="config.yml", files={"a.py": "a"})
    a = tmp_path / "A"
    a.mkdir()
    (b / "morvane_project.yml").symlink_to("config.yml")
    if second == "link":
        (b / "morvane_project.yaml").symlink_to("config.yml")
    else:
        (b / "morvane_project.yaml").write_text(PROJECT_FILE)
    (a / "morvane_project.yml").symlink_to("../B/config.yml")
    texts = []
    for folder in (b, a):
        with pytest.raises(MorvaneJobError) as caught:
            client.run(folder)
        texts.append(caught.value.args)
    assert texts == [(f"both morvane_project.yml and .yaml found in {b}; remove one to avoid ambiguity",)] * 2
    assert standin_env.grpc_calls("CodeSnapshotRun") == []


_SWAP_WATCHER = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
IN_CLOSE_NOWRITE = 0x10
fd = libc.inotify_init1(0)
if fd < 0 or libc.inotify_add_watch(fd, os.fsencode(sys.argv[1]), IN_CLOSE_NOWRITE) < 0:
    sys.exit("inotify: " + os.strerror(ctypes.get_errno()))
print("ready", flush=True)
os.read(fd, 4096)
os.rename(sys.argv[2], sys.argv[3])
os.rename(sys.argv[4], sys.argv[2])
print("swapped", flush=True)
"""


def test_a_folder_swapped_once_the_project_file_is_read_sends_one_folder(client, standin_env, tmp_path):
    """Another process renames the project folder away and puts another project's folder in its place
    the moment the project file has been read (closed). The project file is large, so reading the
    rest of the run takes long after that: the name and id sent and the archive come from one folder."""
    other_id = "0b6f1c2e-8d3a-4f5b-9c7e-1a2b3c4d5e6f"
    first = make_project(tmp_path / "p", PROJECT_FILE + "# " + "x" * (15 << 20) + "\n", files={"first.py": "1"})
    second = make_project(tmp_path / "second", PROJECT_FILE.replace(PROJECT_ID, other_id).replace("demo", "other"),
                          files={"second.py": "2"})
    watcher = subprocess.Popen([sys.executable, "-c", _SWAP_WATCHER, str(first / "morvane_project.yml"), str(first),
                                str(tmp_path / "away"), str(second)], stdout=subprocess.PIPE, text=True)
    try:
        assert watcher.stdout.readline() == "ready\n"
        client.run(first, detach=True)
        assert watcher.stdout.readline() == "swapped\n"
    finally:
        watcher.kill()
        watcher.wait()
    request = run_request(standin_env)
    archive = archive_of(request)
    assert sorted(archive.namelist()) == ["first.py", "morvane_project.yml"]
    assert (request["project_id"], request["project_name"]) == (PROJECT_ID, "demo")
    assert archive.read("morvane_project.yml").startswith(PROJECT_FILE.encode())


def test_ten_thousand_files(client, standin_env, tmp_path):
    root = make_project(tmp_path / "big", files={})
    for i in range(10_000):
        (root / f"m{i:05d}.sql").write_text(f"select {i}")
    state = client.run(root, detach=True)
    assert state.job_id
    archive = archive_of(run_request(standin_env))
    assert len(archive.namelist()) == 10_001
    assert archive.read("m09999.sql") == b"select 9999"


# ----- the request -----------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, expected", [
    ({}, {}),
    ({"dry_run": True, "cache": "on", "transaction": "off", "strict": "on", "preview": "any text"},
     {"dry_run": 1, "cache": "on", "transaction": "off", "strict": "on", "preview": "any text"}),
    ({"dry_run": False, "ref": "", "namespace": "ns"}, {"dry_run": 2, "ref": "", "namespace": "ns"}),
], ids=["unset", "options", "empty-ref"])
def test_request_fields(client, standin_env, tmp_path, kwargs, expected):
    client.run(make_project(tmp_path / "p"), **kwargs, args={"a": "b"}, priority=7, detach=True)
    request = run_request(standin_env)
    common = request.pop("job_request_common")
    assert common["args"] == {"a": "b"} and common["priority"] == 7 and common["client_version"] == "0.1.3"
    request.pop("code_snapshot")
    assert request == {"project_id": PROJECT_ID, "project_name": "demo", **expected,
                       "parameters": [{"name": "day", "str_value": {"value": "2024-01-01"}},
                                      {"name": "limit", "int_value": {"value": "0"}}]}


@pytest.mark.parametrize("argument", ["parameter", "args", "ref", "namespace", "preview", "keyword"])
def test_the_callers_texts_are_left_as_they_were(client, standin_env, tmp_path, argument):
    # A str that is not ASCII is read without a UTF-8 copy of it being left inside it.
    text = "é" * 1000 + argument
    before = sys.getsizeof(text)
    kwargs = {"parameters": {"day": text}} if argument == "parameter" else {"args": {"k": text}} \
        if argument == "args" else {text: "x"} if argument == "keyword" else {argument: text}
    if argument == "keyword":
        with pytest.raises(TypeError, match="unexpected keyword argument"):
            client.run(make_project(tmp_path / "p"), detach=True, **kwargs)
    else:
        client.run(make_project(tmp_path / "p"), detach=True, **kwargs)
        request = run_request(standin_env)
        sent = {"parameter": lambda: wire_values(request)[0][2]["value"],
                "args": lambda: request["job_request_common"]["args"]["k"]}.get(argument, lambda: request[argument])
        assert sent() == text
    assert sys.getsizeof(text) == before


def test_ref_and_namespace_objects_and_id_forms(client, standin_env, tmp_path):
    branch = client.get_branch("main")
    namespace = client.create_namespace("ns1", "main")
    text = PROJECT_FILE.replace(PROJECT_ID, '"{' + PROJECT_ID.upper() + '}"').replace("  name: demo\n", "")
    client.run(make_project(tmp_path / "p", text), ref=branch, namespace=namespace, detach=True)
    request = run_request(standin_env)
    assert request["ref"] == f"main@{branch.hash}" and request["namespace"] == "ns1"
    assert request["project_id"] == PROJECT_ID and "project_name" not in request


def test_parameter_values_keep_the_callers_type(client, standin_env, tmp_path):
    text = f"""project: {{id: {PROJECT_ID}}}
parameters:
  c: {{type: str}}
  b: {{type: int, default: 5}}
  a: {{type: float, default: 3}}
  v: {{type: vault}}
  vd: {{type: vault, default: "path/x"}}
  f: {{type: bool, default: false}}
  s: {{type: secret, default: "c2VjcmV0", key: filekey}}
  big: {{type: int}}
  n: {{type: str}}
  one: {{type: str}}
"""
    client.run(make_project(tmp_path / "p", text), detach=True, parameters={
        "c": 5, "b": None, "v": "text", "big": 2**70, "n": True, "one": "1"})
    assert wire_values(run_request(standin_env)) == [
        ("a", "float_value", {"value": 3.0}),
        ("b", "int_value", {"value": "5"}),
        ("big", "float_value", {"value": float(2**70)}),
        ("c", "int_value", {"value": "5"}),
        ("f", "bool_value", {"value": False}),
        ("n", "bool_value", {"value": True}),
        ("one", "str_value", {"value": "1"}),
        ("s", "secret_value", {"value": "c2VjcmV0", "key": "filekey"}),
        ("v", "str_value", {"value": "text"}),
        ("vd", "vault_value", {"value": "path/x"}),
    ]
    assert standin_env.grpc_calls("GetMorvaneInfo") == []  # no secret given: no key lookup


# ----- secrets ---------------------------------------------------------------------------------

def test_secrets_are_decrypted_by_the_service_with_one_key_fetch_per_run(client, standin_env, tmp_path):
    seed_key(standin_env)
    root = make_project(tmp_path / "p")
    ciphers = []
    for run in range(2):
        state = client.run(root, parameters={"token": "hunter2", "other": "ünï"})
        assert state.job_status == "SUCCESS", state.error
        messages = [line.message for line in state.user_logs]
        assert "secret token=hunter2" in messages and "secret other=ünï" in messages
        assert len(standin_env.grpc_calls("GetMorvaneInfo")) == run + 1
        values = dict((n, v) for n, _, v in wire_values(standin_env.grpc_calls("CodeSnapshotRun")[-1]["request"]))
        assert values["token"]["key"] == values["other"]["key"] == "standin"
        assert len(base64.b64decode(values["token"]["value"], validate=True)) == 256
        ciphers += [values["token"]["value"], values["other"]["value"]]
    assert len(set(ciphers)) == 4  # a fresh seed for every encryption


def test_secret_length_limit_of_a_2048_bit_key(client, standin_env, tmp_path):
    seed_key(standin_env)
    root = make_project(tmp_path / "p")
    assert client.run(root, parameters={"token": "x" * 153}).job_status == "SUCCESS"
    with pytest.raises(MorvaneJobError, match="^encryption failed$"):
        client.run(root, parameters={"token": "x" * 154})


@pytest.mark.parametrize("name, project_dir, hidden", [
    ("token", "p", True),  # declared secret
    ("token", "missing", True),  # no project file to tell
    ("day", "p", False),  # a plain parameter's value may be shown
    ("nope", "p", False),  # and so may one the project does not declare
])
def test_a_value_that_is_not_valid_text_is_shown_only_when_not_secret(client, standin_env, tmp_path, name,
                                                                       project_dir, hidden):
    seed_key(standin_env)
    make_project(tmp_path / "p")
    value = "ab\ud800cd"
    with pytest.raises(ValueError) as caught:
        client.run(tmp_path / project_dir, parameters={name: value})
    error = caught.value
    if hidden:
        assert type(error) is ValueError
        assert error.args == (f"the value of parameter '{name}' cannot be encoded as UTF-8",)
        assert "ab" not in str(error) and "ab" not in repr(error)
        assert error.__context__ is None and error.__cause__ is None
    else:
        assert type(error) is UnicodeEncodeError and error.object is value and (error.start, error.end) == (2, 3)
        assert str(error) == "'utf-8' codec can't encode character '\\ud800' in position 2: surrogates not allowed"
    assert standin_env.grpc_calls() == []


# ----- errors, before anything is sent ----------------------------------------------------------

def _mkfifo(root):
    os.mkfifo(root / "pipe.py")


def _both(root):
    (root / "morvane_project.yaml").write_text(PROJECT_FILE)


def _subdir_project(root):
    (root / "morvane_project.yml").unlink()
    (root / "morvane_project.yaml").mkdir()


def _link_out(root):
    outside = root.parent / "outside.py"
    outside.write_text("secret")
    (root / "out.py").symlink_to(outside)


def _link_to_sibling(root):
    # A folder beside the project whose name starts with the project folder's own.
    sibling = root.with_name(root.name + "2")
    sibling.mkdir()
    (sibling / "stolen.py").write_text("secret")
    (root / "lib.py").symlink_to(sibling / "stolen.py")


def _file(text):
    return lambda root: (root / "morvane_project.yml").write_text(text)


def _link_into_a_project(root):
    # The project file a link to a file of another project folder, which has a project file of its own.
    other = root.parent / "B"
    other.mkdir()
    (root / "morvane_project.yml").rename(other / "config.yml")
    (other / "morvane_project.yml").write_text(PROJECT_FILE.replace("name: demo", "name: other"))
    (root / "morvane_project.yml").symlink_to("../B/config.yml")


def _no_project(root):
    (root / "morvane_project.yml").unlink()


def _sparse_project(size):
    # Bytes that take no room: 100 GB are more than any file that can be packed.
    return lambda root: os.truncate(root / "morvane_project.yml", size)


def _tag_directives(count):
    # libyaml checks each %TAG handle against all the earlier ones: a file of them parses in time
    # that grows with their square.
    directives = "".join(f"%TAG !h{i}! tag:example.com,2000:\n" for i in range(count))
    return directives + "---\n" + PROJECT_FILE


def _tagged_nodes(prefix, count):
    # libyaml gives every node tagged "!a!x" its own copy of the %TAG prefix.
    return (f"%TAG !a! tag:{'p' * prefix}\n---\n" + PROJECT_FILE + "tags:\n" + "  - !a!x\n" * count)


def _alias_bomb():
    lines = ["a0: &a0 [x, x, x, x, x, x, x, x, x, x]"]
    for i in range(1, 8):
        lines.append(f"a{i}: &a{i} [{', '.join(['*a' + str(i - 1)] * 10)}]")
    return f"project: {{id: {PROJECT_ID}}}\n" + "\n".join(lines) + "\n"


def _bomb_default(levels):
    """A project whose int default is a sequence that aliases repeat into 4 * 10**levels texts of
    1,000 characters (4 MB written out for 3 levels, within the bound on the text that aliases
    repeat; 40 MB for 4, past it), and the error text that shows it: its form cut after 1,024
    characters."""
    lines = [f"a0: &a0 [{', '.join(['x' * 1000] * 10)}]"]
    for i in range(1, levels):
        lines.append(f"a{i}: &a{i} [{', '.join(['*a' + str(i - 1)] * 10)}]")
    top = f"*a{levels - 1}"
    text = (f"project: {{id: {PROJECT_ID}}}\n" + "\n".join(lines) +
            f"\nparameters:\n  i: {{type: int, default: [{top}, {top}, {top}, {top}]}}\n")
    tree = "x" * 1000
    for _ in range(levels):
        tree = [tree] * 10
    tree = [tree] * 4

    def pieces(node):
        if isinstance(node, str):
            yield f'String("{node}")'
            return
        yield "Sequence ["
        for n, item in enumerate(node):
            if n:
                yield ", "
            yield from pieces(item)
        yield "]"

    shown = ""
    for piece in pieces(tree):
        shown += piece
        if len(shown) > 1024:
            shown = shown[:1024] + "..."
            break
    return text, f"invalid value {shown} of type int"


BOMB_FILE, BOMB_TEXT = _bomb_default(3)
BOMB_PAST_THE_BOUND, _ = _bomb_default(4)


def _aliased_description():
    """One scalar of 1 MiB named by the descriptions of 200 parameters: 200 MiB of text."""
    return (f"project: {{id: {PROJECT_ID}}}\nbig: &big \"{'d' * (1 << 20)}\"\nparameters:\n" +
            "".join(f"  p{i}: {{description: *big}}\n" for i in range(200)))

ERRORS = [
    # (id, change to the project folder, run kwargs, exception, exact text)
    ("no-file", _no_project, {}, MorvaneJobError, "no morvane_project.yaml found in {dir}"),
    ("both", _both, {}, MorvaneJobError,
     "both morvane_project.yml and .yaml found in {dir}; remove one to avoid ambiguity"),
    ("missing-dir", None, {"project_dir": "/nonexistent/dir"}, MorvaneJobError, "failed to read project file"),
    ("nul-in-dir", None, {"project_dir": "NUL"}, MorvaneJobError, "failed to read project file"),
    ("dir-is-file", None, {"project_dir": "FILE"}, MorvaneJobError, "no morvane_project.yaml found in {dir}"),
    ("project-file-is-dir", _subdir_project, {}, MorvaneJobError, "failed to read project file"),
    ("project-file-too-large", _sparse_project(100 << 30), {}, MorvaneJobError, "failed to read project file"),
    ("project-file-over-16-mib", _sparse_project((16 << 20) + 1), {}, MorvaneJobError,
     "failed to read project file"),
    ("many-tag-directives", _file(_tag_directives(65)), {}, MorvaneJobError, "failed to parse project file"),
    ("tag-prefix-in-every-node", _file(_tagged_nodes(32 << 10, 99_000)), {}, MorvaneJobError,
     "failed to parse project file"),
    ("empty-file", _file(""), {}, MorvaneJobError, "failed to parse project file"),
    ("no-project", _file("parameters: {}\n"), {}, MorvaneJobError, "failed to parse project file"),
    ("bad-id", _file("project: {id: not-a-uuid}\n"), {}, MorvaneJobError, "failed to parse project file"),
    ("bad-type", _file(f"project: {{id: {PROJECT_ID}}}\nparameters: {{p: {{type: String}}}}\n"), {},
     MorvaneJobError, "failed to parse project file"),
    ("repeated-key", _file(f"project: {{id: {PROJECT_ID}}}\nparameters:\n  p:\n    required: true\n"
                           "    required: false\n"), {}, MorvaneJobError, "failed to parse project file"),
    ("alias-bomb", _file(_alias_bomb()), {}, MorvaneJobError, "failed to parse project file"),
    ("not-utf8", lambda r: (r / "morvane_project.yml").write_bytes(b"project: {id: \xff}\n"), {},
     MorvaneJobError, "failed to read project file"),
    ("subdir-py", lambda r: (r / "utils.py").mkdir(), {}, MorvaneJobError, "failed to read project file"),
    ("dangling", lambda r: (r / "gone.py").symlink_to(r / "nothing"), {}, MorvaneJobError,
     "failed to read project file"),
    ("link-out", _link_out, {}, MorvaneJobError, "symbolic link out.py leads outside the project folder"),
    ("link-to-sibling", _link_to_sibling, {}, MorvaneJobError, "symbolic link lib.py leads outside the project folder"),
    ("fifo", _mkfifo, {}, MorvaneJobError, "failed to create archive"),
    ("link-into-a-project", _link_into_a_project, {}, MorvaneJobError,
     "both config.yml and morvane_project.yml found in {sibling}; remove one to avoid ambiguity"),
    ("unknown", None, {"parameters": {"nope": 1}}, ValueError, "unknown parameter: nope"),
    ("secret-bool", None, {"parameters": {"token": True}}, ValueError,
     "Expected string value for parameter 'token', got bool"),
    ("secret-int", None, {"parameters": {"token": 3}}, ValueError,
     "Expected string value for parameter 'token', got int"),
    ("secret-float", None, {"parameters": {"token": 2.5}}, ValueError,
     "Expected string value for parameter 'token', got float"),
    ("missing-required", _file(f"project: {{id: {PROJECT_ID}}}\nparameters:\n  r: {{required: true}}\n"), {},
     ValueError, "missing required parameter: r"),
    ("unknown-before-required", _file(f"project: {{id: {PROJECT_ID}}}\nparameters:\n  r: {{required: true}}\n"),
     {"parameters": {"x": None}}, ValueError, "unknown parameter: x"),
    ("int-default-float", _file(f"project: {{id: {PROJECT_ID}}}\nparameters:\n  i: {{type: int, default: 1.5}}\n"),
     {}, MorvaneJobError, "invalid value Number(1.5) of type int"),
    ("int-default-3.0", _file(f"project: {{id: {PROJECT_ID}}}\nparameters:\n  i: {{type: int, default: 3.0}}\n"),
     {}, MorvaneJobError, "invalid value Number(3.0) of type int"),
    ("int-default-text", _file(f"project: {{id: {PROJECT_ID}}}\nparameters:\n  i: {{type: int, default: '7'}}\n"),
     {}, MorvaneJobError, 'invalid value String("7") of type int'),
    ("int-default-huge", _file(f"project: {{id: {PROJECT_ID}}}\nparameters:\n  i: {{type: int, default: "
                               "9223372036854775808}\n"), {}, MorvaneJobError,
     "invalid value Number(9223372036854775808) of type int"),
    ("secret-default-no-key", _file(f"project: {{id: {PROJECT_ID}}}\nparameters:\n  s: {{type: secret, default: "
                                    "\"a\\\"b\"}\n"), {}, MorvaneJobError,
     'invalid value String("a\\"b") of type secret'),
    ("int-default-c1-controls", _file(f"project: {{id: {PROJECT_ID}}}\nparameters:\n  i: {{type: int, default: "
                                      "\"a\\x85b\\x9bc\"}\n"), {}, MorvaneJobError,
     'invalid value String("a\\u{{85}}b\\u{{9b}}c") of type int'),  # braces doubled for format()
    ("int-default-alias-bomb", _file(BOMB_FILE), {}, MorvaneJobError, BOMB_TEXT),
    ("int-default-alias-bomb-past-the-text-bound", _file(BOMB_PAST_THE_BOUND), {}, MorvaneJobError,
     "failed to parse project file"),
    ("aliased-description-past-the-text-bound", _file(_aliased_description()), {}, MorvaneJobError,
     "failed to parse project file"),
    ("bool-default-list", _file(f"project: {{id: {PROJECT_ID}}}\nparameters:\n  b: {{type: bool, default: "
                                "[1, x, null]}\n"), {}, MorvaneJobError,
     'invalid value Sequence [Number(1), String("x"), Null] of type bool'),
    ("cache", None, {"cache": "ON"}, ValueError, "cache must be 'on' or 'off'"),
    ("cache-empty", None, {"cache": ""}, ValueError, "cache must be 'on' or 'off'"),
    ("strict", None, {"strict": "yes"}, ValueError, "strict must be 'on' or 'off'"),
    ("transaction", None, {"transaction": " on"}, ValueError, "transaction must be 'on' or 'off'"),
    ("priority-0", None, {"priority": 0}, ValueError, "priority must be between 1 and 10"),
    ("priority-before-cache", None, {"priority": 11, "cache": "x"}, ValueError, "priority must be between 1 and 10"),
    ("cache-before-dir", None, {"cache": "x", "project_dir": "/nonexistent"}, ValueError,
     "cache must be 'on' or 'off'"),
    ("dir-before-parameters", None, {"project_dir": "/nonexistent", "parameters": {"nope": 1}}, MorvaneJobError,
     "failed to read project file"),
]


@pytest.mark.parametrize("change, kwargs, exception, text", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_preparation_errors_send_nothing(client, standin_env, tmp_path, change, kwargs, exception, text):
    root = make_project(tmp_path / "p", files={"pipeline.py": "x"})
    if change:
        change(root)
    kwargs = dict(kwargs)
    project_dir = kwargs.pop("project_dir", str(root))
    if project_dir == "FILE":
        project_dir = str(root / "pipeline.py")
    elif project_dir == "NUL":  # the folder's own path, then a NUL: never the folder before it
        project_dir = str(root) + "\0/elsewhere"
    with pytest.raises(exception) as caught:
        client.run(project_dir, **kwargs)
    assert type(caught.value) is exception
    assert caught.value.args == (text.format(dir=project_dir, sibling=os.path.realpath(root.parent / "B")),)
    assert standin_env.grpc_calls() == []


def _bytes_read():
    with open("/proc/self/io") as io_counts:
        return next(int(line.split()[1]) for line in io_counts if line.startswith("rchar:"))


def _interrupt(big):
    raise KeyboardInterrupt


def _truncate(big):
    os.truncate(big, 1000)


def _rewrite_in_place(big):
    # The same size, a few bytes near the end changed: read on, the entry would mix old and new.
    with open(big, "r+b") as f:
        f.seek(-16, os.SEEK_END)
        f.write(b"rewritten bytes!")


def _make_again(big):
    # Removed and made again at the same size: the file system may give it the freed inode number.
    size = big.stat().st_size
    big.unlink()
    with open(big, "wb") as f:
        f.truncate(size)


@pytest.mark.parametrize("handler, exception, text, read_at_most", [
    (_interrupt, KeyboardInterrupt, None, 0.5),
    (_truncate, MorvaneJobError, "file big.sql changed while the project was packed", 0.5),
    # Told by the file's times after its last byte: read whole, then refused.
    (_rewrite_in_place, MorvaneJobError, "file big.sql changed while the project was packed", 1.5),
    (_make_again, MorvaneJobError, "file big.sql changed while the project was packed", 1.5),
], ids=["ctrl-c", "truncated", "rewritten-in-place", "made-again"])
def test_signal_handlers_run_while_the_project_is_packed(client, standin_env, tmp_path, handler, exception, text,
                                                         read_at_most):
    """A signal that comes while a large file is read is handled there, not once packing has ended:
    its handler's exception stops packing, and a handler that cuts the file being read makes the run
    fail (most of the file never read); one that changes it at the same size makes it fail once it is
    read. Either way nothing is sent."""
    size = 200 << 20
    root = make_project(tmp_path / "p")
    big = root / "big.sql"
    try:
        with open(big, "wb") as f:
            for _ in range(size >> 20):
                f.write(os.urandom(1 << 20))  # Deflate cannot shrink it: seconds of packing
        previous = signal.signal(signal.SIGALRM, lambda signum, frame: handler(big))
        before = _bytes_read()
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.1)
            with pytest.raises(exception) as caught:
                client.run(root)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        assert _bytes_read() - before < size * read_at_most
    finally:
        big.unlink()
    if text is not None:
        assert caught.value.args == (text,)
    assert standin_env.grpc_calls() == []


def _read_position(path):
    """Where this process reads `path` now, if it has it open for reading (not only looked at,
    O_PATH); else None."""
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") != str(path):
                continue
            with open(f"/proc/self/fdinfo/{fd}") as info:
                fields = dict(line.split(":", 1) for line in info if ":" in line)
        except OSError:
            continue
        if not int(fields["flags"], 8) & os.O_PATH:
            return int(fields["pos"])
    return None


def _save_anew(project_file):
    # As editors save: written beside it and renamed over it (over a link, as sed -i does).
    saving = project_file.with_name(".saving")
    saving.write_text(PROJECT_FILE.replace(PROJECT_ID, "0b6f1c2e-8d3a-4f5b-9c7e-1a2b3c4d5e6f"))
    os.rename(saving, project_file)


def _remove(project_file):
    project_file.unlink()


CHANGED = "file morvane_project.yml changed while the project was packed"


# The shapes of a large project file: one long comment, or one long value (plain, digits, quoted).
LONG = {
    "comment": lambda size: "# " + "x" * size + "\n",
    "plain": lambda size: "long: " + "x" * size + "\n",
    "digits": lambda size: "long: " + "7" * size + "\n",
    "quoted": lambda size: 'long: "' + "x" * size + '"\n',
}


@pytest.mark.parametrize("layout, shape, when, handler, exception, text, read_at_most", [
    ("file", "comment", "reading", _interrupt, KeyboardInterrupt, None, 0.5),
    # Read whole to be parsed, then refused before it is read again to be packed.
    ("file", "comment", "reading", _save_anew, MorvaneJobError, CHANGED, 1.5),
    # The file read is alt.yml, which morvane_project.yml is a link to: the link's name is what
    # the archive carries, and it must still lead to the file parsed.
    ("link", "comment", "reading", _save_anew, MorvaneJobError, CHANGED, 1.5),
    ("link", "comment", "reading", _remove, MorvaneJobError, CHANGED, 1.5),
    # Read whole, while it is checked and parsed (the n-th signal after that): the file does not
    # parse, and the stop comes first, inside a long comment or value too.
    *[("file", shape, f"read-whole-{n}", _interrupt, KeyboardInterrupt, None, 1.5)
      for shape in LONG for n in (1, 6, 12)],
], ids=["ctrl-c", "saved-anew", "link-replaced", "link-removed",
        *[f"ctrl-c-while-parsed-{shape}-{n}" for shape in LONG for n in (1, 6, 12)]])
def test_signal_handlers_run_while_the_project_file_is_read(client, standin_env, tmp_path, layout, shape, when,
                                                            handler, exception, text, read_at_most):
    """A signal that comes while a large project file is read, checked or parsed is handled there:
    its handler's exception stops the run with most of the file never read, or before the parse
    could fail; a handler that saves the project file anew or removes it makes the run fail, since
    what was parsed is no longer what would be packed. Either way nothing is sent."""
    size = 15 << 20  # near the largest project file there can be, 16 MiB
    # Not a whole number of MiB: no check of the reading comes with the file read whole.
    content = PROJECT_FILE + LONG[shape](size) + ("]\n" if when.startswith("read-whole") else "")
    root = make_project(tmp_path / "p", content)
    project_file = root / "morvane_project.yml"
    read = project_file
    if layout == "link":
        read = root / "alt.yml"
        project_file.rename(read)
        project_file.symlink_to(read.name)
    handled = []
    # Once, while the project file is being read, or at the n-th signal once it has been read whole.
    after_read = int(when.rsplit("-", 1)[1]) if when.startswith("read-whole") else 0
    whole = []

    def on_alarm(signum, frame):
        position = _read_position(read)
        if position is not None and position == len(content):
            whole.append(True)
        if not handled and position is not None and (when == "reading" or len(whole) == after_read):
            handled.append(True)
            handler(project_file)

    previous = signal.signal(signal.SIGALRM, on_alarm)
    before = _bytes_read()
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        with pytest.raises(exception) as caught:
            client.run(root)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert handled
    assert _bytes_read() - before < size * read_at_most
    if text is not None:
        assert caught.value.args == (text,)
    assert standin_env.grpc_calls() == []


def test_relative_project_dir_is_named_as_given(client, standin_env, tmp_path, monkeypatch):
    make_project(tmp_path, files={})
    (tmp_path / "morvane_project.yaml").write_text(PROJECT_FILE)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(MorvaneJobError) as caught:
        client.run(".")
    assert caught.value.args == ("both morvane_project.yml and .yaml found in .; remove one to avoid ambiguity",)


# A folder name that is not UTF-8 (é in Latin-1), as os.listdir and os.fsdecode give it, and as
# texts show it.
NOT_UTF8 = os.fsdecode(b"caf\xe9")
NOT_UTF8_SHOWN = "caf\ufffd"


@pytest.mark.parametrize("as_path, project_file, text", [
    (False, True, None),
    (True, True, None),
    (False, False, "no morvane_project.yaml found in {dir}"),
])
def test_a_project_dir_that_is_not_utf8_is_the_folder_it_names(client, standin_env, tmp_path, as_path,
                                                                project_file, text):
    """project_dir is encoded as open() encodes a path, and the run's context gives it back as os.fsdecode
    does; texts show its bytes that are not UTF-8 as U+FFFD."""
    folder = tmp_path / NOT_UTF8
    make_project(folder, files={"pipeline.py": "x = 1\n"})
    if not project_file:
        (folder / "morvane_project.yml").unlink()
    assert os.path.isdir(os.path.join(os.fsencode(tmp_path), b"caf\xe9"))
    given = folder if as_path else str(folder)
    shown = str(tmp_path / NOT_UTF8_SHOWN)
    if text is not None:
        with pytest.raises(MorvaneJobError) as caught:
            client.run(given)
        assert caught.value.args == (text.format(dir=shown),)
        assert standin_env.grpc_calls() == []
        return
    state = client.run(given, detach=True)
    assert state.ctx.project_dir == str(folder)
    request = run_request(standin_env)
    assert request["project_name"] == "demo"
    assert sorted(archive_of(request).namelist()) == ["morvane_project.yml", "pipeline.py"]


class InterruptedNumber:
    """A value whose __index__ is interrupted (Ctrl-C while it runs)."""

    def __index__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("kwargs, exception, start", [
    ({"parameters": {"p": [1]}}, TypeError,
     "argument 'parameters': failed to extract enum RawParameterValue ('Bool | Int | Float | Str')\n"
     "- variant Bool (Bool): "),
    ({"parameters": {1: "x"}}, TypeError, "argument 'parameters': "),
    ({"parameters": [("a", 1)]}, TypeError, "argument 'parameters': "),
    ({"detach": None}, TypeError, "argument 'detach': "),
    ({"ref": 5}, TypeError, "argument 'ref': expected str or Ref"),
    ({"namespace": 5}, TypeError, "argument 'namespace': expected str or Namespace"),
    ({"args": {"a": 1}}, TypeError, "argument 'args': "),
    ({"priority": -1}, OverflowError, ""),
    ({"priority": 2**32}, OverflowError, ""),
    ({"client_timeout": -1}, OverflowError, ""),
    ({"parameters": {"p": InterruptedNumber()}}, KeyboardInterrupt, ""),
])
def test_argument_conversion(client, standin_env, kwargs, exception, start):
    with pytest.raises(exception) as caught:
        client.run("/nonexistent", **kwargs)
    assert str(caught.value).startswith(start)
    if "variant Bool" in start:
        assert str(caught.value).count("\n- variant ") == 4
    assert standin_env.grpc_calls() == []


@pytest.mark.parametrize("public_key, text", [
    (None, "encryption requested, but no organization-wide public key found"),
    ("not a key", "invalid organization-wide public key: "),
    (STANDIN_PUBLIC_KEY_DER, "invalid organization-wide public key: "),
])
def test_organization_key_faults(client, standin_env, tmp_path, public_key, text):
    seed_key(standin_env, public_key)
    root = make_project(tmp_path / "p")
    client.run(root, detach=True)  # no secret given: the key is never looked up
    assert standin_env.grpc_calls("GetMorvaneInfo") == []
    with pytest.raises(MorvaneJobError, match=text):
        client.run(root, parameters={"token": "t"})
    assert len(standin_env.grpc_calls("GetMorvaneInfo")) == 1
    assert len(standin_env.grpc_calls("CodeSnapshotRun")) == 1  # only the first run's


def test_organization_key_lookup_sends_no_deadline_and_ends_at_the_client_timeout(standin_env, tmp_path):
    seed_key(standin_env)
    root = make_project(tmp_path / "p")
    assert morvane.Client(client_timeout=20).run(root, parameters={"token": "t"}, detach=True).job_id
    lookup = standin_env.grpc_calls("GetMorvaneInfo")
    assert [call["deadline"] for call in lookup] == [None]
    # A stalled lookup is cut off by the client itself, at the Client's timeout.
    standin_env.script_grpc("GetMorvaneInfo", delay=600)
    with pytest.raises(MorvaneJobError) as caught:
        morvane.Client(client_timeout=1).run(root, parameters={"token": "t"}, detach=True)
    assert caught.value.args == ("status: 'The operation was cancelled', self: \"Timeout expired\"",)
    assert len(standin_env.grpc_calls("CodeSnapshotRun")) == 1  # only the first run's


# ----- the run's state ---------------------------------------------------------------------------

def ts(text):
    return text


def event(**member):
    return {"job_id": "j1", "runner_event": member}


def script_run(service, events, *, response=None, **stream):
    service.script_grpc("CodeSnapshotRun", response or {
        "job_response_common": {"job_id": "j1", "debug": True}, "snapshot_id": "s1", "snapshot_uri": "u1",
        "ref": "", "namespace": "ns", "dry_run": True, "transaction": "on", "strict": "off", "cache": "on",
        "preview": "p"})
    service.script_stream([event(**e) for e in events], **stream)


def test_run_state_from_scripted_events(client, standin_env, tmp_path):
    script_run(standin_env, [
        {"task_start": {"task_id": "t1", "timestamp": "2024-01-01T00:00:00Z"}},
        {"task_start": {"task_id": "t1", "timestamp": "2024-01-01T00:00:05.123456Z"}},
        {"task_start": {"task_id": "no-time"}},
        {"task_start": {"task_id": "far", "timestamp": "9999-12-31T23:59:59Z"}},
        {"task_completion": {"task_id": "t1", "timestamp": "2024-01-01T00:01:00Z", "failure": {}}},
        {"runtime_user_log": {"level": 4, "output_stream": 1, "type": 2, "msg": "user line"}},
        {"runtime_user_log": {"level": 4, "output_stream": 2, "type": 1, "msg": "system line"}},
        {"runtime_user_log": {"level": 0, "output_stream": 1, "type": 2, "msg": "no level"}},
        {"runtime_user_log": {"level": 1, "output_stream": 2, "type": 2, "msg": "to stderr"}},
        {"global_liveliness_heartbeat": {}},
        {"job_completion": {"failure": {"error_message": "boom", "error_code": 7}}},
        {"runtime_user_log": {"level": 4, "output_stream": 1, "type": 2, "msg": "after the end"}},
    ])
    state = client.run(make_project(tmp_path / "p"), ref="main")
    assert (state.job_id, state.job_status, state.error) == ("j1", "FAILED", "job failed: boom (Unspecified)")
    assert [line.message for line in state.user_logs] == ["user line", "to stderr"]
    assert str(state.user_logs[1].stream) == "JobLogStream.STDERR"
    started = {k: v.isoformat() for k, v in state.tasks_started.items()}
    assert started == {"t1": "2024-01-01T00:00:05.123456+00:00", "far": "9999-12-31T23:59:59+00:00"}
    assert {k: v.isoformat() for k, v in state.tasks_stopped.items()} == {"t1": "2024-01-01T00:01:00+00:00"}
    assert state.ended_at_ns >= state.started_at_ns and state.duration_ns == state.ended_at_ns - state.started_at_ns
    ctx = state.ctx
    assert (ctx.snapshot_id, ctx.snapshot_uri, ctx.ref, ctx.namespace, ctx.dry_run, ctx.transaction, ctx.strict,
            ctx.cache, ctx.preview, ctx.debug, ctx.detach) == ("s1", "u1", "", "ns", True, "on", "off", "on", "p",
                                                                False, False)
    assert ctx.project_dir == str(tmp_path / "p")


def raw_task_start(task_id, seconds, nanos=0):
    response = job_messages()["SubscribeLogs"][1]()
    response.job_id = "j1"
    response.runner_event.task_start.task_id = task_id
    response.runner_event.task_start.timestamp.seconds = seconds
    response.runner_event.task_start.timestamp.nanos = nanos
    return {"raw": response.SerializeToString()}


def test_task_times_beyond_python_datetime_are_dropped(client, standin_env, tmp_path):
    year_1 = -62135596800
    year_10000 = 253402300800
    standin_env.script_grpc("CodeSnapshotRun", {"job_response_common": {"job_id": "j1"}})
    standin_env.script_stream([
        raw_task_start("first", year_1), raw_task_start("year-0", year_1 - 1), raw_task_start("last", year_10000 - 1),
        raw_task_start("year-10000", year_10000), raw_task_start("leap", 1_483_228_799, 1_500_000_000),
        raw_task_start("bad-nanos", 0, -1), event(job_completion={"success": {}})])
    state = client.run(make_project(tmp_path / "p"))
    started = {k: v.isoformat() for k, v in state.tasks_started.items()}
    assert started == {"first": "0001-01-01T00:00:00+00:00", "last": "9999-12-31T23:59:59+00:00",
                       "leap": "2016-12-31T23:59:59.999999+00:00"}
    assert state.job_status == "SUCCESS" and state.error is None


def test_stream_ending_early_returns_a_failed_state(client, standin_env, tmp_path):
    script_run(standin_env, [{"task_start": {"task_id": "t", "timestamp": "2024-01-01T00:00:00Z"}}])
    state = client.run(make_project(tmp_path / "p"))
    assert state.job_status == "FAILED"
    assert state.error == "job failed: stream ended without completion (Unspecified)"
    assert list(state.tasks_started) == ["t"]


def test_deadline_cancels_the_job(client, standin_env, tmp_path):
    script_run(standin_env, [], hold=True)
    standin_env.script_grpc("CancelJob", {"status": 2, "message": "too late"})
    with pytest.raises(MorvaneJobError) as caught:
        client.run(make_project(tmp_path / "p"), client_timeout=1)
    assert caught.value.args == ("failed to cancel job: failed to cancel job: too late",)
    subscribe = standin_env.grpc_calls("SubscribeLogs")
    assert subscribe[0]["request"] == {"job_id": "j1"} and 0 < subscribe[0]["deadline"] <= 1.1
    assert standin_env.grpc_calls("CancelJob")[0]["request"] == {"job": {"job_id": "j1"}}


def test_deadline_with_cancelled_job(client, standin_env, tmp_path):
    script_run(standin_env, [], hold=True)
    standin_env.script_grpc("CancelJob", {"status": 1})
    with pytest.raises(MorvaneJobError, match="^client timed out$"):
        client.run(make_project(tmp_path / "p"), client_timeout=1)


def test_detach_returns_after_submission(client, standin_env, tmp_path):
    state = client.run(Path(make_project(tmp_path / "p")), detach=True)
    assert state.job_id and state.ctx.detach is True
    assert (state.job_status, state.error, state.ended_at_ns, state.duration) == (None, None, None, None)
    assert state.user_logs == [] and state.tasks_started == {} and state.started_at_ns > 0
    assert [c["method"] for c in standin_env.grpc_calls()] == ["CodeSnapshotRun"]


@pytest.mark.parametrize("response, status, text", [
    ({}, None, "response missing job ID"),
    (None, "UNAVAILABLE", "status: 'The service is currently unavailable', self: \"down\""),
])
def test_submission_failures(client, standin_env, tmp_path, response, status, text):
    standin_env.script_grpc("CodeSnapshotRun", response, status=status, details="down")
    with pytest.raises(MorvaneJobError) as caught:
        client.run(make_project(tmp_path / "p"))
    assert caught.value.args[0].startswith(text)
    assert standin_env.grpc_calls("SubscribeLogs") == []


def test_failed_project_is_reported_by_the_service(client, standin_env, tmp_path):
    # The service checks the project id it receives against the archive's project file.
    root = make_project(tmp_path / "p")
    state = client.run(root)
    assert state.job_status == "SUCCESS"
    assert [line.message for line in state.user_logs][:2] == ["parameter day str='2024-01-01'",
                                                               "parameter limit int='0'"]


def test_argument_conversion_runs_before_the_client_is_borrowed(client, standin_env, tmp_path):
    class Amount:
        def __float__(self):
            # The caller's code runs during conversion; the Client is not borrowed yet.
            assert client.has_branch("main")
            return 2.5

    client.run(make_project(tmp_path / "p"), parameters={"day": Amount()}, detach=True)
    assert wire_values(run_request(standin_env))[0] == ("day", "float_value", {"value": 2.5})


def test_signature():
    assert morvane.Client.run.__text_signature__ == (
        "($self, project_dir, *, ref=None, namespace=None, parameters=None, cache=None, transaction=None, "
        "dry_run=None, strict=None, preview=None, args=None, priority=None, client_timeout=None, detach=False)")
