/*
 * Reports verifier violations: the message is formatted into a 512-byte buffer, so longer messages
 * are cut, and passed to the installed handler. Without a handler it is printed to stderr and the
 * process aborts.
 */
#include "platform/verifier.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

struct VerifierGlobals {
    std::mutex lock;
    VerifierHandler handler;
};

VerifierGlobals& G() {
    static auto* g = new VerifierGlobals;  // outlives every thread that might still report
    return *g;
}

}  // namespace

void VerifierFail(const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    VerifierHandler handler;
    {
        std::lock_guard lk(G().lock);
        // The handler is copied under the lock but called after it is released, so a handler may
        // itself call SetVerifierHandler or VerifierFail without deadlocking.
        handler = G().handler;
    }
    if (handler) {
        handler(text);
        return;
    }
    std::fprintf(stderr, "VERIFIER: %s\n", text);
    std::fflush(stderr);
    std::abort();
}

VerifierHandler SetVerifierHandler(VerifierHandler handler) {
    std::lock_guard lk(G().lock);
    VerifierHandler previous = std::move(G().handler);
    G().handler = std::move(handler);
    return previous;
}

}  // namespace platform
