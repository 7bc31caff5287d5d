"""The jobs the stand-in knows: seeded ones and the ones it ran. GetJobs pages over them with every
filter applied; GetLogs, GetJobContext, SubscribeLogs and CancelJob answer from them when no script
does. A job the stand-in still carries out on a thread of its own (a query job) is in `running`:
its events grow until it ends, and cancelling it stops that work."""

from __future__ import annotations

import base64
import datetime

from run_jobs import STANDIN_PUBLIC_KEY

# JobState and JobKind member numbers, and the names the seed accepts for them.
STATES = ["UNSPECIFIED", "NOT_STARTED", "RUNNING", "COMPLETE", "ABORT", "FAIL", "OTHER"]
KINDS = ["UNSPECIFIED", "RUN", "QUERY", "IMPORT_PLAN_CREATE", "IMPORT_PLAN_APPLY", "TABLE_PLAN_CREATE",
         "TABLE_PLAN_CREATE_APPLY", "TABLE_IMPORT"]
# The kind of the job that each submission starts.
SUBMISSIONS = {"QueryRun": 2, "CodeSnapshotRun": 1, "TableCreatePlan": 5, "TableCreatePlanApply": 6,
               "TableDataImport": 7, "ExternalTableCreate": 7}
FINISHED = {3, 4, 5}
RUNNING, COMPLETE, ABORT, FAIL = 2, 3, 4, 5
EPOCH = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)


def _code(value, names) -> int:
    if isinstance(value, int):
        return value
    return names.index(value.upper())


def _time(value) -> datetime.datetime | None:
    if value is None or isinstance(value, datetime.datetime):
        return value
    if isinstance(value, (int, float)):
        return datetime.datetime.fromtimestamp(value, datetime.timezone.utc)
    return datetime.datetime.fromisoformat(value.replace("Z", "+00:00"))


def _text(at: datetime.datetime | None) -> str | None:
    return None if at is None else at.isoformat().replace("+00:00", "Z")


def failure_events(job_id: str, message: str) -> list[dict]:
    """How a failed job ends: the reason as an error line of its log (what `get_job_logs` shows),
    then the failed completion (code 1)."""
    return [{"runtime_user_log": {"level": 1, "output_stream": 2, "type": 2, "msg": message, "job_id": job_id}},
            {"job_completion": {"job_id": job_id, "failure": {"error_message": message, "error_code": 1}}}]


def finish(job: dict, status: int, events: list[dict]) -> None:
    """Ends a job the stand-in ran with its status and its events."""
    job["status"] = status
    job["human_readable_status"] = STATES[status].lower()
    job["finished_at"] = datetime.datetime.now(datetime.timezone.utc)
    job["events"] = events


