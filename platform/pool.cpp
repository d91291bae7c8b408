/*
 * Implements tagged pool allocation over malloc, recording each block's size, tag and pool type by
 * address alongside per-tag counters. Each block gets a fill pattern and a trailing guard word. A
 * free looks the block up, updates the counters, has the timer, work-item and wait checks unhook
 * objects inside it, and verifies the guard before releasing the memory. Fault injection,
 * snapshots and leak reports all work on the same state under one mutex.
 */
#include "platform/pool.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>

#include "platform/irql.h"
#include "platform/kernel_internal.h"
#include "platform/verifier.h"

namespace {

// A guard word after every block catches writes past the end when the block is freed
// (sanitizer builds catch them earlier on their own).
constexpr uint64_t kTrailer = 0x5A17E0F5A17E0F5AULL;
constexpr unsigned char kFreshFill = 0xCD;  // "not zeroed" made visible

struct Block {
    size_t bytes;
    ULONG tag;
    POOL_TYPE type;
    // Set by PoolSetBaseline so that the since-baseline report skips blocks that already existed
    // then; new blocks start false.
    bool baseline;
};

struct TagStats {
    size_t outstandingBytes = 0;
    size_t outstandingCount = 0;
    size_t peakBytes = 0;
    size_t totalAllocations = 0;
};

struct PoolState {
    std::mutex lock;
    std::unordered_map<void*, Block> blocks;
    std::map<ULONG, TagStats> tags;
    // Fault injection.
    unsigned long failCountdown = 0;  // 0: off
    double failFraction = 0.0;
    std::mt19937 rng;
    // Zero: every tag's allocations count toward the countdown and the fraction; otherwise other
    // tags are neither failed nor counted.
    ULONG failTag = 0;
    unsigned long injected = 0;
};

PoolState& P() {
    // Never deleted, so the pool remains usable from other objects' static destructors at process
    // exit.
    static auto* p = new PoolState;
    return *p;
}

// A nonzero countdown takes precedence over the fraction. With PoolFailNth(3), the next two
// matching allocations pass and the third fails; the countdown then stays at zero and later
// allocations pass.
bool InjectFailureLocked(PoolState& p, ULONG tag) {
    if (p.failTag != 0 && p.failTag != tag) return false;
    if (p.failCountdown > 0) {
        if (--p.failCountdown == 0) {
            ++p.injected;
            return true;
        }
        return false;
    }
    if (p.failFraction > 0.0) {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        if (u(p.rng) < p.failFraction) {
            ++p.injected;
            return true;
        }
    }
    return false;
}

}  // namespace

void* ExAllocatePoolWithTag(POOL_TYPE type, size_t bytes, ULONG tag) {
    if (type == PagedPool && KeGetCurrentIrql() >= DISPATCH_LEVEL)
        platform::VerifierFail("paged pool allocation (tag '%s', %zu bytes) at DISPATCH_LEVEL",
                               platform::TagName(tag).c_str(), bytes);
    if (type != PagedPool && type != NonPagedPool) {
        platform::VerifierFail("allocation from unknown pool type %d", static_cast<int>(type));
        return nullptr;
    }
    PoolState& p = P();
    {
        std::lock_guard lk(p.lock);
        if (InjectFailureLocked(p, tag)) return nullptr;
    }
    // Sizes above 2^40 return null without reaching malloc, which also keeps bytes + sizeof
    // kTrailer from wrapping.
    if (bytes > (size_t{1} << 40)) return nullptr;
    auto* mem = static_cast<unsigned char*>(std::malloc(bytes + sizeof kTrailer));
    if (!mem) return nullptr;
    // Only the caller's bytes get the fill; the guard word sits right after them at any alignment,
    // hence memcpy here and when it is checked.
    std::memset(mem, kFreshFill, bytes);
    std::memcpy(mem + bytes, &kTrailer, sizeof kTrailer);
    // The block is registered only after malloc succeeded, so a failed allocation leaves the
    // counters untouched.
    std::lock_guard lk(p.lock);
    p.blocks.emplace(mem, Block{bytes, tag, type, false});
    TagStats& s = p.tags[tag];
    s.outstandingBytes += bytes;
    s.outstandingCount += 1;
    s.totalAllocations += 1;
    // Example: allocate 100, then 50, free the 100, allocate 30: outstanding goes 100, 150, 50, 80
    // while the peak stays 150.
    if (s.outstandingBytes > s.peakBytes) s.peakBytes = s.outstandingBytes;
    return mem;
}

