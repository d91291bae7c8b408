// Pool memory with four-character tags, per-tag accounting, fault injection and a leak report.
// Driver code allocates only through here.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "platform/types.h"

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };

// PoolTag("Wdm ") — the tag reads left to right in reports.
constexpr ULONG PoolTag(const char (&s)[5]) {
    return static_cast<ULONG>(static_cast<UCHAR>(s[0])) |
           static_cast<ULONG>(static_cast<UCHAR>(s[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(s[2])) << 16 |
           static_cast<ULONG>(static_cast<UCHAR>(s[3])) << 24;
}
// Everything stream processing touches is tagged "Wdm ".
constexpr ULONG TAG_WDM = PoolTag("Wdm ");

// Returns null on failure (injected or real). Memory is not zeroed. Paged pool at
// DISPATCH_LEVEL is a verifier failure.
void* ExAllocatePoolWithTag(POOL_TYPE type, size_t bytes, ULONG tag);
void ExFreePool(void* p);
void ExFreePoolWithTag(void* p, ULONG tag);

namespace platform {

std::string TagName(ULONG tag);

struct PoolTagStats {
    ULONG tag;
    size_t outstandingBytes;
    size_t outstandingCount;
    size_t peakBytes;
    size_t totalAllocations;
};
std::vector<PoolTagStats> PoolSnapshot();
size_t PoolOutstandingBytes(ULONG tag = 0);   // tag 0: all tags
size_t PoolOutstandingCount(ULONG tag = 0);

// Fault injection: fail the Nth allocation from now (1 = the next one), or each allocation
// with probability p (seeded, reproducible); tag 0 counts every tag, else only that tag.
void PoolFailNth(unsigned long n, ULONG tag = 0);
void PoolFailFraction(double p, unsigned seed, ULONG tag = 0);
void PoolFaultsOff();
unsigned long PoolInjectedFailures();

// One line per tag with outstanding allocations ("Wdm : 3 allocations, 4096 bytes"); empty
// when nothing is outstanding. A driver's unload checks this.
std::string PoolLeakReport();

// Marks the current outstanding allocations as the baseline that later leak checks ignore
// (process-wide tables that live for the whole run).
void PoolSetBaseline();
std::string PoolLeakReportSinceBaseline();

}  // namespace platform
