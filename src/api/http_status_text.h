// Text form of an HTTP status: the number and its reason phrase, as failure messages show it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::api {

// The registered reason phrase of `status`, or the empty text when it has none.
std::string_view reason_phrase(uint16_t status);

// "404 Not Found"; a status without a reason phrase gives "599 <unknown status code>".
std::string http_status_text(uint16_t status);

}  // namespace morvane::api