class JobStore:
    """Jobs in the order they were added. Not locked: the caller holds the state's lock."""

    def __init__(self):
        self.jobs: list[dict] = []
        self.user = "standin-user"
        self.default_page_size = 100
        self.max_page_size = 1000
        # The organization hands out the stand-in's own key, so secret parameters work from the start.
        self.info: dict | None = {
            "organization_info": {"id": "standin-org", "name": "Stand-in", "slug": "standin",
                                  "default_parameter_secret_key": "standin",
                                  "default_parameter_secret_public_key": STANDIN_PUBLIC_KEY},
            "user_info": {"id": "standin-user", "username": self.user, "first_name": "Stand", "last_name": "In"},
        }
        self.ran = 0
        # Jobs still being carried out here, by id: their runs, each with a `cancel()`.
        self.running: dict[str, object] = {}

    # ----- seeding -----

    def seed(self, body: dict) -> dict:
        """Keys: `jobs` (list of job dicts: id, status, kind, user, created_at, started_at, finished_at,
        runner, human_readable_status, events, context), `count` (that many made-up jobs, ids
        `<prefix>NNNNN`, created a minute apart from 2024-01-01, kinds, states and users cycled from
        `kinds`, `states`, `users`), `prefix`, `user` (the caller's user name), `default_page_size`,
        `max_page_size` (larger asks are cut to it), `info` (the GetMorvaneInfo answer as JSON)."""
        if "user" in body:
            self.user = body["user"]
        if "default_page_size" in body:
            self.default_page_size = int(body["default_page_size"])
        if "max_page_size" in body:
            self.max_page_size = int(body["max_page_size"])
        if "info" in body:
            self.info = body["info"]
        for job in body.get("jobs", []):
            self.add(job)
        count = int(body.get("count", 0))
        kinds = body.get("kinds") or [1, 2]
        states = body.get("states") or [3, 2, 5]
        users = body.get("users") or [self.user]
        start = len(self.jobs)
        for i in range(count):
            self.add({"id": f"{body.get('prefix', 'job-')}{start + i:05d}", "kind": kinds[i % len(kinds)],
                      "status": states[i % len(states)], "user": users[i % len(users)],
                      "created_at": EPOCH + datetime.timedelta(minutes=start + i)})
        return {"jobs": len(self.jobs)}

    def add(self, job: dict) -> dict:
        status = _code(job.get("status", 2), STATES)
        entry = {
            "id": job["id"],
            "status": status,
            "kind": _code(job.get("kind", 1), KINDS),
            "kind_text": job.get("kind_text", ""),
            "user": job.get("user", self.user),
            "human_readable_status": job.get("human_readable_status", STATES[status].lower()),
            "created_at": _time(job.get("created_at")) or EPOCH + datetime.timedelta(minutes=len(self.jobs)),
            "started_at": _time(job.get("started_at")),
            "finished_at": _time(job.get("finished_at")),
            "runner": job.get("runner", "runner-1"),
            "events": list(job.get("events", [])),
            "context": dict(job.get("context", {})),
        }
        self.jobs = [j for j in self.jobs if j["id"] != entry["id"]] + [entry]
        return entry

    def dump(self) -> list[dict]:
        return [{**j, "created_at": _text(j["created_at"]), "started_at": _text(j["started_at"]),
                 "finished_at": _text(j["finished_at"])} for j in self.jobs]

    def find(self, job_id: str) -> dict | None:
        """Exact id first, then the first job whose id starts with the text."""
        for job in self.jobs:
            if job["id"] == job_id:
                return job
        return next((j for j in self.jobs if job_id and j["id"].startswith(job_id)), None)

    def ran_job(self, method: str, job_id: str | None = None, *, run=None) -> str:
        """Records a job started by a submission; returns its id. Without `run` it has run at once,
        successfully: following it gives its completion. With `run` (an object with `cancel()`) it
        runs until that run ends it with `finish`."""
        if job_id is None:
            self.ran += 1
            job_id = f"ran-{self.ran:05d}"
        if self.find_exact(job_id) is None:
            now = datetime.datetime.now(datetime.timezone.utc)
            if run is None:
                self.add({"id": job_id, "kind": SUBMISSIONS.get(method, 0), "status": COMPLETE, "created_at": now,
                          "started_at": now, "finished_at": now,
                          "events": [{"job_completion": {"job_id": job_id, "success": {}}}]})
            else:
                self.add({"id": job_id, "kind": SUBMISSIONS.get(method, 0), "status": RUNNING, "created_at": now,
                          "started_at": now})
                self.running[job_id] = run
        return job_id

    def live(self, job_id: str) -> bool:
        """Whether the job's events may still grow: it is carried out here and has not ended."""
        job = self.find_exact(job_id)
        return job is not None and job_id in self.running and job["status"] not in FINISHED

    def find_exact(self, job_id: str) -> dict | None:
        return next((j for j in self.jobs if j["id"] == job_id), None)

    # ----- answers (request and answer as protobuf JSON dicts) -----

    def get_jobs(self, request: dict) -> dict:
        """One page of the jobs that match every filter, in the order they were added."""
        ids = request.get("filter_by_ids") or []
        users = request.get("filter_by_users") or []
        kinds = {_code(k, KINDS) for k in request.get("filter_by_kinds") or []}
        states = {_code(s, STATES) for s in request.get("filter_by_statuses") or []}
        after = _time(request.get("filter_by_created_after"))
        before = _time(request.get("filter_by_created_before"))
        everyone = bool(request.get("all_users"))

        def keep(job):
            return ((not ids or any(job["id"].startswith(i) for i in ids))
                    and (not users or job["user"] in users)
                    and (everyone or users or job["user"] == self.user)
                    and (not kinds or job["kind"] in kinds)
                    and (not states or job["status"] in states)
                    and (after is None or job["created_at"] > after)
                    and (before is None or job["created_at"] < before))

        matching = [j for j in self.jobs if keep(j)]
        token = request.get("pagination_token") or ""
        try:
            start = int(base64.urlsafe_b64decode(token.encode()).decode()) if token else 0
        except Exception:
            raise ValueError(f"invalid pagination token {token!r}")
        size = min(int(request.get("limit") or 0) or self.default_page_size, self.max_page_size)
        page = matching[start:start + size]
        end = start + len(page)
        answer = {"jobs": [self.job_info(j) for j in page]}
        if end < len(matching) and page:
            answer["pagination_token"] = base64.urlsafe_b64encode(str(end).encode()).decode()
        return answer

    @staticmethod
    def job_info(job: dict) -> dict:
        info = {"id": job["id"], "human_readable_status": job["human_readable_status"], "kind": job["kind_text"],
                "user": job["user"], "runner": job["runner"], "status": job["status"], "kind_type": job["kind"]}
        for name in ("created_at", "started_at", "finished_at"):
            if job[name] is not None:
                info[name] = _text(job[name])
        return info

    def cancel(self, request: dict) -> dict:
        job_id = (request.get("job") or {}).get("job_id", "")
        job = self.find_exact(job_id)
        if job is None:
            return {"status": 2, "message": f"job not found: {job_id}"}
        if job["status"] in FINISHED:
            return {"status": 2, "message": f"job already finished: {job_id}"}
        run = self.running.get(job_id)
        if run is None:  # a seeded job: only its state changes
            job["status"] = ABORT
            job["human_readable_status"] = "abort"
        else:  # it ends now, as cancelled; its work is stopped behind the answer
            finish(job, ABORT, job["events"] + [{"job_completion": {"job_id": job_id,
                                                                      "cancellation": {"reason": "cancelled"}}}])
            run.cancel()
        return {"status": 1, "message": "cancelled"}

    def logs(self, request: dict) -> dict:
        job = self.find(request.get("job_id", ""))
        return {"events": job["events"] if job else []}

    def events(self, job_id: str) -> list:
        job = self.find_exact(job_id)
        return [{"message": {"job_id": job_id, "runner_event": e}} for e in job["events"]] if job else []

    def contexts(self, request: dict) -> dict:
        answer = {"job_contexts": [], "errors": []}
        for job_id in request.get("job_ids") or []:
            job = self.find(job_id)
            if job is None:
                answer["errors"].append({"job_id": job_id, "error_msg": "job not found"})
                continue
            context = {"job_id": job["id"], **job["context"]}
            if request.get("include_logs"):
                context["job_events"] = job["events"]
            if not request.get("include_snapshot"):
                context.pop("code_snapshot", None)
            answer["job_contexts"].append(context)
        return answer
