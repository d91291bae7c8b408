// The camera's device property sets through the stream class host on the virtual camera: the
// edge cases of the sets, the refusals of malformed requests, and every too-short buffer of
// every item with nothing written outside (or inside) what the application gave.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "minidriver/properties.h"
#include "minidriver/settings.h"
#include "platform/registry.h"
#include "support/capture_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string DeviceSubkey(const std::string& subkey, const std::string& values) {
    return "[" + platform::DeviceKeyPath(0) + (subkey.empty() ? "" : "\\" + subkey) + "]\n" + values + "\n";
}

int32_t At32(const Bytes& b, size_t at) {
    int32_t v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}
int64_t At64(const Bytes& b, size_t at) {
    int64_t v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}
void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, sizeof v); }

// The table's checks run as free functions: the fixture's members are public to them.
class Properties : public capturetest::CaptureTest {
public:
    using capturetest::CaptureTest::client;
    using capturetest::CaptureTest::context;
    using capturetest::CaptureTest::rig;
    void plugInWith(const std::string& extraReg = {}, sim::CameraConfig config = {}) {
        capturetest::ImportInstallation("ov7670");
        if (!extraReg.empty()) capturetest::ImportReg(extraReg);
        plugIn(config);
    }
    NTSTATUS get(const GUID& set, uint32_t id, uint32_t size, Bytes* data) { return client->getProperty(set, id, size, data); }
    NTSTATUS set(const GUID& set, uint32_t id, Bytes* data) { return client->setProperty(set, id, data); }
    // A custom setting's whole block with `value` as its current value.
    NTSTATUS setCustom(uint32_t id, int32_t value) {
        Bytes d;
        if (NTSTATUS s = get(PROPSETID_CAMERA_CUSTOM_SETTINGS, id, kCustomSettingPropertySize, &d); !NT_SUCCESS(s)) return s;
        Put32(d, 52, static_cast<uint32_t>(value));
        return set(PROPSETID_CAMERA_CUSTOM_SETTINGS, id, &d);
    }
    // A property record with the width asked about at byte 32 (video control).
    static Bytes WidthRecord(uint32_t id, uint32_t width, uint32_t size) {
        Bytes p(size, 0);
        const KSPROPERTY h{PROPSETID_VIDCAP_VIDEOCONTROL, id, KSPROPERTY_TYPE_GET};
        std::memcpy(p.data(), &h, sizeof h);
        Put32(p, 32, width);
        return p;
    }
    // Open 640x480 I420 and go to `state`; running, `reads` reads are posted (frames are only
    // processed while reads wait for them).
    void openAndRun(KSSTATE state, unsigned reads = 4) {
        Bytes f;
        ASSERT_EQ(client->chooseFormat(host::Subtype::I420, 640, 480, 30, &f), STATUS_SUCCESS);
        ASSERT_EQ(client->open(f), STATUS_SUCCESS);
        if (state == KSSTATE_RUN) {
            ASSERT_EQ(client->run(reads), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(rig->host().setStreamState(client->stream(), KSSTATE_PAUSE), STATUS_SUCCESS);
        }
    }
};

// ---- The sets' edge cases ----------------------------------------------------------------------

struct EdgeCase {
    const char* name;
    std::string reg;  // registry beyond the installation
    std::function<void(Properties&)> check;
};

class PropertyEdges : public Properties, public ::testing::WithParamInterface<EdgeCase> {};

// The record of quality steps 10000, 7500 and 5000 at high speed.
const std::string kThreeSteps = "\"StepInfo\"=hex:03,00,64,4b,32,00,00,00,00,00,00,00";

const EdgeCase kEdgeCases[] = {
    {"BrightnessNotEnabledIsNeitherGettableNorSettable",
     DeviceSubkey("Settings\\VideoProcAmp\\Brightness", "\"Enable\"=dword:00000000"),
     [](Properties& t) {
         host::PublishedItem item;
         ASSERT_TRUE(t.client->publishedItem(PROPSETID_VIDCAP_VIDEOPROCAMP, 0, &item));
         EXPECT_FALSE(item.get);
         EXPECT_FALSE(item.set_);
         ASSERT_TRUE(t.client->publishedItem(PROPSETID_VIDCAP_VIDEOPROCAMP, 1, &item));
         EXPECT_TRUE(item.get && item.set_ && item.ranged);
         EXPECT_EQ(item.maximum, 10);
         EXPECT_EQ(item.defaultValue, 5);
         Bytes d;
         EXPECT_EQ(t.get(PROPSETID_VIDCAP_VIDEOPROCAMP, 0, kControlPropertySize, &d), STATUS_NOT_SUPPORTED);
     }},
    {"BrightnessAboveMaximumIsRefusedAndKept", "",
     [](Properties& t) {
         Bytes d;
         ASSERT_EQ(t.get(PROPSETID_VIDCAP_VIDEOPROCAMP, 0, kControlPropertySize, &d), STATUS_SUCCESS);
         EXPECT_EQ(At32(d, 24), 50);
         Put32(d, 24, 101);
         EXPECT_EQ(t.set(PROPSETID_VIDCAP_VIDEOPROCAMP, 0, &d), STATUS_INVALID_PARAMETER);
         EXPECT_EQ(t.context()->pictureControls[0].CurVal, 50);
         Put32(d, 24, 100);
         EXPECT_EQ(t.set(PROPSETID_VIDCAP_VIDEOPROCAMP, 0, &d), STATUS_SUCCESS);
         EXPECT_EQ(t.context()->pictureControls[0].CurVal, 100);
     }},
    {"QualityBetweenStepsSelectsTheHigherAndFails", DeviceSubkey("Settings\\VideoCompres\\HighSpeed", kThreeSteps),
     [](Properties& t) {
         Bytes d;
         ASSERT_EQ(t.get(PROPSETID_VIDCAP_VIDEOCOMPRESSION, kCompressionQuality, kCompressionValueSize, &d), STATUS_SUCCESS);
         EXPECT_EQ(At32(d, 28), 10000);
         Put32(d, 28, 6000);
         EXPECT_EQ(t.set(PROPSETID_VIDCAP_VIDEOCOMPRESSION, kCompressionQuality, &d), STATUS_INVALID_PARAMETER);
         EXPECT_EQ(t.context()->videoCompression[0].CurrentStep, 1u);
         Put32(d, 28, 5000);
         EXPECT_EQ(t.set(PROPSETID_VIDCAP_VIDEOCOMPRESSION, kCompressionQuality, &d), STATUS_SUCCESS);
         EXPECT_EQ(t.context()->videoCompression[0].CurrentStep, 2u);
         // Written to the registry at once.
         UCHAR info[12] = {};
         ReadDeviceBytes(t.context()->registryDevice, "Settings\\VideoCompres\\HighSpeed", "StepInfo", info, sizeof info);
         EXPECT_EQ(info[1], 2);
         Put32(d, 28, 20000);  // above the first step: step 0, refused
         EXPECT_EQ(t.set(PROPSETID_VIDCAP_VIDEOCOMPRESSION, kCompressionQuality, &d), STATUS_INVALID_PARAMETER);
         EXPECT_EQ(t.context()->videoCompression[0].CurrentStep, 0u);
         Put32(d, 28, 100);  // below the last: the last step, refused
         EXPECT_EQ(t.set(PROPSETID_VIDCAP_VIDEOCOMPRESSION, kCompressionQuality, &d), STATUS_INVALID_PARAMETER);
         EXPECT_EQ(t.context()->videoCompression[0].CurrentStep, 2u);
     }},
    {"FrameRatesOf640AreListedLongestIntervalFirst", "",
     [](Properties& t) {
         // The installation's 640-wide entry offers 30, 20, 15, 12, 10 and 5 frames per second.
         Bytes p = Properties::WidthRecord(kVideoControlFrameRates, 640, kFrameRatesPropertySize);
         uint32_t needed = 0;
         EXPECT_EQ(t.client->property(false, p.data(), static_cast<uint32_t>(p.size()), nullptr, 0, &needed),
                   STATUS_BUFFER_OVERFLOW);
         ASSERT_EQ(needed, 56u);
         Bytes d(needed, 0);
         ASSERT_EQ(t.client->property(false, p.data(), static_cast<uint32_t>(p.size()), d.data(), needed, nullptr),
                   STATUS_SUCCESS);
         EXPECT_EQ(At32(d, 0), 48);
         EXPECT_EQ(At32(d, 4), 6);
         const int64_t expected[] = {2000000, 1000000, 833333, 666666, 500000, 333333};
         for (int i = 0; i < 6; ++i) EXPECT_EQ(At64(d, 8 + 8 * i), expected[i]) << i;
         Bytes none = Properties::WidthRecord(kVideoControlFrameRates, 642, kFrameRatesPropertySize);
         EXPECT_EQ(t.client->property(false, none.data(), kFrameRatesPropertySize, d.data(), needed, nullptr),
                   STATUS_NOT_SUPPORTED);
     }},
    {"ActualFrameRateReportsTheStreamInterval", "",
     [](Properties& t) {
         t.openAndRun(KSSTATE_RUN);
         Bytes p = Properties::WidthRecord(kVideoControlActualFrameRate, 640, kActualFrameRateSize);
         Bytes d(kActualFrameRateSize, 0);
         ASSERT_EQ(t.client->property(false, p.data(), kActualFrameRateSize, d.data(), kActualFrameRateSize, nullptr),
                   STATUS_SUCCESS);
         EXPECT_EQ(At64(d, 40), 333333);
         EXPECT_EQ(At64(d, 48), 333333);
     }},
    {"FrameGrabWhilePausedAnswersAtOnce", "",
     [](Properties& t) {
         t.openAndRun(KSSTATE_PAUSE);
         Bytes d;
         EXPECT_EQ(t.get(PROPSETID_CAMERA_CUSTOM_SERVICES, custom_service::FrameGrab,
                         t.context()->ImageBufferSize + kFrameGrabHeaderSize, &d),
                   STATUS_SUCCESS);
         EXPECT_EQ(d[24], kGrabNotRunning);
     }},
    {"FrameGrabWhileRunningCopiesTheNextFrame", "",
     [](Properties& t) {
         t.openAndRun(KSSTATE_RUN);
         // The grab waits for a processed frame, and frames are processed only for waiting
         // reads: the application keeps reading while the grab waits.
         Bytes d;
         NTSTATUS status = STATUS_PENDING;
         std::atomic<bool> done{false};
         std::thread grab([&] {
             status = t.get(PROPSETID_CAMERA_CUSTOM_SERVICES, custom_service::FrameGrab,
                            t.context()->ImageBufferSize + kFrameGrabHeaderSize, &d);
             done = true;
         });
         host::Frame frame;
         while (!done && t.client->next(&frame, 10.0)) {
         }
         grab.join();
         ASSERT_EQ(status, STATUS_SUCCESS);
         EXPECT_EQ(d[24], kGrabDone);
         EXPECT_EQ(d[25], 4);  // I420
         EXPECT_EQ(d[26], 0);  // 640x480
         EXPECT_EQ(At32(d, 28), 480);
         EXPECT_EQ(At32(d, 32), 640);
         EXPECT_EQ(At32(d, 36), 640 * 480 * 3 / 2);
     }},
    {"Setting19SetsBit5Of8175Then8173", "",
     [](Properties& t) {
         t.rig->camera().clearRequestLog();
         ASSERT_EQ(t.setCustom(19, 1), STATUS_SUCCESS);
         std::vector<uint16_t> writes;
         for (const auto& e : t.rig->camera().requestLog())
             if (!e.in && e.value == 0x0013) writes.push_back(e.index);
         EXPECT_EQ(writes, (std::vector<uint16_t>{0x8175, 0x8173}));
         EXPECT_TRUE(t.rig->camera().bridgeRegister(0x8175) & 0x20);
         EXPECT_TRUE(t.rig->camera().bridgeRegister(0x8173) & 0x20);
         // A refused value changes neither the block nor the bridge.
         t.rig->camera().clearRequestLog();
         EXPECT_EQ(t.setCustom(19, 2), STATUS_INVALID_PARAMETER);
         EXPECT_EQ(t.context()->customSettings[19].CurVal, 1);
         EXPECT_TRUE(t.rig->camera().requestLog().empty());
     }},
    {"SnapshotButtonLatchedPressReadsElevenWithoutAStream",
     DeviceSubkey("", "\"SnapshotPos\"=dword:00000001"),
     [](Properties& t) {
         Bytes d;
         ASSERT_EQ(t.get(PROPSETID_CAMERA_CUSTOM_SERVICES, custom_service::SnapshotButton, kServiceSmallSize, &d),
                   STATUS_SUCCESS);
         EXPECT_EQ(d[24], kButtonUp);
         t.rig->camera().pressButton(true);
         ASSERT_EQ(t.get(PROPSETID_CAMERA_CUSTOM_SERVICES, custom_service::SnapshotButton, kServiceSmallSize, &d),
                   STATUS_SUCCESS);
         EXPECT_EQ(d[24], kButtonPressedIdle);
     }},
    {"SnapshotButtonLevelInputReportsOnlyTheEdge", DeviceSubkey("", "\"SnapshotPos\"=dword:00000000"),
     [](Properties& t) {
         t.rig->camera().pressButton(true);
         Bytes d;
         ASSERT_EQ(t.get(PROPSETID_CAMERA_CUSTOM_SERVICES, custom_service::SnapshotButton, kServiceSmallSize, &d),
                   STATUS_SUCCESS);
         EXPECT_EQ(d[24], kButtonPressedIdle);
         ASSERT_EQ(t.get(PROPSETID_CAMERA_CUSTOM_SERVICES, custom_service::SnapshotButton, kServiceSmallSize, &d),
                   STATUS_SUCCESS);
         EXPECT_EQ(d[24], kButtonUp);  // still held: no new press
     }},
};

TEST_P(PropertyEdges, Case) {
    sim::CameraConfig config;
    const std::string name = GetParam().name;
    // The button wiring each snapshot position reads.
    if (name.find("Latched") != std::string::npos) config.buttonWiring = 3;
    if (name.find("LevelInput") != std::string::npos) config.buttonWiring = 1;
    plugInWith(GetParam().reg, config);
    if (HasFatalFailure()) return;
    GetParam().check(*this);
}

INSTANTIATE_TEST_SUITE_P(Sets, PropertyEdges, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase>& i) { return std::string(i.param.name); });

