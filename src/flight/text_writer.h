// The base of the CSV and JSON writers: text made apart from the writer, written in order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "flight/result_writer.h"

namespace morvane::flight {

// A file descriptor that it owns, written without buffering: every write is a whole batch.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { close(); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  // Writes all of `data`; the errno of a failure.
  int write_all(std::string_view data);
  // The errno of a failure.
  int close();

 private:
  int fd_;
};

// A writer whose batches, and rows within a batch, become text apart from one another, so that
// several slices can be formatted at once on other threads and written in order.
class TextWriter : public ResultWriter {
 public:
  explicit TextWriter(int fd) : out_(fd) {}

  // The text of one batch; touches no state of the writer, so it may run on any thread.
  virtual arrow::Result<std::string> format(const arrow::RecordBatch& batch) const = 0;
  // Writes the text of the next batch, with whatever has to come before it.
  virtual arrow::Status append(const arrow::RecordBatch& batch, const std::string& text) = 0;

  arrow::Status write_batch(const arrow::RecordBatch& batch) override {
    ARROW_ASSIGN_OR_RAISE(auto text, format(batch));
    return append(batch, text);
  }

 protected:
  // A text of `rows` rows with room reserved for about the length its rows had so far (`guess`
  // bytes a row before the first), so that it is neither copied as it grows nor kept at twice its
  // size. At most 4 MiB is reserved at once: rows of very different lengths (one huge value, then
  // many small ones) must not make a small slice reserve what a huge one needed.
  std::string text_for(int64_t rows, size_t guess) const {
    constexpr size_t kMostReserved = 4 << 20;
    size_t per_row = bytes_per_row_.load(std::memory_order_relaxed);
    per_row = per_row == 0 ? guess : per_row + per_row / 16 + 1;
    std::string out;
    size_t count = static_cast<size_t>(rows);
    out.reserve(per_row > kMostReserved / std::max<size_t>(count, 1) ? kMostReserved : count * per_row);
    return out;
  }
  // Notes the length of a finished text of `rows` rows for the next text_for.
  void note_text(int64_t rows, size_t bytes) const {
    if (rows > 0) bytes_per_row_.store(bytes / static_cast<size_t>(rows), std::memory_order_relaxed);
  }

  arrow::Status write_out(std::string_view text) {
    int err = out_.write_all(text);
    return err == 0 ? arrow::Status::OK() : io_failure(err);
  }
  arrow::Status close() {
    int err = out_.close();
    return err == 0 ? arrow::Status::OK() : io_failure(err);
  }

 private:
  OwnedFd out_;
  mutable std::atomic<size_t> bytes_per_row_{0};  // formatting runs on several threads at once
};

}  // namespace morvane::flight
