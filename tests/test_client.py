"""Client construction: profiles file, environment, arguments, and the errors of each."""

import os
import pathlib
import socket
import subprocess
import sys
import textwrap

import pytest

import morvane
from morvane import Client
from morvane.exceptions import MorvaneError

DEAD = "http://127.0.0.1:9"  # nothing listens on the discard port


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A fresh HOME and no MORVANE_* variables."""
    monkeypatch.setenv("HOME", str(tmp_path))
    for var in ("MORVANE_PROFILE", "MORVANE_API_KEY", "MORVANE_API_ENDPOINT"):
        monkeypatch.delenv(var, raising=False)
    return tmp_path


def write_config(home, text, name="config.yaml"):
    folder = home / ".morvane"
    folder.mkdir(exist_ok=True)
    path = folder / name
    path.write_text(textwrap.dedent(text))
    return path


def used_key_and_endpoint(client, standin):
    """Which key the client sends, and whether it reached the stand-in."""
    standin.clear_requests()
    try:
        client.has_branch("main")
    except MorvaneError as e:
        assert str(e).startswith("transport error: ")
        return None, "dead"
    return standin.last_request().header("authorization"), "standin"


PRECEDENCE = [
    # (file profiles, env, args, expected key, expected endpoint)
    ({"default": {"api_key": "file", "api_endpoint": "STANDIN"}}, {}, {}, "file", "standin"),
    ({"default": {"api_key": "file", "api_endpoint": "DEAD"}}, {"MORVANE_API_KEY": "env",
      "MORVANE_API_ENDPOINT": "STANDIN"}, {}, "env", "standin"),
    ({"default": {"api_key": "file", "api_endpoint": "STANDIN"}}, {"MORVANE_API_KEY": "env"},
     {"api_key": "arg"}, "arg", "standin"),
    ({"default": {"api_key": "d"}, "other": {"api_key": "o", "api_endpoint": "STANDIN"}},
     {"MORVANE_PROFILE": "other"}, {}, "o", "standin"),
    ({"default": {"api_key": "d", "api_endpoint": "STANDIN"}, "other": {"api_key": "o"}},
     {"MORVANE_PROFILE": "other"}, {"profile": "default"}, "d", "standin"),
    # a profile argument ignores MORVANE_PROFILE, yet MORVANE_API_KEY still beats the profile's key
    ({"default": {"api_key": "d", "api_endpoint": "DEAD"}, "other": {"api_key": "o", "api_endpoint": "STANDIN"}},
     {"MORVANE_PROFILE": "default", "MORVANE_API_KEY": "env"}, {"profile": "other"}, "env", "standin"),
    # an explicit file ignores the environment
    ({"default": {"api_key": "file", "api_endpoint": "STANDIN"}}, {"MORVANE_API_KEY": "env",
      "MORVANE_API_ENDPOINT": DEAD, "MORVANE_PROFILE": "nope"}, {"config_file_path": True}, "file", "standin"),
    ({"default": {"api_key": "d", "api_endpoint": "DEAD"}, "other": {"api_key": "o", "api_endpoint": "STANDIN"}},
     {"MORVANE_PROFILE": "default", "MORVANE_API_KEY": "env"}, {"config_file_path": True, "profile": "other"},
     "o", "standin"),
]


@pytest.mark.parametrize("profiles, env, args, key, endpoint", PRECEDENCE)
def test_precedence(home, monkeypatch, fresh_standin, profiles, env, args, key, endpoint):
    def fill(value):
        return {"STANDIN": fresh_standin.endpoint, "DEAD": DEAD}.get(value, value)

    lines = ["profiles:"]
    for name, fields in profiles.items():
        lines.append(f"  {name}:")
        lines += [f"    {k}: {fill(v)}" for k, v in fields.items()]
    path = write_config(home, "\n".join(lines) + "\n")
    for var, value in env.items():
        monkeypatch.setenv(var, fill(value))
    if args.get("config_file_path"):
        args = dict(args, config_file_path=str(path))
    client = Client(**args)
    assert used_key_and_endpoint(client, fresh_standin) == ("Bearer " + key, endpoint)


@pytest.mark.parametrize("setup, kwargs, message", [
    (None, {}, "No API key found"),
    ("profiles:\n  default:\n    api_key: k\n", {"profile": "x"}, "Profile 'x' not found"),
    ("profiles:\n  default:\n    api_key: k\n", {"profile": "Default"}, "Profile 'Default' not found"),
    ("", {}, "Invalid configuration"),
    ("other: 1\n", {}, "Invalid configuration"),
    ("profiles: {}\nprofiles: {}\n", {}, "Invalid configuration"),
    ("profiles:\n  default:\n    api_key: a\n    api_key: b\n", {}, "Invalid configuration"),
    ("profiles:\n  default:\n    api_key: 12\n", {}, "Invalid configuration"),
    # 0.7 MiB of nodes tagged with a 32 KiB %TAG prefix, which libyaml copies into each of them;
    # fewer than the 100,000 nodes a file may have
    pytest.param("%TAG !a! tag:" + "p" * (32 << 10) + "\n---\nprofiles:\n  default:\n    api_key: k\nx:\n" +
                 "  - !a!x\n" * 99_000, {}, "Invalid configuration", id="tag-prefix-in-every-node"),
    # One scalar of 1 MiB named by the API key of 200 profiles: 200 MiB of text, past the bound on
    # the text that aliases repeat.
    pytest.param("big: &big \"" + "k" * (1 << 20) + "\"\np: &p {api_key: *big}\nprofiles:\n" +
                 "".join(f"  p{i}: *p\n" for i in range(200)), {}, "Invalid configuration",
                 id="aliased-text-past-the-bound"),
    # past the bounds of nodes and of nesting
    pytest.param("profiles:\n  default:\n    api_key: k\nx: [" + "0," * 100_000 + "]\n", {}, "Invalid configuration",
                 id="too-many-nodes"),
    pytest.param("profiles:\n  default:\n    api_key: k\nx: " + "[" * 64 + "]" * 64 + "\n", {},
                 "Invalid configuration", id="too-deep"),
    ("profiles:\n  default:\n    api_key: null\n", {}, "No API key found"),
    ("profiles:\n  default:\n    api_key: kéy\n", {}, "API key contains invalid characters"),
    ("profiles:\n  default:\n    api_key: k\n    api_endpoint: 'not a uri'\n", {}, "Invalid URI"),
    (None, {"config_file_path": "/nonexistent/config.yaml", "api_key": "k"}, "Failed to load config file"),
])
def test_config_errors(home, setup, kwargs, message):
    if setup is not None:
        write_config(home, setup)
    with pytest.raises(ValueError) as info:
        Client(**kwargs)
    assert str(info.value) == message


def test_defaults_and_yml_fallback(home, monkeypatch, fresh_standin):
    write_config(home, f"profiles:\n  default:\n    api_key: yml\n    api_endpoint: {fresh_standin.endpoint}\n",
                 name="config.yml")
    assert used_key_and_endpoint(Client(), fresh_standin) == ("Bearer yml", "standin")
    write_config(home, f"profiles:\n  default:\n    api_key: yaml\n    api_endpoint: {fresh_standin.endpoint}\n")
    assert used_key_and_endpoint(Client(), fresh_standin) == ("Bearer yaml", "standin")
    monkeypatch.setenv("MORVANE_API_ENDPOINT", "")
    with pytest.raises(ValueError, match="^Invalid URI$"):
        Client()


PROXY = r"""
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
data = b""
while b"\r\n\r\n" not in data:
    chunk = c.recv(4096)
    if not chunk:
        break
    data += chunk
