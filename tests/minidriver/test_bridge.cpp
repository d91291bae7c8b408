// The bridge register protocol on a configured device: batches, sensor sequences, removal,
// concurrency, EEPROM and the registry-addressed debug access.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "support/fw_rig.h"
#include "platform/irql.h"
#include "platform/registry.h"
#include "platform/thread.h"

using fwtest::FwRig;
using fwtest::LogEntry;

namespace {

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        platform::RegistryReset();
        ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
        rig.camera.clearLog();
    }
    std::vector<LogEntry> outRequests() const {
        std::vector<LogEntry> out;
        for (auto& e : rig.camera.log())
            if (!e.in) out.push_back(e);
        return out;
    }
    FwRig rig;
};

ULONG EepromResult();

TEST_F(Bridge, OneByteSensorWriteIsOneBatchOf24Bytes) {
    EXPECT_EQ(WriteSensorRegister8(rig.handle(), 0x42, 0x11, 0x80), STATUS_SUCCESS);
    auto log = rig.camera.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].in);
    EXPECT_EQ(log[0].request, 0x04);
    EXPECT_EQ(log[0].value, 0x0019);
    EXPECT_EQ(log[0].index, 0);
    const std::vector<UCHAR> want = {0x23, 0x74, 0x81, 0x06, 0x23, 0x62, 0x81, 0x80, 0x13, 0x6A, 0x81, 0x42,
                                     0x13, 0x6B, 0x81, 0x11, 0x13, 0x6C, 0x81, 0x80, 0x13, 0x68, 0x81, 0x11};
    EXPECT_EQ(log[0].data, want);
}

TEST_F(Bridge, TwoByteSensorWriteSendsTheHighByteFirst) {
    EXPECT_EQ(WriteSensorRegister16(rig.handle(), 0xBA, 0x09, 0x1234), STATUS_SUCCESS);
    auto log = rig.camera.log();
    ASSERT_EQ(log.size(), 1u);
    const std::vector<UCHAR> want = {0x23, 0x74, 0x81, 0x06, 0x23, 0x62, 0x81, 0x80, 0x13, 0x6A,
                                     0x81, 0xBA, 0x13, 0x6B, 0x81, 0x09, 0x13, 0x6C, 0x81, 0x12,
                                     0x13, 0x6C, 0x81, 0x34, 0x13, 0x68, 0x81, 0x12};
    EXPECT_EQ(log[0].data, want);
}

TEST_F(Bridge, SensorCountOutsideOneToFourSendsNothing) {
    UCHAR bytes[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(BridgeCommand(rig.bridge(), TRUE, BRIDGE_CMD_SENSOR_WRITE, 0, 0x0142, bytes), STATUS_SUCCESS);
    EXPECT_EQ(BridgeCommand(rig.bridge(), TRUE, BRIDGE_CMD_SENSOR_WRITE, 5, 0x0142, bytes), STATUS_SUCCESS);
    EXPECT_TRUE(rig.camera.log().empty());
    EXPECT_EQ(BridgeCommand(rig.bridge(), TRUE, BRIDGE_CMD_SENSOR_WRITE_ALT, 4, 0x0142, bytes), STATUS_SUCCESS);
    auto log = rig.camera.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].data.size(), 36u);
    EXPECT_EQ(log[0].data.back(), 0x94);
}

TEST_F(Bridge, RegisterReadAndWriteAreOneRequestEach) {
    rig.camera.setReg(0x8176, 0x48);
    UCHAR value = 0;
    EXPECT_EQ(ReadBridgeRegister(rig.handle(), 0x8176, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x48);
    EXPECT_EQ(WriteBridgeRegister(rig.handle(), 0x8177, 0x08), STATUS_SUCCESS);
    EXPECT_EQ(rig.camera.reg(0x8177), 0x08);
    auto log = rig.camera.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].in);
    EXPECT_EQ(log[0].value, 0x0014);
    EXPECT_EQ(log[0].index, 0x8176);
    EXPECT_EQ(log[1].value, 0x0019);
    EXPECT_EQ(log[1].data, (std::vector<UCHAR>{0x13, 0x77, 0x81, 0x08}));
    EXPECT_EQ(IsDevicePresent(rig.bridge()), 1u);
}

