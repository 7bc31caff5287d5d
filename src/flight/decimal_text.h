// The exact text of a decimal value of any width and scale in the CSV and JSON files.
#pragma once

#include <cstdint>
#include <string>

namespace morvane::flight {

// A decimal from its unscaled integer (two's complement, little-endian, `width` bytes: 4, 8, 16 or
// 32) and its scale, as Arrow writes the scales it formats: plain digits when the scale is not
// negative and the leading digit's exponent is -6 or more ("123.45", "0.000012345", "0.00"), else
// the digits as d.ddd and the exponent ("1.2345E+6", "0E+2", "1E-9"). Every scale has a text,
// also those Arrow refuses (past the width's largest precision either way).
void append_decimal(const uint8_t* value, int width, int32_t scale, std::string& out);

}  // namespace morvane::flight