print(data.split(b"\r\n")[0].decode(), flush=True)
"""


def test_default_endpoint(home, monkeypatch):
    """No file, no environment: requests go to https://api.morvane.com (seen by a proxy that answers nothing)."""
    proxy = subprocess.Popen([sys.executable, "-c", PROXY], stdout=subprocess.PIPE, text=True)
    try:
        port = proxy.stdout.readline().strip()
        for var in ("NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"):
            monkeypatch.delenv(var, raising=False)
        monkeypatch.setenv("HTTPS_PROXY", f"http://127.0.0.1:{port}")
        with pytest.raises(MorvaneError, match="^transport error: "):
            Client(api_key="k").has_branch("main")
        assert proxy.stdout.readline().strip() == "CONNECT api.morvane.com:443 HTTP/1.1"
    finally:
        proxy.kill()
        proxy.wait()


PROXY_VARIABLES = ("https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "grpc_proxy")


def test_proxy_variables_set_after_construction_are_not_used(standin_env, monkeypatch):
    """A client keeps the environment it was built with: proxy variables set later divert neither
    its REST calls, nor its job calls, nor a query's result fetch."""
    for var in PROXY_VARIABLES + ("no_proxy", "NO_PROXY"):
        monkeypatch.delenv(var, raising=False)
    client = Client(client_timeout=10)
    with socket.socket() as listener:
        # Connections are completed by the kernel into the backlog, accepted or not.
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        for var in PROXY_VARIABLES:
            monkeypatch.setenv(var, f"http://127.0.0.1:{listener.getsockname()[1]}")
        assert client.get_branch("main").name == "main"
        client.info()
        assert client.query("SELECT * FROM sales.orders ORDER BY id").num_rows == 100
        listener.setblocking(False)
        with pytest.raises(BlockingIOError):
            listener.accept()


# Arguments and environments that construct, with what the first request then shows: the
# authorization header it carried, or the failure that kept it from the stand-in.
ACCEPTED = [
    ({"MORVANE_API_KEY": ""}, {}, "Bearer"),  # "Bearer " as the server reads it, without the trailing blank
    ({}, {"api_key": "k", "client_timeout": 2**64 - 1}, "Bearer k"),
    ({}, {"api_key": "key with spaces"}, "Bearer key with spaces"),
    ({}, {"api_key": "key\n"}, MorvaneError("error building request")),
    ({}, {"api_key": "k", "client_timeout": 0}, MorvaneError("transport error: ")),
    ({"MORVANE_API_ENDPOINT": DEAD}, {"api_key": "k"}, MorvaneError("transport error: ")),
]


@pytest.mark.parametrize("env, kwargs, outcome", ACCEPTED)
def test_accepted_arguments(home, monkeypatch, fresh_standin, env, kwargs, outcome):
    monkeypatch.setenv("MORVANE_API_ENDPOINT", fresh_standin.endpoint)
    for var, value in env.items():
        monkeypatch.setenv(var, value)
    client = Client(**kwargs)
    fresh_standin.clear_requests()
    if isinstance(outcome, str):
        assert client.has_branch("main") is True
        assert fresh_standin.last_request().header("authorization") == outcome
    else:
        with pytest.raises(MorvaneError) as info:
            client.has_branch("main")
        assert str(info.value).startswith(str(outcome))
        assert fresh_standin.requests() == []


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"client_timeout": -1}, OverflowError, None),
    ({"client_timeout": 2**64}, OverflowError, None),
    ({"client_timeout": "5"}, TypeError, "argument 'client_timeout': 'str' object cannot be interpreted as an integer"),
    ({"config_file_path": pathlib.Path("x")}, TypeError,
     "argument 'config_file_path': 'PosixPath' object is not an instance of 'str'"),
    ({"profile": 1}, TypeError, "argument 'profile': 'int' object is not an instance of 'str'"),
    ({"bogus": 1}, TypeError, "Client.__new__() got an unexpected keyword argument 'bogus'"),
    (("a", "b", 1, "c", "d"), TypeError, "Client.__new__() takes from 0 to 4 positional arguments but 5 were given"),
])
def test_argument_errors(home, kwargs, exc, message):
    with pytest.raises(exc) as info:
        Client(*kwargs) if isinstance(kwargs, tuple) else Client(**kwargs)
    if message:
        assert str(info.value) == message


