// Exception classes of morvane.exceptions and the builders of deferred exceptions.
#pragma once

#include <string>
#include <string_view>

#include "api/error.h"
#include "jobs/state_records.h"
#include "python/classes.h"

namespace morvane::py {

// The exception classes made by name through CPython's exception factory, in registration order.
enum class Exc : int {
  BadRequestError, InvalidDataError, InvalidRefError, NotABranchRefError, NotATagRefError, NotAWriteBranchRefError,
  SameRefError, UnauthorizedError, CreateBranchForbiddenError, CreateNamespaceForbiddenError,
  CreateTagForbiddenError, DeleteBranchForbiddenError, DeleteNamespaceForbiddenError, DeleteTableForbiddenError,
  DeleteTagForbiddenError, ForbiddenError, MergeForbiddenError, RenameBranchForbiddenError, RenameTagForbiddenError,
  RevertTableForbiddenError, ApiMethodError, BranchNotFoundError, NamespaceNotFoundError, NotFoundError,
  RefNotFoundError, ResourceNotFoundError, TableNotFoundError, TagNotFoundError, ApiRouteError,
  MethodNotAllowedError, BranchExistsError, BranchHeadChangedError, ConflictError, MergeConflictError,
  NamespaceExistsError, NamespaceIsNotEmptyError, NamespaceUnresolvedError, RevertDestinationTableExistsError,
  RevertIdenticalTableError, TagExistsError, UpdateConflictError, TooManyRequestsError, BadGatewayError,
  GatewayTimeoutError, InternalError, ServiceUnavailableError, MorvaneJobError, MorvaneQueryError, InvalidPlanError,
  NoResultsFoundError,
  Count
};

// New reference to a created exception class, creating it (and its missing ancestors) on first use.
Object exception_type_object(Exc which);

// Deferred exception builders; none touches Python.
Error morvane_error_from_string(std::string message);
Error morvane_error_from_str(std::string_view message);
Error job_error_from_string(std::string message);
Error query_error_from_string(std::string message);
Error api_error_to_exception(api::ApiRequestError error);
Error exception_for_api_failure(api::ApiRequestError error);
Error table_create_plan_status_error(std::string message, jobs::TableCreatePlanState state);
Error table_create_plan_apply_status_error(std::string message, jobs::TableCreatePlanApplyState state);

}  // namespace morvane::py
