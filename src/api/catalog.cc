// The REST catalog operations: build the request, send it with the agent, decode the answer.
#include "api/catalog.h"

#include <utility>

#include "api/envelope.h"
#include "api/iceberg.h"
#include "log/log.h"

namespace morvane::api {
namespace {

// Sends a built request: one that cannot be built is not sent, and a failure before the response
// head is the transport case.
Expected<Response, ApiRequestError> exchange(HttpAgent& agent, BuiltRequest built) {
  // Only the detail text of the build error is kept, as BuildFailed's payload; the agent is never
  // called for such a request.
  if (!built) {
    return unexpected(ApiRequestError{ApiRequestError::BuildFailed{std::move(built).error().detail}});
  }
  // Of a send failure only its text survives, mapped to Transport, so callers cannot tell apart
  // the ways the send itself failed.
  auto sent = agent.send(*built);
  if (!sent) return unexpected(ApiRequestError{ApiRequestError::Transport{std::move(sent).error().text}});
  // The whole Response is handed on, status, body and a possible body_error alike; what they mean
  // is decided by execute or register_table.
  return std::move(sent).value();
}

// One exchange decoded by a REST envelope decoder; a body that could not be read off the
// connection is the decoder's unreadable body.
template <class Decode>
auto execute(HttpAgent& agent, BuiltRequest built, DecodeRoute route, Decode decode)
    -> decltype(decode(uint16_t{}, std::string_view{})) {
  // The result type of execute is whatever decode returns for a status and a body, so each decoder
  // fixes the ApiResult type, and exchange's error is re-wrapped into it unchanged.
  auto response = exchange(agent, std::move(built));
  if (!response) return unexpected(std::move(response).error());
  // body_error is checked before decoding, so a decoder only ever sees a body that was read in
  // full; the status and the route let unreadable_body shape the failure for a record, page or ref
  // answer.
  if (response->body_error) {
    return unexpected(unreadable_body(response->status, json::ParseError{*response->body_error}, route));
  }
  // From here the decoder alone decides, from the status and raw body text, between a decoded
  // value and an error.
  return decode(response->status, response->body);
}

// The error kind of an error response, by its wire tag.
bool is_kind(const ApiRequestError& e, std::string_view wire_tag) {
  // With no kind index the error matches no tag and this gives false; otherwise the index picks
  // the kKinds entry whose wire_tag is compared.
  std::optional<uint8_t> k = e.kind_index();
  return k && kKinds[*k].wire_tag == wire_tag;
}

// True at the first matching tag; an empty list gives false, so exists with no tags would swallow
// nothing.
bool is_kind(const ApiRequestError& e, std::initializer_list<std::string_view> wire_tags) {
  for (std::string_view t : wire_tags) {
    if (is_kind(e, t)) return true;
  }
  return false;
}

// A field of an error response's kind, by its wire key.
const KindValue* kind_field(const ApiRequestError& e, std::string_view wire_key) {
  // Only an ErrorResponse carries a kind with fields; every other alternative of the error gives
  // nullptr.
  const auto* resp = std::get_if<ApiRequestError::ErrorResponse>(&e.v);
  if (!resp) return nullptr;
  const ApiErrorKind& kind = resp->error.kind;
  const KindInfo& info = kind.info();
  // Bounded by both the kind's declared field_count and the values actually held, so a kind
  // carrying fewer values than its info lists is never read past its end; the first matching wire
  // key wins.
  for (size_t i = 0; i < info.field_count && i < kind.fields.size(); ++i) {
    if (info.fields[i].wire_key == wire_key) return &kind.fields[i];
  }
  return nullptr;
}

// Gives the "ref" field only when it holds a CatalogRef; a missing field or one of another type
// gives nullptr, which callers treat as "keep the error".
const CatalogRef* kind_ref(const ApiRequestError& e) {
  const KindValue* v = kind_field(e, "ref");
  return v ? std::get_if<CatalogRef>(v) : nullptr;
}

// True for a success, false for one of the swallowed kinds, else the failure.
template <class T>
ApiResult<bool> exists(ApiResult<T> r, std::initializer_list<std::string_view> not_found) {
  // The success value itself is dropped. For example, with has_tag a TAG_NOT_FOUND answer becomes
  // false, while a Transport failure is moved out and returned unchanged.
  if (r) return true;
  if (is_kind(r.error(), not_found)) return false;
  return unexpected(std::move(r).error());
}

// Tags and branches: the same five operations, differing only in their requests, their record
// and the names of their error kinds.
template <class Record, class WireRef>
struct RefOps {
  // get and delete take the reference name; create takes the name and the ref to start from;
  // rename takes the old and new names.
  BuiltRequest (*build_get)(const RequestContext&, std::string_view);
  BuiltRequest (*build_create)(const RequestContext&, std::string_view, std::string_view);
  BuiltRequest (*build_delete)(const RequestContext&, std::string_view);
  BuiltRequest (*build_rename)(const RequestContext&, std::string_view, std::string_view);
  // The same decoder reads the answers of get, create, delete and rename, so all four are read as
  // a record.
  Expected<Record, ApiRequestError> (*decode)(uint16_t, std::string_view);
  std::string_view not_a_ref;  // the name is some other kind of reference
  // Both are wire tags compared by is_kind: not_found is swallowed by has_ref and by delete_ref
  // with if_exists; exists is used by create_ref with if_not_exists.
  std::string_view not_found;
  std::string_view exists;
};

// Members are positional: get and delete share a signature, as do create and rename, so swapping
// either pair would still compile but send the wrong request.
const RefOps<Tag, TagRef> kTagOps{&build_get_tag_request,    &build_create_tag_request,
                                  &build_delete_tag_request, &build_rename_tag_request,
                                  &decode_tag_response,      "NOT_A_TAG_REF",
                                  "TAG_NOT_FOUND",           "TAG_EXISTS"};
// With BranchRef as WireRef, create_ref turns a BRANCH_EXISTS error into a result only when its
// ref holds a BranchRef.
const RefOps<Branch, BranchRef> kBranchOps{&build_get_branch_request,    &build_create_branch_request,
                                           &build_delete_branch_request, &build_rename_branch_request,
                                           &decode_branch_response,      "NOT_A_BRANCH_REF",
                                           "BRANCH_NOT_FOUND",           "BRANCH_EXISTS"};

template <class R, class W>
ApiResult<R> fetch_ref(const RefOps<R, W>& ops, const RequestContext& ctx, HttpAgent& agent, std::string_view name) {
  // Record route: an unreadable body is reported as an unreadable record.
  return execute(agent, ops.build_get(ctx, name), DecodeRoute::Record, ops.decode);
}

template <class R, class W>
ApiResult<bool> has_ref(const RefOps<R, W>& ops, const RequestContext& ctx, HttpAgent& agent, std::string_view name) {
  // Both not_a_ref and not_found give false, so a name that exists as another kind of reference
  // reads as absent for this kind.
  return exists(fetch_ref(ops, ctx, agent, name), {ops.not_a_ref, ops.not_found});
}

// With `if_not_exists`, an "exists" error whose `ref` is of the collection's kind gives that ref.
template <class R, class W>
ApiResult<R> create_ref(const RefOps<R, W>& ops, const RequestContext& ctx, HttpAgent& agent, std::string_view name,
                        std::string_view from_ref, bool if_not_exists) {
  auto r = execute(agent, ops.build_create(ctx, name, from_ref), DecodeRoute::Record, ops.decode);
  // All three must hold: a failure, the flag, and the exists kind; then the error's ref must be
  // present and of type W, or the original error is returned.
  if (!r && if_not_exists && is_kind(r.error(), ops.exists)) {
    if (const CatalogRef* ref = kind_ref(r.error())) {
      // The result is built from the ref's name and hash in the error, not from any decoded create
      // answer.
      if (const auto* w = std::get_if<W>(ref)) return R{w->name, w->hash};
    }
  }
  return r;
}

template <class R, class W>
ApiResult<bool> delete_ref(const RefOps<R, W>& ops, const RequestContext& ctx, HttpAgent& agent,
                           std::string_view name, bool if_exists) {
  // The answer is decoded as a record to judge success, and the record is then dropped.
  auto r = execute(agent, ops.build_delete(ctx, name), DecodeRoute::Record, ops.decode);
  if (r) return true;
  // Without if_exists a missing reference fails like any other error; other kinds fail even with
  // it.
  if (if_exists && is_kind(r.error(), ops.not_found)) return false;
  return unexpected(std::move(r).error());
}

template <class R, class W>
ApiResult<R> rename_ref(const RefOps<R, W>& ops, const RequestContext& ctx, HttpAgent& agent, std::string_view name,
                        std::string_view new_name) {
  // Sends one rename request and returns the record decoded from its answer.
  return execute(agent, ops.build_rename(ctx, name, new_name), DecodeRoute::Record, ops.decode);
}

}  // namespace

// ---- tags --------------------------------------------------------------------------------------

ApiResult<Tag> fetch_tag(const RequestContext& ctx, HttpAgent& agent, std::string_view tag) {
  // All tag behaviour comes from kTagOps and the shared templates; changing a tag request means
  // changing the table.
  return fetch_ref(kTagOps, ctx, agent, tag);
}

ApiResult<bool> has_tag(const RequestContext& ctx, HttpAgent& agent, std::string_view tag) {
  return has_ref(kTagOps, ctx, agent, tag);
}

ApiResult<Page<Tag>> fetch_tags_page(const RequestContext& ctx, HttpAgent& agent,
                                     const TagsQuery& query) {
  // Pages use the Page route, so an unreadable list body is reported as an unreadable page rather
  // than an unreadable record.
  return execute(agent, build_list_tags_request(ctx, query), DecodeRoute::Page, decode_tag_page);
}

ApiResult<Tag> create_tag(const RequestContext& ctx, HttpAgent& agent, std::string_view tag,
                          std::string_view from_ref, bool if_not_exists) {
  return create_ref(kTagOps, ctx, agent, tag, from_ref, if_not_exists);
}

ApiResult<bool> delete_tag(const RequestContext& ctx, HttpAgent& agent, std::string_view tag,
                           bool if_exists) {
  return delete_ref(kTagOps, ctx, agent, tag, if_exists);
}

ApiResult<Tag> rename_tag(const RequestContext& ctx, HttpAgent& agent, std::string_view tag,
                          std::string_view new_tag) {
  return rename_ref(kTagOps, ctx, agent, tag, new_tag);
}

// ---- branches ----------------------------------------------------------------------------------

ApiResult<Branch> fetch_branch(const RequestContext& ctx, HttpAgent& agent, std::string_view branch) {
  // Branches share the tag code path; only kBranchOps differs.
  return fetch_ref(kBranchOps, ctx, agent, branch);
}

ApiResult<bool> has_branch(const RequestContext& ctx, HttpAgent& agent, std::string_view branch) {
  return has_ref(kBranchOps, ctx, agent, branch);
}

ApiResult<Page<Branch>> fetch_branches_page(const RequestContext& ctx, HttpAgent& agent,
                                            const BranchesQuery& query) {
  return execute(agent, build_list_branches_request(ctx, query), DecodeRoute::Page,
                 decode_branch_page);
}

ApiResult<Branch> create_branch(const RequestContext& ctx, HttpAgent& agent, std::string_view branch,
                                std::string_view from_ref, bool if_not_exists) {
  return create_ref(kBranchOps, ctx, agent, branch, from_ref, if_not_exists);
}

ApiResult<bool> delete_branch(const RequestContext& ctx, HttpAgent& agent, std::string_view branch,
                              bool if_exists) {
  return delete_ref(kBranchOps, ctx, agent, branch, if_exists);
}

ApiResult<Branch> rename_branch(const RequestContext& ctx, HttpAgent& agent, std::string_view branch,
                                std::string_view new_branch) {
  return rename_ref(kBranchOps, ctx, agent, branch, new_branch);
}

ApiResult<CatalogRef> merge_branch(const RequestContext& ctx, HttpAgent& agent,
                                   std::string_view source_ref, std::string_view into_branch,
                                   const std::optional<std::string>& commit_message,
                                   const CommitFields& commit) {
  // The answer is read by the Ref route and decode_ref_response, as for delete_namespace,
  // delete_table and revert_table.
  return execute(agent, build_merge_request(ctx, source_ref, into_branch, commit_message, commit),
                 DecodeRoute::Ref, decode_ref_response);
}

// ---- namespaces --------------------------------------------------------------------------------

ApiResult<Namespace> fetch_namespace(const RequestContext& ctx, HttpAgent& agent,
                                     std::string_view namespace_name, std::string_view ref) {
  return execute(agent, build_get_namespace_request(ctx, namespace_name, ref), DecodeRoute::Record,
                 decode_namespace_response);
}

ApiResult<bool> has_namespace(const RequestContext& ctx, HttpAgent& agent,
                              std::string_view namespace_name, std::string_view ref) {
  // exists wraps fetch_namespace, so the same request and decoding run; only the listed kind turns
  // into false.
  return exists(fetch_namespace(ctx, agent, namespace_name, ref), {"NAMESPACE_NOT_FOUND"});
}

ApiResult<Page<Namespace>> fetch_namespaces_page(const RequestContext& ctx, HttpAgent& agent,
                                                 const NamespacesQuery& query) {
  return execute(agent, build_list_namespaces_request(ctx, query), DecodeRoute::Page,
                 decode_namespace_page);
}

ApiResult<Namespace> create_namespace(const RequestContext& ctx, HttpAgent& agent,
                                      std::string_view namespace_name, std::string_view branch,
                                      const CommitFields& commit, bool if_not_exists) {
  auto r = execute(agent, build_create_namespace_request(ctx, namespace_name, branch, commit),
                   DecodeRoute::Record, decode_namespace_response);
  // The name given back is taken from the error's namespace_name field, not from the argument; if
  // that field is missing or not text, NAMESPACE_EXISTS is returned as the failure.
  if (!r && if_not_exists && is_kind(r.error(), "NAMESPACE_EXISTS")) {
    if (const KindValue* name = kind_field(r.error(), "namespace_name")) {
      if (const auto* text = std::get_if<std::string>(name)) return Namespace{*text};
    }
  }
  return r;
}

ApiResult<CatalogRef> delete_namespace(const RequestContext& ctx, HttpAgent& agent,
                                       std::string_view namespace_name, std::string_view branch,
                                       const CommitFields& commit, bool if_exists) {
  auto r = execute(agent, build_delete_namespace_request(ctx, namespace_name, branch, commit),
                   DecodeRoute::Ref, decode_ref_response);
  if (!r && if_exists && is_kind(r.error(), "NAMESPACE_NOT_FOUND")) {
    // The error's ref is returned as if the delete had succeeded; an error without a CatalogRef
    // ref stays a failure.
    if (const CatalogRef* ref = kind_ref(r.error())) return *ref;
  }
  return r;
}

// ---- commits -----------------------------------------------------------------------------------

ApiResult<Page<Commit>> fetch_commits_page(const RequestContext& ctx, HttpAgent& agent,
                                           const CommitsQuery& query) {
  // Commits are only listed here; each page is decoded by decode_commit_page.
  return execute(agent, build_list_commits_request(ctx, query), DecodeRoute::Page,
                 decode_commit_page);
}

// ---- tables ------------------------------------------------------------------------------------

ApiResult<Table> fetch_table(const RequestContext& ctx, HttpAgent& agent, std::string_view table,
                             std::string_view ref, const std::optional<std::string>& namespace_name) {
  return execute(agent, build_get_table_request(ctx, table, ref, namespace_name),
                 DecodeRoute::Record, decode_table_response);
}

ApiResult<bool> has_table(const RequestContext& ctx, HttpAgent& agent, std::string_view table,
                          std::string_view ref, const std::optional<std::string>& namespace_name) {
  // Same request and decoding as fetch_table; only TABLE_NOT_FOUND turns into false.
  return exists(fetch_table(ctx, agent, table, ref, namespace_name), {"TABLE_NOT_FOUND"});
}

ApiResult<Page<Table>> fetch_tables_page(const RequestContext& ctx, HttpAgent& agent,
                                         const TablesQuery& query) {
  return execute(agent, build_list_tables_request(ctx, query), DecodeRoute::Page,
                 decode_table_page);
}

ApiResult<CatalogRef> delete_table(const RequestContext& ctx, HttpAgent& agent,
                                   std::string_view table, std::string_view branch,
                                   const std::optional<std::string>& namespace_name,
                                   const CommitFields& commit, bool if_exists) {
  auto r = execute(agent, build_delete_table_request(ctx, table, branch, namespace_name, commit),
                   DecodeRoute::Ref, decode_ref_response);
  if (!r && if_exists && is_kind(r.error(), "TABLE_NOT_FOUND")) {
    // As with namespaces: the error's ref stands in for the answer, and an error without one is
    // returned.
    if (const CatalogRef* ref = kind_ref(r.error())) return *ref;
  }
  return r;
}

ApiResult<CatalogRef> revert_table(const RequestContext& ctx, HttpAgent& agent,
                                   std::string_view table, std::string_view source_ref,
                                   std::string_view into_branch,
                                   const std::optional<std::string>& namespace_name,
                                   const CommitFields& commit, bool replace) {
  // replace is passed only to the request builder; the answer is decoded like any other ref
  // answer.
  return execute(agent,
                 build_revert_table_request(ctx, table, source_ref, into_branch, namespace_name,
                                            commit, replace),
                 DecodeRoute::Ref, decode_ref_response);
}

ApiResult<Ok> register_table(const RequestContext& ctx, HttpAgent& agent,
                             const RegisterTableInput& input) {
  // exchange is used directly, so body_error is handled below by status instead of through
  // unreadable_body.
  auto sent = exchange(agent, build_register_table_request(ctx, input));
  if (!sent) return unexpected(std::move(sent).error());
  const Response& response = *sent;
  // For example, a cut body with status 500 gives StatusOnly{500}, while one with status 200 is
  // logged and gives Undecodable{200}.
  if (response.body_error) {
    // A cut body is no load-table result (logged like any unreadable one) and no error envelope.
    if (response.status < 200 || response.status > 299) {
      return unexpected(ApiRequestError{ApiRequestError::StatusOnly{response.status}});
    }
    // The text is copied into the "message" field first and only then moved into log::error, so
    // the log line and the field carry the same text.
    std::string text = "Failed to parse iceberg response: " + *response.body_error;
    std::vector<log::Field> fields;
    fields.push_back({"message", text});
    log::error(kIcebergLogTarget, std::move(text), std::move(fields));
    return unexpected(ApiRequestError{ApiRequestError::Undecodable{response.status}});
  }
  // parse_load_table_result judges both status and content and supplies its own error; its value
  // is discarded, leaving only Ok.
  auto result = parse_load_table_result(response.status, response.body);
  if (!result) return unexpected(std::move(result).error());
  return Ok{};
}

ApiResult<Table> create_external_table_from_metadata(const RequestContext& ctx, HttpAgent& agent,
                                                     const RegisterTableInput& input) {
  auto registered = register_table(ctx, agent, input);
  if (!registered) return unexpected(std::move(registered).error());
  // Two round trips: if this read fails after a successful registration, the registration is not
  // undone and only the read's error is returned.
  return fetch_table(ctx, agent, input.table_name, input.branch, input.namespace_name);
}

std::string resolve_register_branch(const std::optional<std::string>& branch,
                                    const std::optional<std::string>& active_branch) {
  // For example, branch "" with active branch "main" gives "", and neither given gives "-".
  if (branch) return *branch;
  if (active_branch) return *active_branch;
  return "-";
}

}  // namespace morvane::api
