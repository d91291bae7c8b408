// One control as the minidriver keeps it and the library reads it every frame: whether the
// control is offered, whether it runs automatically, its range, step, default and current value.
// The minidriver's picture, camera and custom settings are arrays of these, indexed by property id.
#pragma once
#include "platform/types.h"

struct ControlBlock {
    LONG Enable;  // non-zero: the control is present
    LONG AutoFg;  // 1: automatic
    LONG AutoCb;  // 1: automatic mode offered
    LONG MinVal;
    LONG MaxVal;
    LONG SDelta;  // step
    LONG Defaul;
    LONG CurVal;
};
static_assert(sizeof(ControlBlock) == 32, "eight 32-bit members");

// Sizes of the three settings arrays.
constexpr unsigned PictureControlCount = 9;   // brightness .. backlight compensation
constexpr unsigned CameraControlCount = 7;    // pan, tilt, roll, zoom, exposure, iris, focus
constexpr unsigned CustomSettingCount = 20;   // Setting0 .. Setting19

// Indexes of the picture controls (the video processing amplifier order).
namespace picture_control {
constexpr unsigned Brightness = 0, Contrast = 1, Hue = 2, Saturation = 3, Sharpness = 4, Gamma = 5,
                   ColorEnable = 6, WhiteBalance = 7, BacklightCompensation = 8;
}
// Indexes of the camera controls.
namespace camera_control {
constexpr unsigned Pan = 0, Tilt = 1, Roll = 2, Zoom = 3, Exposure = 4, Iris = 5, Focus = 6;
}