class Seconds:
    def __index__(self):
        return 7


def test_client_timeout_limits_the_rest_exchange(standin_env):
    # Converted through the index value; beyond what the clock holds it means no practical limit.
    for timeout in (2**64 - 1, Seconds(), True):
        assert Client(client_timeout=timeout).has_branch("main") is True
    # A limit of zero seconds ends every exchange before anything reaches the service.
    standin_env.clear_requests()
    with pytest.raises(MorvaneError, match="^transport error: "):
        Client(client_timeout=0).has_branch("main")
    assert standin_env.requests() == []


def test_loaded_config_file_is_logged(home, caplog):
    path = write_config(home, "profiles:\n  default:\n    api_key: k\n")
    with caplog.at_level("DEBUG", logger="morvane"):
        Client()
    events = [r for r in caplog.records if r.getMessage().startswith("loaded config file")]
    assert len(events) == 1
    # the field travels as `extra` and is appended to the text
    assert (events[0].name, events[0].levelno, events[0].path) == ("morvane.config", 10, str(path))
    assert events[0].getMessage() == f"loaded config file path={path}"
    caplog.clear()
    path.unlink()
    with caplog.at_level("DEBUG", logger="morvane"):
        Client(api_key="k")
    assert [(r.name, r.levelno) for r in caplog.records if r.getMessage() == "no config file found"] == [
        ("morvane.config", 10)]


@pytest.mark.parametrize("key, warned", [
    ("k\n", True),
    ("k\x01", True),
    ("k\x7f", True),
    (None, False),  # the key comes from MORVANE_API_KEY below
    ("", False),
    ("with space", False),
])
def test_job_service_warns_about_a_key_it_cannot_send(home, monkeypatch, caplog, key, warned):
    # The key check lets control characters through; the job-service connection then goes without
    # authorization and says so.
    monkeypatch.setenv("MORVANE_API_KEY", "k")
    with caplog.at_level("WARNING", logger="morvane"):
        Client(api_key=key)
    events = [(r.name, r.levelno) for r in caplog.records if r.getMessage() == "API key missing or not ASCII"]
    assert events == ([("morvane.grpc", 30)] if warned else [])


