// Descriptions of every class of the module, for start-up and for code that makes instances.
#pragma once

#include "python/class_layer.h"
#include "python/enums.h"

namespace morvane::py {

// _internal
extern ClassDef kClientDef;
extern ClassDef kInfoStateDef;
extern ClassDef kOrganizationInfoDef;
extern ClassDef kRunnerNodeInfoDef;
extern ClassDef kUserInfoDef;

// schema
extern ClassDef kRefDef;
extern ClassDef kBranchDef;
extern ClassDef kTagDef;
extern ClassDef kDetachedRefDef;
extern ClassDef kActorDef;
extern ClassDef kCommitDef;
extern ClassDef kNamespaceDef;
extern ClassDef kPartitionFieldDef;
extern ClassDef kTableDef;
extern ClassDef kTableFieldDef;
extern ClassDef kJobDef;
extern ClassDef kDAGEdgeDef;
extern ClassDef kDAGNodeDef;
extern ClassDef kJobContextDef;
extern ClassDef kJobLogEventDef;

// state
extern ClassDef kExternalTableCreateContextDef;
extern ClassDef kExternalTableCreateStateDef;
extern ClassDef kRunExecutionContextDef;
extern ClassDef kRunStateDef;
extern ClassDef kTableCreatePlanApplyStateDef;
extern ClassDef kTableCreatePlanContextDef;
extern ClassDef kTableCreatePlanStateDef;
extern ClassDef kTableDataImportContextDef;
extern ClassDef kTableDataImportStateDef;

// iterators
extern ClassDef kPyPaginatorDef;
extern ClassDef kBatchStreamRowIteratorDef;

// exceptions
extern ClassDef kApiErrorKindDef;
extern ClassDef kMorvaneErrorDef;
extern ClassDef kMorvaneHTTPErrorDef;
extern ClassDef kTableCreatePlanErrorDef;
extern ClassDef kTableCreatePlanStatusErrorDef;
extern ClassDef kTableCreatePlanApplyStatusErrorDef;

// Adds the members of the exceptions submodule in their registration order.
Result<Ok> add_exception_classes(PyObject* module);

}  // namespace morvane::py
