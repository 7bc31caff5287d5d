// The checks of the options every job submission takes, made once before anything is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/expected.h"

namespace morvane::jobs {

// "priority must be between 1 and 10" for a priority outside 1 to 10, checked on the value as
// given (before any narrowing); the priority as the request carries it otherwise.
Expected<std::optional<int32_t>, std::string> check_priority(std::optional<int64_t> priority);

// None (the empty text on the wire), "on" or "off" pass exactly; anything else is
// "<name> must be 'on' or 'off'".
Expected<std::string, std::string> check_on_off(const char* name, const std::optional<std::string>& value);

}  // namespace morvane::jobs
