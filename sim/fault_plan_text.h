// The camera's fault plan written as text, as the tools take it:
//   "packet-errors=0.01,fail-transfers=3,remove-after=300"
// Counts are spent as the faults happen; frame numbers count the frames the camera has sent.
#pragma once
#include <optional>
#include <string>

#include "sim/faults.h"

namespace sim {

// The keys and what they take, for a tool's help and error text.
extern const char* const kFaultPlanKeys;

// The plan, or nullopt with the reason in *why.
std::optional<FaultPlan> ParseFaultPlan(const std::string& text, std::string* why);

}  // namespace sim
