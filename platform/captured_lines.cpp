/*
 * Collects the lines delivered to a reporting hook into a mutex-guarded vector held in a heap
 * State. The handler captures only the State pointer, and the destructor reinstalls the previous
 * handler before state_ is destroyed, so no delivery reaches freed memory. Each reader takes the
 * same lock.
 */
#include "platform/captured_lines.h"

#include <algorithm>
#include <mutex>

namespace platform {

struct CapturedLines::State {
    mutable std::mutex lock;
    std::vector<std::string> lines;
};

CapturedLines::CapturedLines(Install install) : install_(install), state_(std::make_unique<State>()) {
    State* s = state_.get();
    // The lambda captures the raw State pointer, which stays valid because state_ owns it until
    // after the destructor body has restored the previous hook.
    previous_ = install_([s](const std::string& line) {
        std::lock_guard lk(s->lock);
        s->lines.push_back(line);
    });
}

CapturedLines::~CapturedLines() { install_(std::move(previous_)); }

std::vector<std::string> CapturedLines::all() const {
    std::lock_guard lk(state_->lock);
    // Returns a copy taken under the lock, so callers can iterate while new lines keep arriving.
    return state_->lines;
}

size_t CapturedLines::count(const std::string& line) const {
    std::lock_guard lk(state_->lock);
    // Counts whole-line equality only; a line containing the text among other characters does not
    // count.
    return static_cast<size_t>(std::count(state_->lines.begin(), state_->lines.end(), line));
}

bool CapturedLines::containsFragment(const std::string& fragment) const {
    std::lock_guard lk(state_->lock);
    return std::any_of(state_->lines.begin(), state_->lines.end(),
                       [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

void CapturedLines::clear() {
    std::lock_guard lk(state_->lock);
    state_->lines.clear();
}

}  // namespace platform
