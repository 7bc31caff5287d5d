// The exported entry of _arrow.so: the function table that morvane._internal looks up after dlopen.
#include <arrow/flight/client.h>
#include <arrow/config.h>
#include <arrow/util/config.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "flight/abi.h"

namespace morvane::flight {
namespace {

// A malloc'd copy of `text`, released by free_text. Null only when memory is exhausted.
char* copy_text(std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) {
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
  }
  return out;
}

int fail(char** error, std::string_view text) {
  if (error != nullptr) *error = copy_text(text);
  return -1;
}

void free_text(char* text) { std::free(text); }

const char* runtime_arrow_version() { return arrow::GetBuildInfo().version_string.c_str(); }

arrow::Result<int64_t> count_rows(const char* location, std::string ticket, double timeout_seconds) {
  ARROW_ASSIGN_OR_RAISE(auto parsed, arrow::flight::Location::Parse(location));
  ARROW_ASSIGN_OR_RAISE(auto client, arrow::flight::FlightClient::Connect(parsed));
  arrow::flight::FlightCallOptions options;
  if (timeout_seconds > 0) options.timeout = arrow::flight::TimeoutDuration(timeout_seconds);
  ARROW_ASSIGN_OR_RAISE(auto reader, client->DoGet(options, arrow::flight::Ticket{std::move(ticket)}));
  int64_t rows = 0;
  while (true) {
    ARROW_ASSIGN_OR_RAISE(auto chunk, reader->Next());
    if (chunk.data == nullptr) break;
    rows += chunk.data->num_rows();
  }
  ARROW_RETURN_NOT_OK(client->Close());
  return rows;
}

int flight_count_rows(const char* location, const uint8_t* ticket, size_t ticket_size,
                      double timeout_seconds, int64_t* rows, char** error) {
  if (error != nullptr) *error = nullptr;
  if (location == nullptr || rows == nullptr || (ticket == nullptr && ticket_size != 0)) {
    return fail(error, "flight_count_rows: null argument");
  }
  try {
    std::string ticket_bytes(reinterpret_cast<const char*>(ticket), ticket_size);
    auto result = count_rows(location, std::move(ticket_bytes), timeout_seconds);
    if (!result.ok()) return fail(error, result.status().ToString());
    *rows = *result;
    return 0;
  } catch (const std::exception& e) {
    return fail(error, e.what());
  } catch (...) {
    return fail(error, "unknown C++ exception");
  }
}

constexpr MorvaneArrowApi kApi = {
    MORVANE_ARROW_ABI_VERSION,
    sizeof(MorvaneArrowApi),
    ARROW_VERSION_STRING,
    &free_text,
    &runtime_arrow_version,
    &flight_count_rows,
};

}  // namespace
}  // namespace morvane::flight

extern "C" __attribute__((visibility("default"))) const MorvaneArrowApi* morvane_arrow_api(void) {
  return &morvane::flight::kApi;
}
