/*
 * Counts and captures each frame whose readout ended by time t, and restarts the frame clock one
 * period ahead whenever the sensor resumes running.
 */
#include "sim/sensor_timeline.h"

namespace sim {

void SensorTimeline::advance(double t, bool canRun, double period, const Capture& capture) {
    if (!canRun) {
        running_ = false;
        return;
    }
    if (!running_) {
        running_ = true;
        // Marks every frame from before the pause as taken, so none waits to be sent.
        taken_ = completed_;
        nextFrameEnd_ = t + period;
        return;
    }
    int guard = 0;
    while (nextFrameEnd_ <= t) {
        ++completed_;
        latest_ = capture(nextFrameEnd_, completed_);
        nextFrameEnd_ += period;
        // After 100000 frames in one call, skips the rest and sets the next frame end one period
        // after t.
        if (++guard > 100000) {  // a very long silence: restart the timeline
            nextFrameEnd_ = t + period;
            break;
        }
    }
}

}  // namespace sim
