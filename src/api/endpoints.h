// Request builders of the REST catalog API and of the Iceberg table registration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/request.h"

namespace morvane::api {

// Query records of the listings; fields are written in declaration order and absent ones are
// left out. `pagination_token` and `max_records` are the pager's.
struct TagsQuery {
  std::optional<std::string> filter_by_name;
  std::optional<std::string> pagination_token;
  std::optional<uint64_t> max_records;
};

struct BranchesQuery {
  std::optional<std::string> filter_by_name;
  std::optional<std::string> filter_by_user;
  std::optional<std::string> pagination_token;
  std::optional<uint64_t> max_records;
};

struct NamespacesQuery {
  std::string ref;  // path value
  std::optional<std::string> filter_by_name;
  std::optional<std::string> pagination_token;
  std::optional<uint64_t> max_records;
};

struct TablesQuery {
  std::string ref;  // path value
  std::optional<std::string> filter_by_name;
  std::optional<std::string> filter_by_namespace;
  std::optional<std::string> pagination_token;
  std::optional<uint64_t> max_records;
};

// The filters of the commit listing, in the order their query keys are written. Dates are
// texts already (ISO form of a date object, or the caller's text unchanged); `properties` is
// sent as its compact JSON object text.
struct CommitFilter {
  std::optional<std::string> message;                 // filter_by_message
  std::optional<std::string> author_username;         // filter_by_author_username
  std::optional<std::string> author_name;             // filter_by_author_name
  std::optional<std::string> author_email;            // filter_by_author_email
  std::optional<std::string> authored_date;           // filter_by_authored_date
  std::optional<std::string> authored_date_start_at;  // filter_by_authored_date_start_at
  std::optional<std::string> authored_date_end_at;    // filter_by_authored_date_end_at
  std::optional<std::string> parent_hash;             // filter_by_parent_hash
  std::optional<StringMap> properties;                // filter_by_properties
  std::optional<std::string> filter;                  // filter
};

struct CommitsQuery {
  std::string ref;  // path value
  CommitFilter filter;
  std::optional<std::string> pagination_token;
  std::optional<uint64_t> max_records;
};

// The commit fields that writing operations may attach; an empty map is not sent.
struct CommitFields {
  std::optional<std::string> commit_body;
  StringMap commit_properties;
};

// Input of the Iceberg registration.
struct RegisterTableInput {
  std::string table_name;
  std::string metadata_location;
  std::string branch;  // already resolved: argument, else the profile's active branch, else "-"
  std::string namespace_name;
  bool overwrite = false;
};

using BuiltRequest = Expected<Request, BuildError>;

// Tags.
BuiltRequest build_get_tag_request(const RequestContext& ctx, std::string_view tag);
BuiltRequest build_list_tags_request(const RequestContext& ctx, const TagsQuery& query);
BuiltRequest build_create_tag_request(const RequestContext& ctx, std::string_view tag,
                                      std::string_view from_ref);
BuiltRequest build_delete_tag_request(const RequestContext& ctx, std::string_view tag);
BuiltRequest build_rename_tag_request(const RequestContext& ctx, std::string_view tag,
                                      std::string_view new_tag);

// Branches and merge.
BuiltRequest build_get_branch_request(const RequestContext& ctx, std::string_view branch);
BuiltRequest build_list_branches_request(const RequestContext& ctx, const BranchesQuery& query);
BuiltRequest build_create_branch_request(const RequestContext& ctx, std::string_view branch,
                                         std::string_view from_ref);
BuiltRequest build_delete_branch_request(const RequestContext& ctx, std::string_view branch);
BuiltRequest build_rename_branch_request(const RequestContext& ctx, std::string_view branch,
                                         std::string_view new_branch);
BuiltRequest build_merge_request(const RequestContext& ctx, std::string_view source_ref,
                                 std::string_view into_branch,
                                 const std::optional<std::string>& commit_message,
                                 const CommitFields& commit);

// Namespaces.
BuiltRequest build_get_namespace_request(const RequestContext& ctx, std::string_view namespace_name,
                                         std::string_view ref);
BuiltRequest build_list_namespaces_request(const RequestContext& ctx, const NamespacesQuery& query);
BuiltRequest build_create_namespace_request(const RequestContext& ctx,
                                            std::string_view namespace_name,
                                            std::string_view branch, const CommitFields& commit);
BuiltRequest build_delete_namespace_request(const RequestContext& ctx,
                                            std::string_view namespace_name,
                                            std::string_view branch, const CommitFields& commit);

// Commits.
BuiltRequest build_list_commits_request(const RequestContext& ctx, const CommitsQuery& query);

// Tables. A table request that takes a namespace always has a query record, so without one its
// target ends in "?". The revert request sends a given namespace the same way and otherwise has
// no query at all.
BuiltRequest build_get_table_request(const RequestContext& ctx, std::string_view table,
                                     std::string_view ref,
                                     const std::optional<std::string>& namespace_name);
BuiltRequest build_list_tables_request(const RequestContext& ctx, const TablesQuery& query);
BuiltRequest build_delete_table_request(const RequestContext& ctx, std::string_view table,
                                        std::string_view branch,
                                        const std::optional<std::string>& namespace_name,
                                        const CommitFields& commit);
BuiltRequest build_revert_table_request(const RequestContext& ctx, std::string_view table,
                                        std::string_view source_ref, std::string_view into_branch,
                                        const std::optional<std::string>& namespace_name,
                                        const CommitFields& commit, bool replace);

// Iceberg registration: POST /iceberg/v1/{branch}/namespaces/{namespace}/register.
BuiltRequest build_register_table_request(const RequestContext& ctx,
                                          const RegisterTableInput& input);

}  // namespace morvane::api
