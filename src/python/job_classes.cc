// Job, JobContext, DAGNode, DAGEdge and JobLogEvent of the schema module.
#include "python/job_classes.h"
#include "python/family.h"

#include <string>

#include "python/enums.h"
#include "python/record_class.h"

namespace morvane::py {

using jobs::DAGEdge;
using jobs::DAGNode;
using jobs::Job;
using jobs::JobContext;
using jobs::JobLogEvent;

// Each definition sizes its instances as Instance<T> and frees them with object_dealloc<T> for one
// record type T, and create_object below builds objects of that same T from it, so the size, the
// deallocator and the value passed to create_object have to name the same record.
constinit ClassDef kJobDef{"Job", "morvane", "A morvane job, representing a unit of work such as a query, run, or import.",
                           nullptr, Root::Object, false, sizeof(Instance<Job>), &object_dealloc<Job>};
constinit ClassDef kJobContextDef{"JobContext", "morvane", "Context for a job, including logs, DAG, and code snapshot.",
                                  nullptr, Root::Object, false, sizeof(Instance<JobContext>),
                                  &object_dealloc<JobContext>};
constinit ClassDef kDAGNodeDef{"DAGNode", "morvane", "A node in the job DAG (a model).", nullptr, Root::Object, false,
                               sizeof(Instance<DAGNode>), &object_dealloc<DAGNode>};
constinit ClassDef kDAGEdgeDef{"DAGEdge", "morvane", "An edge in the job DAG (a dependency).", nullptr, Root::Object,
                               false, sizeof(Instance<DAGEdge>), &object_dealloc<DAGEdge>};
constinit ClassDef kJobLogEventDef{"JobLogEvent", "morvane", "A log event from a job.", nullptr, Root::Object, false,
                                   sizeof(Instance<JobLogEvent>), &object_dealloc<JobLogEvent>};

namespace {

// Names used only by the reprs, indexed by the enum's numeric value: a kind of value 2 prints as
// Query. The entries must follow the order of jobs::JobKind, and each value a repr can meet needs
// an entry here.
const char* const kKindNames[] = {"Unspecified",     "Run",          "Query", "ImportPlanCreate", "ImportPlanApply",
                                  "TablePlanCreate", "TablePlanCreateApply", "TableImport"};
// The same indexing for JobState: value 1 prints as "Not Started", with its space.
const char* const kStatusNames[] = {"Unspecified", "Not Started", "Running", "Complete", "Abort", "Fail", "Other"};
// Indexed by JobLogEvent's level value in this order, so a level of value 2 prints as Debug, not
// Info.
const char* const kLevelNames[] = {"Error", "Warn", "Debug", "Info", "Trace"};

// A timestamp the record does not carry becomes None; one it carries goes through to_py.
Result<Object> opt_time(const std::optional<api::DateTime>& t) { return t ? to_py(*t) : none(); }

// --- Job -------------------------------------------------------------------------------------

Result<Object> job_status(const Job& j) { return to_python(j.status); }
Result<Object> job_kind(const Job& j) { return to_python(j.kind); }
Result<Object> job_created(const Job& j) { return opt_time(j.created_at); }
Result<Object> job_started(const Job& j) { return opt_time(j.started_at); }
Result<Object> job_finished(const Job& j) { return opt_time(j.finished_at); }

// For kind 1 and status 2 this gives Job(id=…, kind=Run, status=Running, user=…), with id and user
// passed through quote.
std::string job_repr(const Job& j) {
  return "Job(id=" + quote(j.id) + ", kind=" + kKindNames[static_cast<size_t>(j.kind)] +
         ", status=" + kStatusNames[static_cast<size_t>(j.status)] + ", user=" + quote(j.user) + ")";
}

// field exposes a member as it stands; computed_field runs the named function on each read, which
// is how the enums and optional times become Python objects. kGetSetEnd closes the array, as
// Python reads getters until that entry.
PyGetSetDef job_getset[] = {
    field<Job, &Job::id>("id", "The unique identifier for this job."),
    computed_field<Job, job_status>("status", "The job's current state."),
    field<Job, &Job::human_readable_status>("human_readable_status",
                                            "A human-readable status string (e.g. \"running\", \"complete\")."),
    computed_field<Job, job_kind>("kind", "The type of job (query, run, import, etc.)."),
    field<Job, &Job::user>("user", "The user who submitted the job."),
    computed_field<Job, job_created>("created_at", "When the job was created."),
    computed_field<Job, job_started>("started_at", "When the job started executing."),
    computed_field<Job, job_finished>("finished_at", "When the job finished (successfully or not)."),
    field<Job, &Job::runner>("runner", "The runner instance assigned to execute this job."),
    kGetSetEnd};
// PyType_Slot arrays end at the {0, nullptr} entry, which Python uses to stop reading slots.
PyType_Slot job_slots[] = {repr_slot<Job, job_repr>(), {0, nullptr}};
// The getters and slots that registration attaches to Job through kJobClassesClasses.
MemberBlock job_block{nullptr, job_getset, job_slots};

// --- JobLogEvent -----------------------------------------------------------------------------

Result<Object> event_stream(const JobLogEvent& e) { return to_python(e.stream); }
Result<Object> event_level(const JobLogEvent& e) { return to_python(e.level); }

// The repr shows level and message only; stream is left out.
std::string event_repr(const JobLogEvent& e) {
  return std::string("JobLogEvent(level=") + kLevelNames[static_cast<size_t>(e.level)] + ", message=" + quote(e.message) +
         ")";
}

PyGetSetDef event_getset[] = {
    computed_field<JobLogEvent, event_stream>("stream", "The output stream (STDOUT, STDERR)."),
    computed_field<JobLogEvent, event_level>("level", "The log level (ERROR, WARN, DEBUG, INFO, TRACE)."),
    field<JobLogEvent, &JobLogEvent::message>("message", "The log message."), kGetSetEnd};
PyType_Slot event_slots[] = {repr_slot<JobLogEvent, event_repr>(), {0, nullptr}};
MemberBlock event_block{nullptr, event_getset, event_slots};

// --- DAGNode, DAGEdge ------------------------------------------------------------------------

PyGetSetDef node_getset[] = {field<DAGNode, &DAGNode::id>("id"), field<DAGNode, &DAGNode::name>("name"), kGetSetEnd};
// DAGNode and DAGEdge get no slot array, so they keep the default repr.
MemberBlock node_block{nullptr, node_getset, nullptr};

PyGetSetDef edge_getset[] = {field<DAGEdge, &DAGEdge::source_model>("source_model"),
                             field<DAGEdge, &DAGEdge::destination_model>("destination_model"), kGetSetEnd};
MemberBlock edge_block{nullptr, edge_getset, nullptr};

// --- JobContext ------------------------------------------------------------------------------

Result<Object> context_logs(const JobContext& c) { return job_log_events_to_python(c.logs); }
// Every read of dag_nodes builds its list again through to_py_list, wrapping each node in a
// DAGNode object; dag_edges does the same with DAGEdge objects.
Result<Object> context_nodes(const JobContext& c) {
  return to_py_list(c.dag_nodes, [](const DAGNode& n) { return create_object(kDAGNodeDef, n); });
}
Result<Object> context_edges(const JobContext& c) {
  return to_py_list(c.dag_edges, [](const DAGEdge& e) { return create_object(kDAGEdgeDef, e); });
}

// logs reuses job_log_events_to_python, so a context's logs are the same JobLogEvent class that
// get_job_logs returns.
PyGetSetDef context_getset[] = {field<JobContext, &JobContext::id>("id"),
                                field<JobContext, &JobContext::project_id>("project_id"),
                                field<JobContext, &JobContext::project_name>("project_name"),
                                field<JobContext, &JobContext::ref>("ref"),
                                field<JobContext, &JobContext::tx_ref>("tx_ref"),
                                computed_field<JobContext, context_logs>("logs"),
                                computed_field<JobContext, context_nodes>("dag_nodes"),
                                computed_field<JobContext, context_edges>("dag_edges"),
                                field<JobContext, &JobContext::snapshot_dict>("snapshot_dict"),
                                kGetSetEnd};
MemberBlock context_block{nullptr, context_getset, nullptr};

}  // namespace

// Takes the record by value and moves it into the new object, so a caller passing an rvalue gives
// up its record.
Result<Object> job_to_python(jobs::Job job) { return create_object(kJobDef, std::move(job)); }
Result<Object> job_context_to_python(jobs::JobContext ctx) { return create_object(kJobContextDef, std::move(ctx)); }
Result<Object> job_log_events_to_python(const std::vector<jobs::JobLogEvent>& events) {
  return to_py_list(events, [](const JobLogEvent& e) { return create_object(kJobLogEventDef, e); });
}

// Pairs each class definition with its getters and slots; the create_object calls above rely on
// these definitions being registered through this table.
const ClassEntry kJobClassesClasses[] = {
    {&kJobDef, &job_block},
    {&kJobLogEventDef, &event_block},
    {&kDAGNodeDef, &node_block},
    {&kDAGEdgeDef, &edge_block},
    {&kJobContextDef, &context_block},
};

// A family listing these five classes and an empty method list; the job methods' family is the
// reverse.
const Family kJobClassesFamily{"job classes", kJobClassesClasses, {}};

}  // namespace morvane::py