def test_log_events_stay_silent_without_logging_configured(tmp_path):
    # The warning level would otherwise reach logging's last-resort handler on standard error.
    out = run_python(tmp_path, f"""
        import os
        os.environ["HOME"] = {str(tmp_path)!r}
        import morvane
        morvane.Client(api_key="k\\n")
        print("built")
    """)
    assert (out.returncode, out.stdout, out.stderr) == (0, "built\n", "")


def test_job_service_without_usable_roots_fails_construction(home, monkeypatch, tmp_path):
    not_a_cert = tmp_path / "roots.pem"
    not_a_cert.write_text("no certificate here\n")
    monkeypatch.setenv("SSL_CERT_FILE", str(not_a_cert))
    monkeypatch.setenv("MORVANE_API_ENDPOINT", "https://127.0.0.1:9")
    with pytest.raises(MorvaneError) as info:
        Client(api_key="k")
    assert type(info.value) is MorvaneError and info.value.args == ("transport error",)
    # Without TLS no root is needed.
    monkeypatch.setenv("MORVANE_API_ENDPOINT", DEAD)
    Client(api_key="k")


def run_python(folder, code):
    script = folder / "script.py"
    script.write_text(textwrap.dedent(code))
    return subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)


def test_forked_child_gets_the_panic_exception(tmp_path):
    out = run_python(tmp_path, f"""
        import os, morvane
        os.environ["HOME"] = {str(tmp_path)!r}
        os.environ.pop("MORVANE_API_KEY", None)
        morvane.Client(api_key="k")
        parent = os.getpid()
        pid = os.fork()
        if pid == 0:
            # The configuration is resolved and the key checked before the fork guard runs.
            for kwargs, text in [({{}}, "No API key found"),
                                 ({{"api_key": "k\\u00e9"}}, "API key contains invalid characters"),
                                 ({{"config_file_path": "/nonexistent/c.yaml"}}, "Failed to load config file")]:
                try:
                    morvane.Client(**kwargs)
                    os._exit(5)
                except ValueError as e:
                    if str(e) != text:
                        os._exit(6)
            try:
                morvane.Client(api_key="k")
            except BaseException as e:
                ok = (not isinstance(e, Exception) and str(e).startswith(
                    f"Forked process detected - current PID is {{os.getpid()}} ")
                    and str(parent) in str(e) and str(e).endswith(
                        ". If you are seeing this message while using Python multithreading make sure to use "
                        "the `spawn` or `forkserver` mode."))
                os._exit(0 if ok else 3)
            os._exit(4)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """)
    assert out.stdout.strip() == "0", out.stderr


def test_runtime_that_cannot_start_its_threads_panics_and_is_tried_again(tmp_path):
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the address-space limit below does not work under AddressSanitizer")
    # An address-space limit lets no worker thread start: the creation fails with the panic
    # exception, and once the limit is lifted the next construction creates the runtime.
    out = run_python(tmp_path, f"""
        import os, resource
        os.environ["HOME"] = {str(tmp_path)!r}
        import morvane

        stack, _ = resource.getrlimit(resource.RLIMIT_STACK)
        if stack == resource.RLIM_INFINITY or stack < (2 << 20):
            print("skip: thread stack size unknown")
            raise SystemExit
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        # Room for less than one thread stack (the attempt also makes the one-time set-up of the
        # libraries); the runtime starts one worker thread at creation.
        for extra in [stack - (1 << 20)]:
            base = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status")
                        if line.startswith("VmSize:"))
            resource.setrlimit(resource.RLIMIT_AS, (base + extra, hard))
            try:
                morvane.Client(api_key="k")
                print("built under the limit")
            except BaseException as e:
                print(type(e).__name__, isinstance(e, Exception), str(e).split(": ")[0])
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        morvane.Client(api_key="k")
        print("built")
    """)
    if out.stdout.startswith("skip:"):
        pytest.skip(out.stdout.strip())
    lines = out.stdout.splitlines()
    assert out.returncode == 0, out.stderr
    assert lines[-1] == "built"
    assert lines[:-1] and set(lines[:-1]) == {"PanicException False Failed to create the shared runtime"}, out.stdout


def test_spawned_child_and_threads_work(tmp_path):
    out = run_python(tmp_path, """
        import multiprocessing as mp, threading, morvane

        def build(_=None):
            morvane.Client(api_key="k")
            return "ok"

        if __name__ == "__main__":
            threads = [threading.Thread(target=build) for _ in range(8)]
            [t.start() for t in threads]
            [t.join() for t in threads]
            build()
            with mp.get_context("spawn").Pool(1) as pool:
                print(pool.map(build, [1]))
    """)
    assert out.stdout.strip() == "['ok']", out.stderr
