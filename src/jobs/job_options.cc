// The job option checks.
#include "jobs/job_options.h"

namespace morvane::jobs {

// The range is checked on the 64-bit value, so a value such as 2^32 + 5 is rejected rather than
// narrowed into 1 to 10 by the cast.
Expected<std::optional<int32_t>, std::string> check_priority(std::optional<int64_t> priority) {
  if (!priority) return std::optional<int32_t>();
  if (*priority < 1 || *priority > 10) return unexpected(std::string("priority must be between 1 and 10"));
  return std::optional<int32_t>(static_cast<int32_t>(*priority));
}

// The comparison is exact and case-sensitive, so "ON" fails.
Expected<std::string, std::string> check_on_off(const char* name, const std::optional<std::string>& value) {
  if (!value) return std::string();
  if (*value != "on" && *value != "off") return unexpected(std::string(name) + " must be 'on' or 'off'");
  return *value;
}

}  // namespace morvane::jobs
