// A trace of the image library's control loops, one row per frame: the exposure entry in force
// (index, clock divider, shutter, gain), the measured luma and its error against the target, the
// white-balance gains and the frame time. Written as CSV and drawn with gnuplot, so that a user
// can watch exposure and white balance converge.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/frame_entry.h"

namespace host {

struct TraceRow {
    uint64_t frame = 0;
    double seconds = 0;    // bus (or loop) time of the frame
    double frameTime = 0;  // seconds since the previous row
    LONG exposureIndex = 0;
    unsigned clockDivider = 0;
    ULONG shutter = 0;
    unsigned gain = 0;
    LONG luma = 0;   // the last measured luma (error + target)
    LONG error = 0;  // LumaError
    ULONG wbR = 0, wbG = 0, wbB = 0;
};

class ExposureTrace {
public:
    // Samples the library's state after a frame; `seconds` is the frame's time.
    void sample(LibHandle handle, LibBlock* block, uint64_t frame, double seconds);
    const std::vector<TraceRow>& rows() const { return rows_; }
    void clear() { rows_.clear(); }

    // "frame,seconds,frame_time,exposure_index,clock_divider,shutter,gain,luma,error,wb_r,wb_g,wb_b"
    bool writeCsv(const std::string& path, std::string* error) const;

private:
    std::vector<TraceRow> rows_;
};

// Draws luma, exposure index and the white-balance gains of a trace CSV over the frames into a
// PNG with gnuplot. False (and why) when gnuplot is missing or fails.
bool PlotTrace(const std::string& csvPath, const std::string& pngPath, const std::string& title, std::string* error);

}  // namespace host
