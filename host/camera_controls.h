// The camera's controls as a user knows them ("brightness", "orientation", "effect", "zoom"...),
// each reached through the driver's device property sets with a CaptureClient: read with its
// range, step, default and current value, and changed. The ranges come from the item tables the
// driver publishes with the stream information (stepping range and default) or, for the custom
// settings, from the control block the property returns.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/capture_client.h"

namespace host {

// What part of a property a user control is.
enum class ControlField {
    Value,        // the value of a picture or camera control, or a custom setting's current value
    AutoFlag,     // the flags (1 automatic) of a camera control or custom setting
    Effect,       // custom setting 11: value and "use it" flag together (0 switches effects off)
    LowHalf,      // custom setting 13, low 16 bits (pan of the digital zoom)
    HighHalf,     // custom setting 13, high 16 bits (tilt of the digital zoom)
    Quality,      // video compression quality
};

struct UserControl {
    const char* name;
    const GUID* set;
    uint32_t id;
    ControlField field;
    const char* meaning;
};

// Every control by user name, in listing order.
const std::vector<UserControl>& UserControls();
std::optional<UserControl> FindUserControl(const std::string& name);
// "brightness, contrast, ..." for messages.
std::string UserControlNames();

struct ControlReading {
    bool offered = false;   // the item is published as gettable
    int32_t minimum = 0, maximum = 0, step = 0, defaultValue = 0, current = 0;
};

// Reads one control; STATUS_NOT_SUPPORTED style failures come from the driver.
NTSTATUS ReadUserControl(CaptureClient& client, const UserControl& control, ControlReading* reading);
// Sets one control to `value`; a value the driver refuses leaves the camera as it was.
NTSTATUS SetUserControl(CaptureClient& client, const UserControl& control, int32_t value);

}  // namespace host
