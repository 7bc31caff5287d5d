// The exported entry of _arrow.so: the function table that morvane._internal looks up after dlopen.
#include <arrow/c/bridge.h>
#include <arrow/config.h>
#include <arrow/record_batch.h>
#include <arrow/util/config.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flight/abi.h"
#include "flight/c_stream.h"
#include "flight/fetch.h"
#include "flight/result_files.h"

namespace morvane::flight {
namespace {

// A malloc'd copy of `text`, released by free_text. Null only when memory is exhausted.
char* copy_text(std::string_view text) {
  // Allocated with malloc so that the caller frees it through free_text in the function table.
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) {
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
  }
  return out;
}

void free_text(char* text) { std::free(text); }

// Gives the version of the Arrow library loaded at run time; the table's ARROW_VERSION_STRING is
// the one built against.
const char* runtime_arrow_version() { return arrow::GetBuildInfo().version_string.c_str(); }

// Fills *error only when the caller gave a slot, and returns `status` unchanged.
int fail_with(char** error, int status, std::string_view text) {
  if (error != nullptr) *error = copy_text(text);
  return status;
}

// A null pointer gives an empty string whatever the size. The argument checks accept null endpoint
// and token only with a size of 0.
std::string text_of(const char* data, size_t size) { return data == nullptr ? std::string() : std::string(data, size); }

int flight_fetch(const MorvaneFlightQuery* query, ArrowArrayStream* out, char** error) {
  // Cleared first, so that on success the caller finds a null error.
  if (error != nullptr) *error = nullptr;
  if (query == nullptr || out == nullptr || (query->endpoint == nullptr && query->endpoint_size != 0) ||
      (query->token == nullptr && query->token_size != 0)) {
    return fail_with(error, MORVANE_ARROW_BAD_ARGUMENT, "flight_fetch: null argument");
  }
  try {
    FetchRequest request;
    request.endpoint = text_of(query->endpoint, query->endpoint_size);
    request.token = text_of(query->token, query->token_size);
    // A null trace context leaves the field unset, which differs from an empty one.
    if (query->trace_context != nullptr) request.trace_context = text_of(query->trace_context, query->trace_context_size);
    if (query->has_max_rows) request.max_rows = query->max_rows;
    request.timeout_seconds = query->timeout_seconds;
    request.tls_roots_pem = text_of(query->tls_roots_pem, query->tls_roots_pem_size);
    request.interrupted = query->interrupted;
    request.keeps_all = query->keeps_all != 0;
    auto fetched = fetch_flight_results(request);
    // Each FetchError kind has its own code; only the TLS failure appends its detail.
    if (!fetched) {
      const FetchError& failure = fetched.error();
      switch (failure.kind) {
        case FetchError::Kind::InvalidEndpoint:
          return fail_with(error, MORVANE_ARROW_INVALID_ENDPOINT, failure.text);
        case FetchError::Kind::QueryFailed:
          return fail_with(error, MORVANE_ARROW_QUERY_ERROR, failure.text);
        case FetchError::Kind::TlsSetup:
          return fail_with(error, MORVANE_ARROW_TLS_SETUP, failure.text + ": " + failure.detail);
        case FetchError::Kind::Interrupted:
          return fail_with(error, MORVANE_ARROW_INTERRUPTED, failure.text);
      }
    }
    // The ResultStream moves into `out`, whose release destroys it.
    export_result_stream(std::move(fetched->stream), out);
    return MORVANE_ARROW_OK;
  } catch (const std::exception& e) {
    return fail_with(error, MORVANE_ARROW_QUERY_ERROR, e.what());
  } catch (...) {
    return fail_with(error, MORVANE_ARROW_QUERY_ERROR, "unknown C++ exception");
  }
}

// Reads the whole source into memory, then exports the batches as a reader with one schema.
int collect_stream(ArrowArrayStream* source, ArrowArrayStream* out, char** error) {
  if (error != nullptr) *error = nullptr;
  if (source == nullptr || source->release == nullptr || out == nullptr) {
    return fail_with(error, MORVANE_ARROW_BAD_ARGUMENT, "collect_stream: null or released stream");
  }
  try {
    // On success, open has taken the source over and marked it released; the StreamSource releases
    // it on every return below.
    auto opened = StreamSource::open(source);
    if (!opened.ok()) return fail_with(error, MORVANE_ARROW_QUERY_ERROR, opened.status().message());
    const std::shared_ptr<arrow::Schema>& schema = (*opened)->schema();
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    while (true) {
      int code = 0;
      auto batch = (*opened)->next(&code);
      if (!batch.ok()) {
        // The producer's get_next code separates an interrupted read from any other failure.
        int status = code == kInterrupted ? MORVANE_ARROW_INTERRUPTED : MORVANE_ARROW_QUERY_ERROR;
        return fail_with(error, status, batch.status().message());
      }
      if (*batch == nullptr) break;
      // One table has one schema: a batch with fields of its own cannot join it.
      if (!same_fields(*(*batch)->schema(), *schema)) {
        return fail_with(error, MORVANE_ARROW_SCHEMA_MISMATCH, "All batches must have same schema");
      }
      // Compares pointers: a batch with equal fields but its own schema object, such as a
      // nullability change, is rebuilt so that every batch carries the table's schema.
      if ((*batch)->schema() != schema) *batch = arrow::RecordBatch::Make(schema, (*batch)->num_rows(), (*batch)->columns());
      batches.push_back(std::move(*batch));
    }
    // With no batches the reader still carries the schema, so the result is an empty table with
    // its columns.
    auto reader = arrow::RecordBatchReader::Make(std::move(batches), schema);
    if (!reader.ok()) return fail_with(error, MORVANE_ARROW_QUERY_ERROR, reader.status().ToString());
    auto exported = arrow::ExportRecordBatchReader(*reader, out);
    if (!exported.ok()) return fail_with(error, MORVANE_ARROW_QUERY_ERROR, exported.ToString());
    return MORVANE_ARROW_OK;
  } catch (const std::exception& e) {
    return fail_with(error, MORVANE_ARROW_QUERY_ERROR, e.what());
  } catch (...) {
    return fail_with(error, MORVANE_ARROW_QUERY_ERROR, "unknown C++ exception");
  }
}

int api_write_result_file(ArrowArrayStream* source, int format, const char* path, size_t path_size,
                          double timeout_seconds, int (*interrupted)(void), char** error) {
  if (error != nullptr) *error = nullptr;
  if (source == nullptr || source->release == nullptr || (path == nullptr && path_size != 0)) {
    return fail_with(error, MORVANE_ARROW_BAD_ARGUMENT, "write_result_file: null or released argument");
  }
  FileFormat file_format;
  switch (format) {
    case MORVANE_FORMAT_CSV: file_format = FileFormat::Csv; break;
    case MORVANE_FORMAT_JSON: file_format = FileFormat::JsonArray; break;
    case MORVANE_FORMAT_JSON_LINES: file_format = FileFormat::JsonLines; break;
    case MORVANE_FORMAT_PARQUET: file_format = FileFormat::Parquet; break;
    default:
      // Released here because no StreamSource has taken the stream yet; past this switch the
      // StreamSource releases it.
      source->release(source);
      return fail_with(error, MORVANE_ARROW_BAD_ARGUMENT, "write_result_file: unknown format");
  }
  try {
    auto opened = StreamSource::open(source);
    if (!opened.ok()) return fail_with(error, MORVANE_ARROW_QUERY_ERROR, opened.status().message());
    StreamSource& reader = **opened;
    // The reading lambda updates this code at each read. After a failure it holds the producer's
    // last get_next code.
    int code = 0;  // of the last item read
    WriteLimits limits;
    limits.batch_timeout_seconds = timeout_seconds;
    limits.interrupted = interrupted;
    // A null path, allowed only with size 0, becomes an empty view.
    auto written = write_result_file(file_format, std::string_view(path == nullptr ? "" : path, path_size),
                                     reader.schema(), [&reader, &code]() { return reader.next(&code); }, limits);
    if (!written) {
      // The stop counts as an interruption whether the writer's own check saw it or the producer
      // reported it.
      bool stopped = written.error().interrupted || code == kInterrupted;
      return fail_with(error, stopped ? MORVANE_ARROW_INTERRUPTED : MORVANE_ARROW_QUERY_ERROR, written.error().text);
    }
    return MORVANE_ARROW_OK;
  } catch (const std::exception& e) {
    return fail_with(error, MORVANE_ARROW_QUERY_ERROR, e.what());
  } catch (...) {
    return fail_with(error, MORVANE_ARROW_QUERY_ERROR, "unknown C++ exception");
  }
}

// Aggregate initialisation is positional, so the entries must follow the member order of
// MorvaneArrowApi.
constexpr MorvaneArrowApi kApi = {
    MORVANE_ARROW_ABI_VERSION,
    sizeof(MorvaneArrowApi),
    ARROW_VERSION_STRING,
    &free_text,
    &runtime_arrow_version,
    &flight_fetch,
    &collect_stream,
    &api_write_result_file,
};

}  // namespace
}  // namespace morvane::flight

// The extern "C" name and default visibility make this the symbol a dlopen lookup finds. The table
// is static and lives as long as the library stays loaded.
extern "C" __attribute__((visibility("default"))) const MorvaneArrowApi* morvane_arrow_api(void) {
  return &morvane::flight::kApi;
}
