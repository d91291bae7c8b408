// The six device property sets as reported with the stream information, and the dispatch of a
// device property request to the handler of its set.
#include "minidriver/properties.h"

#include "minidriver/control_set.h"
#include "minidriver/property_request.h"

namespace {

// A ranged item's values record: a stepping range and a default, each its own member list.
struct RangedValues {
    // The member lists point at this record's own range and defaultValue, and values points at
    // lists, so a record must stay where InitialiseRanged set it up; the records live in the
    // static table and are never copied.
    KSPROPERTY_STEPPING_LONG range;
    LONG defaultValue;
    KSPROPERTY_MEMBERSLIST lists[2];
    KSPROPERTY_VALUES values;
};

// There is one ranged record for each camera control, picture control and custom setting, in that
// order; DevicePropertySets finds each group's records by these counts.
constexpr ULONG kRangedItems = CameraControlCount + PictureControlCount + CustomSettingCount;
constexpr ULONG kServiceItems = 12;
constexpr ULONG kCompressionItems = 4;
constexpr ULONG kVideoControlItems = 4;

// Process-wide, like the stream descriptions: one camera model at a time.
struct PropertyTables {
    RangedValues ranged[kRangedItems];
    KSPROPERTY_ITEM camera[CameraControlCount];
    KSPROPERTY_ITEM picture[PictureControlCount];
    KSPROPERTY_ITEM compression[kCompressionItems];
    KSPROPERTY_ITEM custom[CustomSettingCount];
    KSPROPERTY_ITEM services[kServiceItems];
    KSPROPERTY_ITEM videoControl[kVideoControlItems];
    // Tables() fills sets[0] to sets[5], so kDevicePropertySetCount has to be at least 6.
    KSPROPERTY_SET sets[kDevicePropertySetCount];
};

struct ServiceItem {
    ULONG id;
    BOOLEAN set;
    ULONG size;
};
// Every service can be read; the second field says whether it can also be set. The size is both
// the minimum property size and the minimum data size. FrameGrab's size here is only a starting
// value: each report replaces it.
constexpr ServiceItem kServiceTable[kServiceItems] = {
    {custom_service::SnapshotButton, TRUE, kServiceSmallSize},
    {custom_service::Nothing, TRUE, kServiceNothingSize},
    {custom_service::FrameGrab, TRUE, kFrameGrabHeaderSize},  // + ImageBufferSize when reported
    {custom_service::UnusedFlag, TRUE, kServiceSmallSize},
    {custom_service::GetSingleRegister, TRUE, kServiceSmallSize},
    {custom_service::SetSingleRegister, TRUE, kServiceSmallSize},
    {custom_service::Constant2, TRUE, kServiceSmallSize},
    {custom_service::Eeprom, TRUE, kEepromRequestSize},
    {custom_service::RegisterAccess, TRUE, kRegisterAccessSize},
    {custom_service::StreamingState, FALSE, kServiceSmallSize},
    {custom_service::StatusDump, FALSE, kStatusDumpSize},
    {custom_service::ImageBufferSize, FALSE, kServiceSmallSize},
};

struct PlainItem {
    ULONG id;
    BOOLEAN set;
    ULONG propertySize;
    ULONG dataSize;
};
// Of the four compression items, only quality can be set.
constexpr PlainItem kCompressionTable[kCompressionItems] = {
    {kCompressionGetInfo, FALSE, kCompressionInfoSize, kCompressionInfoSize},
    {kCompressionKeyFrameRate, FALSE, kCompressionValueSize, kCompressionValueSize},
    {kCompressionPFrames, FALSE, kCompressionValueSize, kCompressionValueSize},
    {kCompressionQuality, TRUE, kCompressionValueSize, kCompressionValueSize},
};
// The frame-rates item asks for a property of kFrameRatesPropertySize bytes but sets no minimum
// data size.
constexpr PlainItem kVideoControlTable[kVideoControlItems] = {
    {kVideoControlCaps, FALSE, kVideoControlValueSize, kVideoControlValueSize},
    {kVideoControlActualFrameRate, FALSE, kActualFrameRateSize, kActualFrameRateSize},
    {kVideoControlFrameRates, FALSE, kFrameRatesPropertySize, 0},
    {kVideoControlMode, TRUE, kVideoControlValueSize, kVideoControlValueSize},
};

// Builds one item from its id, its get and set support, its minimum property and data sizes and an
// optional values record. The last field is 4 when a values record is given and 0 when there is
// none.
KSPROPERTY_ITEM Item(ULONG id, BOOLEAN get, BOOLEAN set, ULONG propertySize, ULONG dataSize,
                     const KSPROPERTY_VALUES* values) {
    return KSPROPERTY_ITEM{id, get, set, propertySize, dataSize, values, 0, nullptr, values ? 4u : 0u};
}

// Two member lists: a stepped range and a single value flagged as the default. Until the first
// report, each item reads as 0 to 10 in steps of 1, with a default of 5.
void InitialiseRanged(RangedValues* v) {
    // Placeholders until the first report replaces them from the control blocks.
    v->range = KSPROPERTY_STEPPING_LONG{1, 0, {0, 10}};
    v->defaultValue = 5;
    v->lists[0] = {{KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof v->range, 1, 0}, &v->range};
    v->lists[1] = {{KSPROPERTY_MEMBER_VALUES, sizeof v->defaultValue, 1, KSPROPERTY_MEMBER_FLAG_DEFAULT},
                   &v->defaultValue};
    v->values = {{KSPROPTYPESETID_General, 3 /* VT_I4 */, 0}, 2, v->lists};
}

// The tables are built once, on the first call, and every later call returns the same static
// instance.
PropertyTables* Tables() {
    static PropertyTables* tables = [] {
        static PropertyTables t{};
        // next runs on across the three ranged calls. Camera items take records 0 to
        // CameraControlCount-1, picture items take the next PictureControlCount records, and
        // custom items take the rest.
        ULONG next = 0;
        auto ranged = [&](KSPROPERTY_ITEM* items, ULONG count, ULONG size) {
            for (ULONG i = 0; i < count; ++i, ++next) {
                InitialiseRanged(&t.ranged[next]);
                // A ranged item's id is its index, so item i of each set describes control block i
                // of that set.
                items[i] = Item(i, TRUE, TRUE, size, size, &t.ranged[next].values);
            }
        };
        ranged(t.camera, CameraControlCount, kControlPropertySize);
        ranged(t.picture, PictureControlCount, kControlPropertySize);
        ranged(t.custom, CustomSettingCount, kCustomSettingPropertySize);
        for (ULONG i = 0; i < kCompressionItems; ++i) {
            const PlainItem& p = kCompressionTable[i];
            t.compression[i] = Item(p.id, TRUE, p.set, p.propertySize, p.dataSize, nullptr);
        }
        for (ULONG i = 0; i < kVideoControlItems; ++i) {
            const PlainItem& p = kVideoControlTable[i];
            t.videoControl[i] = Item(p.id, TRUE, p.set, p.propertySize, p.dataSize, nullptr);
        }
        for (ULONG i = 0; i < kServiceItems; ++i) {
            const ServiceItem& s = kServiceTable[i];
            t.services[i] = Item(s.id, TRUE, s.set, s.size, s.size, nullptr);
        }
        // The sets are in this order: camera control, video proc amp, compression, custom
        // settings, custom services, video control. Requests are dispatched by GUID, not by this
        // position.
        t.sets[0] = {&PROPSETID_VIDCAP_CAMERACONTROL, CameraControlCount, t.camera};
        t.sets[1] = {&PROPSETID_VIDCAP_VIDEOPROCAMP, PictureControlCount, t.picture};
        t.sets[2] = {&PROPSETID_VIDCAP_VIDEOCOMPRESSION, kCompressionItems, t.compression};
        t.sets[3] = {&PROPSETID_CAMERA_CUSTOM_SETTINGS, CustomSettingCount, t.custom};
        t.sets[4] = {&PROPSETID_CAMERA_CUSTOM_SERVICES, kServiceItems, t.services};
        t.sets[5] = {&PROPSETID_VIDCAP_VIDEOCONTROL, kVideoControlItems, t.videoControl};
        return &t;
    }();
    return tables;
}

// Support flags and the values record of ranged items follow their control blocks.
void RefreshRanged(KSPROPERTY_ITEM* items, RangedValues* values, const ControlBlock* blocks, ULONG count) {
    // A block whose Enable is zero is reported with neither get nor set support. Example: a block
    // with MinVal -10, MaxVal 10, SDelta 2 and Defaul 0 reports the range -10..10 in steps of 2,
    // with default 0.
    for (ULONG i = 0; i < count; ++i) {
        items[i].GetSupported = items[i].SetSupported = blocks[i].Enable != 0;
        values[i].range.SteppingDelta = static_cast<ULONG>(blocks[i].SDelta);
        values[i].range.Bounds.SignedMinimum = blocks[i].MinVal;
        values[i].range.Bounds.SignedMaximum = blocks[i].MaxVal;
        values[i].defaultValue = blocks[i].Defaul;
    }
}

}  // namespace

