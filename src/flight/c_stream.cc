// The result stream as an ArrowArrayStream and the reader of such streams; see c_stream.h.
#include "flight/c_stream.h"

#include <arrow/c/bridge.h>

namespace morvane::flight {
namespace {

// Private data of an exported stream, reached through private_data. It owns the ResultStream.
// `schema` is fixed at export. `batch_schema` changes only after a successful export, so
// get_schema answers for the batch last handed out. `last_error` holds the text that
// get_last_error returns.
struct Exported {
  std::unique_ptr<ResultStream> stream;
  std::shared_ptr<arrow::Schema> schema;        // the result's
  std::shared_ptr<arrow::Schema> batch_schema;  // that of the batch handed out last; first the result's
  std::string last_error;
};

Exported* exported(ArrowArrayStream* stream) { return static_cast<Exported*>(stream->private_data); }

// Exports batch_schema rather than the result schema. Before any get_next, and after a batch
// presented under the result schema, the two are the same.
int get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto status = arrow::ExportSchema(*exported(stream)->batch_schema, out);
  if (status.ok()) return 0;
  exported(stream)->last_error = status.ToString();
  return kItemFailed;
}

// Maps Next onto the C codes: an interrupted wait gives kInterrupted, any other failure
// kItemFailed, and the end a null release with 0. Exceptions are caught so that none leaves
// through the C function pointer.
int get_next(ArrowArrayStream* stream, ArrowArray* out) {
  Exported* self = exported(stream);
  try {
    auto batch = self->stream->Next();
    if (!batch.ok()) {
      self->last_error = batch.status().ToString();
      return is_interrupted(batch.status()) ? kInterrupted : kItemFailed;
    }
    if (*batch == nullptr) {
      out->release = nullptr;
      return 0;
    }
    std::shared_ptr<arrow::RecordBatch> item = std::move(*batch);
    // Equals ignores metadata. A batch differing only in nullability or metadata, such as field x
    // int64 nullable against x int64 non-null, is rebuilt under the result schema. A batch with
    // other names or types keeps its own schema.
    if (!item->schema()->Equals(*self->schema, false) && same_fields(*item->schema(), *self->schema)) {
      // Same names and types: the batch is presented under the result schema.
      item = arrow::RecordBatch::Make(self->schema, item->num_rows(), item->columns());
    }
    auto status = arrow::ExportRecordBatch(*item, out);
    if (!status.ok()) {
      self->last_error = status.ToString();
      return kItemFailed;
    }
    self->batch_schema = item->schema();
    return 0;
  } catch (const std::exception& e) {
    self->last_error = e.what();
    return kItemFailed;
  }
}

// Returns null while no failure has been recorded. The pointer stays valid until the next failure
// overwrites the text, or until release.
const char* get_last_error(ArrowArrayStream* stream) {
  const std::string& text = exported(stream)->last_error;
  return text.empty() ? nullptr : text.c_str();
}

// Deleting Exported destroys the ResultStream, whose destructor stops its calls. The null release
// then marks the C stream released.
void release(ArrowArrayStream* stream) {
  delete exported(stream);
  stream->release = nullptr;
}

}  // namespace

// Fields are compared by position, so the same fields in another order do not match.
bool same_fields(const arrow::Schema& a, const arrow::Schema& b) {
  if (a.num_fields() != b.num_fields()) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    if (a.field(i)->name() != b.field(i)->name() || !a.field(i)->type()->Equals(*b.field(i)->type())) return false;
  }
  return true;
}

void export_result_stream(std::unique_ptr<ResultStream> stream, ArrowArrayStream* out) {
  auto* self = new Exported{std::move(stream), nullptr, nullptr, {}};
  self->schema = self->stream->schema();
  self->batch_schema = self->schema;
  out->get_schema = &get_schema;
  out->get_next = &get_next;
  out->get_last_error = &get_last_error;
  out->release = &release;
  out->private_data = self;
}

arrow::Result<std::unique_ptr<StreamSource>> StreamSource::open(ArrowArrayStream* source) {
  // A stream already released has nothing to read.
  if (source == nullptr || source->release == nullptr) return arrow::Status::Invalid("released stream");
  std::unique_ptr<StreamSource> out(new StreamSource());
  // The struct is copied and the source's release cleared, so only this StreamSource releases it.
  // If reading the schema fails, destroying `out` releases it.
  out->stream_ = *source;
  source->release = nullptr;
  ArrowSchema schema{};
  int rc = out->stream_.get_schema(&out->stream_, &schema);
  if (rc != 0) {
    const char* text = out->stream_.get_last_error(&out->stream_);
    return arrow::Status::IOError(text != nullptr ? text : "cannot read the schema of the result");
  }
  // ImportSchema takes over the ArrowSchema filled by get_schema.
  ARROW_ASSIGN_OR_RAISE(out->schema_, arrow::ImportSchema(&schema));
  return out;
}

StreamSource::~StreamSource() {
  if (stream_.release != nullptr) stream_.release(&stream_);
}

arrow::Result<std::shared_ptr<arrow::RecordBatch>> StreamSource::next(int* code) {
  *code = 0;
  ArrowArray array{};
  int rc = stream_.get_next(&stream_, &array);
  if (rc != 0) {
    *code = rc;
    const char* text = stream_.get_last_error(&stream_);
    return arrow::Status::IOError(text != nullptr ? text : "reading the result failed");
  }
  // A null release in the array marks the end of the stream, not a failure.
  if (array.release == nullptr) return nullptr;
  // A result stream's batch may have a schema of its own; any other stream keeps one schema.
  bool own = stream_.get_next == &get_next;
  return arrow::ImportRecordBatch(&array, own ? exported(&stream_)->batch_schema : schema_);
}

}  // namespace morvane::flight
