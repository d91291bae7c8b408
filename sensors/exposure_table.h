// Exposure tables: the entry type, the constexpr construction every sensor's tables follow, and
// the checks that the sensor units prove about their tables with static_assert.
//
// A table is a run of entries (clock divider, shutter in sensor lines, gain register value)
// ordered by increasing exposure and ended by an entry whose divider is 0xFF. The construction:
// a ladder of short shutters (1, 2, 3, 5, 9, 14, 23, 37, 61, 98, ... below one half-period of the
// mains), then the whole multiples of the half-period up to the longest shutter, each shutter
// with a run of rising gains; then the clock divider steps up with the shutter held at the
// longest value while the gain climbs again. Because the gain register is finer than needed, the
// densest such table has more entries than a table should; the entries kept are the ones that
// spread the exposure ratio between neighbours most evenly (every shutter or divider change and
// the last entry are always kept), so that one index step is about the same fraction of a stop
// everywhere and the exposure loop moves as smoothly in bright light as in the dark.
#pragma once
#include <array>
#include <cstddef>

#include "platform/types.h"

struct ExposureEntry {
    UCHAR ClockDivider;  // 0xFF ends the table
    UCHAR Zero;
    USHORT Shutter;      // sensor lines
    USHORT Gain;         // sensor gain register units
};
static_assert(sizeof(ExposureEntry) == 6, "exposure entries are six bytes");

constexpr UCHAR kExposureEnd = 0xFF;

// Entries before the end marker (a null table counts 0).
constexpr LONG CountExposureEntries(const ExposureEntry* table) {
    LONG n = 0;
    if (!table) return 0;
    while (table[n].ClockDivider != kExposureEnd) ++n;
    return n;
}

// The first entry whose shutter is at least `threshold` (the end marker when there is none).
constexpr const ExposureEntry* FirstShutterAtLeast(const ExposureEntry* table, ULONG threshold) {
    while (table->ClockDivider != kExposureEnd && table->Shutter < threshold) ++table;
    return table;
}

// ---------------------------------------------------------------------------------------------
// The sensor's exposure model: how the clock divider stretches a line and how the gain register
// scales the signal. exposure = shutter x clock factor x (gainOffset + g) / gainScale.
namespace exposure_model {

enum class Clock : UCHAR {
    DividerPlusOne,      // the line clock is divided by d + 1 (S5K4AAFX register 02)
    HalfDividerPlusOne,  // divided by (d + 2) / 2 (the bridge's divider)
    FastBridge,          // the bridge's divider written as d + 2 with the doubled clock: (d + 4) / 4
    ModeCode,            // S5K4B1FX04 mode code c: the line is 24 / c times the base line
    Fixed,               // the divider is bookkeeping only; the sensor's clock does not change
};

struct Model {
    Clock clock;
    int gainOffset;
    int gainScale;
};

// The bridge's divider stretches the line by (d + 2) / 2: PO1030's tables start at half-periods
// of 133, 66.5, 53.2 and 26.6 lines at dividers 0, 2, 3 and 8, OV7725's frame-rate classes at
// 153 / ((d + 2) / 2) (50 Hz) and 127.5 / ((d + 2) / 2) (60 Hz) lines.
constexpr Model OmniVision{Clock::HalfDividerPlusOne, 16, 16};  // 1 + g/16
constexpr Model PO1030{Clock::HalfDividerPlusOne, 16, 16};      // 1 + g/16
// OV9650's clock writer for the 113 module at full width.
constexpr Model OV9650Fast{Clock::FastBridge, 16, 16};           // 1 + g/16
constexpr Model S5K4AAFX{Clock::DividerPlusOne, 0, 8};      // g/8
constexpr Model S5K83AFX{Clock::Fixed, 0, 2048};            // g/2048
constexpr Model S5K4B1FX04{Clock::ModeCode, 32, 32};        // 1 + g/32
constexpr Model SOC360{Clock::Fixed, 0, 32};                // g/32

constexpr double ClockFactor(const Model& m, int divider) {
    switch (m.clock) {
    case Clock::DividerPlusOne: return divider + 1.0;
    case Clock::HalfDividerPlusOne: return (divider + 2.0) / 2.0;
    case Clock::FastBridge: return (divider + 4.0) / 4.0;
    case Clock::ModeCode: return divider > 0 ? 24.0 / divider : 1.0;
    case Clock::Fixed: return 1.0;
    }
    return 1.0;
}

constexpr double Exposure(const Model& m, int divider, int shutter, int gain) {
    return shutter * ClockFactor(m, divider) * (m.gainOffset + gain) / m.gainScale;
}

}  // namespace exposure_model

