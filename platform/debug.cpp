/*
 * Turns DbgPrint's printf-style output into whole lines and hands each line to one process-wide
 * sink. DbgPrint formats into a stack buffer, or into a heap string when the text is longer. Emit
 * then appends the text to the calling thread's pending text and passes out every completed line
 * under the global lock. SetDebugSink swaps the sink under that same lock, so a line is never
 * delivered to a sink while it is being replaced.
 */
#include "platform/debug.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace platform {
namespace {

struct DebugGlobals {
    std::mutex lock;  // also keeps lines from different threads whole and in order
    DebugSink sink;
};

DebugGlobals& G() {
    static auto* g = new DebugGlobals;
    return *g;
}

// A partial line waits here until its newline arrives from the same thread.
thread_local std::string tPartial;

void Emit(const char* text, size_t n) {
    tPartial.append(text, n);
    size_t start = 0;
    for (;;) {
        size_t nl = tPartial.find('\n', start);
        if (nl == std::string::npos) break;
        std::string line = tPartial.substr(start, nl - start);
        {
            std::lock_guard lk(G().lock);
            if (G().sink) G().sink(line);
        }
        start = nl + 1;
    }
    // Only the delivered prefix is erased; a tail without a newline stays here for the next call
    // on this thread.
    tPartial.erase(0, start);
}

}  // namespace

DebugSink SetDebugSink(DebugSink sink) {
    std::lock_guard lk(G().lock);
    DebugSink previous = std::move(G().sink);
    G().sink = std::move(sink);
    return previous;
}

}  // namespace platform

ULONG DbgPrint(const char* format, ...) {
    char stackBuffer[512];
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, ap);
    va_end(ap);
    if (n < 0) {
        va_end(again);
        return 0;
    }
    if (static_cast<size_t>(n) < sizeof stackBuffer) {
        platform::Emit(stackBuffer, static_cast<size_t>(n));
    } else {
        // n excludes the terminator, so the string gets n + 1 bytes; ap is already consumed, hence
        // the second list.
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, again);
        platform::Emit(big.data(), static_cast<size_t>(n));
    }
    va_end(again);
    return 0;  // STATUS_SUCCESS
}
