// Debug print: printf-style lines to a sink. The tool prints them to stderr at -v, tests
// capture them line by line and assert on exact lines ("KV_Initialize\n").
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/captured_lines.h"
#include "platform/types.h"

// Supports the usual conversions (%d %u %x %X %s %c %p %ld, widths, '0' and '-' flags).
// Text is cut into lines at '\n'; a partial line waits (per thread) for its end.
ULONG DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace platform {

// Receives each complete line without its newline. Sinks are called one line at a time under
// the print lock (lines of different threads never interleave); a sink must not print itself.
using DebugSink = std::function<void(const std::string& line)>;
DebugSink SetDebugSink(DebugSink sink);  // returns the previous sink; empty: lines dropped

// Collects every line printed while alive (on any thread), in order.
class DebugCapture : private CapturedLines {
public:
    DebugCapture() : CapturedLines(&SetDebugSink) {}
    std::vector<std::string> lines() const { return all(); }
    bool contains(const std::string& line) const { return count(line) > 0; }  // exact line, without newline
    using CapturedLines::clear;
    using CapturedLines::count;
};

}  // namespace platform
