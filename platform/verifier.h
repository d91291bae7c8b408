// The verifier turns misuse of kernel services into a loud failure: waiting at dispatch level,
// a spin lock taken twice by one thread or held across a wait, pool freed twice or never
// allocated, a semaphore released past its limit, a request completed twice.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/captured_lines.h"

namespace platform {

// Reports a violation. The default handler prints "VERIFIER: <message>" to stderr and aborts;
// tests install a handler that records the message instead.
void VerifierFail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

using VerifierHandler = std::function<void(const std::string& message)>;
// Installs a handler (empty: back to the aborting default); returns the previous one.
VerifierHandler SetVerifierHandler(VerifierHandler handler);

// Records every violation while alive; for tests that provoke one on purpose.
class VerifierCapture : private CapturedLines {
public:
    VerifierCapture() : CapturedLines(&SetVerifierHandler) {}
    std::vector<std::string> messages() const { return all(); }
    bool contains(const std::string& fragment) const { return containsFragment(fragment); }
};

}  // namespace platform
