// Faults the virtual camera produces on request, for reliability tests of the layers above.
// A plan is set as a whole and read under a lock; counters run down as faults are spent.
#pragma once
#include <cstdint>
#include <mutex>

namespace sim {

struct FaultPlan {
    uint32_t failDescriptorReads = 0;   // the next k GET_DESCRIPTOR requests stall
    uint32_t failControlRequests = 0;   // the next k vendor requests stall
    uint32_t hangControlRequests = 0;   // the next k vendor requests are never answered
    uint32_t refuseAlternateMask = 0;   // bit n: SET_INTERFACE to alternate setting n stalls
    double packetErrorRate = 0.0;       // chance per isochronous packet of a CRC error (no data)
    uint32_t failTransfers = 0;         // the next k isochronous transfers: every packet fails
    uint32_t stallInterrupt = 0;        // the next k interrupt/bulk transactions stall
    int64_t removeAfterFrames = -1;     // the cable is pulled once this many frames were sent
    int64_t disablePortAfterFrames = -1; // the hub disables the port once this many frames were sent
    double corruptHeaderRate = 0.0;     // chance per frame that its first header's byte 0 is not 0xFF
    int32_t frameLengthDelta = 0;       // bytes added to (> 0) or cut from (< 0) every frame
    uint32_t seed = 7;                  // for the random faults
};

class Faults {
public:
    void set(const FaultPlan& plan) {
        std::lock_guard lock(mutex_);
        plan_ = plan;
    }
    FaultPlan get() const {
        std::lock_guard lock(mutex_);
        return plan_;
    }
    // Spends one fault of a counter; true when the fault applies to this event.
    bool take(uint32_t FaultPlan::*counter) {
        std::lock_guard lock(mutex_);
        if (plan_.*counter == 0) return false;
        --(plan_.*counter);
        return true;
    }

private:
    mutable std::mutex mutex_;
    FaultPlan plan_;
};

}  // namespace sim