// ---- Refusals ------------------------------------------------------------------------------------

// A register-access request of `count` items of `width` bytes, to be stored.
Bytes RegisterAccess(uint8_t write, uint8_t operation, uint8_t count, uint8_t width) {
    Bytes d(kRegisterAccessSize, 0);
    d[kRegisterAccessStoreOffset] = 1;
    d[kRegisterAccessWriteOffset] = write;
    d[kRegisterAccessOperationOffset] = operation;
    d[kRegisterAccessCountOffset] = count;
    d[kRegisterAccessWidthOffset] = width;
    return d;
}

TEST_F(Properties, MalformedRequestsAreRefusedWithTheirStatus) {
    plugInWith();
    Bytes d;
    EXPECT_EQ(get(KSCATEGORY_VIDEO, 0, 64, &d), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(get(PROPSETID_VIDCAP_VIDEOPROCAMP, 9, kControlPropertySize, &d), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(get(PROPSETID_CAMERA_CUSTOM_SETTINGS, 20, kCustomSettingPropertySize, &d), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(get(PROPSETID_CAMERA_CUSTOM_SERVICES, 36, 64, &d), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(get(PROPSETID_CAMERA_CUSTOM_SERVICES, custom_service::UnusedFlag, kServiceSmallSize, &d),
              STATUS_NOT_SUPPORTED);
    d.assign(kServiceSmallSize, 0);
    EXPECT_EQ(set(PROPSETID_CAMERA_CUSTOM_SERVICES, custom_service::StreamingState, &d), STATUS_NOT_SUPPORTED);
    d.assign(kCompressionValueSize, 0);
    EXPECT_EQ(set(PROPSETID_VIDCAP_VIDEOCOMPRESSION, kCompressionKeyFrameRate, &d), STATUS_NOT_SUPPORTED);
    // Compression requests name stream 0 only.
    Put32(d, 24, 1);
    EXPECT_EQ(client->getProperty(PROPSETID_VIDCAP_VIDEOCOMPRESSION, kCompressionQuality, kCompressionValueSize, &d),
              STATUS_INVALID_PARAMETER);

    // Register access: at most 32 items and 64 data bytes; a refused request replaces nothing.
    Bytes good = RegisterAccess(0, 0x14, 1, 1);
    good[kRegisterAccessAddressOffset] = 0x75;
    good[kRegisterAccessAddressOffset + 1] = 0x81;
    ASSERT_EQ(set(PROPSETID_CAMERA_CUSTOM_SERVICES, custom_service::RegisterAccess, &good), STATUS_SUCCESS);
    for (auto [count, width] : {std::pair<uint8_t, uint8_t>{33, 1}, {32, 3}, {17, 4}, {255, 255}}) {
        Bytes bad = RegisterAccess(1, 0x13, count, width);
        EXPECT_EQ(set(PROPSETID_CAMERA_CUSTOM_SERVICES, custom_service::RegisterAccess, &bad), STATUS_INVALID_PARAMETER)
            << int(count) << "x" << int(width);
    }
    EXPECT_EQ(context()->registerAccess.count, 1);
    EXPECT_EQ(context()->registerAccess.addresses[0], 0x8175);

    // EEPROM: a length past its end writes nothing and reports "Result" 1.
    rig->camera().clearRequestLog();
    Bytes eeprom(kEepromRequestSize, 0);
    eeprom[24] = 1;
    Put32(eeprom, kEepromLengthOffset, 4097);
    EXPECT_EQ(set(PROPSETID_CAMERA_CUSTOM_SERVICES, custom_service::Eeprom, &eeprom), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(rig->camera().requestLog().empty());
    EXPECT_EQ(ReadStatusValue(kBridgeEepromKey, "Result", 7), 1u);

    // A property buffer without a whole header names no set at all.
    Bytes data(kControlPropertySize, 0xA5);
    Bytes shortProperty(sizeof(KSPROPERTY) - 1, 0);
    EXPECT_EQ(client->property(false, shortProperty.data(), static_cast<uint32_t>(shortProperty.size()), data.data(),
                               static_cast<uint32_t>(data.size()), nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(data, Bytes(kControlPropertySize, 0xA5));
}

// ---- Every short buffer of every item ------------------------------------------------------------

struct Probe {
    GUID set;
    uint32_t id;
    bool setOp;
    uint32_t needed;      // data bytes the item needs
    uint32_t property;    // property bytes sent (a whole record)
};

// Sizes to try below `needed`: all of them, except for the frame grab's picture-sized buffer
// (megabytes), where the first 4096, the last 16 and a sparse stride between stand for the rest:
// the item makes one comparison whatever the size.
std::vector<uint32_t> ShortSizes(uint32_t needed) {
    std::vector<uint32_t> sizes;
    for (uint32_t s = 0; s < needed; ++s)
        if (needed <= 8192 || s < 4096 || s + 16 >= needed || s % 262139 == 0) sizes.push_back(s);
    return sizes;
}

// Operations the services set advertises but answers STATUS_NOT_SUPPORTED, before any size check.
bool ServiceRefuses(const Probe& p) {
    if (!IsEqualGUID(p.set, PROPSETID_CAMERA_CUSTOM_SERVICES)) return false;
    using namespace custom_service;
    const std::vector<uint32_t> refused = p.setOp ? std::vector<uint32_t>{SnapshotButton, Nothing, FrameGrab, GetSingleRegister, Constant2}
                                                  : std::vector<uint32_t>{UnusedFlag, SetSingleRegister, Eeprom};
    return std::find(refused.begin(), refused.end(), p.id) != refused.end();
}

TEST_F(Properties, EveryShortBufferIsRefusedWithNothingWritten) {
    plugInWith();
    // Every item the driver publishes, get and (where offered) set.
    std::vector<Probe> probes;
    for (const host::PublishedItem& item : client->publishedItems()) {
        const bool frameRates = IsEqualGUID(item.set, PROPSETID_VIDCAP_VIDEOCONTROL) && item.id == kVideoControlFrameRates;
        const uint32_t needed = frameRates ? 56 : item.minData;
        const uint32_t property = std::max<uint32_t>(item.minProperty, 56);
        if (item.get) probes.push_back({item.set, item.id, false, needed, property});
        if (item.set_) probes.push_back({item.set, item.id, true, needed, property});
    }
    ASSERT_GE(probes.size(), 60u);
    constexpr size_t kGuard = 32;
    constexpr uint8_t kFill = 0xA5;
    for (const Probe& p : probes) {
        Bytes property(p.property, 0);
        const KSPROPERTY h{p.set, p.id, p.setOp ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
        std::memcpy(property.data(), &h, sizeof h);
        Put32(property, 32, 640);  // the width a video-control request asks about
        for (uint32_t size : ShortSizes(p.needed)) {
            Bytes buffer(kGuard + size + kGuard, kFill);
            uint32_t reported = 0;
            const NTSTATUS status = client->property(p.setOp, property.data(), static_cast<uint32_t>(property.size()),
                                                     buffer.data() + kGuard, size, &reported);
            SCOPED_TRACE(::testing::Message() << "id " << p.id << (p.setOp ? " set" : " get") << " size " << size);
            if (ServiceRefuses(p)) {
                ASSERT_EQ(status, STATUS_NOT_SUPPORTED);
            } else {
                ASSERT_EQ(status, size == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL);
                ASSERT_EQ(reported, p.needed);
            }
            ASSERT_EQ(buffer, Bytes(buffer.size(), kFill));
        }
        // A property buffer too short for its header, or for the width a video-control request
        // reads, with a data buffer of the whole size: refused, the data untouched.
        const bool readsWidth = IsEqualGUID(p.set, PROPSETID_VIDCAP_VIDEOCONTROL) &&
                                (p.id == kVideoControlActualFrameRate || p.id == kVideoControlFrameRates);
        for (uint32_t size = 0; size < (readsWidth ? 36u : 24u); ++size) {
            Bytes data(p.needed, kFill);
            SCOPED_TRACE(::testing::Message() << "id " << p.id << (p.setOp ? " set" : " get") << " property " << size);
            const NTSTATUS status =
                client->property(p.setOp, property.data(), size, data.data(), static_cast<uint32_t>(data.size()), nullptr);
            if (size >= 24 && ServiceRefuses(p)) continue;
            ASSERT_EQ(status, STATUS_INVALID_PARAMETER);
            ASSERT_EQ(data, Bytes(data.size(), kFill));
        }
    }
}

}  // namespace
