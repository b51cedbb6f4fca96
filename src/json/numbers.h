#pragma once

#include <string>

namespace corvanel::json {

// Shortest decimal text that reads back to the same 32-bit value. With E the decimal
// exponent of the first significant digit, E from -6 to 12 is written plainly with at least
// one digit after the point (100.0, 0.5, 0.000001), anything else as 1e-7 or 1.5e13.
// The value must be finite.
std::string format_f32(float v);

// Shortest decimal text that reads back to the same 64-bit value, plain for E from -5 to 15
// and in exponent notation otherwise, as the reader's error texts show floats.
std::string format_f64(double v);

// Shortest digits of a finite 32-bit value, plain (with at least one digit after the point)
// when the exponent of its first significant digit lies in [plain_low, plain_high].
std::string format_f32(float v, int plain_low, int plain_high);

}  // namespace corvanel::json
