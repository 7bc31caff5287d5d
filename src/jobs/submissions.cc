// CodeSnapshotRun and QueryRun requests and the organization key lookup.
#include "jobs/submissions.h"

#include <utility>
#include <vector>

#include "jobs/calls.h"
#include "jobs/stub.h"

namespace morvane::jobs {
namespace {

// Copies the name, then lets std::visit pick the overload for whichever alternative
// `parameter.value.v` holds. Exactly one value kind of the wire parameter is filled. A secret
// carries both its value and its key; a vault value carries only its value. The parameter is taken
// by value so that its strings can be moved out.
void set_parameter(v2::Parameter& out, project::Parameter parameter) {
  out.set_name(std::move(parameter.name));
  struct Visitor {
    v2::Parameter& out;
    void operator()(std::string& s) const { out.mutable_str_value()->set_value(std::move(s)); }
    void operator()(int64_t i) const { out.mutable_int_value()->set_value(i); }
    void operator()(double d) const { out.mutable_float_value()->set_value(d); }
    void operator()(bool b) const { out.mutable_bool_value()->set_value(b); }
    void operator()(project::SecretValue& s) const {
      auto* secret = out.mutable_secret_value();
      secret->set_value(std::move(s.value));
      secret->set_key(std::move(s.key));
    }
    void operator()(project::VaultValue& v) const { out.mutable_vault_value()->set_value(std::move(v.value)); }
  };
  // std::visit hands the held alternative over as a non-const lvalue. That is why the string,
  // secret and vault overloads take non-const references and may move from them.
  std::visit(Visitor{out}, parameter.value.v);
}

}  // namespace

Expected<std::string, std::string> submit_query_run(const CommanderClient& client, Runtime& runtime,
                                                    QueryRunFields fields) {
  v2::QueryRunRequest request;
  *request.mutable_job_request_common() = build_job_request_common(fields.priority, std::move(fields.args));
  if (fields.ref) request.set_ref(std::move(*fields.ref));
  request.set_sql_query(std::move(fields.sql));
  request.set_cache(std::move(fields.cache));
  if (fields.namespace_) request.set_namespace_(std::move(*fields.namespace_));
  auto reply = call_query_run(client, runtime, request);
  // Any failure that submission_failure reports ends here with its text. The job id is read only
  // from a reply it accepted.
  if (auto failure = submission_failure(reply)) return unexpected(std::move(*failure));
  return reply->job_response_common().job_id();
}

Expected<OrganizationKeyText, Status> fetch_organization_key(const CommanderClient& client, Runtime& runtime) {
  // A failed call returns its Status unchanged to the caller.
  auto reply = call_get_morvane_info_untimed(client, runtime, v2::GetMorvaneInfoRequest());
  if (!reply) return unexpected(std::move(reply).error());
  // All three must be present: the organization info, the key name and the public key. The has_
  // checks test presence only, so a key that is set but empty still passes. A single missing one
  // gives NotFound.
  if (!reply->has_organization_info() || !reply->organization_info().has_default_parameter_secret_key() ||
      !reply->organization_info().has_default_parameter_secret_public_key()) {
    return unexpected(Status{StatusCode::NotFound, "encryption requested, but no organization-wide public key found", {}});
  }
  const auto& org = reply->organization_info();
  // The name comes from `default_parameter_secret_key` and the PEM text from
  // `default_parameter_secret_public_key`.
  return OrganizationKeyText{org.default_parameter_secret_key(), org.default_parameter_secret_public_key()};
}

Expected<RunSubmission, std::string> submit_code_snapshot_run(const CommanderClient& client, Runtime& runtime,
                                                              CodeSnapshotRunFields fields,
                                                              uint64_t max_request_bytes) {
  v2::CodeSnapshotRunRequest request;
  *request.mutable_job_request_common() = build_job_request_common(fields.priority, std::move(fields.args));
  request.set_code_snapshot(std::move(fields.code_snapshot));
  if (fields.ref) request.set_ref(std::move(*fields.ref));
  if (fields.namespace_) request.set_namespace_(std::move(*fields.namespace_));
  // The int32 code is copied as given; the request field receives it unchanged.
  request.set_dry_run(fields.dry_run);
  request.set_transaction(std::move(fields.transaction));
  request.set_strict(std::move(fields.strict));
  request.set_cache(std::move(fields.cache));
  request.set_preview(std::move(fields.preview));
  request.set_project_id(std::move(fields.project_id));
  // Each parameter becomes a new repeated entry, in input order, with its strings moved into the
  // request.
  for (project::Parameter& parameter : fields.parameters) set_parameter(*request.add_parameters(), std::move(parameter));
  // Swapping with an empty temporary frees the vector's storage, which holds only moved-from
  // shells, before the request is sized and sent.
  std::vector<project::Parameter>().swap(fields.parameters);  // moved into the request
  request.set_project_name(std::move(fields.project_name));
  // ByteSizeLong is the serialized size of the finished message, code snapshot included. Checking
  // it after every field is set means the limit covers the whole request. A request over the limit
  // is never sent.
  if (request.ByteSizeLong() > max_request_bytes) {
    return unexpected(project::ProjectError{project::ProjectError::RequestTooLarge{}}.text());
  }

  auto reply = call_code_snapshot_run(client, runtime, request);
  if (auto failure = submission_failure(reply)) return unexpected(std::move(*failure));
  // The context is filled from the reply, so it records the settings the service accepted rather
  // than those asked for. Members not set here keep their defaults.
  RunSubmission out;
  out.job_id = reply->job_response_common().job_id();
  RunExecutionContext& ctx = out.ctx;
  ctx.snapshot_id = reply->snapshot_id();
  ctx.snapshot_uri = reply->snapshot_uri();
  ctx.ref = reply->ref();
  ctx.namespace_ = reply->namespace_();
  ctx.dry_run = reply->dry_run();
  ctx.transaction = reply->transaction();
  ctx.strict = reply->strict();
  ctx.cache = reply->cache();
  ctx.preview = reply->preview();
  return out;
}

}  // namespace morvane::jobs
