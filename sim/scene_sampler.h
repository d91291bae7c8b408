// The scene as each sample of a window sees it through the lens: the scene's linear RGB spread by
// the lens's point spread and integrated over the sample's square. Done once per scene and
// window (the renderer caches the result), so its cost does not recur per frame.
#pragma once
#include <cstdint>
#include <vector>

#include "sim/point_spread.h"

namespace sim {

class SceneImage;

// Where a window lies on the field of view the scene covers, in samples.
struct SampleWindow {
    uint32_t width = 0, height = 0;
    int32_t originX = 0, originY = 0;
    double fieldWidth = 1, fieldHeight = 1;
    bool mirror = false, flip = false;
    double shift = 0;  // the scene slid sideways, in fractions of its width
};

// Fills `rgb` with width x height x 3 values, row by row. With an empty spread each sample is the
// scene at the sample's centre.
void SampleScene(const SceneImage& scene, const SampleWindow& window, const PointSpread& spread,
                 std::vector<float>* rgb);

}  // namespace sim