// ---------------------------------------------------------------------------------------------
// What a table is stated to be: its dividers in order, mains frequency (0, 50, 60), start
// threshold, longest shutter, gain range, and the half-period in lines at its first divider as a
// fraction (127.5 lines = 255 / 2).
struct ExposureTableShape {
    int count;
    std::array<int, 6> dividers;
    int dividerCount;
    int mains;
    int start;
    int longest;
    int gainLo, gainHi;
    int halfNum, halfDen;
};

namespace exposure_build {

// Round half up, as a line count is rounded.
constexpr int RoundLines(int num, int den, int k) { return (2 * k * num + den) / (2 * den); }

// The short-shutter ladder: roughly doubling where the gain range covers such a step; finer
// where it does not, or where the table has more entries than the doubling ladder can give
// (growth by 1/6 or 1/12 per step, at least one line), so that no step of the table is much
// coarser than the others.
constexpr std::array<int, 16> kLadder = {1, 2, 3, 5, 9, 14, 23, 37, 61, 98, 158, 253, 405, 648, 1037, 1659};
constexpr int LadderNext(int v, int growth) {
    const int n = (v * (growth + 1) + growth - 1) / growth;
    return n > v + 1 ? n : v + 1;
}

struct Step {
    int divider;
    int shutter;
};

struct Candidate {
    int divider, shutter, gain;
    double exposure;
    bool mandatory;
};

constexpr int kMaxSteps = 128;
constexpr int kMaxCandidates = 4096;
// Candidate gains are about 1/64 apart in exposure: finer steps only cost compile time.
constexpr int kGainResolution = 64;

struct CandidateSet {
    std::array<Candidate, kMaxCandidates> items{};
    int count = 0;
    bool overflow = false;
};

// The shutter/divider steps of the construction.
constexpr int Steps(const ExposureTableShape& s, int fine, std::array<Step, kMaxSteps>& steps) {
    int n = 0;
    const int d0 = s.dividers[0];
    // The ladder stays below the start threshold too, so that the threshold always selects a
    // whole half-period.
    const int first = RoundLines(s.halfNum, s.halfDen, 1);
    const int below = first < s.start ? first : s.start;
    if (fine) {
        for (int v = 1; v < below && v < s.longest && n < kMaxSteps; v = LadderNext(v, fine)) steps[n++] = {d0, v};
    } else {
        for (int v : kLadder)
            if (v < below && v < s.longest && n < kMaxSteps) steps[n++] = {d0, v};
    }
    int last = 0;
    for (int k = 1; n < kMaxSteps; ++k) {
        const int v = RoundLines(s.halfNum, s.halfDen, k);
        if (v > s.longest) break;
        steps[n++] = {d0, v};
        last = v;
    }
    if (s.dividerCount == 1 && last != s.longest && n < kMaxSteps) steps[n++] = {d0, s.longest};
    for (int j = 1; j < s.dividerCount && n < kMaxSteps; ++j) steps[n++] = {s.dividers[j], s.longest};
    return n;
}

// `fine`: 0 for the doubling ladder, else the growth divisor of the finer one. `saw`: every run
// climbs to the top gain and the next one starts just above it (for a sensor whose gain steps
// are coarse near unity, the only way to as many entries as the table is stated to have).
constexpr CandidateSet Candidates(const ExposureTableShape& s, const exposure_model::Model& m, int fine, bool saw) {
    using exposure_model::Exposure;
    CandidateSet out;
    std::array<Step, kMaxSteps> steps{};
    const int n = Steps(s, fine, steps);
    int start = s.gainLo;
    for (int i = 0; i < n; ++i) {
        const Step st = steps[i];
        int stop = s.gainHi;  // last gain of this step
        int nextStart = s.gainLo;
        if (i + 1 < n) {
            const Step nx = steps[i + 1];
            const double nextLow = Exposure(m, nx.divider, nx.shutter, s.gainLo);
            const double top = Exposure(m, st.divider, st.shutter, s.gainHi);
            if (saw && Exposure(m, nx.divider, nx.shutter, s.gainHi) > top) {
                // Every run climbs to the top gain; the next shutter starts just above it.
                stop = s.gainHi;
                nextStart = s.gainLo;
                while (!(Exposure(m, nx.divider, nx.shutter, nextStart) > top)) ++nextStart;
            } else if (nextLow > Exposure(m, st.divider, st.shutter, start)) {
                stop = start;
                while (stop + 1 <= s.gainHi && Exposure(m, st.divider, st.shutter, stop + 1) < nextLow) ++stop;
            } else {
                // The next step alone brings no more light (same shutter, clock that does not
                // change): the two share the gain range.
                stop = (start + s.gainHi) / 2;
                const double here = Exposure(m, st.divider, st.shutter, stop);
                nextStart = s.gainLo;
                while (nextStart < s.gainHi && !(Exposure(m, nx.divider, nx.shutter, nextStart) > here)) ++nextStart;
            }
        }
        for (int g = start;;) {
            if (out.count >= kMaxCandidates) {
                out.overflow = true;
                return out;
            }
            out.items[out.count++] = {st.divider, st.shutter, g, Exposure(m, st.divider, st.shutter, g), g == start};
            if (g == stop) break;
            const int stride = (m.gainOffset + g) / kGainResolution > 1 ? (m.gainOffset + g) / kGainResolution : 1;
            g = g + stride > stop ? stop : g + stride;
        }
        start = nextStart;
    }
    if (out.count > 0) out.items[out.count - 1].mandatory = true;
    return out;
}

// Keeps the mandatory candidates and, greedily, every other one at least (1 + t) times brighter
// than the last kept; returns how many that keeps.
constexpr int Greedy(const CandidateSet& c, double t, std::array<bool, kMaxCandidates>* keep) {
    int kept = 0;
    double last = 0;
    for (int i = 0; i < c.count; ++i) {
        const bool k = c.items[i].mandatory || i == 0 || c.items[i].exposure >= last * (1.0 + t);
        if (keep) (*keep)[i] = k;
        if (k) {
            ++kept;
            last = c.items[i].exposure;
        }
    }
    return kept;
}

template <size_t N>
constexpr std::array<ExposureEntry, N + 1> Select(const CandidateSet& c, bool* ok) {
    std::array<ExposureEntry, N + 1> table{};
    *ok = false;
    if (c.overflow || c.count < static_cast<int>(N)) return table;
    // The largest ratio that still keeps at least N entries.
    double lo = 0.0, hi = 4.0;
    for (int it = 0; it < 40; ++it) {
        const double mid = (lo + hi) / 2;
        if (Greedy(c, mid, nullptr) >= static_cast<int>(N)) lo = mid;
        else hi = mid;
    }
    std::array<bool, kMaxCandidates> keep{};
    int kept = Greedy(c, lo, &keep);
    // Drop the surplus where neighbours are closest.
    while (kept > static_cast<int>(N)) {
        int worst = -1;
        double worstRatio = 1e300, prev = 0;
        for (int i = 0; i < c.count; ++i) {
            if (!keep[i]) continue;
            if (prev > 0 && !c.items[i].mandatory) {
                const double r = c.items[i].exposure / prev;
                if (r < worstRatio) {
                    worstRatio = r;
                    worst = i;
                }
            }
            prev = c.items[i].exposure;
        }
        if (worst < 0) return table;  // only mandatory entries left: cannot shrink to N
        keep[worst] = false;
        --kept;
    }
    if (kept != static_cast<int>(N)) return table;
    size_t o = 0;
    for (int i = 0; i < c.count; ++i)
        if (keep[i])
            table[o++] = {static_cast<UCHAR>(c.items[i].divider), 0, static_cast<USHORT>(c.items[i].shutter),
                          static_cast<USHORT>(c.items[i].gain)};
    table[N] = {kExposureEnd, 0, 0, 0};
    *ok = true;
    return table;
}

}  // namespace exposure_build