// Fills the shared tables from this device's control blocks, which CopyControlsOut copies into a
// local ControlSet, and returns the static set array. The tables are process-wide, so the device
// that called last decides what they hold.
const KSPROPERTY_SET* DevicePropertySets(CameraContext* ctx) {
    PropertyTables* t = Tables();
    ControlSet controls;
    CopyControlsOut(ctx, &controls);
    // The ranged records follow in the order the tables were built: camera, picture, custom.
    RefreshRanged(t->camera, t->ranged, controls.camera, CameraControlCount);
    RefreshRanged(t->picture, t->ranged + CameraControlCount, controls.picture, PictureControlCount);
    RefreshRanged(t->custom, t->ranged + CameraControlCount + PictureControlCount, controls.custom,
                  CustomSettingCount);
    // A frame grab needs room for the header and a whole image. Example: an ImageBufferSize of
    // 921600 gives a minimum property and data size of 921600 + kFrameGrabHeaderSize.
    for (KSPROPERTY_ITEM& item : t->services)
        if (item.PropertyId == custom_service::FrameGrab)
            item.MinProperty = item.MinData = ctx->ImageBufferSize + kFrameGrabHeaderSize;
    return t->sets;
}

// Checks the request, then passes it to the handler of its property set. A malformed request gets
// STATUS_INVALID_PARAMETER and an unknown set gets STATUS_NOT_SUPPORTED, in both cases with 0
// bytes transferred. The status is written to the SRB and also returned.
NTSTATUS HandleDeviceProperty(BOOLEAN set, DEVICE_OBJECT*, CameraContext* ctx, HW_STREAM_REQUEST_BLOCK* srb) {
    srb->ActualBytesTransferred = 0;
    const STREAM_PROPERTY_DESCRIPTOR* d = srb->CommandData.PropertyInfo;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    // Without a whole header there is no set or id to go by.
    if (ctx && d && d->Property && d->PropertyInputSize >= kPropertyHeaderSize && (d->PropertyInfo || !d->PropertyOutputSize)) {
        // The handler sees the whole input, header included, and records in returned how many
        // bytes it wrote.
        PropertyRequest r{ctx,
                          d->Property->Id,
                          set,
                          reinterpret_cast<const UCHAR*>(d->Property),
                          d->PropertyInputSize,
                          static_cast<UCHAR*>(d->PropertyInfo),
                          d->PropertyOutputSize,
                          0};
        const GUID& id = d->Property->Set;
        if (IsEqualGUID(id, PROPSETID_VIDCAP_CAMERACONTROL)) {
            // Camera and picture controls share one generic handler; each call passes the
            // context's own blocks for that set.
            status = HandleControlProperty(r, ctx->cameraControls, CameraControlCount);
        } else if (IsEqualGUID(id, PROPSETID_VIDCAP_VIDEOPROCAMP)) {
            status = HandleControlProperty(r, ctx->pictureControls, PictureControlCount);
        } else if (IsEqualGUID(id, PROPSETID_VIDCAP_VIDEOCOMPRESSION)) {
            status = HandleVideoCompression(r);
        } else if (IsEqualGUID(id, PROPSETID_CAMERA_CUSTOM_SETTINGS)) {
            status = HandleCustomSetting(r);
        } else if (IsEqualGUID(id, PROPSETID_CAMERA_CUSTOM_SERVICES)) {
            status = HandleCustomService(r);
        } else if (IsEqualGUID(id, PROPSETID_VIDCAP_VIDEOCONTROL)) {
            status = HandleVideoControl(r);
        } else {
            status = STATUS_NOT_SUPPORTED;
        }
        // The handler's byte count is reported whatever the status turned out to be.
        srb->ActualBytesTransferred = r.returned;
    }
    srb->Status = status;
    return status;
}
