// Strict parsing of the tool's numeric options: a value is taken only when all of it is a
// number in range. Trailing text ("640x480junk"), signs where none belong, values that wrap
// ("4294967297x1") and non-finite reals are refused rather than cut or read as a default.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace tool {

// Decimal, or hexadecimal with a 0x prefix; at most `max`.
std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t max);

struct Size {
    uint32_t width;
    uint32_t height;
};
// "WxH" (or "WXH") with 1 <= W <= maxWidth and 1 <= H <= maxHeight.
std::optional<Size> ParseSize(std::string_view text, uint32_t maxWidth, uint32_t maxHeight);

// A finite value within [min, max].
bool InRange(double value, double min, double max);

}  // namespace tool
