// User controls over the device property sets.
#include "host/camera_controls.h"

#include <cstdlib>
#include <cstring>

#include "minidriver/properties.h"

namespace host {

namespace {

// Controls are matched to their property set by comparing these pointers, not GUID contents, so
// every UserControl must carry one of these four pointers for SizeOf, ReadUserControl and
// SetUserControl to choose the right layout.
constexpr const GUID* kProcAmp = &PROPSETID_VIDCAP_VIDEOPROCAMP;
constexpr const GUID* kCamera = &PROPSETID_VIDCAP_CAMERACONTROL;
constexpr const GUID* kCustom = &PROPSETID_CAMERA_CUSTOM_SETTINGS;
constexpr const GUID* kCompression = &PROPSETID_VIDCAP_VIDEOCOMPRESSION;

// Byte positions of the requests (header first, as the driver reads them).
constexpr uint32_t kControlValue = 24, kControlFlags = 28;
// Custom-setting replies hold a ControlBlock starting right after the 24-byte header, at the same
// place the plain control value sits.
constexpr uint32_t kBlockAt = 24;
// The compression quality value sits four bytes later than a plain control's value, at byte 28.
constexpr uint32_t kCompressionValue = 28;
// Custom setting 13 packs two 16-bit controls into one CurVal: pan in the low half, tilt in the
// high half.
constexpr uint32_t kHalfMask = 0xFFFF;

// memcpy reads the 32-bit field at any byte offset, aligned or not.
int32_t Get32(const std::vector<uint8_t>& d, uint32_t at) {
    int32_t v;
    std::memcpy(&v, d.data() + at, sizeof v);
    return v;
}
void Put32(std::vector<uint8_t>& d, uint32_t at, int32_t v) { std::memcpy(d.data() + at, &v, sizeof v); }

// ProcAmp and camera-control requests share one size; only the custom and compression sets use
// their own.
uint32_t SizeOf(const GUID* set) {
    if (set == kCustom) return kCustomSettingPropertySize;
    if (set == kCompression) return kCompressionValueSize;
    return kControlPropertySize;
}

NTSTATUS Get(CaptureClient& client, const UserControl& c, std::vector<uint8_t>* data) {
    // The quality entry's id is 0, but it is fetched as the kCompressionQuality property;
    // SetUserControl maps the id the same way so both use one property.
    const uint32_t id = c.field == ControlField::Quality ? kCompressionQuality : c.id;
    return client.getProperty(*c.set, id, SizeOf(c.set), data);
}

ControlBlock BlockOf(const std::vector<uint8_t>& data) {
    ControlBlock b;
    std::memcpy(&b, data.data() + kBlockAt, sizeof b);
    return b;
}

}  // namespace

// The function-local static is built once, on the first call. Some entries share a set and id and
// differ only in field: exposure and auto-exposure are both camera id 4, and pan and tilt are both
// custom id 13.
const std::vector<UserControl>& UserControls() {
    static const std::vector<UserControl> kControls = {
        {"brightness", kProcAmp, 0, ControlField::Value, "picture brightness"},
        {"contrast", kProcAmp, 1, ControlField::Value, "contrast (settings-file sections at the next start)"},
        {"hue", kProcAmp, 2, ControlField::Value, "hue"},
        {"saturation", kProcAmp, 3, ControlField::Value, "colour saturation (0: the plain transform)"},
        {"sharpness", kProcAmp, 4, ControlField::Value, "sharpening"},
        {"gamma", kProcAmp, 5, ControlField::Value, "tone curve"},
        {"colour-enable", kProcAmp, 6, ControlField::Value, "colour on (1) or off"},
        {"white-balance", kProcAmp, 7, ControlField::Value, "white balance (picture control)"},
        {"backlight", kProcAmp, 8, ControlField::Value, "backlight compensation"},
        {"camera-pan", kCamera, 0, ControlField::Value, "pan (camera control)"},
        {"camera-tilt", kCamera, 1, ControlField::Value, "tilt (camera control)"},
        {"roll", kCamera, 2, ControlField::Value, "roll"},
        {"camera-zoom", kCamera, 3, ControlField::Value, "zoom (camera control)"},
        {"exposure", kCamera, 4, ControlField::Value, "exposure"},
        {"auto-exposure", kCamera, 4, ControlField::AutoFlag, "automatic exposure (1) or manual"},
        {"iris", kCamera, 5, ControlField::Value, "iris"},
        {"focus", kCamera, 6, ControlField::Value, "focus"},
        {"wb-preset", kCustom, 0, ControlField::Value, "white-balance preset"},
        {"auto-white-balance", kCustom, 0, ControlField::AutoFlag, "automatic white balance (1) or preset and gains"},
        {"mains", kCustom, 1, ControlField::Value, "mains frequency: 0 none, 1 50 Hz, 2 60 Hz"},
        {"orientation", kCustom, 2, ControlField::Value, "0 normal, 1 mirrored, 2 flipped, 3 both"},
        {"grab-resolution", kCustom, 3, ControlField::Value, "frame-grab resolution byte of 640x480 frames"},
        {"gain-r", kCustom, 4, ControlField::Value, "manual red gain (256 = 1.0; with auto-white-balance 0)"},
        {"gain-g", kCustom, 5, ControlField::Value, "manual green gain"},
        {"gain-b", kCustom, 6, ControlField::Value, "manual blue gain"},
        {"low-light", kCustom, 7, ControlField::Value, "low-light mode"},
        {"still", kCustom, 8, ControlField::Value, "1 requests a still snapshot"},
        {"indicator", kCustom, 9, ControlField::Value, "indicator mode"},
        {"setting10", kCustom, 10, ControlField::Value, "custom setting 10"},
        {"effect", kCustom, 11, ControlField::Effect, "picture effect (0 none)"},
        {"zoom", kCustom, 12, ControlField::Value, "digital zoom"},
        {"pan", kCustom, 13, ControlField::LowHalf, "digital zoom pan"},
        {"tilt", kCustom, 13, ControlField::HighHalf, "digital zoom tilt"},
        {"setting14", kCustom, 14, ControlField::Value, "custom setting 14"},
        {"setting15", kCustom, 15, ControlField::Value, "custom setting 15"},
        {"setting16", kCustom, 16, ControlField::Value, "custom setting 16"},
        {"setting17", kCustom, 17, ControlField::Value, "custom setting 17"},
        {"setting18", kCustom, 18, ControlField::Value, "custom setting 18 (conversion stage)"},
        {"setting19", kCustom, 19, ControlField::Value, "bit 5 of bridge registers 0x8175 and 0x8173"},
        {"quality", kCompression, 0, ControlField::Quality, "compression quality step value"},
    };
    return kControls;
}

// An exact name wins first, so "low-light" and "setting10" come from the list. Only then is
// "setting" followed by one or two characters taken as a generic entry for that custom id, such as
// "setting7" giving id 7.
std::optional<UserControl> FindUserControl(const std::string& name) {
    for (const UserControl& c : UserControls())
        if (name == c.name) return c;
    // Every custom setting also answers to "settingN" (its current value).
    if (name.rfind("setting", 0) == 0 && name.size() > 7 && name.size() <= 9) {
        char* end = nullptr;
        // end must reach the string's end, so "setting1x" is rejected; "setting05" parses as 5 and
        // is accepted.
        const unsigned long n = std::strtoul(name.c_str() + 7, &end, 10);
        if (*end == '\0' && n < CustomSettingCount)
            return UserControl{"setting", kCustom, static_cast<uint32_t>(n), ControlField::Value, "custom setting"};
    }
    return std::nullopt;
}

std::string UserControlNames() {
    std::string list;
    for (const UserControl& c : UserControls()) list += std::string(list.empty() ? "" : ", ") + c.name;
    // The range text is fixed and is not built from CustomSettingCount.
    list += ", setting0 .. setting19";
    return list;
}

NTSTATUS ReadUserControl(CaptureClient& client, const UserControl& c, ControlReading* r) {
    *r = ControlReading{};
    std::vector<uint8_t> data;
    NTSTATUS status = Get(client, c, &data);
    if (!NT_SUCCESS(status)) return status;
    r->offered = true;
    switch (c.field) {
        case ControlField::Quality:
            // Quality reports its current value as the default too, with a fixed range of 0 to
            // 10000.
            r->current = r->defaultValue = Get32(data, kCompressionValue);
            r->minimum = 0;
            r->maximum = 10000;
            return status;
        case ControlField::Value:
        case ControlField::AutoFlag:
            // For ProcAmp and camera controls the range comes from the published item when one
            // exists, otherwise it stays zero; the current value is the value word at 24, or the
            // flags word at 28 for AutoFlag.
            if (c.set != kCustom) {
                PublishedItem item;
                if (client.publishedItem(*c.set, c.id, &item)) {
                    r->minimum = item.minimum;
                    r->maximum = item.maximum;
                    r->step = item.step;
                    r->defaultValue = item.defaultValue;
                }
                r->current = Get32(data, c.field == ControlField::Value ? kControlValue : kControlFlags);
                break;
            }
            // Custom-set Value and AutoFlag entries fall through and read their ControlBlock like
            // Effect and the halves.
            [[fallthrough]];
        default: {
            const ControlBlock b = BlockOf(data);
            r->minimum = b.MinVal;
            r->maximum = b.MaxVal;
            r->step = b.SDelta;
            r->defaultValue = b.Defaul;
            r->current = b.CurVal;
            // An effect reads as 0 unless AutoFg is 1, matching SetUserControl, which sets AutoFg
            // to 1 only for a nonzero effect.
            if (c.field == ControlField::Effect && b.AutoFg != 1) r->current = 0;
            // Example: CurVal 0x00C80140 reads as pan 0x0140 (320) and tilt 0x00C8 (200); the
            // minimum is forced to 0 and the block's step is kept.
            if (c.field == ControlField::LowHalf || c.field == ControlField::HighHalf) {
                const int shift = c.field == ControlField::LowHalf ? 0 : 16;
                r->minimum = 0;
                r->maximum = static_cast<int32_t>((static_cast<uint32_t>(b.MaxVal) >> shift) & kHalfMask);
                r->defaultValue = static_cast<int32_t>((static_cast<uint32_t>(b.Defaul) >> shift) & kHalfMask);
                r->current = static_cast<int32_t>((static_cast<uint32_t>(b.CurVal) >> shift) & kHalfMask);
            }
            break;
        }
    }
    // AutoFlag is shown as a 0-or-1 switch; on the custom set its value is AutoFg, elsewhere the
    // flags word already read. The current value also serves as the default.
    if (c.field == ControlField::AutoFlag) {
        r->minimum = 0;
        r->maximum = 1;
        r->step = 1;
        r->current = c.set == kCustom ? BlockOf(data).AutoFg : r->current;
        r->defaultValue = r->current;
    }
    return status;
}

NTSTATUS SetUserControl(CaptureClient& client, const UserControl& c, int32_t value) {
    std::vector<uint8_t> data;
    // Read-modify-write: the whole property is fetched so that every field not being set is
    // written back as it was.
    NTSTATUS status = Get(client, c, &data);
    if (!NT_SUCCESS(status)) return status;
    if (c.field == ControlField::Quality) {
        Put32(data, kCompressionValue, value);
    } else if (c.set != kCustom) {
        Put32(data, c.field == ControlField::Value ? kControlValue : kControlFlags, value);
    } else {
        ControlBlock b = BlockOf(data);
        switch (c.field) {
            case ControlField::AutoFlag: b.AutoFg = value; break;
            case ControlField::Effect:
                // A nonzero effect stores its number and sets AutoFg to 1; 0 clears AutoFg, which
                // ReadUserControl then shows as 0.
                b.AutoFg = value != 0 ? 1 : 0;
                b.CurVal = value;
                break;
            case ControlField::LowHalf:
                // Values outside 0 to 65535 are refused before anything is written. Example: pan
                // 320 into CurVal 0x00C80000 gives 0x00C80140, keeping tilt 200.
                if (value < 0 || value > static_cast<int32_t>(kHalfMask)) return STATUS_INVALID_PARAMETER;
                b.CurVal = static_cast<int32_t>((static_cast<uint32_t>(b.CurVal) & ~kHalfMask) | static_cast<uint32_t>(value));
                break;
            case ControlField::HighHalf:
                if (value < 0 || value > static_cast<int32_t>(kHalfMask)) return STATUS_INVALID_PARAMETER;
                // The shift is done on an unsigned value, so a tilt at or above 0x8000 lands in
                // the top bit without a signed overflow.
                b.CurVal = static_cast<int32_t>((static_cast<uint32_t>(b.CurVal) & kHalfMask) | static_cast<uint32_t>(value) << 16);
                break;
            default: b.CurVal = value; break;
        }
        std::memcpy(data.data() + kBlockAt, &b, sizeof b);
    }
    // The id maps the same way as in Get, so the modified buffer goes back to the property it was
    // read from.
    const uint32_t id = c.field == ControlField::Quality ? kCompressionQuality : c.id;
    return client.setProperty(*c.set, id, &data);
}

}  // namespace host
