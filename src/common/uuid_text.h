// UUID texts: the four forms the service may send, and the hyphenated form we write.
#pragma once

#include <string>
#include <string_view>

#include "common/values.h"
#include "util/expected.h"

namespace morvane::common {

// Accepts 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in braces, or after
// "urn:uuid:"; digits in either case. The failure text describes the fault.
Expected<Uuid, std::string> parse_uuid(std::string_view text);

// Lower-case hyphenated form, e.g. "67e55044-10b1-426f-9247-bb680e5fe0c8".
std::string format_uuid(const Uuid& id);

}  // namespace morvane::common
