#!/usr/bin/env bash
# Sets up, builds and installs morvane (scripts/setup.sh), starts the local stand-in service
# (tests/standin/server.py) on 127.0.0.1, and runs a short session against it with a
# morvane.Client: the module, the client, a short catalog session, queries (the stand-in runs
# them on DuckDB over its demo tables `cities` and `sales.orders`) and a pipeline run of
# examples/run_project, then the table jobs on a local Parquet file.
#
# Usage: scripts/demo.sh [--no-setup]     Environment: PYTHON (default python3).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/python-env.sh"
if [[ ${1:-} != --no-setup ]]; then
  "$here/scripts/setup.sh"
  choose_python demo >/dev/null  # setup.sh has said which
else
  choose_python demo
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-demo.XXXXXX")
standin_pid=
cleanup() {
  if [[ -n $standin_pid ]]; then
    exec 3>&-  # closing the stand-in's standard input asks it to stop
    for _ in $(seq 50); do kill -0 "$standin_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

endpoint=
control=
server="$here/tests/standin/server.py"
if [[ -f $server ]]; then
  mkfifo "$work/stdin"
  # With TLS, as the real service: the job-service and Flight channels always use it. The client
  # trusts the stand-in's test CA through SSL_CERT_FILE.
  "$python" "$server" --watch-stdin --tls --ca-file "$work/ca.pem" <"$work/stdin" >"$work/ready" 2>"$work/standin.log" &
  standin_pid=$!
  exec 3>"$work/stdin"
  # The stand-in prints one JSON line with its endpoint once it serves.
  for _ in $(seq 300); do
    [[ -s $work/ready ]] && break
    kill -0 "$standin_pid" 2>/dev/null || break
    sleep 0.1
  done
  endpoint=$("$python" -c 'import json, sys; print(json.loads(open(sys.argv[1]).readline())["endpoint"])' \
    "$work/ready" 2>/dev/null || true)
  if [[ -z $endpoint ]]; then
    echo "demo: the stand-in did not start; its log:" >&2
    cat "$work/standin.log" >&2
    exit 1
  fi
  control=$("$python" -c 'import json, sys; print(json.loads(open(sys.argv[1]).readline())["control"])' "$work/ready")
  echo "demo: stand-in service at $endpoint"
else
  echo "demo: $server is not there yet; showing the module without a service"
fi

cd "$work"
[[ -n $endpoint ]] && export SSL_CERT_FILE="$work/ca.pem"
"$python" - "$endpoint" "$control" "$here/examples/run_project" <<'PY'
import json
import sys
import textwrap
import urllib.request

import morvane

endpoint = sys.argv[1]
print(f"morvane {morvane.__version__} from {morvane.__file__}")
print("  exports:", ", ".join(name for name in morvane.__all__))
print("  exceptions:", len([n for n in dir(morvane.exceptions) if n.endswith("Error")]), "exception classes")
if not endpoint:
    sys.exit(0)

with open("config.yaml", "w") as f:
    f.write(textwrap.dedent(f"""\
        profiles:
          demo:
            api_endpoint: {endpoint}
            api_key: demo-key
            active_branch: main
        """))
client = morvane.Client(profile="demo", config_file_path="config.yaml")
print("client:", client)


def step(title, call):
    try:
        result = call()
    except AttributeError as e:
        print(f"{title}: not available in this build ({e})")
        return
    except Exception as e:  # the demo reports failures and goes on
        print(f"{title}: {type(e).__name__}: {e}")
        return
    print(f"{title}: {result}")


step("branches", lambda: [b.name for b in client.get_branches()])
step("create branch", lambda: client.create_branch("demo", "main", if_not_exists=True))
step("create namespace", lambda: client.create_namespace("sales", "demo", commit_body="made by the demo",
                                                         if_not_exists=True))
step("namespaces on demo", lambda: [n.name for n in client.get_namespaces("demo")])
step("tag", lambda: client.create_tag("demo-v1", client.get_branch("demo"), if_not_exists=True))
step("commits on demo", lambda: list(client.get_commits("demo", limit=3)))
step("merge demo into main", lambda: client.merge_branch("demo", "main", commit_message="demo merge"))
step("tables", lambda: [t.fqn for t in client.get_tables("main")])
try:
    client.get_branch("no-such-branch")
except morvane.exceptions.BranchNotFoundError as e:
    print(f"missing branch: {type(e).__name__} code={e.code} type={e.type} kind={type(e.kind).__name__}")

print("queries (run by the stand-in on DuckDB, results over Arrow Flight):")
step("  query", lambda: client.query("SELECT country, sum(population)::BIGINT AS people FROM cities "
                                     "GROUP BY country ORDER BY people DESC").to_pydict())
step("  scan", lambda: client.scan("orders", namespace="sales", columns=["id", "amount", "paid"],
                                   filters="amount > 90", limit=3).to_pylist())
step("  row iterator", lambda: [row["name"] for row in client.query_to_generator(
    "SELECT name FROM cities WHERE capital ORDER BY name")])
for title, write in [
    ("csv", lambda: client.query_to_csv_file("cities.csv", "SELECT name, area_km2 FROM cities ORDER BY name LIMIT 3")),
    ("json", lambda: client.query_to_json_file("cities.json", "SELECT name, area_km2 FROM cities WHERE name LIKE 'B%'")),
    ("jsonl", lambda: client.query_to_json_file("cities.jsonl", "SELECT name, capital FROM cities LIMIT 2",
                                                file_format="jsonl")),
    ("parquet", lambda: client.query_to_parquet_file("orders.parquet", "SELECT * FROM sales.orders")),
]:
    step(f"  {title} file", lambda: (lambda p: f"{p} ({p.stat().st_size} bytes)"
                                    + ("" if p.suffix == ".parquet" else "\n      " + p.read_text().rstrip("\n").replace("\n", "\n      ")))(write()))
try:
    client.query("SELECT * FROM no_such_table")
except morvane.exceptions.MorvaneQueryError as e:
    print(f"  failed query: {type(e).__name__}: {str(e).splitlines()[0]}")
# A pipeline run: the stand-in hands out its own public key for secret parameters, unpacks the
# archive, decrypts the secret and runs one task per code file.
org = {"name": "Demo org", "default_parameter_secret_key": "standin",
       "default_parameter_secret_public_key": "<standin public key>"}
urllib.request.urlopen(urllib.request.Request(
    sys.argv[2] + "/jobs/seed", data=json.dumps({"info": {"organization_info": org}}).encode(),
    headers={"content-type": "application/json"}))
project = sys.argv[3]
try:
    state = client.run(project, ref="main", parameters={"day": "2024-06-01", "warehouse_token": "s3cr3t"})
    print(f"run: {state!r}, tasks {sorted(state.tasks_started)}")
    for line in state.user_logs:
        print(f"run: log {line.message}")
    print(f"run: {state.job_status} in {state.duration:.3f}s, snapshot {state.ctx.snapshot_uri}")
except Exception as e:  # the demo reports failures and goes on
    print(f"run: {type(e).__name__}: {e}")
step("run without a required parameter", lambda: client.run(project))

# Table jobs: the stand-in reads the Parquet files that a search URI names on this machine.
import os

import pyarrow as pa
import pyarrow.parquet as pq

for folder, rows in (("landing/returns", {"id": [1, 2, 3], "amount": [9.5, 3.0, 12.25]}),
                     ("landing/more", {"id": [4, 5], "amount": [1.0, 2.5]})):
    os.makedirs(folder, exist_ok=True)
    pq.write_table(pa.table(rows), f"{folder}/part-0.parquet")
step("plan table", lambda: client.plan_table_creation("returns", os.path.abspath("landing/returns"),
                                                      namespace="sales", branch="main"))
step("create table", lambda: client.create_table("returns", os.path.abspath("landing/returns"),
                                                 namespace="sales", branch="main"))
step("import", lambda: client.import_data("returns", os.path.abspath("landing/more"), namespace="sales",
                                          branch="main"))
step("rows in sales.returns", lambda: client.get_table("returns", "main", namespace="sales").records)
step("query sales.returns", lambda: client.query("SELECT id, amount FROM sales.returns ORDER BY id").to_pydict())
step("external table", lambda: client.create_external_table_from_parquet(
    "returns_raw", [os.path.abspath("landing") + "/*/*.parquet"], namespace="sales", branch="main"))
PY
