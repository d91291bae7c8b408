// Linked into every test program: a run ends with nothing left in the pool and no handle left
// open, whatever area it tests.
#include <gtest/gtest.h>

#include "platform/pool.h"
#include "platform/thread.h"
#include "platform/workitem.h"
#include "platform/timer.h"

namespace {

class NoLeaks : public ::testing::Environment {
public:
    void SetUp() override {
        platform::PoolSetBaseline();
        handles_ = platform::OpenHandleCount();
    }
    void TearDown() override {
        platform::DrainWorkQueues();
        KeFlushQueuedDpcs();
        EXPECT_EQ(platform::PoolLeakReportSinceBaseline(), "");
        EXPECT_EQ(platform::OpenHandleCount(), handles_);
    }

private:
    size_t handles_ = 0;
};

[[maybe_unused]] auto* const kNoLeaks = ::testing::AddGlobalTestEnvironment(new NoLeaks);

}  // namespace
