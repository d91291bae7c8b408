/*
 * Turns a comma-separated list of key=value items into a FaultPlan, starting from the plan's
 * defaults and overwriting only the fields that are named. ParseFaultPlan splits the text into
 * items and hands each to Apply, which picks the field by key and parses the value by kind: a
 * bounded unsigned count, a rate from 0 to 1, or a signed byte delta. The first item that fails
 * ends the parse, and *why says whether its key was unknown or its value refused.
 */
#include "sim/fault_plan_text.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace sim {

const char* const kFaultPlanKeys =
    "packet-errors=RATE, corrupt-headers=RATE, fail-transfers=N, fail-control=N, hang-control=N, "
    "fail-descriptors=N, stall-interrupt=N, refuse-alternates=MASK, remove-after=FRAMES, disable-after=FRAMES, "
    "length-delta=BYTES, seed=N";

namespace {

// A leading sign is refused here because strtoull would accept "-1" and wrap it to a huge value.
// Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so "010" is 8.
std::optional<uint64_t> Unsigned(const std::string& text, uint64_t max) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // errno catches overflow, *end catches trailing text such as "3x", and max bounds the field:
    // "1000001" is refused for a count.
    if (errno || *end != '\0' || v > max) return std::nullopt;
    return v;
}

std::optional<double> Rate(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The range test is negated so that NaN, which fails every comparison, is refused as well.
    if (*end != '\0' || !(v >= 0 && v <= 1)) return std::nullopt;
    return v;
}

// One key=value into the plan; false for a value the key does not take.
bool Apply(FaultPlan& plan, const std::string& key, const std::string& value, bool* known) {
    *known = true;
    // Member pointers let one parser serve every field of a type; each returns whether the value
    // parsed and leaves the field untouched when it did not.
    auto count = [&](uint32_t FaultPlan::*field) {
        const auto n = Unsigned(value, 1000000);
        if (n) plan.*field = static_cast<uint32_t>(*n);
        return n.has_value();
    };
    auto rate = [&](double FaultPlan::*field) {
        const auto r = Rate(value);
        if (r) plan.*field = *r;
        return r.has_value();
    };
    auto frames = [&](int64_t FaultPlan::*field) {
        const auto n = Unsigned(value, 100000000);
        if (n) plan.*field = static_cast<int64_t>(*n);
        return n.has_value();
    };
    if (key == "packet-errors") return rate(&FaultPlan::packetErrorRate);
    if (key == "corrupt-headers") return rate(&FaultPlan::corruptHeaderRate);
    if (key == "fail-transfers") return count(&FaultPlan::failTransfers);
    if (key == "fail-control") return count(&FaultPlan::failControlRequests);
    if (key == "hang-control") return count(&FaultPlan::hangControlRequests);
    if (key == "fail-descriptors") return count(&FaultPlan::failDescriptorReads);
    if (key == "stall-interrupt") return count(&FaultPlan::stallInterrupt);
    if (key == "remove-after") return frames(&FaultPlan::removeAfterFrames);
    if (key == "disable-after") return frames(&FaultPlan::disablePortAfterFrames);
    // Takes 0 to 0xFF: one bit for each of alternate settings 0 to 7.
    if (key == "refuse-alternates") {
        const auto n = Unsigned(value, 0xFF);
        if (n) plan.refuseAlternateMask = static_cast<uint32_t>(*n);
        return n.has_value();
    }
    if (key == "seed") {
        const auto n = Unsigned(value, 0xFFFFFFFF);
        if (n) plan.seed = static_cast<uint32_t>(*n);
        return n.has_value();
    }
    if (key == "length-delta") {
        // The minus sign is split off before Unsigned sees the value: "-12" sets -12, while "+5"
        // is still refused.
        const bool negative = !value.empty() && value[0] == '-';
        const auto n = Unsigned(negative ? value.substr(1) : value, 1000000);
        if (n) plan.frameLengthDelta = negative ? -static_cast<int32_t>(*n) : static_cast<int32_t>(*n);
        return n.has_value();
    }
    *known = false;
    return false;
}

}  // namespace

std::optional<FaultPlan> ParseFaultPlan(const std::string& text, std::string* why) {
    FaultPlan plan;
    size_t start = 0;
    // Empty text gives the default plan. A trailing comma ends the loop, since start then equals
    // the size, but an empty item between two commas has an empty key and is reported as unknown.
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        start = comma + 1;
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        // An item without '=' gets an empty value, which every parser refuses: "seed" alone is a
        // bad value, not a default.
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        bool known = false;
        if (!Apply(plan, key, value, &known)) {
            *why = known ? "bad value for " + key + ": '" + value + "'" : "unknown fault '" + key + "'";
            return std::nullopt;
        }
    }
    return plan;
}

}  // namespace sim