// A table built by the construction; `ok` reports whether the shape could be met (the caller
// static_asserts it together with the stated figures).
template <size_t N>
struct BuiltExposureTable {
    std::array<ExposureEntry, N + 1> entries;
    bool ok;
};

template <size_t N>
constexpr BuiltExposureTable<N> BuildExposureTable(const ExposureTableShape& shape, const exposure_model::Model& model) {
    BuiltExposureTable<N> t{};
    if (shape.count != static_cast<int>(N)) return t;
    // The doubling ladder needs a gain range of at least a doubling's worth and enough entries.
    const double gainRange = exposure_model::Exposure(model, 0, 1, shape.gainHi) / exposure_model::Exposure(model, 0, 1, shape.gainLo);
    for (bool saw : {false, true})
        for (int fine : {0, 6, 12}) {
            if (fine == 0 && gainRange < 1.8) continue;
            const exposure_build::CandidateSet c = exposure_build::Candidates(shape, model, fine, saw);
            t.entries = exposure_build::Select<N>(c, &t.ok);
            if (t.ok) return t;
        }
    return t;
}

// A table given as runs of (divider, shutter, first gain, last gain), every gain of each run.
struct ExposureRun {
    int divider, shutter, gainFirst, gainLast;
};

template <size_t N, size_t R>
constexpr BuiltExposureTable<N> ExposureTableFromRuns(const std::array<ExposureRun, R>& runs) {
    BuiltExposureTable<N> t{};
    size_t o = 0;
    for (const ExposureRun& r : runs)
        for (int g = r.gainFirst; g <= r.gainLast; ++g) {
            if (o >= N) return t;
            t.entries[o++] = {static_cast<UCHAR>(r.divider), 0, static_cast<USHORT>(r.shutter), static_cast<USHORT>(g)};
        }
    if (o != N) return t;
    t.entries[N] = {kExposureEnd, 0, 0, 0};
    t.ok = true;
    return t;
}

