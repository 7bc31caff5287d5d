// State classes of the state module and the account information classes of _internal.
#pragma once

#include "jobs/state_records.h"
#include "python/classes.h"

namespace morvane::py {

// Each of these converts a job state record, taken by value, into an object of its Python state
// class, or returns the Python error as the failure.
Result<Object> info_state_to_python(jobs::InfoState info);
Result<Object> run_state_to_python(jobs::RunState state);
Result<Object> table_create_plan_state_to_python(jobs::TableCreatePlanState state);
Result<Object> table_create_plan_apply_state_to_python(jobs::TableCreatePlanApplyState state);
Result<Object> table_data_import_state_to_python(jobs::TableDataImportState state);
Result<Object> external_table_create_state_to_python(jobs::ExternalTableCreateState state);

// These read a record back out of a Python state object; extract_plan calls the plan extractor
// only after checking the object's class.
Result<jobs::TableCreatePlanState> extract_table_create_plan_state(PyObject* obj);
Result<jobs::TableCreatePlanApplyState> extract_table_create_plan_apply_state(PyObject* obj);

}  // namespace morvane::py
