// The register lists are data: however their tables are written, each sensor's initialisation
// and standby must send the bridge and the sensor the same writes in the same order under every
// condition the lists name. A fingerprint of the whole sequence per sensor guards that.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "imaging/device_handle.h"
#include "imaging/library.h"
#include "imaging/registry_access.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "sensors/sensor_init.h"

namespace {

// Every write the library makes through the bridge routines, folded into an FNV-1a hash.
struct Recorder {
    // Kept as the first member: Self casts the handle, which is this field's address, back to the
    // whole Recorder, so the two addresses must coincide.
    LibDevice device;
    uint64_t hash = 1469598103934665603ull;
    uint64_t writes = 0;
    // While false, add drops the write entirely, so the writes made by KV_Initialize, KV_DspInit
    // and KV_UnInitialize count toward neither the hash nor the write count; only each condition's
    // init and standby do.
    bool on = false;

    // Each write becomes 16 bytes: the four words, each lowest byte first, are XORed in and then
    // multiplied by the FNV prime. For example, Write(reg 0x10, value 5) feeds 01 00 00 00, 10 00
    // 00 00, 05 00 00 00, 00 00 00 00. Because of the multiply, swapping two writes or two bytes
    // changes the result.
    void add(uint32_t kind, uint32_t a, uint32_t b, uint32_t c) {
        if (!on) return;
        ++writes;
        for (uint32_t word : {kind, a, b, c})
            for (int i = 0; i < 4; ++i) {
                hash ^= (word >> (8 * i)) & 0xFF;
                hash *= 1099511628211ull;
            }
    }
    static Recorder* Self(LibDeviceHandle h) { return reinterpret_cast<Recorder*>(h); }
    // Reads are neither counted nor hashed and always yield 0, so any read-modify-write in a list
    // starts from zero on every run.
    static NTSTATUS Read(LibDeviceHandle, USHORT, UCHAR* value) {
        *value = 0;
        return STATUS_SUCCESS;
    }
    static NTSTATUS Write(LibDeviceHandle h, USHORT reg, UCHAR value) {
        Self(h)->add(1, reg, value, 0);
        return STATUS_SUCCESS;
    }
    // The first word, 2 here and 3 for Sensor16, tells the two sensor write widths and the bridge
    // write (1) apart. Without it, writes with the same numbers would hash alike.
    static NTSTATUS Sensor8(LibDeviceHandle h, UCHAR bus, UCHAR reg, UCHAR value) {
        Self(h)->add(2, bus, reg, value);
        return STATUS_SUCCESS;
    }
    static NTSTATUS Sensor16(LibDeviceHandle h, UCHAR bus, UCHAR reg, USHORT value) {
        Self(h)->add(3, bus, reg, value);
        return STATUS_SUCCESS;
    }
};
const BridgeRegisterRoutines kRecording = {&Recorder::Read, &Recorder::Write, &Recorder::Sensor8, &Recorder::Sensor16};

// The conditions a list item may depend on.
struct Condition {
    // The defaults form the single condition used for sensor types the switch below does not list.
    // Each case varies only the fields its sensor type reads.
    UCHAR lensType = 0;
    UCHAR snapItem = 0;
    ULONG boardType = 0;
    ULONG busMode = 2;
    ULONG outFormat = 1;
    UCHAR adc = 0;
    UCHAR gammaType = 0;
    ULONG outWidth = 640;
    ULONG sensorWidth = 640, sensorHeight = 480;
    ULONG lightFrequency = 2;
};

struct ListCase {
    const char* name;
    ULONG registryCode;
    uint64_t fingerprint;
    uint64_t writes;
};

// The switch is on the library's SensorType, not the registry code. It yields 8 conditions for
// 67/74, 16 for 113 and 71, 48 for 121 (3 boards by 8 sizes by 2 frequencies), 6 for 73/231 and 1
// otherwise. Their order is part of the fingerprint.
std::vector<Condition> ConditionsFor(ULONG sensorType) {
    std::vector<Condition> all;
    Condition base;
    switch (sensorType) {
    case 67:
    case 74:
        for (UCHAR lens : {0, 40})
            for (UCHAR snap : {0, 2})
                for (ULONG board : {0u, 16u}) {
                    Condition k = base;
                    k.lensType = lens;
                    k.snapItem = snap;
                    k.boardType = board;
                    all.push_back(k);
                }
        break;
    case 113:
        for (auto [w, h] : {std::pair{1280u, 1024u}, {1280u, 960u}, {1280u, 800u}, {640u, 480u}})
            for (ULONG out : {1280u, 640u})
                for (UCHAR gamma : {0, 1}) {
                    Condition k = base;
                    k.sensorWidth = w;
                    k.sensorHeight = h;
                    k.outWidth = out;
                    k.gammaType = gamma;
                    all.push_back(k);
                }
        break;
    case 71:
        for (ULONG bus : {1u, 2u})
            for (ULONG format : {0u, 1u})
                for (UCHAR adc : {0, 1, 2, 3}) {
                    Condition k = base;
                    k.busMode = bus;
                    k.outFormat = format;
                    k.adc = adc;
                    all.push_back(k);
                }
        break;
    case 121:
        for (ULONG board : {0u, 11u, 19u})
            for (auto [w, h] : {std::pair{1024u, 768u}, {1280u, 480u}, {1280u, 800u}, {1280u, 960u}, {1280u, 1024u},
                                {1280u, 1200u}, {1280u, 720u}, {640u, 480u}})
                for (ULONG light : {1u, 2u}) {
                    Condition k = base;
                    k.boardType = board;
                    k.sensorWidth = w;
                    k.sensorHeight = h;
                    k.lightFrequency = light;
                    all.push_back(k);
                }
        break;
    case 73:
    case 231:
        // Only the width varies here, so sensorHeight stays at the default 480.
        for (ULONG w : {800u, 1600u, 1024u})
            for (ULONG light : {1u, 2u}) {
                Condition k = base;
                k.sensorWidth = w;
                k.lightFrequency = light;
                all.push_back(k);
            }
        break;
    default: all.push_back(base); break;
    }
    return all;
}

class RegisterLists : public ::testing::TestWithParam<ListCase> {};

TEST_P(RegisterLists, WriteTheSameSequenceUnderEveryCondition) {
    const ListCase k = GetParam();
    platform::RegistryReset();
    platform::ClockSpeedScope fast(100.0);
    RegWriteDword(libreg::ServiceKey, "SensorType", k.registryCode);
    // The device is built holding the recording routines, so every bridge and sensor write the
    // library makes lands in add.
    Recorder recorder{{&kRecording}};
    LibBlock block{nullptr};
    LibDeviceHandle handle = &recorder.device;
    ASSERT_EQ(KV_Initialize(handle, &block), 1);
    ASSERT_EQ(KV_DspInit(handle, &block), 1);
    LibConfig* c = block.context->Config;
    SensorOps* ops = block.context->Ops;
    const SensorInit* init = FindSensorInit(c->SensorType);
    ASSERT_NE(init, nullptr);
    // The ops must be installed before the loop, because they supply the sleepSensor called after
    // each init.
    init->installOps(ops);
    // The hash keeps accumulating across conditions, so the fingerprint covers every condition's
    // init-then-standby sequence in order.
    for (const Condition& cond : ConditionsFor(c->SensorType)) {
        c->LensType = cond.lensType;
        c->SnapItem = cond.snapItem;
        c->BoardType = cond.boardType;
        c->BusMode = cond.busMode;
        c->OutFormat = cond.outFormat;
        c->Adc = cond.adc;
        c->GammaType = cond.gammaType;
        c->OutWidth = cond.outWidth;
        c->SensorWidth = cond.sensorWidth;
        c->SensorHeight = cond.sensorHeight;
        // The light frequency is read from the ops, not the config, so it is set there.
        ops->LightFrequency = cond.lightFrequency;
        recorder.on = true;
        init->initSensor(handle, &block);
        ops->sleepSensor(handle, &block);
        recorder.on = false;
    }
    KV_UnInitialize(handle, &block);
    platform::RegistryReset();
    char got[64];
    // Formatted the way the table writes it, so a failing run prints a value that can be compared
    // with its row directly.
    std::snprintf(got, sizeof got, "0x%016llx", static_cast<unsigned long long>(recorder.hash));
    EXPECT_EQ(recorder.writes, k.writes);
    EXPECT_EQ(recorder.hash, k.fingerprint) << "sequence fingerprint " << got;
}

// clang-format off
const ListCase kLists[] = {
    {"OV7660",     12, 0x7218b32ee51da063, 404},
    {"OV7670",     46, 0x11a857e1b53c1d63, 808},
    {"OV7725",     55, 0x61f79b9e8c2a7924, 57},
    {"OV9650",     10, 0x2564ab1fcf56bb23, 1184},
    {"PO1030",     21, 0x65bb17e3d4771aa3, 872},
    {"S5K4AAFX",   36, 0x0233e411810a69c1, 2608},
    {"S5K83AFX",   45, 0xf34f5473ff4b1863, 306},
    {"S5K4B1FX04", 51, 0x7f305528f3ab9da7, 374},
    {"SOC360",     57, 0x14650fb0739d0383, 0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Sensors, RegisterLists, ::testing::ValuesIn(kLists),
                         [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

}  // namespace