// ---------------------------------------------------------------------------------------------
// The stated figures, each as a check a static_assert can hold the table to.
namespace exposure_check {

template <size_t M>
constexpr bool Terminated(const std::array<ExposureEntry, M>& t) {
    for (size_t i = 0; i + 1 < M; ++i)
        if (t[i].ClockDivider == kExposureEnd) return false;
    return t[M - 1].ClockDivider == kExposureEnd;
}

template <size_t M>
constexpr bool Count(const std::array<ExposureEntry, M>& t, int n) {
    return Terminated(t) && CountExposureEntries(t.data()) == n;
}

// The distinct dividers in order of first appearance are exactly the stated ones, and once the
// divider has moved on it never comes back.
template <size_t M>
constexpr bool Dividers(const std::array<ExposureEntry, M>& t, const ExposureTableShape& s) {
    int seen = 0;
    for (size_t i = 0; i + 1 < M; ++i) {
        const int d = t[i].ClockDivider;
        if (seen > 0 && d == s.dividers[seen - 1]) continue;
        if (seen >= s.dividerCount || d != s.dividers[seen]) return false;
        ++seen;
    }
    return seen == s.dividerCount;
}

template <size_t M>
constexpr bool Longest(const std::array<ExposureEntry, M>& t, int longest) {
    int most = 0;
    for (size_t i = 0; i + 1 < M; ++i) most = t[i].Shutter > most ? t[i].Shutter : most;
    return most == longest;
}

template <size_t M>
constexpr bool Gains(const std::array<ExposureEntry, M>& t, int lo, int hi) {
    int a = 1 << 30, b = -1;
    for (size_t i = 0; i + 1 < M; ++i) {
        a = t[i].Gain < a ? t[i].Gain : a;
        b = t[i].Gain > b ? t[i].Gain : b;
    }
    return a == lo && b == hi;
}

constexpr bool IsHalfPeriodMultiple(const ExposureTableShape& s, int shutter) {
    for (int k = 1; exposure_build::RoundLines(s.halfNum, s.halfDen, k) <= shutter; ++k)
        if (exposure_build::RoundLines(s.halfNum, s.halfDen, k) == shutter) return true;
    return false;
}

// The start threshold selects an entry, and (with flicker avoidance) that entry's shutter is a
// whole number of half-periods.
template <size_t M>
constexpr bool Start(const std::array<ExposureEntry, M>& t, const ExposureTableShape& s) {
    const ExposureEntry* e = FirstShutterAtLeast(t.data(), static_cast<ULONG>(s.start));
    if (e->ClockDivider == kExposureEnd) return false;
    return s.mains == 0 || IsHalfPeriodMultiple(s, e->Shutter);
}

// Every shutter at the first divider from one half-period up to (not including) the held longest
// shutter is a whole multiple of the half-period.
template <size_t M>
constexpr bool HalfPeriods(const std::array<ExposureEntry, M>& t, const ExposureTableShape& s) {
    const int first = exposure_build::RoundLines(s.halfNum, s.halfDen, 1);
    for (size_t i = 0; i + 1 < M; ++i) {
        const ExposureEntry& e = t[i];
        if (e.ClockDivider != s.dividers[0] || e.Shutter < first || e.Shutter == s.longest) continue;
        if (!IsHalfPeriodMultiple(s, e.Shutter)) return false;
    }
    return true;
}

template <size_t M>
constexpr bool Increasing(const std::array<ExposureEntry, M>& t, const exposure_model::Model& m) {
    for (size_t i = 1; i + 1 < M; ++i)
        if (!(exposure_model::Exposure(m, t[i].ClockDivider, t[i].Shutter, t[i].Gain) >
              exposure_model::Exposure(m, t[i - 1].ClockDivider, t[i - 1].Shutter, t[i - 1].Gain)))
            return false;
    return true;
}

// All of the stated figures at once.
template <size_t N>
constexpr bool AsStated(const BuiltExposureTable<N>& t, const ExposureTableShape& s, const exposure_model::Model& m) {
    return t.ok && Count(t.entries, s.count) && Dividers(t.entries, s) && Longest(t.entries, s.longest) &&
           Gains(t.entries, s.gainLo, s.gainHi) && Start(t.entries, s) && HalfPeriods(t.entries, s) &&
           Increasing(t.entries, m);
}

}  // namespace exposure_check
