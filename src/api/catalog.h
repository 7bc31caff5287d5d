// The REST catalog operations: build the request, send it with the agent, decode the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/endpoints.h"
#include "api/error.h"
#include "api/http_agent.h"
#include "api/page.h"
#include "api/records.h"
#include "api/request.h"
#include "util/expected.h"

namespace morvane::api {

template <class T>
using ApiResult = Expected<T, ApiRequestError>;

// Every operation below fails with ApiRequestError: BuildFailed when the request cannot be built
// (nothing is sent), Transport when sending or reading the head fails, and otherwise what the
// answer's decoder says. Where an operation swallows an error kind it says so; every other
// failure is returned.

// Tags.
ApiResult<Tag> fetch_tag(const RequestContext& ctx, HttpAgent& agent, std::string_view tag);
// False for NOT_A_TAG_REF and TAG_NOT_FOUND.
ApiResult<bool> has_tag(const RequestContext& ctx, HttpAgent& agent, std::string_view tag);
ApiResult<Page<Tag>> fetch_tags_page(const RequestContext& ctx, HttpAgent& agent,
                                     const TagsQuery& query);
// With `if_not_exists`, TAG_EXISTS whose `ref` is a tag reference gives that tag.
ApiResult<Tag> create_tag(const RequestContext& ctx, HttpAgent& agent, std::string_view tag,
                          std::string_view from_ref, bool if_not_exists);
// True once deleted; with `if_exists`, TAG_NOT_FOUND gives false.
ApiResult<bool> delete_tag(const RequestContext& ctx, HttpAgent& agent, std::string_view tag,
                           bool if_exists);
ApiResult<Tag> rename_tag(const RequestContext& ctx, HttpAgent& agent, std::string_view tag,
                          std::string_view new_tag);

// Branches and merge.
ApiResult<Branch> fetch_branch(const RequestContext& ctx, HttpAgent& agent, std::string_view branch);
// False for NOT_A_BRANCH_REF and BRANCH_NOT_FOUND.
ApiResult<bool> has_branch(const RequestContext& ctx, HttpAgent& agent, std::string_view branch);
ApiResult<Page<Branch>> fetch_branches_page(const RequestContext& ctx, HttpAgent& agent,
                                            const BranchesQuery& query);
// With `if_not_exists`, BRANCH_EXISTS whose `ref` is a branch reference gives that branch.
ApiResult<Branch> create_branch(const RequestContext& ctx, HttpAgent& agent, std::string_view branch,
                                std::string_view from_ref, bool if_not_exists);
// True once deleted; with `if_exists`, BRANCH_NOT_FOUND gives false.
ApiResult<bool> delete_branch(const RequestContext& ctx, HttpAgent& agent, std::string_view branch,
                              bool if_exists);
ApiResult<Branch> rename_branch(const RequestContext& ctx, HttpAgent& agent, std::string_view branch,
                                std::string_view new_branch);
// The "ref" of the answer (a branch, tag or detached reference).
ApiResult<CatalogRef> merge_branch(const RequestContext& ctx, HttpAgent& agent,
                                   std::string_view source_ref, std::string_view into_branch,
                                   const std::optional<std::string>& commit_message,
                                   const CommitFields& commit);

// Namespaces.
ApiResult<Namespace> fetch_namespace(const RequestContext& ctx, HttpAgent& agent,
                                     std::string_view namespace_name, std::string_view ref);
// False for NAMESPACE_NOT_FOUND (REF_NOT_FOUND stays a failure).
ApiResult<bool> has_namespace(const RequestContext& ctx, HttpAgent& agent,
                              std::string_view namespace_name, std::string_view ref);
ApiResult<Page<Namespace>> fetch_namespaces_page(const RequestContext& ctx, HttpAgent& agent,
                                                 const NamespacesQuery& query);
// With `if_not_exists`, NAMESPACE_EXISTS gives a namespace named by the error's namespace_name.
ApiResult<Namespace> create_namespace(const RequestContext& ctx, HttpAgent& agent,
                                      std::string_view namespace_name, std::string_view branch,
                                      const CommitFields& commit, bool if_not_exists);
// The "ref" of the answer; with `if_exists`, NAMESPACE_NOT_FOUND gives the error's `ref`.
ApiResult<CatalogRef> delete_namespace(const RequestContext& ctx, HttpAgent& agent,
                                       std::string_view namespace_name, std::string_view branch,
                                       const CommitFields& commit, bool if_exists);

// Commits.
ApiResult<Page<Commit>> fetch_commits_page(const RequestContext& ctx, HttpAgent& agent,
                                           const CommitsQuery& query);

// Tables.
ApiResult<Table> fetch_table(const RequestContext& ctx, HttpAgent& agent, std::string_view table,
                             std::string_view ref, const std::optional<std::string>& namespace_name);
// False for TABLE_NOT_FOUND (a 404 without that kind stays a failure).
ApiResult<bool> has_table(const RequestContext& ctx, HttpAgent& agent, std::string_view table,
                          std::string_view ref, const std::optional<std::string>& namespace_name);
ApiResult<Page<Table>> fetch_tables_page(const RequestContext& ctx, HttpAgent& agent,
                                         const TablesQuery& query);
// The "ref" of the answer; with `if_exists`, TABLE_NOT_FOUND gives the error's `ref`.
ApiResult<CatalogRef> delete_table(const RequestContext& ctx, HttpAgent& agent,
                                   std::string_view table, std::string_view branch,
                                   const std::optional<std::string>& namespace_name,
                                   const CommitFields& commit, bool if_exists);
ApiResult<CatalogRef> revert_table(const RequestContext& ctx, HttpAgent& agent,
                                   std::string_view table, std::string_view source_ref,
                                   std::string_view into_branch,
                                   const std::optional<std::string>& namespace_name,
                                   const CommitFields& commit, bool replace);

// The branch an external table is registered on: the argument when given (the empty text
// included), else the profile's active branch, else "-".
std::string resolve_register_branch(const std::optional<std::string>& branch,
                                    const std::optional<std::string>& active_branch);

// Registers an Iceberg table (POST .../register); succeeds when the answer reads as a load-table
// result, which is then dropped.
ApiResult<Ok> register_table(const RequestContext& ctx, HttpAgent& agent,
                             const RegisterTableInput& input);

// create_external_table_from_metadata: registers the table, then reads it back at the same
// branch and namespace. A failure of the registration returns at once (nothing is read).
ApiResult<Table> create_external_table_from_metadata(const RequestContext& ctx, HttpAgent& agent,
                                                     const RegisterTableInput& input);

}  // namespace morvane::api
