// A log that keeps the newest `capacity` entries and counts the ones it let go, so that a camera
// left streaming for hours does not grow without end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace sim {

template <typename Entry>
class BoundedLog {
public:
    explicit BoundedLog(size_t capacity) : capacity_(capacity) {}

    void push(Entry e) {
        if (capacity_ == 0) {
            ++dropped_;
            return;
        }
        if (entries_.size() == capacity_) {
            entries_.pop_front();
            ++dropped_;
        }
        entries_.push_back(std::move(e));
    }
    void clear() {
        entries_.clear();
        dropped_ = 0;
    }
    std::vector<Entry> entries() const { return {entries_.begin(), entries_.end()}; }
    template <typename Keep>
    std::vector<Entry> entriesWhere(Keep keep) const {
        std::vector<Entry> out;
        for (const Entry& e : entries_)
            if (keep(e)) out.push_back(e);
        return out;
    }
    // Entries let go since the last clear to keep within the capacity.
    uint64_t dropped() const { return dropped_; }

private:
    size_t capacity_;
    std::deque<Entry> entries_;
    uint64_t dropped_ = 0;
};

}  // namespace sim
