// Run and table-job states with their contexts, and the account information classes.
#include "python/state_classes.h"
#include "python/family.h"

#include <string>

#include "python/job_classes.h"
#include "python/record_class.h"

namespace morvane::py {

using namespace jobs;

// Defines a constinit kNameDef for a class exposed in module "morvane" on the root object type,
// sized for Instance<Name> and freed by object_dealloc<Name>; MORVANE_STATE_DEF(RunState, ...)
// gives kRunStateDef, which both the class table at the end and the converters use.
#define MORVANE_STATE_DEF(Name, Doc) \
  constinit ClassDef k##Name##Def{#Name, "morvane", Doc, nullptr, Root::Object, false, sizeof(Instance<Name>), &object_dealloc<Name>}

MORVANE_STATE_DEF(RunState, "The state of a completed (or failed) run, including logs, timing, and\nper-task lifecycle events.");
MORVANE_STATE_DEF(RunExecutionContext, "The execution context for a run, capturing the parameters that were\nused to launch it.");
MORVANE_STATE_DEF(TableCreatePlanState, "");
MORVANE_STATE_DEF(TableCreatePlanContext, "");
MORVANE_STATE_DEF(TableCreatePlanApplyState, "");
MORVANE_STATE_DEF(TableDataImportState, "The state of a completed data import job.");
MORVANE_STATE_DEF(TableDataImportContext, "");
MORVANE_STATE_DEF(ExternalTableCreateState, "");
MORVANE_STATE_DEF(ExternalTableCreateContext, "");
MORVANE_STATE_DEF(InfoState, "");
MORVANE_STATE_DEF(OrganizationInfo, "");
MORVANE_STATE_DEF(UserInfo, "");
MORVANE_STATE_DEF(RunnerNodeInfo, "");

#undef MORVANE_STATE_DEF

namespace {

// Called on each read of a nested property, so every read builds its object anew from the
// sub-record instead of returning one kept from before.
template <class R>
Result<Object> nested(ClassDef& def, const R& r) {
  return create_object(def, r);
}

// --- RunState --------------------------------------------------------------------------------

Result<Object> run_ctx(const RunState& s) { return nested(kRunExecutionContextDef, s.ctx); }
// user_logs is converted by job_log_events_to_python on every read; no Python list is stored with
// the record.
Result<Object> run_logs(const RunState& s) { return job_log_events_to_python(s.user_logs); }
Result<Object> run_started(const RunState& s) { return to_py(s.tasks_started); }
Result<Object> run_stopped(const RunState& s) { return to_py(s.tasks_stopped); }
// None until ended_at_ns is set; the subtraction runs in uint64_t, where it wraps instead of
// overflowing, and is cast back, so started 1000 and ended 3500 give 2500, while ended 3 against
// started 5 gives -2.
Result<Object> run_duration_ns(const RunState& s) {
  if (!s.ended_at_ns) return none();
  return to_py_int(static_cast<int64_t>(static_cast<uint64_t>(*s.ended_at_ns) - static_cast<uint64_t>(s.started_at_ns)));
}
// Repeats the same difference and divides by 1e9, so 1500000000 ns becomes 1.5; a double holds the
// nanosecond count exactly only up to 2**53, roughly 104 days, beyond which the seconds are
// rounded.
Result<Object> run_duration(const RunState& s) {
  if (!s.ended_at_ns) return none();
  int64_t ns = static_cast<int64_t>(static_cast<uint64_t>(*s.ended_at_ns) - static_cast<uint64_t>(s.started_at_ns));
  return to_py(static_cast<double>(ns) / 1000000000.0);
}
// The repr shows only job_id, status and error, each through quote_optional; the rest is reachable
// as properties.
std::string run_repr(const RunState& s) {
  return "RunState(job_id=" + quote_optional(s.job_id) + ", status=" + quote_optional(s.job_status) +
         ", error=" + quote_optional(s.error) + ")";
}

// Each field entry converts its member into a new Python value on every read, and each
// computed_field calls its function with the record under a shared borrow; kGetSetEnd closes the
// array, as CPython requires a zeroed last entry.
PyGetSetDef run_getset[] = {
    field<RunState, &RunState::job_id>("job_id", "The job ID assigned by the server."),
    computed_field<RunState, run_ctx>("ctx", "The execution context for the run."),
    computed_field<RunState, run_logs>("user_logs", "User log messages emitted during the run."),
    computed_field<RunState, run_started>("tasks_started", "Per-task start times, keyed by task ID."),
    computed_field<RunState, run_stopped>("tasks_stopped", "Per-task stop times, keyed by task ID."),
    field<RunState, &RunState::job_status>("job_status", "The final status string (e.g. \"SUCCESS\", \"FAILED\")."),
    field<RunState, &RunState::started_at_ns>("started_at_ns", "Epoch nanoseconds when the run started."),
    field<RunState, &RunState::ended_at_ns>("ended_at_ns", "Epoch nanoseconds when the run ended, if it has."),
    field<RunState, &RunState::error>("error", "Error message, if the run failed."),
    computed_field<RunState, run_duration>("duration", "Duration in seconds, or None if the run hasn't ended."),
    computed_field<RunState, run_duration_ns>("duration_ns", "Duration in nanoseconds, or None if the run hasn't ended."),
    kGetSetEnd};
// One repr slot and the {0, nullptr} entry that ends a PyType_Slot array.
PyType_Slot run_slots[] = {repr_slot<RunState, run_repr>(), {0, nullptr}};
// Joins the getset table and slots of RunState; the class table below pairs this block with
// kRunStateDef.
MemberBlock run_block{nullptr, run_getset, run_slots};

using Ctx = RunExecutionContext;
// project_dir goes through path_text instead of field, so the Python value is the path's text.
Result<Object> ctx_project_dir(const Ctx& c) { return path_text(c.project_dir); }
std::string ctx_repr(const Ctx& c) { return "RunExecutionContext(ref=" + quote(c.ref) + ", namespace=" + quote(c.namespace_) + ")"; }
// Python names match the members except namespace, whose member is namespace_, as in the other
// contexts.
PyGetSetDef ctx_getset[] = {
    field<Ctx, &Ctx::snapshot_id>("snapshot_id"), field<Ctx, &Ctx::snapshot_uri>("snapshot_uri"),
    computed_field<Ctx, ctx_project_dir>("project_dir"), field<Ctx, &Ctx::ref>("ref"),
    field<Ctx, &Ctx::namespace_>("namespace"),    field<Ctx, &Ctx::dry_run>("dry_run"),
    field<Ctx, &Ctx::transaction>("transaction"), field<Ctx, &Ctx::strict>("strict"),
    field<Ctx, &Ctx::cache>("cache"),             field<Ctx, &Ctx::preview>("preview"),
    field<Ctx, &Ctx::debug>("debug"),             field<Ctx, &Ctx::detach>("detach"),
    kGetSetEnd};
PyType_Slot ctx_slots[] = {repr_slot<Ctx, ctx_repr>(), {0, nullptr}};
MemberBlock ctx_block{nullptr, ctx_getset, ctx_slots};

// --- Table creation plan ---------------------------------------------------------------------

using Plan = TableCreatePlanState;
// The context comes back as a TableCreatePlanContext object, built anew on each read.
Result<Object> plan_ctx(const Plan& s) { return nested(kTableCreatePlanContextDef, s.ctx); }
// can_auto_apply appears through bool_text, next to the quoted job_id and status.
std::string plan_repr(const Plan& s) {
  return "TableCreatePlanState(job_id=" + quote_optional(s.job_id) + ", status=" + quote_optional(s.job_status) +
         ", can_auto_apply=" + bool_text(s.can_auto_apply) + ")";
}
PyGetSetDef plan_getset[] = {field<Plan, &Plan::job_id>("job_id"),
                             computed_field<Plan, plan_ctx>("ctx"),
                             field<Plan, &Plan::job_status>("job_status"),
                             field<Plan, &Plan::error>("error"),
                             field<Plan, &Plan::plan>("plan"),
                             field<Plan, &Plan::can_auto_apply>("can_auto_apply"),
                             field<Plan, &Plan::files_to_be_imported>("files_to_be_imported"),
                             kGetSetEnd};
PyType_Slot plan_slots[] = {repr_slot<Plan, plan_repr>(), {0, nullptr}};
MemberBlock plan_block{nullptr, plan_getset, plan_slots};

using PlanCtx = TableCreatePlanContext;
PyGetSetDef plan_ctx_getset[] = {field<PlanCtx, &PlanCtx::branch_name>("branch_name"),
                                 field<PlanCtx, &PlanCtx::table_name>("table_name"),
                                 field<PlanCtx, &PlanCtx::table_replace>("table_replace"),
                                 field<PlanCtx, &PlanCtx::table_partitioned_by>("table_partitioned_by"),
                                 field<PlanCtx, &PlanCtx::namespace_>("namespace"),
                                 field<PlanCtx, &PlanCtx::search_string>("search_string"),
                                 kGetSetEnd};
// No slots are given here, so TableCreatePlanContext gets no repr of its own; the import and
// external table contexts below are built the same way.
MemberBlock plan_ctx_block{nullptr, plan_ctx_getset, nullptr};

using Apply = TableCreatePlanApplyState;
std::string apply_repr(const Apply& s) {
  return "TableCreatePlanApplyState(job_id=" + quote_optional(s.job_id) + ", status=" + quote_optional(s.job_status) + ")";
}
// The apply state has no ctx property, unlike the other job states in this file.
PyGetSetDef apply_getset[] = {field<Apply, &Apply::job_id>("job_id"), field<Apply, &Apply::job_status>("job_status"),
                              field<Apply, &Apply::error>("error"), kGetSetEnd};
PyType_Slot apply_slots[] = {repr_slot<Apply, apply_repr>(), {0, nullptr}};
MemberBlock apply_block{nullptr, apply_getset, apply_slots};

// --- Data import -----------------------------------------------------------------------------

using Import = TableDataImportState;
// The context comes back as a TableDataImportContext object on each read.
Result<Object> import_ctx(const Import& s) { return nested(kTableDataImportContextDef, s.ctx); }
std::string import_repr(const Import& s) {
  return "TableDataImportState(job_id=" + quote_optional(s.job_id) + ", status=" + quote_optional(s.job_status) + ")";
}
PyGetSetDef import_getset[] = {field<Import, &Import::job_id>("job_id"), computed_field<Import, import_ctx>("ctx"),
                               field<Import, &Import::job_status>("job_status"), field<Import, &Import::error>("error"),
                               kGetSetEnd};
PyType_Slot import_slots[] = {repr_slot<Import, import_repr>(), {0, nullptr}};
MemberBlock import_block{nullptr, import_getset, import_slots};

using ImportCtx = TableDataImportContext;
PyGetSetDef import_ctx_getset[] = {field<ImportCtx, &ImportCtx::branch_name>("branch_name"),
                                   field<ImportCtx, &ImportCtx::table_name>("table_name"),
                                   field<ImportCtx, &ImportCtx::namespace_>("namespace"),
                                   field<ImportCtx, &ImportCtx::search_string>("search_string"),
                                   field<ImportCtx, &ImportCtx::import_duplicate_files>("import_duplicate_files"),
                                   field<ImportCtx, &ImportCtx::best_effort>("best_effort"),
                                   field<ImportCtx, &ImportCtx::continue_on_error>("continue_on_error"),
                                   field<ImportCtx, &ImportCtx::transformation_query>("transformation_query"),
                                   field<ImportCtx, &ImportCtx::preview>("preview"),
                                   kGetSetEnd};
MemberBlock import_ctx_block{nullptr, import_ctx_getset, nullptr};

// --- External table --------------------------------------------------------------------------

using External = ExternalTableCreateState;
// The context comes back as an ExternalTableCreateContext object on each read.
Result<Object> external_ctx(const External& s) { return nested(kExternalTableCreateContextDef, s.ctx); }
std::string external_repr(const External& s) {
  return "ExternalTableCreateState(job_id=" + quote_optional(s.job_id) + ", status=" + quote_optional(s.job_status) +
         ")";
}
PyGetSetDef external_getset[] = {field<External, &External::job_id>("job_id"),
                                 computed_field<External, external_ctx>("ctx"),
                                 field<External, &External::job_status>("job_status"),
                                 field<External, &External::error>("error"), kGetSetEnd};
PyType_Slot external_slots[] = {repr_slot<External, external_repr>(), {0, nullptr}};
MemberBlock external_block{nullptr, external_getset, external_slots};

using ExternalCtx = ExternalTableCreateContext;
PyGetSetDef external_ctx_getset[] = {field<ExternalCtx, &ExternalCtx::branch_name>("branch_name"),
                                     field<ExternalCtx, &ExternalCtx::table_name>("table_name"),
                                     field<ExternalCtx, &ExternalCtx::namespace_>("namespace"), kGetSetEnd};
MemberBlock external_ctx_block{nullptr, external_ctx_getset, nullptr};

// --- Account information ---------------------------------------------------------------------

Result<Object> info_org(const InfoState& s) {
  // organization and user are optional in InfoState: each reads as None when absent, otherwise as
  // a new object of its class.
  return s.organization ? nested(kOrganizationInfoDef, *s.organization) : none();
}
Result<Object> info_user(const InfoState& s) { return s.user ? nested(kUserInfoDef, *s.user) : none(); }
Result<Object> info_runners(const InfoState& s) {
  // Each runner becomes its own RunnerNodeInfo object, gathered into a list by to_py_list.
  return to_py_list(s.runners, [](const RunnerNodeInfo& r) { return nested(kRunnerNodeInfoDef, r); });
}
std::string info_repr(const InfoState& s) {
  // A missing user or organization is shown as the quote of an empty string, so the repr never
  // reaches into an absent value.
  return "InfoState(user=" + quote(s.user ? s.user->username : std::string()) +
         ", organization=" + quote(s.organization ? s.organization->name : std::string()) + ")";
}
PyGetSetDef info_getset[] = {field<InfoState, &InfoState::client_version>("client_version"),
                             computed_field<InfoState, info_org>("organization"),
                             computed_field<InfoState, info_user>("user"),
                             computed_field<InfoState, info_runners>("runners"), kGetSetEnd};
PyType_Slot info_slots[] = {repr_slot<InfoState, info_repr>(), {0, nullptr}};
MemberBlock info_block{nullptr, info_getset, info_slots};

using Org = OrganizationInfo;
std::string org_repr(const Org& o) { return "OrganizationInfo(id=" + quote(o.id) + ", name=" + quote(o.name) + ")"; }
PyGetSetDef org_getset[] = {field<Org, &Org::id>("id"), field<Org, &Org::name>("name"), field<Org, &Org::slug>("slug"),
                            field<Org, &Org::default_parameter_secret_key>("default_parameter_secret_key"),
                            field<Org, &Org::default_parameter_secret_public_key>("default_parameter_secret_public_key"),
                            kGetSetEnd};
PyType_Slot org_slots[] = {repr_slot<Org, org_repr>(), {0, nullptr}};
MemberBlock org_block{nullptr, org_getset, org_slots};

// Joined with one space whatever the parts hold: first "A" and last "B" give "A B", and an empty
// last name leaves "A " with a trailing space.
std::string full_name(const UserInfo& u) { return u.first_name + " " + u.last_name; }
// full_name is computed on each read from first_name and last_name, and the repr reuses the same
// join.
Result<Object> user_full_name(const UserInfo& u) { return to_py(full_name(u)); }
std::string user_repr(const UserInfo& u) {
  return "UserInfo(username=" + quote(u.username) + ", name=" + quote(full_name(u)) + ")";
}
PyGetSetDef user_getset[] = {field<UserInfo, &UserInfo::id>("id"), field<UserInfo, &UserInfo::username>("username"),
                             field<UserInfo, &UserInfo::first_name>("first_name"),
                             field<UserInfo, &UserInfo::last_name>("last_name"),
                             computed_field<UserInfo, user_full_name>("full_name"), kGetSetEnd};
PyType_Slot user_slots[] = {repr_slot<UserInfo, user_repr>(), {0, nullptr}};
MemberBlock user_block{nullptr, user_getset, user_slots};

std::string runner_repr(const RunnerNodeInfo& r) { return "RunnerNodeInfo(hostname=" + quote(r.hostname) + ")"; }
PyGetSetDef runner_getset[] = {field<RunnerNodeInfo, &RunnerNodeInfo::hostname>("hostname"), kGetSetEnd};
PyType_Slot runner_slots[] = {repr_slot<RunnerNodeInfo, runner_repr>(), {0, nullptr}};
MemberBlock runner_block{nullptr, runner_getset, runner_slots};

}  // namespace

// Each converter moves its record into a new object of the matching class, so callers pass records
// by value.
Result<Object> info_state_to_python(InfoState info) { return create_object(kInfoStateDef, std::move(info)); }
Result<Object> run_state_to_python(RunState state) { return create_object(kRunStateDef, std::move(state)); }
Result<Object> table_create_plan_state_to_python(TableCreatePlanState state) {
  return create_object(kTableCreatePlanStateDef, std::move(state));
}
Result<Object> table_create_plan_apply_state_to_python(TableCreatePlanApplyState state) {
  return create_object(kTableCreatePlanApplyStateDef, std::move(state));
}
Result<Object> table_data_import_state_to_python(TableDataImportState state) {
  return create_object(kTableDataImportStateDef, std::move(state));
}
Result<Object> external_table_create_state_to_python(ExternalTableCreateState state) {
  return create_object(kExternalTableCreateStateDef, std::move(state));
}
// The reverse direction exists only for the two plan states; extract_copy is given the class the
// object is expected to be.
Result<TableCreatePlanState> extract_table_create_plan_state(PyObject* obj) {
  return extract_copy<TableCreatePlanState>(obj, kTableCreatePlanStateDef);
}
Result<TableCreatePlanApplyState> extract_table_create_plan_apply_state(PyObject* obj) {
  return extract_copy<TableCreatePlanApplyState>(obj, kTableCreatePlanApplyStateDef);
}

// Each of the thirteen classes defined at the top appears once here, paired with its member block.
const ClassEntry kStateClassesClasses[] = {
    {&kRunStateDef, &run_block},
    {&kRunExecutionContextDef, &ctx_block},
    {&kTableCreatePlanStateDef, &plan_block},
    {&kTableCreatePlanContextDef, &plan_ctx_block},
    {&kTableCreatePlanApplyStateDef, &apply_block},
    {&kTableDataImportStateDef, &import_block},
    {&kTableDataImportContextDef, &import_ctx_block},
    {&kExternalTableCreateStateDef, &external_block},
    {&kExternalTableCreateContextDef, &external_ctx_block},
    {&kInfoStateDef, &info_block},
    {&kOrganizationInfoDef, &org_block},
    {&kUserInfoDef, &user_block},
    {&kRunnerNodeInfoDef, &runner_block},
};

// The family carries these classes and no methods.
const Family kStateClassesFamily{"state and info classes", kStateClassesClasses, {}};

}  // namespace morvane::py
