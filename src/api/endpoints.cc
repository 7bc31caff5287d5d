// Request builders of the REST catalog API and of the Iceberg table registration.
#include "api/endpoints.h"

namespace morvane::api {
namespace {

// kRefs ends in a slash, so builders append the ref value right after it, while the tag and branch
// prefixes need a fixed "/" before a name.
constexpr std::string_view kTags = "/catalog/v0/tags";
constexpr std::string_view kBranches = "/catalog/v0/branches";
constexpr std::string_view kRefs = "/catalog/v0/refs/";

// A null query builds the request without a query record, and the path builder is consumed by
// finish.
BuiltRequest get(const RequestContext& ctx, PathBuilder path, const QueryString* query = nullptr) {
  return build_catalog_request(ctx, Method::Get, std::move(path).finish(), query);
}

BuiltRequest with_body(const RequestContext& ctx, Method method, PathBuilder path, JsonBody body,
                       const QueryString* query = nullptr) {
  return build_catalog_request(ctx, method, std::move(path).finish(), query,
                               std::move(body).finish());
}

// commit_body is added only when present, then the properties map follows. The body is returned
// for chaining, but the callers here ignore it.
JsonBody& commit_members(JsonBody& body, const CommitFields& commit) {
  return body.optional_text("commit_body", commit.commit_body)
      .string_map("commit_properties", commit.commit_properties);
}

// A QueryString is returned even when namespace_name is absent, so callers always hand a query
// record to the request.
QueryString namespace_query(const std::optional<std::string>& namespace_name) {
  QueryString q;
  q.text("namespace", namespace_name);
  return q;
}


// Tags and branches are two collections of named references that differ only in their path and
// in the body key that carries a name.
struct RefCollection {
  std::string_view path;
  // Body key of the reference name, used both to create and to rename.
  std::string_view name_key;
};
constexpr RefCollection kTagCollection{kTags, "tag_name"};
constexpr RefCollection kBranchCollection{kBranches, "branch_name"};

// The name is added as a path value after the collection path and a fixed slash, so tag "v1" goes
// under /catalog/v0/tags/.
PathBuilder ref_path(const RefCollection& c, std::string_view name) {
  return std::move(PathBuilder(c.path).fixed("/").value(name));
}

BuiltRequest build_get_ref(const RequestContext& ctx, const RefCollection& c, std::string_view name) {
  return get(ctx, ref_path(c, name));
}

// Creation posts to the collection itself, not to the name's path. Tag "v1" from "main" is a POST
// to /catalog/v0/tags with tag_name "v1" and from_ref "main".
BuiltRequest build_create_ref(const RequestContext& ctx, const RefCollection& c, std::string_view name,
                              std::string_view from_ref) {
  JsonBody body;
  body.text(c.name_key, name).text("from_ref", from_ref);
  return with_body(ctx, Method::Post, PathBuilder(c.path), std::move(body));
}

// Deleting a tag or branch sends neither a body nor a query.
BuiltRequest build_delete_ref(const RequestContext& ctx, const RefCollection& c, std::string_view name) {
  return build_catalog_request(ctx, Method::Delete, ref_path(c, name).finish());
}

// Renaming patches the old name's path and sends the new name under the creation key. Branch "dev"
// to "feature" is a PATCH to /catalog/v0/branches/dev with branch_name "feature".
BuiltRequest build_rename_ref(const RequestContext& ctx, const RefCollection& c, std::string_view name,
                              std::string_view new_name) {
  JsonBody body;
  body.text(c.name_key, new_name);
  return with_body(ctx, Method::Patch, ref_path(c, name), std::move(body));
}

}  // namespace

// The tag and branch builders only choose the collection and pass their arguments through.
BuiltRequest build_get_tag_request(const RequestContext& ctx, std::string_view tag) {
  return build_get_ref(ctx, kTagCollection, tag);
}

BuiltRequest build_list_tags_request(const RequestContext& ctx, const TagsQuery& query) {
  // Query keys are handed over in this order, the pager's two always last.
  QueryString q;
  q.text("filter_by_name", query.filter_by_name)
      .text("pagination_token", query.pagination_token)
      .number("max_records", query.max_records);
  return get(ctx, PathBuilder(kTags), &q);
}

BuiltRequest build_create_tag_request(const RequestContext& ctx, std::string_view tag,
                                      std::string_view from_ref) {
  return build_create_ref(ctx, kTagCollection, tag, from_ref);
}

BuiltRequest build_delete_tag_request(const RequestContext& ctx, std::string_view tag) {
  return build_delete_ref(ctx, kTagCollection, tag);
}

BuiltRequest build_rename_tag_request(const RequestContext& ctx, std::string_view tag,
                                      std::string_view new_tag) {
  return build_rename_ref(ctx, kTagCollection, tag, new_tag);
}

BuiltRequest build_get_branch_request(const RequestContext& ctx, std::string_view branch) {
  return build_get_ref(ctx, kBranchCollection, branch);
}

BuiltRequest build_list_branches_request(const RequestContext& ctx, const BranchesQuery& query) {
  QueryString q;
  q.text("filter_by_name", query.filter_by_name)
      .text("filter_by_user", query.filter_by_user)
      .text("pagination_token", query.pagination_token)
      .number("max_records", query.max_records);
  return get(ctx, PathBuilder(kBranches), &q);
}

BuiltRequest build_create_branch_request(const RequestContext& ctx, std::string_view branch,
                                         std::string_view from_ref) {
  return build_create_ref(ctx, kBranchCollection, branch, from_ref);
}

BuiltRequest build_delete_branch_request(const RequestContext& ctx, std::string_view branch) {
  return build_delete_ref(ctx, kBranchCollection, branch);
}

BuiltRequest build_rename_branch_request(const RequestContext& ctx, std::string_view branch,
                                         std::string_view new_branch) {
  return build_rename_ref(ctx, kBranchCollection, branch, new_branch);
}

// The optional message is added before the shared commit members. Merging "dev" into "main" posts
// to /catalog/v0/refs/dev/merge/main.
BuiltRequest build_merge_request(const RequestContext& ctx, std::string_view source_ref,
                                 std::string_view into_branch,
                                 const std::optional<std::string>& commit_message,
                                 const CommitFields& commit) {
  JsonBody body;
  body.optional_text("commit_message", commit_message);
  commit_members(body, commit);
  PathBuilder path(kRefs);
  path.value(source_ref).fixed("/merge/").value(into_branch);
  return with_body(ctx, Method::Post, std::move(path), std::move(body));
}

// The arguments come name first, but the path puts the ref first:
// /catalog/v0/refs/{ref}/namespaces/{name}.
BuiltRequest build_get_namespace_request(const RequestContext& ctx, std::string_view namespace_name,
                                         std::string_view ref) {
  PathBuilder path(kRefs);
  path.value(ref).fixed("/namespaces/").value(namespace_name);
  return get(ctx, std::move(path));
}

BuiltRequest build_list_namespaces_request(const RequestContext& ctx, const NamespacesQuery& query) {
  QueryString q;
  q.text("filter_by_name", query.filter_by_name)
      .text("pagination_token", query.pagination_token)
      .number("max_records", query.max_records);
  PathBuilder path(kRefs);
  path.value(query.ref).fixed("/namespaces");
  return get(ctx, std::move(path), &q);
}

// Writes target the branch collection rather than refs: POST
// /catalog/v0/branches/{branch}/namespaces, with the namespace name in the body, not the path.
BuiltRequest build_create_namespace_request(const RequestContext& ctx,
                                            std::string_view namespace_name,
                                            std::string_view branch, const CommitFields& commit) {
  JsonBody body;
  body.text("namespace_name", namespace_name);
  commit_members(body, commit);
  PathBuilder path(kBranches);
  path.fixed("/").value(branch).fixed("/namespaces");
  return with_body(ctx, Method::Post, std::move(path), std::move(body));
}

// The DELETE carries a body that holds only the commit members.
BuiltRequest build_delete_namespace_request(const RequestContext& ctx,
                                            std::string_view namespace_name,
                                            std::string_view branch, const CommitFields& commit) {
  JsonBody body;
  commit_members(body, commit);
  PathBuilder path(kBranches);
  path.fixed("/").value(branch).fixed("/namespaces/").value(namespace_name);
  return with_body(ctx, Method::Delete, std::move(path), std::move(body));
}

// Only the properties filter needs converting. When present it becomes its JSON object text;
// otherwise `properties` stays empty and is handed over absent like the other filters.
BuiltRequest build_list_commits_request(const RequestContext& ctx, const CommitsQuery& query) {
  const CommitFilter& f = query.filter;
  std::optional<std::string> properties;
  if (f.properties) properties = json_object_text(*f.properties);
  QueryString q;
  q.text("filter_by_message", f.message)
      .text("filter_by_author_username", f.author_username)
      .text("filter_by_author_name", f.author_name)
      .text("filter_by_author_email", f.author_email)
      .text("filter_by_authored_date", f.authored_date)
      .text("filter_by_authored_date_start_at", f.authored_date_start_at)
      .text("filter_by_authored_date_end_at", f.authored_date_end_at)
      .text("filter_by_parent_hash", f.parent_hash)
      .text("filter_by_properties", properties)
      .text("filter", f.filter)
      .text("pagination_token", query.pagination_token)
      .number("max_records", query.max_records);
  PathBuilder path(kRefs);
  path.value(query.ref).fixed("/commits");
  return get(ctx, std::move(path), &q);
}

BuiltRequest build_get_table_request(const RequestContext& ctx, std::string_view table,
                                     std::string_view ref,
                                     const std::optional<std::string>& namespace_name) {
  // The namespace query record is passed even when no namespace is given.
  QueryString q = namespace_query(namespace_name);
  PathBuilder path(kRefs);
  path.value(ref).fixed("/tables/").value(table);
  return get(ctx, std::move(path), &q);
}

// Here the namespace narrows the listing as filter_by_namespace, while get, delete and revert send
// it under the "namespace" key.
BuiltRequest build_list_tables_request(const RequestContext& ctx, const TablesQuery& query) {
  QueryString q;
  q.text("filter_by_name", query.filter_by_name)
      .text("filter_by_namespace", query.filter_by_namespace)
      .text("pagination_token", query.pagination_token)
      .number("max_records", query.max_records);
  PathBuilder path(kRefs);
  path.value(query.ref).fixed("/tables");
  return get(ctx, std::move(path), &q);
}

// This request carries both a query record and a body, and its path targets a branch, not a ref.
BuiltRequest build_delete_table_request(const RequestContext& ctx, std::string_view table,
                                        std::string_view branch,
                                        const std::optional<std::string>& namespace_name,
                                        const CommitFields& commit) {
  QueryString q = namespace_query(namespace_name);
  JsonBody body;
  commit_members(body, commit);
  PathBuilder path(kBranches);
  path.fixed("/").value(branch).fixed("/tables/").value(table);
  return with_body(ctx, Method::Delete, std::move(path), std::move(body), &q);
}

// replace is always sent, true or false. Unlike the get and delete table requests, a query goes
// along only when a namespace is given. Reverting table "t" from "dev" into "main" posts to
// /catalog/v0/refs/dev/tables/t/revert/main.
BuiltRequest build_revert_table_request(const RequestContext& ctx, std::string_view table,
                                        std::string_view source_ref, std::string_view into_branch,
                                        const std::optional<std::string>& namespace_name,
                                        const CommitFields& commit, bool replace) {
  JsonBody body;
  body.boolean("replace", replace);
  commit_members(body, commit);
  PathBuilder path(kRefs);
  path.value(source_ref).fixed("/tables/").value(table).fixed("/revert/").value(into_branch);
  if (!namespace_name) return with_body(ctx, Method::Post, std::move(path), std::move(body));
  QueryString q = namespace_query(namespace_name);
  return with_body(ctx, Method::Post, std::move(path), std::move(body), &q);
}

BuiltRequest build_register_table_request(const RequestContext& ctx,
                                          const RegisterTableInput& input) {
  // The key "metadata-location" is hyphenated, unlike the snake_case keys of the catalog bodies,
  // and overwrite is always sent.
  JsonBody body;
  body.text("name", input.table_name)
      .text("metadata-location", input.metadata_location)
      .boolean("overwrite", input.overwrite);
  // The prefix ends in a slash, so the branch follows it directly. Branch "main" and namespace
  // "db" give /iceberg/v1/main/namespaces/db/register.
  PathBuilder path("/iceberg/v1/");
  path.value(input.branch).fixed("/namespaces/").value(input.namespace_name).fixed("/register");
  return with_body(ctx, Method::Post, std::move(path), std::move(body));
}

}  // namespace morvane::api
