// The protocol's messages by name only, for the headers of src/jobs that declare functions over
// them. Their definitions come with stub.h, which only the .cc files that build or read messages
// include, so a header of the job road never brings the generated code along.
#pragma once

namespace google::protobuf {
class Timestamp;
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace mrvn_proto::commander::service::v2 {
class CancelJobRequest;
class CancelJobResponse;
class CodeSnapshotRunRequest;
class CodeSnapshotRunResponse;
class ExternalTableCreateRequest;
class ExternalTableCreateResponse;
class GetJobContextRequest;
class GetJobContextResponse;
class GetJobsRequest;
class GetJobsResponse;
class GetLogsRequest;
class GetLogsResponse;
class GetMorvaneInfoRequest;
class GetMorvaneInfoResponse;
class JobContext;
class JobInfo;
class JobRequestCommon;
class QueryRunRequest;
class QueryRunResponse;
class RunnerEvent;
class RuntimeLogEvent;
class TableCreatePlanApplyRequest;
class TableCreatePlanApplyResponse;
class TableCreatePlanRequest;
class TableCreatePlanResponse;
class TableDataImportRequest;
class TableDataImportResponse;
}  // namespace mrvn_proto::commander::service::v2

namespace morvane::jobs {

namespace v2 = ::mrvn_proto::commander::service::v2;

// The twelve procedures of the job service (stub.h).
class CommanderStub;

}  // namespace morvane::jobs
