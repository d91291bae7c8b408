/*
 * Checks command-line numbers strictly. ParseUnsigned reads a whole decimal or 0x-prefixed
 * hexadecimal string against an upper bound. ParseSize splits "WxH" at the first x or X, accepts
 * only decimal digits on each side and passes each half to ParseUnsigned with its own bound.
 * InRange tests a real against a closed interval.
 */
#include "tools/arg_parse.h"

#include <cmath>

namespace tool {

std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t max) {
    unsigned base = 10;
    // Needs more than two characters, so a bare "0x" stays decimal and is refused at the 'x';
    // "0x1F" becomes base 16 over "1F" and yields 31.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (value > (max - digit) / base) return std::nullopt;  // past `max` (and so never wraps)
        value = value * base + digit;
    }
    return value;
}

std::optional<Size> ParseSize(std::string_view text, uint32_t maxWidth, uint32_t maxHeight) {
    const size_t x = text.find_first_of("xX");
    if (x == std::string_view::npos) return std::nullopt;
    // Splits at the first separator, so "640x480x2" leaves "480x2" as the height, which then fails
    // the digit check below.
    const std::string_view w = text.substr(0, x), h = text.substr(x + 1);
    // Plain decimal digits on both sides.
    for (std::string_view part : {w, h})
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const auto width = ParseUnsigned(w, maxWidth);
    const auto height = ParseUnsigned(h, maxHeight);
    if (!width || !height || *width == 0 || *height == 0) return std::nullopt;
    return Size{static_cast<uint32_t>(*width), static_cast<uint32_t>(*height)};
}

bool InRange(double value, double min, double max) { return std::isfinite(value) && value >= min && value <= max; }

}  // namespace tool