static void FreeBlock(void* ptr, const ULONG* expectedTag) {
    if (!ptr) {
        platform::VerifierFail("ExFreePool of a null pointer");
        return;
    }
    PoolState& p = P();
    Block b{};
    bool known = false;
    {
        std::lock_guard lk(p.lock);
        // The entry is erased under the lock, so a second free of the same pointer finds nothing
        // and is reported as unknown.
        auto it = p.blocks.find(ptr);
        if (it != p.blocks.end()) {
            known = true;
            b = it->second;
            p.blocks.erase(it);
            TagStats& s = p.tags[b.tag];
            s.outstandingBytes -= b.bytes;
            s.outstandingCount -= 1;
        }
    }
    // Reports go out with the pool lock released: a test's handler may look at the pool.
    if (!known) {
        platform::VerifierFail("ExFreePool of %p, which is not an allocated pool block (freed twice or never allocated)",
                               ptr);
        return;
    }
    if (expectedTag && *expectedTag != b.tag)
        platform::VerifierFail("ExFreePoolWithTag with tag '%s' for a block allocated with tag '%s'",
                               platform::TagName(*expectedTag).c_str(), platform::TagName(b.tag).c_str());
    // These run before std::free, so timers, work items and waits are unhooked while the memory is
    // still valid.
    platform::detail::CheckTimersInFreedBlock(ptr, b.bytes);
    platform::detail::CheckWorkItemsInFreedBlock(ptr, b.bytes);
    platform::detail::CheckWaitsInFreedBlock(ptr, b.bytes);
    auto* mem = static_cast<unsigned char*>(ptr);
    uint64_t trailer;
    std::memcpy(&trailer, mem + b.bytes, sizeof trailer);
    if (trailer != kTrailer)
        platform::VerifierFail("pool block %p (tag '%s', %zu bytes) was written past its end", ptr,
                               platform::TagName(b.tag).c_str(), b.bytes);
    std::free(mem);
}

void ExFreePool(void* p) { FreeBlock(p, nullptr); }
void ExFreePoolWithTag(void* p, ULONG tag) { FreeBlock(p, &tag); }

namespace platform {

std::string TagName(ULONG tag) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        // Byte 0 is the first character, matching PoolTag's layout; bytes outside printable ASCII
        // show as '?'.
        unsigned char c = static_cast<unsigned char>(tag >> (8 * i));
        s[i] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return s;
}

std::vector<PoolTagStats> PoolSnapshot() {
    std::lock_guard lk(P().lock);
    std::vector<PoolTagStats> out;
    for (const auto& [tag, s] : P().tags)
        out.push_back({tag, s.outstandingBytes, s.outstandingCount, s.peakBytes, s.totalAllocations});
    return out;
}

size_t PoolOutstandingBytes(ULONG tag) {
    std::lock_guard lk(P().lock);
    size_t total = 0;
    for (const auto& [t, s] : P().tags)
        if (tag == 0 || t == tag) total += s.outstandingBytes;
    return total;
}

size_t PoolOutstandingCount(ULONG tag) {
    std::lock_guard lk(P().lock);
    size_t total = 0;
    for (const auto& [t, s] : P().tags)
        if (tag == 0 || t == tag) total += s.outstandingCount;
    return total;
}

void PoolFailNth(unsigned long n, ULONG tag) {
    std::lock_guard lk(P().lock);
    P().failCountdown = n;
    P().failFraction = 0.0;
    P().failTag = tag;
    // Resetting the count lets a test read how many failures this setting alone produced.
    P().injected = 0;
}

void PoolFailFraction(double p, unsigned seed, ULONG tag) {
    std::lock_guard lk(P().lock);
    P().failCountdown = 0;
    P().failFraction = p;
    P().rng.seed(seed);
    P().failTag = tag;
    P().injected = 0;
}

void PoolFaultsOff() {
    std::lock_guard lk(P().lock);
    P().failCountdown = 0;
    P().failFraction = 0.0;
    // The injected count is kept, so a test can still read it after turning faults off.
    P().failTag = 0;
}

unsigned long PoolInjectedFailures() {
    std::lock_guard lk(P().lock);
    return P().injected;
}

// Built from the live block map rather than the tag counters, so only tags with outstanding blocks
// get a line, ordered by tag value.
static std::string Report(bool sinceBaseline) {
    std::map<ULONG, std::pair<size_t, size_t>> perTag;  // count, bytes
    {
        std::lock_guard lk(P().lock);
        for (const auto& [ptr, b] : P().blocks) {
            if (sinceBaseline && b.baseline) continue;
            auto& e = perTag[b.tag];
            e.first += 1;
            e.second += b.bytes;
        }
    }
    std::string out;
    for (const auto& [tag, e] : perTag) {
        out += TagName(tag) + ": " + std::to_string(e.first) + (e.first == 1 ? " allocation, " : " allocations, ") +
               std::to_string(e.second) + " bytes\n";
    }
    return out;
}

std::string PoolLeakReport() { return Report(false); }

void PoolSetBaseline() {
    std::lock_guard lk(P().lock);
    for (auto& [ptr, b] : P().blocks) b.baseline = true;
}

std::string PoolLeakReportSinceBaseline() { return Report(true); }

}  // namespace platform
