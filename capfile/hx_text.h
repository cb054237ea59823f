// Locale-independent number text for the capture files (CSV lines, metadata,
// header keywords): the digits printf gives in the "C" locale, whatever the
// process locale is.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

namespace hx::text {

// Each writes at `p`, which has room for 64 characters, and returns the end.
// NaN is written "nan" whatever its sign bit.
inline char* put_fixed(char* p, float v, int digits)  // printf "%.<digits>f", digits <= 9
{
    if (std::isnan(v)) return static_cast<char*>(std::memcpy(p, "nan", 3)) + 3;
    return std::to_chars(p, p + 64, double(v), std::chars_format::fixed, digits).ptr;
}
inline char* put_general(char* p, double v, int digits)  // printf "%.<digits>g"
{
    if (std::isnan(v)) return static_cast<char*>(std::memcpy(p, "nan", 3)) + 3;
    return std::to_chars(p, p + 64, v, std::chars_format::general, digits).ptr;
}
inline char* put_int(char* p, int64_t v) { return std::to_chars(p, p + 24, v).ptr; }

inline std::string general(double v, int digits)
{
    char b[64];
    return std::string(b, put_general(b, v, digits));
}

// A JSON number as cJSON prints one: an integral value within the 32-bit range
// without a fraction, otherwise the shorter of 15 and 17 significant digits
// that reads back exactly. Non-finite values have no JSON form (empty).
inline std::string json_number(double v)
{
    if (!std::isfinite(v)) return {};
    if (v == std::trunc(v) && v >= -2147483648.0 && v <= 2147483647.0) {
        char b[24];
        return std::string(b, put_int(b, int64_t(v)));
    }
    std::string s = general(v, 15);
    double back = 0;
    std::from_chars(s.data(), s.data() + s.size(), back);
    return back == v ? s : general(v, 17);
}

}  // namespace hx::text
