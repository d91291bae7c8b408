// The raw defect filter: clips isolated hot and dead samples of the raw Bayer frame in place,
// before conversion. Each sample is limited to the range of its neighbours of the same colour
// (the four two sites away; for a green sample also its four diagonal greens):
//   mild:   x' = min(max(x, min N), max N)
//   strong: x' = min(max(x, min N), second-largest of N), so that a bright sample with a
//           single bright neighbour is clipped too.
// The image area (lines 2..h+1, columns 4..w+3 of a raw frame of (w + 8) x (h + 4) samples) is
// walked two lines per step and 16 samples per line and step; each block is computed from the
// values as they stand and written back, so neighbours in earlier blocks are already filtered.
// That order defines the result, and every CPU type gives the same bytes.
//
// Both are dispatchers over the kernels' CPU types (0 the 128-bit code, 1 the 256-bit code or
// the 128-bit code without AVX2, 2 the portable reference; any other value does nothing), with
// the ops table's filterFrame signature (handle, block, raw, sensor width, sensor height). They
// return 0.
#pragma once
#include "imaging/context.h"

int KV_FilterMild(LibHandle handle, LibBlock* block, UCHAR* raw, ULONG width, ULONG height);
int KV_FilterStrong(LibHandle handle, LibBlock* block, UCHAR* raw, ULONG width, ULONG height);
