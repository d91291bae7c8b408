// The colour-matrix bank and the selection of a level.
#include <gtest/gtest.h>

#include "imaging/colour_matrix.h"
#include "imaging/library.h"
#include "support/lib_fake_device.h"

using testsupport::LibBench;

namespace {

// Builds the bank from the identity sensor matrix with base 6 and divisor 6, so level 0 scales
// chroma by 6/6 and its rows are the plain transform.
TEST(ColourBank, IdentityAtLevelZeroIsThePlainTransform) {
    LibBench bench;
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    ASSERT_EQ(KV_BuildColourMatrices(bench.handle(), &bench.block, 0, 6, 6, colour::Identity), 1);
    const colour::Level& l = colour::State(bench.handle(), &bench.block)->Bank[0];
    EXPECT_EQ(l.Y, (std::array<int16_t, 3>{616, 1200, 232}));
    EXPECT_EQ(l.U, (std::array<int16_t, 3>{-352, -686, 1037}));
    EXPECT_EQ(l.V, (std::array<int16_t, 3>{1048, -879, -170}));
    // The 32-bit copies keep the value before the final shift.
    EXPECT_EQ(l.U32, (std::array<int32_t, 3>{-90112, -175542, 265654}));
    // UVLanes[j] interleaves U[j] and V[j] four times over, here 1037 and -170 from column 2,
    // while YLanes[j] repeats Y[j] eight times.
    EXPECT_EQ(l.UVLanes[2], (colour::Lane16{1037, -170, 1037, -170, 1037, -170, 1037, -170}));
    EXPECT_EQ(l.YLanes[1], (colour::Lane16{1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200}));
}

// With base 6 and divisor 6, bank level k must match BuildLevel at saturation 6 + k, so level 0 is
// a factor of one and level 6 a factor of two; the luma row must not move with the level.
TEST(ColourBank, SaturationScalesChromaOnly) {
    LibBench bench;
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    const colour::SensorMatrix m{{{2400, -300, -52}, {-200, 2500, -252}, {-100, -400, 2548}}};
    ASSERT_EQ(KV_BuildColourMatrices(bench.handle(), &bench.block, 7, 6, 6, m), 1);
    const auto& bank = colour::State(bench.handle(), &bench.block)->Bank;
    // Checks every level against one built independently from the same sensor matrix.
    for (int k = 0; k < colour::Levels; ++k) {
        const colour::Level expected = colour::BuildLevel(m, 6 + k, 6);
        EXPECT_EQ(bank[k].Y, bank[0].Y);
        EXPECT_EQ(bank[k].U, expected.U);
        EXPECT_EQ(bank[k].V, expected.V);
    }
    // Level 6 doubles the chroma rows of level 0 (before the final shift, up to truncation).
    for (size_t j = 0; j < 3; ++j) EXPECT_NEAR(bank[6].U32[j], 2 * bank[0].U32[j], 2);
}

// Settings at the edges of their ranges must still return 1 and fill the bank.
TEST(ColourBank, DegenerateSaturationSettingsStillBuildABank) {
    LibBench bench;
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    // A divisor of 0 falls back to 6.
    ASSERT_EQ(KV_BuildColourMatrices(bench.handle(), &bench.block, 0, 6, 0, colour::Identity), 1);
    EXPECT_EQ(colour::State(bench.handle(), &bench.block)->Bank[0].U, (std::array<int16_t, 3>{-352, -686, 1037}));
    // The largest base: base + level does not overflow, the chroma rows saturate, luma stays.
    ASSERT_EQ(KV_BuildColourMatrices(bench.handle(), &bench.block, 0, 0x7FFFFFFF, 6, colour::Identity), 1);
    // Bank[10] is the top level, the same index a too-large selection is clamped to.
    const colour::Level& top = colour::State(bench.handle(), &bench.block)->Bank[10];
    EXPECT_EQ(top.Y, (std::array<int16_t, 3>{616, 1200, 232}));
    // Each U entry saturates to the bound that matches its sign at level 0 (-352, -686, 1037).
    EXPECT_EQ(top.U, (std::array<int16_t, 3>{INT16_MIN, INT16_MIN, INT16_MAX}));
}

// KV_SelectColour copies the level into the working matrix every time; KV_SelectColourIfChanged
// reloads the matrix only when the saturation level differs from the stored one, but it still
// takes a new sharpness.
TEST(ColourSelect, SelectLoadsAlwaysIfChangedOnlyWhatDiffers) {
    LibBench bench;
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    ASSERT_EQ(KV_BuildColourMatrices(bench.handle(), &bench.block, 0, 6, 6, colour::Identity), 1);
    colour::ColourState& s = *colour::State(bench.handle(), &bench.block);
    ASSERT_EQ(KV_SelectColour(bench.handle(), &bench.block, 3, 10), 1);
    EXPECT_EQ(bench.config()->SatLevel, 3);
    EXPECT_EQ(bench.config()->SharpLevel, 10);
    EXPECT_EQ(s.Current.Matrix.U, s.Bank[3].U);
    // The sharpness is spread over eight 16-bit lanes and also packed as four 16-bit copies in a
    // 64-bit pattern: 10 gives 0x000A in each slot.
    EXPECT_EQ(s.Current.SharpLanes, (colour::Lane16{10, 10, 10, 10, 10, 10, 10, 10}));
    EXPECT_EQ(s.Current.SharpPattern, 0x000A000A000A000Aull);

    s.Current.Matrix.U[0] = 0;  // marks the working matrix: a reload would overwrite it
    // Same saturation level 3 with a new sharpness 20: the zeroed entry survives, which shows that
    // no matrix copy happened.
    ASSERT_EQ(KV_SelectColourIfChanged(bench.handle(), &bench.block, 3, 20), 1);
    EXPECT_EQ(s.Current.Matrix.U[0], 0);
    EXPECT_EQ(s.Current.Sharpness, 20);
    EXPECT_EQ(bench.config()->SharpLevel, 20);
    // Level 4 differs from the stored 3, so the matrix is reloaded from the bank.
    ASSERT_EQ(KV_SelectColourIfChanged(bench.handle(), &bench.block, 4, 20), 1);
    EXPECT_EQ(s.Current.Matrix.U, s.Bank[4].U);
    EXPECT_EQ(bench.config()->SatLevel, 4);

    // Level 99 is clamped to the last bank index, 10, both in the config and in the loaded matrix.
    ASSERT_EQ(KV_SelectColour(bench.handle(), &bench.block, 99, 0), 1);  // limited to the bank
    EXPECT_EQ(bench.config()->SatLevel, 10);
    EXPECT_EQ(s.Current.Matrix.V, s.Bank[10].V);
}

// Two cameras of different models at once: the second camera's bank, built from its own sensor
// matrix, leaves the first camera's bank and what its next selection loads as they were.
TEST(ColourBank, EachContextSelectsFromItsOwnSensorsBank) {
    LibBench first, second;
    ASSERT_EQ(KV_Initialize(first.handle(), &first.block), 1);
    ASSERT_EQ(KV_Initialize(second.handle(), &second.block), 1);
    const colour::SensorMatrix warm{{{2400, -300, -52}, {-200, 2500, -252}, {-100, -400, 2548}}};
    ASSERT_EQ(KV_BuildColourMatrices(first.handle(), &first.block, 0, 6, 6, warm), 1);
    ASSERT_EQ(KV_SelectColour(first.handle(), &first.block, 5, 0), 1);
    ASSERT_EQ(KV_BuildColourMatrices(second.handle(), &second.block, 0, 6, 6, colour::Identity), 1);
    ASSERT_EQ(KV_SelectColour(second.handle(), &second.block, 5, 0), 1);

    // Level 7 of the warm bank is built directly for comparison: saturation 6 + 7 over divisor 6.
    const colour::Level expected = colour::BuildLevel(warm, 6 + 7, 6);
    // Going from level 5 to 7 counts as a change, so the working matrix and the kernel's
    // coefficient copies are both refreshed from the first context's own bank.
    ASSERT_EQ(KV_SelectColourIfChanged(first.handle(), &first.block, 7, 0), 1);
    EXPECT_EQ(colour::State(first.handle(), &first.block)->Current.Matrix.U, expected.U);
    EXPECT_EQ(first.context()->Kernel.matrixU[1][0], expected.U[1]);
    EXPECT_EQ(first.context()->Kernel.matrixV[0][0], expected.V[0]);
    // The second context built its bank from the identity matrix, so its level 7 differs from the
    // warm one.
    EXPECT_NE(colour::State(second.handle(), &second.block)->Bank[7].U, expected.U);
}

// Without KV_Initialize there is no context, and each call returns 0.
TEST(ColourSelect, NoContextDoesNothing) {
    LibBench bench;
    EXPECT_EQ(KV_BuildColourMatrices(bench.handle(), &bench.block, 0, 6, 6, colour::Identity), 0);
    EXPECT_EQ(KV_SelectColour(bench.handle(), &bench.block, 1, 1), 0);
    EXPECT_EQ(KV_SelectColourIfChanged(bench.handle(), &bench.block, 1, 1), 0);
}

}  // namespace
