// When the virtual camera's sensor finishes frames, in bus time (seconds). The sensor runs while
// the camera can stream; each completed frame is captured as the exposure it had when its last
// line was read out, and the newest one waits to be sent.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/renderer.h"

namespace sim {

class SensorTimeline {
public:
    // The exposure of the frame whose readout ends at `frameEnd`, as the frame numbered `index`.
    using Capture = std::function<ExposureParams(double frameEnd, uint64_t index)>;

    // Moves the timeline on to time `t`. `canRun`: the sensor is powered, clocked, windowed and
    // the camera streams; `period`: its frame period now. Frames from before a pause are stale:
    // a (re)start leaves none waiting.
    void advance(double t, bool canRun, double period, const Capture& capture);
    // The sensor stops (alternate setting, configuration, reset, suspend, a long silence).
    void stop() {
        running_ = false;
        taken_ = completed_;
    }
    // Whether a completed frame waits to be sent, and taking the newest one for sending.
    bool frameWaiting() const { return running_ && completed_ > taken_; }
    const ExposureParams& take() {
        taken_ = completed_;
        return latest_;
    }

    bool running() const { return running_; }
    uint64_t completed() const { return completed_; }
    const ExposureParams& latest() const { return latest_; }

private:
    bool running_ = false;
    double nextFrameEnd_ = 0;
    uint64_t completed_ = 0;
    uint64_t taken_ = 0;  // frames already taken for sending
    ExposureParams latest_;  // the last completed frame
};

}  // namespace sim
