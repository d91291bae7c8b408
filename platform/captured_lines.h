// The lines a test captures from one of the platform's reporting hooks (debug print, verifier):
// installed on construction, the previous hook put back on destruction, safe to read from any
// thread while lines arrive.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class CapturedLines {
public:
    using Handler = std::function<void(const std::string& line)>;
    // SetDebugSink or SetVerifierHandler: installs a handler, returns the one it replaced.
    using Install = Handler (*)(Handler);

    explicit CapturedLines(Install install);
    ~CapturedLines();
    CapturedLines(const CapturedLines&) = delete;
    CapturedLines& operator=(const CapturedLines&) = delete;

    std::vector<std::string> all() const;
    size_t count(const std::string& line) const;  // exact lines
    bool containsFragment(const std::string& fragment) const;
    void clear();

private:
    struct State;
    Install install_;
    Handler previous_;
    std::unique_ptr<State> state_;
};

}  // namespace platform
