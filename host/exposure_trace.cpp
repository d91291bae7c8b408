/*
 * Builds one TraceRow per sample call from the library's published loop report and keeps the rows
 * in memory in call order. writeCsv turns them into a CSV, and PlotTrace feeds that CSV to a
 * gnuplot child process that draws a three-panel PNG. PlotTrace's column numbers (4 index, 5
 * divider, 8 luma, 9 error, 10 to 12 gains) are positions in writeCsv's header, so the two must
 * change together. A report that cannot be read adds no row, so rows may skip frames.
 */
#include "host/exposure_trace.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

namespace host {

void ExposureTrace::sample(LibHandle handle, LibBlock* block, uint64_t frame, double seconds) {
    // The frame thread goes on with the next frames meanwhile: only its published report is read.
    LoopReport loop;
    if (!KV_ReadLoopReport(handle, block, &loop)) return;
    TraceRow r;
    r.frame = frame;
    r.seconds = seconds;
    // The first row gets 0; after that it is the gap to the previous row, which spans any frames
    // whose report could not be read.
    r.frameTime = rows_.empty() ? 0.0 : seconds - rows_.back().seconds;
    r.exposureIndex = loop.exposureIndex;
    r.clockDivider = loop.clockDivider;
    r.shutter = loop.shutter;
    r.gain = loop.exposureGain;
    r.error = loop.lumaError;
    // The target is not stored, so luma is rebuilt from it: an error of -12 against a target of
    // 120 gives 110. The plot recovers the target as luma minus error ($8-$9).
    r.luma = loop.lumaError + loop.exposureTarget;
    r.wbR = loop.wbGainR;
    r.wbG = loop.wbGainG;
    r.wbB = loop.wbGainB;
    rows_.push_back(r);
}

// The file is overwritten, and an open failure and a write failure give the same message.
bool ExposureTrace::writeCsv(const std::string& path, std::string* error) const {
    std::ofstream out(path);
    if (!out) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    out << "frame,seconds,frame_time,exposure_index,clock_divider,shutter,gain,luma,error,wb_r,wb_g,wb_b\n";
    // snprintf cuts a longer line at the buffer's size rather than writing past it.
    char line[256];
    for (const TraceRow& r : rows_) {
        std::snprintf(line, sizeof line, "%llu,%.6f,%.6f,%d,%u,%u,%u,%d,%d,%u,%u,%u\n",
                      static_cast<unsigned long long>(r.frame), r.seconds, r.frameTime, r.exposureIndex, r.clockDivider,
                      r.shutter, r.gain, r.luma, r.error, r.wbR, r.wbG, r.wbB);
        out << line;
    }
    // Flushing before the check makes a failed buffered write show up here instead of being lost
    // when the stream closes.
    out.flush();
    if (!out) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    return true;
}

namespace {
// gnuplot takes file names inside single quotes; a quote in a name would end the string.
bool Quotable(const std::string& s) { return s.find('\'') == std::string::npos && s.find('\n') == std::string::npos; }
}  // namespace

bool PlotTrace(const std::string& csvPath, const std::string& pngPath, const std::string& title, std::string* error) {
    if (!Quotable(csvPath) || !Quotable(pngPath) || !Quotable(title)) {
        if (error) *error = "file names and title must not contain quotes or newlines";
        return false;
    }
    // The commands go to gnuplot's standard input, and its errors are merged into the output it
    // shares with this process.
    FILE* gp = popen("gnuplot 2>&1", "w");
    if (!gp) {
        if (error) *error = "cannot run gnuplot (install gnuplot-nox)";
        return false;
    }
    // The CSV path is passed four times, once each for the first plot, stats and the other two
    // plots. '' then reuses the last file. noenhanced keeps underscores in the title literal.
    std::fprintf(gp,
                 "set terminal pngcairo size 1000,700 noenhanced\n"
                 "set output '%s'\n"
                 "set datafile separator ','\n"
                 "set key autotitle columnhead outside right\n"
                 "set multiplot layout 3,1 title '%s'\n"
                 "set lmargin 10\n"
                 "set offsets 0, 0, graph 0.05, graph 0.05\n"
                 "set ylabel 'luma'\n"
                 "plot '%s' using 1:8 with lines lw 2 title 'mean luma', '' using 1:($8-$9) with lines dt 2 title 'target'\n"
                 "set ylabel 'exposure'\n"
                 "set y2tics\n"
                 // The divider's axis gets room above its largest value, as the offsets give the
                 // index's (they pad only the left axis).
                 "stats '%s' using 5 nooutput\n"
                 "set y2range [0:STATS_max + 1]\n"
                 "plot '%s' using 1:4 with steps lw 2 title 'table index', '' using 1:5 axes x1y2 with steps title 'clock divider'\n"
                 "unset y2tics\n"
                 "set ylabel 'gain (256 = 1)'\n"
                 "set xlabel 'frame'\n"
                 "plot '%s' using 1:10 with lines lc rgb 'red' title 'white balance R', "
                 "'' using 1:11 with lines lc rgb 'dark-green' title 'G', '' using 1:12 with lines lc rgb 'blue' title 'B'\n"
                 "unset multiplot\n",
                 pngPath.c_str(), title.c_str(), csvPath.c_str(), csvPath.c_str(), csvPath.c_str(), csvPath.c_str());
    // pclose waits for gnuplot to finish the script. Exit status 127 is the shell's "command not
    // found", reported as a missing gnuplot.
    const int status = pclose(gp);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (error) *error = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "gnuplot is not installed (gnuplot-nox)"
                                                                            : "gnuplot failed";
        return false;
    }
    return true;
}

}  // namespace host