TEST_F(Bridge, AfterRemovalTheNextCallFailsWithoutARequest) {
    rig.bus.surpriseRemove(rig.pdo);
    EXPECT_EQ(WriteBridgeRegister(rig.handle(), 0x8177, 1), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(rig.bridge()->deviceGone, 1);
    size_t before = rig.bus.statistics().controlRequests;
    UCHAR value = 0;
    EXPECT_EQ(ReadBridgeRegister(rig.handle(), 0x8140, &value), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(IsDevicePresent(rig.bridge()), 0u);
    EXPECT_EQ(rig.bus.statistics().controlRequests, before);
    EXPECT_TRUE(rig.camera.log().empty());
}

TEST_F(Bridge, ShortReplyIsAnErrorAndLeavesTheCallersValue) {
    rig.camera.setReg(0x8176, 0x48);
    rig.camera.shortReads = 1;
    UCHAR value = 0x5A;
    EXPECT_EQ(ReadBridgeRegister(rig.handle(), 0x8176, &value), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(ReadBridgeRegister(rig.handle(), 0x8176, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x48);
    std::vector<UCHAR> eeprom(16, 0x77);
    rig.camera.shortReads = 1;
    EXPECT_EQ(BridgeEepromRead(rig.bridge(), eeprom.data(), 16), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(eeprom, std::vector<UCHAR>(16, 0x77));
}

// A transfer that ends with the device removed (not only "not connected") marks the device gone:
// the next call fails at once without a request.
// The bridge's own reading of the bus status is under test here, so the host does not pass the
// removal on: its surprise-removal request, sent from a worker, would mark the device gone first.
TEST(BridgeRemoval, DeviceRemovedStatusMarksTheDeviceGone) {
    platform::RegistryReset();
    FwRig rig({}, platform::streamclass::HostOptions{.forwardRemoval = false});
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    EXPECT_EQ(rig.bridge()->deviceGone, 0);
    rig.bus.surpriseRemove(rig.pdo, STATUS_DEVICE_REMOVED);
    UCHAR value = 0;
    EXPECT_EQ(ReadBridgeRegister(rig.handle(), 0x8140, &value), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(rig.bridge()->deviceGone, 1);
    const size_t before = rig.bus.statistics().controlRequests;
    EXPECT_EQ(WriteBridgeRegister(rig.handle(), 0x8177, 1), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(rig.bus.statistics().controlRequests, before);
}

// The first failing write ends an EEPROM write: nothing after it is sent, and "Result" says 1.
TEST_F(Bridge, EepromWriteStopsAtTheFirstFailure) {
    std::vector<UCHAR> data = {0x10, 0x20, 0x30, 0x40};
    rig.camera.failRequestsWith = 1;
    EXPECT_FALSE(NT_SUCCESS(BridgeEepromOperation(rig.bridge(), BRIDGE_EEPROM_WRITE, data.data(), 4)));
    EXPECT_EQ(EepromResult(), 1u);
    EXPECT_EQ(outRequests().size(), 1u);
    EXPECT_EQ(rig.camera.eeprom(1), 0x00);
}

TEST_F(Bridge, TwoThreadsGiveWholeTransactions) {
    constexpr int kWrites = 20;
    auto writer = [&](UCHAR bus) {
        for (int i = 0; i < kWrites; ++i) WriteSensorRegister8(rig.handle(), bus, static_cast<UCHAR>(i), 0x55);
    };
    std::thread a(writer, 0x42), b(writer, 0x60);
    a.join();
    b.join();
    auto log = outRequests();
    ASSERT_EQ(log.size(), 2u * kWrites);
    for (auto& e : log) {
        ASSERT_EQ(e.data.size(), 24u);
        EXPECT_TRUE(e.data[11] == 0x42 || e.data[11] == 0x60);
    }
    EXPECT_EQ(rig.bridge()->transactionBusy, 0);
}

// True once the thread `tid` of this process sleeps (waits or is delayed) rather than runs.
bool ThreadSleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');  // the state follows the command name in parentheses
    return end != std::string::npos && end + 2 < line.size() && (line[end + 2] == 'S' || line[end + 2] == 'D');
}

// One transaction is in flight when the device goes away under it; a second caller, which came
// while it was in flight, must wait for it and then fail at once, without a request of its own.
TEST_F(Bridge, CallerWaitingForTheTransactionFailsWithoutARequestWhenTheDeviceWentAway) {
    rig.camera.failStatus = USBD_STATUS_PENDING;  // the device does not answer the first request
    rig.camera.failRequestsWith = 1;
    std::atomic<NTSTATUS> first{STATUS_PENDING}, second{STATUS_PENDING};
    std::thread a([&] { first = WriteBridgeRegister(rig.handle(), 0x8177, 1); });
    for (int i = 0; i < 1000 && rig.camera.log().empty(); ++i) {
        LARGE_INTEGER step = RelativeMs(1);
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    ASSERT_EQ(rig.camera.log().size(), 1u);  // the device has it and does not answer

    std::atomic<pid_t> tid{0};
    std::thread b([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        UCHAR value = 0;
        second = ReadBridgeRegister(rig.handle(), 0x8140, &value);
    });
    // Once the second caller sleeps it is past its first look at the device: it waits for the
    // transaction in flight.
    while (tid.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 100000 && !ThreadSleeps(tid.load()) && second.load() == STATUS_PENDING; ++i)
        std::this_thread::yield();

    rig.bus.surpriseRemove(rig.pdo, STATUS_DEVICE_REMOVED);
    a.join();
    b.join();
    EXPECT_EQ(first.load(), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(second.load(), STATUS_DEVICE_NOT_CONNECTED);
    ASSERT_EQ(rig.camera.log().size(), 1u);  // the first request only
    EXPECT_EQ(rig.bridge()->transactionBusy, 0);
}

ULONG EepromResult() {
    ULONG result = 99;
    RegReadDword(kBridgeEepromKey, "Result", &result);
    return result;
}

TEST_F(Bridge, EepromWriteThenVerifyReportsTheResult) {
    std::vector<UCHAR> data = {0x10, 0x20, 0x30, 0x40};
    EXPECT_EQ(BridgeEepromOperation(rig.bridge(), BRIDGE_EEPROM_WRITE, data.data(), 4), STATUS_SUCCESS);
    EXPECT_EQ(EepromResult(), 0u);
    EXPECT_EQ(rig.camera.eeprom(2), 0x30);
    EXPECT_EQ(BridgeEepromOperation(rig.bridge(), BRIDGE_EEPROM_VERIFY, data.data(), 4), STATUS_SUCCESS);
    EXPECT_EQ(EepromResult(), 0u);
    rig.camera.setEeprom(3, 0x41);  // one byte differs
    EXPECT_EQ(BridgeEepromOperation(rig.bridge(), BRIDGE_EEPROM_VERIFY, data.data(), 4), STATUS_SUCCESS);
    EXPECT_EQ(EepromResult(), 1u);
}

TEST_F(Bridge, EepromRefusesTooLongAndUnknownOperationsWithoutTouchingTheDevice) {
    std::vector<UCHAR> data(BRIDGE_EEPROM_MAX + 1, 0xAA);
    EXPECT_EQ(BridgeEepromOperation(rig.bridge(), BRIDGE_EEPROM_WRITE, data.data(), BRIDGE_EEPROM_MAX + 1),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EepromResult(), 1u);
    RegWriteDword(kBridgeEepromKey, "Result", 0);
    EXPECT_EQ(BridgeEepromOperation(rig.bridge(), 3, data.data(), 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EepromResult(), 1u);
    EXPECT_EQ(BridgeEepromRead(rig.bridge(), data.data(), BRIDGE_EEPROM_MAX + 1), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(rig.camera.log().empty());
}

TEST_F(Bridge, PassThroughLongerThanOneControlTransferIsRefused) {
    UCHAR byte = 0;
    // Counts a control transfer cannot carry; the last would wrap the read buffer's size.
    for (ULONG count : {0x10000u, 0xFFFFFFF8u}) {
        EXPECT_EQ(BridgeCommand(rig.bridge(), FALSE, 0x0020, count, 0, &byte), STATUS_INVALID_PARAMETER) << count;
        EXPECT_EQ(BridgeCommand(rig.bridge(), TRUE, 0x0020, count, 0, &byte), STATUS_INVALID_PARAMETER) << count;
    }
    EXPECT_TRUE(rig.camera.log().empty());
    EXPECT_EQ(rig.bridge()->transactionBusy, 0);
}

TEST_F(Bridge, CallAtDispatchLevelIsRefusedWithoutARequest) {
    NTSTATUS status = STATUS_SUCCESS;
    RunAtIrql(DISPATCH_LEVEL, [&] { status = WriteBridgeRegister(rig.handle(), 0x0FF9, 1); });
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(rig.camera.log().empty());
    EXPECT_EQ(rig.bridge()->transactionBusy, 0);
}

TEST_F(Bridge, DebugRegisterAddressComesFromTheRegistry) {
    EXPECT_EQ(BridgeDebugRegisterAddress(false), 0u);  // missing: register 0
    HANDLE key = nullptr;
    ASSERT_EQ(ZwCreateKey(&key, kBridgeRegisterAddrKey), STATUS_SUCCESS);
    const UCHAR address[2] = {0x40, 0x81};
    ASSERT_EQ(ZwSetValueKey(key, "GetSingleRegister", REG_BINARY, address, 2), STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_EQ(BridgeDebugRegisterAddress(false), 0x8140u);
    EXPECT_EQ(BridgeDebugRegisterAddress(true), 0u);
}

}  // namespace
