// Pool accounting, fault injection, the leak report and the verifier's pool checks; debug print.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/debug.h"
#include "platform/pool.h"
#include "platform/thread.h"
#include "platform/verifier.h"

namespace {

// Checks the pool layer: counts and peaks for each tag, and a leak report that covers only what is
// still allocated since a baseline. It also checks fault injection on the Nth allocation,
// optionally limited to one tag, or on a seeded fraction of allocations. The verifier's messages
// for bad frees and for writes past the end are checked as well, along with debug print joining
// each thread's partial lines into whole lines and the naming and classing of status codes.
constexpr ULONG kTagA = PoolTag("TstA");
constexpr ULONG kTagB = PoolTag("TstB");

TEST(PlatformPool, AccountsPerTagAndReportsLeaks) {
    // Allocations made before the baseline stay out of the report.
    platform::PoolSetBaseline();
    EXPECT_EQ(platform::PoolLeakReportSinceBaseline(), "");
    void* a = ExAllocatePoolWithTag(NonPagedPool, 100, kTagA);
    void* b = ExAllocatePoolWithTag(PagedPool, 28, kTagA);
    void* c = ExAllocatePoolWithTag(NonPagedPool, 5, kTagB);
    ASSERT_TRUE(a && b && c);
    std::memset(a, 0, 100);
    // Both pool types count under the same tag: 100 + 28 = 128.
    EXPECT_EQ(platform::PoolOutstandingBytes(kTagA), 128u);
    EXPECT_EQ(platform::PoolOutstandingCount(kTagA), 2u);
    EXPECT_EQ(platform::PoolLeakReportSinceBaseline(), "TstA: 2 allocations, 128 bytes\nTstB: 1 allocation, 5 bytes\n");
    ExFreePoolWithTag(a, kTagA);
    // A free without a tag still takes the block off TstB's count.
    ExFreePool(c);
    EXPECT_EQ(platform::PoolLeakReportSinceBaseline(), "TstA: 1 allocation, 28 bytes\n");
    for (const auto& s : platform::PoolSnapshot()) {
        if (s.tag == kTagA) {
            // The peak stays at 128 after the 100-byte block is freed.
            EXPECT_EQ(s.peakBytes, 128u);
            EXPECT_EQ(s.outstandingBytes, 28u);
        }
    }
    ExFreePool(b);
    EXPECT_EQ(platform::PoolLeakReportSinceBaseline(), "");
    EXPECT_EQ(platform::TagName(TAG_WDM), "Wdm ");
}

TEST(PlatformPool, FaultInjectionNthFractionAndTag) {
    auto pattern = [](int n, ULONG tag) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            void* p = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
            out += p ? '.' : 'X';
            if (p) ExFreePool(p);
        }
        return out;
    };
    platform::PoolFailNth(3);
    // Only the third allocation fails, and the counter records that one failure.
    EXPECT_EQ(pattern(5, kTagA), "..X..");
    EXPECT_EQ(platform::PoolInjectedFailures(), 1u);

    // Only allocations with the chosen tag count towards N.
    platform::PoolFailNth(2, kTagB);
    EXPECT_EQ(pattern(3, kTagA), "...");
    // With tag B, its second allocation fails no matter how many tag A allocations came before.
    EXPECT_EQ(pattern(3, kTagB), ".X.");

    platform::PoolFailFraction(0.5, 1234);
    std::string first = pattern(200, kTagA);
    platform::PoolFailFraction(0.5, 1234);
    std::string again = pattern(200, kTagA);
    // The same fraction and seed repeat the same pattern; the bounds of 50 to 150 out of 200 allow
    // for chance around the expected 100.
    EXPECT_EQ(first, again);  // same seed, same failures
    auto failures = std::count(first.begin(), first.end(), 'X');
    EXPECT_GT(failures, 50);
    EXPECT_LT(failures, 150);
    // The count matches one 200-allocation run, so setting a fault mode starts the count again.
    EXPECT_EQ(platform::PoolInjectedFailures(), static_cast<unsigned long>(failures));
    platform::PoolFaultsOff();
    EXPECT_EQ(pattern(50, kTagA), std::string(50, '.'));
    // Each successful allocation in the patterns was freed, so nothing leaks.
    EXPECT_EQ(platform::PoolLeakReportSinceBaseline(), "");
}

TEST(PlatformPool, VerifierCatchesBadFrees) {
    platform::VerifierCapture verifier;
    void* p = ExAllocatePoolWithTag(NonPagedPool, 16, kTagA);
    ExFreePool(p);
    ExFreePool(p);
    EXPECT_TRUE(verifier.contains("freed twice or never allocated"));
    int onStack = 0;
    ExFreePool(&onStack);
    // The double free and the free of a stack address each add one message.
    EXPECT_EQ(verifier.messages().size(), 2u);
    void* q = ExAllocatePoolWithTag(NonPagedPool, 16, kTagA);
    ExFreePoolWithTag(q, kTagB);
    EXPECT_TRUE(verifier.contains("allocated with tag 'TstA'"));
    auto* r = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 16, kTagA));
#ifndef __SANITIZE_ADDRESS__
    r[16] = 0;  // one past the end: found when the block is freed
    ExFreePool(r);
    EXPECT_TRUE(verifier.contains("written past its end"));
#else
    // Under AddressSanitizer the write past the end is skipped, and the block is only freed.
    ExFreePool(r);
#endif
}

TEST(PlatformDebug, LinesAreWholePerThreadAndFormatted) {
    platform::DebugCapture capture;
    DbgPrint("KV_Initialize\n");
    // No newline, so this text is held as the start of a line.
    DbgPrint("Y=%d,Clk=%d,", 120, 3);
    // Another thread's line in the middle does not split this thread's partial line.
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, [](PVOID) { DbgPrint("other %s %04x|%-3d|\n", "thread", 0xab, 7); }, nullptr),
              STATUS_SUCCESS);
    PVOID t;
    ObReferenceObjectByHandle(h, &t);
    ZwClose(h);
    // Waiting until the thread ends places its whole line before this thread finishes its own.
    KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(t);
    DbgPrint("Gain=%d,Sht=%d\n", -1, 400);
    DbgPrint("two\nlines\n");
    std::string big(1000, 'z');
    // A 1000-character line comes out whole, not split.
    DbgPrint("%s\n", big.c_str());
    // The other thread's line comes first because a line is emitted only when its newline arrives.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"KV_Initialize", "other thread 00ab|7  |",
                                                         "Y=120,Clk=3,Gain=-1,Sht=400", "two", "lines", big}));
    EXPECT_EQ(capture.count("two"), 1u);
    capture.clear();
    EXPECT_TRUE(capture.lines().empty());
}

TEST(PlatformStatus, NamesAndClasses) {
    EXPECT_STREQ(StatusName(STATUS_CANCELLED), "STATUS_CANCELLED");
    EXPECT_STREQ(StatusName(STATUS_SUCCESS), "STATUS_SUCCESS");
    // Codes without a name print as eight hex digits.
    EXPECT_STREQ(StatusName(static_cast<NTSTATUS>(0xC0001234u)), "0xC0001234");
    EXPECT_TRUE(NT_SUCCESS(STATUS_PENDING));
    EXPECT_FALSE(NT_SUCCESS(STATUS_BUFFER_OVERFLOW));  // a warning, not success
    // A warning is neither success nor error.
    EXPECT_FALSE(NT_ERROR(STATUS_BUFFER_OVERFLOW));
    EXPECT_TRUE(NT_ERROR(STATUS_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES), 0xC000009Au);
}

}  // namespace
