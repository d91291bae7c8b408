// Sums of the even-column and odd-column samples of a run of one raw line, exact in 64 bits.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/types.h"

namespace stats {

struct PairSums {
    uint64_t even = 0;  // samples at even offsets from the start of the run
    uint64_t odd = 0;
};

// Adds the run of n samples starting at p to s.
void AddRun(const UCHAR* p, size_t n, PairSums& s);

}  // namespace stats
