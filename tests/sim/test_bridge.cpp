// The bridge: vendor request 4, the batch records, the sensor bus, pins, EEPROM and the capture
// window.
#include "sim_fixture.h"

namespace {

using platform::usb::LinkSpeed;

// plug builds a camera from the given config and plugs it into the bus; TearDown unplugs whatever
// is still plugged in. Tests that plug a second camera unplug the first themselves.
class BridgeTest : public ::testing::Test {
protected:
    void plug(sim::CameraConfig config) {
        camera = std::make_unique<sim::VirtualCamera>(config);
        pdo = bus.plugIn(*camera);
    }
    void TearDown() override {
        if (pdo) bus.unplug(pdo);
    }
    // The sensor answers on its bus only while the pins power it and hold it out of reset.
    void powerSensor() {
        // Families whose pinMask is 0x0C get 0x1D in register 0x8177 and 0x1C in 0x8176; all
        // others get 0x05 and 0x00.
        const bool samsung = sim::Family(camera->config().sensor).pinMask == 0x0C;
        ASSERT_EQ(sim::WriteRegisters(pdo, {{0x8177, samsung ? 0x1D : 0x05}, {0x8176, samsung ? 0x1C : 0x00}}),
                  STATUS_SUCCESS);
    }
    // read issues an IN bridge request with value 0x14 for one byte of register reg. A failure is
    // recorded but the byte is still returned.
    uint8_t read(uint16_t reg) {
        std::vector<uint8_t> b(1);
        EXPECT_EQ(sim::BridgeRequest(pdo, true, 0x14, reg, b), STATUS_SUCCESS);
        return b[0];
    }
    platform::usb::UsbBus bus;
    std::unique_ptr<sim::VirtualCamera> camera;
    DEVICE_OBJECT* pdo = nullptr;
};

// The 24 bytes form six 4-byte records and go out unchanged as a single vendor OUT transfer:
// request 4, value 0x19, index 0, type 0x40. Out of all six records the sensor sees exactly one
// write, register 0x11 = 0x80 at bus address 0x42.
TEST_F(BridgeTest, SensorWriteBatchArrivesAsSentAndReachesTheSensor) {
    plug({});
    powerSensor();
    camera->clearRequestLog();
    std::vector<uint8_t> batch = {0x23, 0x74, 0x81, 0x06, 0x23, 0x62, 0x81, 0x80, 0x13, 0x6A, 0x81, 0x42,
                                  0x13, 0x6B, 0x81, 0x11, 0x13, 0x6C, 0x81, 0x80, 0x13, 0x68, 0x81, 0x11};
    const std::vector<uint8_t> sent = batch;
    ASSERT_EQ(sim::BridgeRequest(pdo, false, 0x19, 0, batch), STATUS_SUCCESS);
    auto log = camera->requestLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].in);
    EXPECT_EQ(log[0].request, 4);
    EXPECT_EQ(log[0].value, 0x19);
    EXPECT_EQ(log[0].index, 0);
    EXPECT_EQ(log[0].requestType, 0x40);
    EXPECT_EQ(log[0].data, sent);
    EXPECT_EQ(camera->sensorRegister(0x11), 0x80);
    auto writes = camera->sensorWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].busAddress, 0x42);
    EXPECT_EQ(writes[0].reg, 0x11);
    EXPECT_EQ(writes[0].value, 0x80);
}

// This batch carries two data records and ends with control byte 0x12. SOC360 at 0xB8 takes both
// bytes into its word register 0x09 as 0x1234. S5K83AFX at 0x5A auto-increments instead, so 0x09
// gets 0x12 and 0x0A gets 0x34.
TEST_F(BridgeTest, TwoByteWritesAutoIncrementOrFillAWordRegister) {
    struct Case {
        sim::SensorKind kind;
        uint8_t address;
    };
    for (Case c : {Case{sim::SensorKind::S5K83AFX, 0x5A}, Case{sim::SensorKind::SOC360, 0xB8}}) {
        if (pdo) bus.unplug(pdo);
        plug({.sensor = c.kind});
        powerSensor();
        std::vector<uint8_t> batch = {0x23, 0x74, 0x81, 0x06, 0x23, 0x62, 0x81, 0x80, 0x13, 0x6A, 0x81, c.address,
                                      0x13, 0x6B, 0x81, 0x09, 0x13, 0x6C, 0x81, 0x12, 0x13, 0x6C, 0x81, 0x34,
                                      0x13, 0x68, 0x81, 0x12};
        ASSERT_EQ(sim::BridgeRequest(pdo, false, 0x19, 0, batch), STATUS_SUCCESS);
        if (c.kind == sim::SensorKind::SOC360) {
            EXPECT_EQ(camera->sensorRegister(0x09), 0x1234);
        } else {
            EXPECT_EQ(camera->sensorRegister(0x09), 0x12);
            EXPECT_EQ(camera->sensorRegister(0x0A), 0x34);
        }
    }
}

// This is the same batch as the first test with 0x60 where 0x42 stood. No write reaches the sensor
// and register 0x11 stays 0, but the bridge request itself still succeeds.
TEST_F(BridgeTest, WriteToAnotherBusAddressIsNotAcknowledged) {
    plug({});
    std::vector<uint8_t> batch = {0x23, 0x74, 0x81, 0x06, 0x23, 0x62, 0x81, 0x80, 0x13, 0x6A, 0x81, 0x60,
                                  0x13, 0x6B, 0x81, 0x11, 0x13, 0x6C, 0x81, 0x80, 0x13, 0x68, 0x81, 0x11};
    ASSERT_EQ(sim::BridgeRequest(pdo, false, 0x19, 0, batch), STATUS_SUCCESS);
    EXPECT_TRUE(camera->sensorWrites().empty());
    EXPECT_EQ(camera->sensorRegister(0x11), 0);
}

// Every request that does not fit the protocol is stalled, carried out in no part, and logged
// with the reason; the same camera still answers well-formed requests afterwards.
TEST_F(BridgeTest, MalformedRequestsStallAndChangeNothing) {
    const std::vector<uint8_t> sensorWrite = {0x23, 0x74, 0x81, 0x06, 0x23, 0x62, 0x81, 0x80,
                                              0x13, 0x6A, 0x81, 0x42, 0x13, 0x6B, 0x81, 0x11,
                                              0x13, 0x6C, 0x81, 0x80, 0x13, 0x68, 0x81, 0x11};
    // withControl replaces only the last record's value, which is the control byte in the cases
    // below. withoutPrepare drops the first two records, eight bytes.
    auto withControl = [&](uint8_t control) {
        auto b = sensorWrite;
        b.back() = control;
        return b;
    };
    auto withoutPrepare = std::vector<uint8_t>(sensorWrite.begin() + 8, sensorWrite.end());
    struct Case {
        const char* what;
        bool in;
        uint16_t value, index;
        std::vector<uint8_t> data;
    };
    // Each case breaks the protocol in exactly one way: direction, index, a length that is not a
    // multiple of 4, a record command, a range or a control byte.
    const Case cases[] = {
        {"EEPROM read sent OUT", false, 0x12, 0, {0x00}},
        {"register read sent OUT", false, 0x14, 0x8177, {0x00}},
        {"register write sent IN", true, 0x13, 0x8177, {0x00}},
        {"batch sent IN", true, 0x19, 0, {0x13, 0x77, 0x81, 0x08}},
        {"batch with index 0x1234", false, 0x19, 0x1234, {0x13, 0x77, 0x81, 0x08}},
        {"batch of 5 bytes", false, 0x19, 0, {0x13, 0x77, 0x81, 0x08, 0x13}},
        {"record with command 0x77", false, 0x19, 0, {0x13, 0x77, 0x81, 0x08, 0x77, 0x77, 0x81, 0x08}},
        {"unknown operation IN", true, 0x20, 0, {0x00, 0x00}},
        {"unknown operation OUT", false, 0x0119, 0, {0x13, 0x77, 0x81, 0x08}},
        {"register read of no bytes", true, 0x14, 0x8177, {}},
        {"EEPROM read past the end", true, 0x12, 4095, {0x00, 0x00}},
        {"EEPROM record past the end", false, 0x19, 0, {0x11, 0x00, 0x10, 0x08}},
        {"sensor write without prepare records", false, 0x19, 0, withoutPrepare},
        {"sensor control 0x01", false, 0x19, 0, withControl(0x01)},
        {"sensor control for two bytes", false, 0x19, 0, withControl(0x12)},
        {"sensor control 0xA1", false, 0x19, 0, withControl(0xA1)},
        {"sensor control written directly", false, 0x13, 0x8168, {0x11}},
    };
    plug({});
    // After each case the camera must show exactly one logged request with a stall status and one
    // protocol error carrying a reason. Bridge register 0x8177 must still be 0, EEPROM byte 0 must
    // still be 0xFF, and there must be no sensor write.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        camera->clearRequestLog();
        camera->clearProtocolErrors();
        std::vector<uint8_t> data = c.data;
        EXPECT_FALSE(NT_SUCCESS(sim::BridgeRequest(pdo, c.in, c.value, c.index, data)));
        const auto log = camera->requestLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].status, USBD_STATUS_STALL_PID);
        const auto errors = camera->protocolErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].request.value, c.value);
        EXPECT_FALSE(errors[0].reason.empty());
        EXPECT_EQ(camera->bridgeRegister(0x8177), 0);
        EXPECT_EQ(camera->eepromByte(0), 0xFF);
        EXPECT_TRUE(camera->sensorWrites().empty());
    }
    // Both forms of a well-formed sensor write are accepted.
    camera->clearProtocolErrors();
    // Controls 0x11 and 0x91 are both accepted, giving two sensor writes, while 0x01, 0x12 on a
    // one-byte batch, and 0xA1 were stalled above.
    for (uint8_t control : {0x11, 0x91}) {
        std::vector<uint8_t> data = withControl(control);
        EXPECT_EQ(sim::BridgeRequest(pdo, false, 0x19, 0, data), STATUS_SUCCESS);
    }
    EXPECT_EQ(camera->sensorWrites().size(), 2u);
    EXPECT_TRUE(camera->protocolErrors().empty());
}

// A full-speed camera sets bit 0x40 of register 0x8140, and a camera plugged with default settings
// leaves it clear. 0x05 & 0xA7 is 0x05, and 0xA7 clears bits 0x08, 0x10 and 0x40, which are pins
// 3, 4 and 6. The pins then read back as the 0x48 from pins8176, and a button press pulls bit 0x40
// low.
TEST_F(BridgeTest, SpeedBitPinsButtonAndPresenceProbe) {
    plug({.speed = LinkSpeed::Full, .pins8176 = 0x48});
    EXPECT_EQ(read(0x8140) & 0x40, 0x40);
    read(0x0FFB);
    // Probe: pins 3, 4 and 6 made inputs, then read.
    ASSERT_EQ(sim::WriteRegisters(pdo, {{0x8177, 0x05 & 0xA7}}), STATUS_SUCCESS);
    EXPECT_EQ(read(0x8176) & 0x58, 0x48);
    camera->pressButton(true);
    EXPECT_EQ(read(0x8176) & 0x40, 0);
    camera->pressButton(false);
    EXPECT_EQ(read(0x8176) & 0x40, 0x40);
    if (pdo) bus.unplug(pdo);
    plug({});
    EXPECT_EQ(read(0x8140) & 0x40, 0);
}

// The two records write 0xAB at address 0x0010 and 0xCD at 0x0011, with the address low byte
// first. A two-byte read with value 0x12 and index 0x10 returns both.
TEST_F(BridgeTest, EepromWrittenByRecordsReadsBack) {
    plug({});
    std::vector<uint8_t> batch = {0x11, 0x10, 0x00, 0xAB, 0x11, 0x11, 0x00, 0xCD};
    ASSERT_EQ(sim::BridgeRequest(pdo, false, 0x19, 0, batch), STATUS_SUCCESS);
    std::vector<uint8_t> b(2);
    ASSERT_EQ(sim::BridgeRequest(pdo, true, 0x12, 0x10, b), STATUS_SUCCESS);
    EXPECT_EQ(b, (std::vector<uint8_t>{0xAB, 0xCD}));
}

// Each fault count fails that many requests of its kind and then stops: two ConfigureCamera calls
// fail before the third succeeds, and one bridge read fails before the next succeeds.
TEST_F(BridgeTest, FailingDescriptorAndControlRequestsOnRequest) {
    plug({});
    camera->faults().set({.failDescriptorReads = 2, .failControlRequests = 1});
    sim::HostPipes pipes;
    EXPECT_FALSE(NT_SUCCESS(sim::ConfigureCamera(pdo, 0, &pipes)));
    EXPECT_FALSE(NT_SUCCESS(sim::ConfigureCamera(pdo, 0, &pipes)));
    EXPECT_EQ(sim::ConfigureCamera(pdo, 0, &pipes), STATUS_SUCCESS);
    std::vector<uint8_t> b(1);
    EXPECT_FALSE(NT_SUCCESS(sim::BridgeRequest(pdo, true, 0x14, 0x8140, b)));
    EXPECT_EQ(sim::BridgeRequest(pdo, true, 0x14, 0x8140, b), STATUS_SUCCESS);
}

// The capture windows the driver programs give the frames it expects:
// (SensorWidth + 8) x (SensorHeight + 4) samples.
TEST(CaptureWindow, GivesTheFrameSizeTheDriverExpects) {
    // ApplyStartupState returns the sensor window, not the requested output; the camera frame adds
    // 8 columns and 4 rows to it. For example, OV7725 at 320 x 240 output uses a 640 x 480 window,
    // giving a 648 x 484 frame.
    struct Case {
        sim::SensorKind kind;
        uint32_t outW, outH;
        uint32_t sensorW, sensorH;
    };
    const Case cases[] = {
        {sim::SensorKind::OV7660, 640, 480, 640, 480},      {sim::SensorKind::OV7670, 640, 480, 640, 480},
        {sim::SensorKind::OV7725, 320, 240, 640, 480},      {sim::SensorKind::OV9650, 640, 480, 640, 480},
        {sim::SensorKind::OV9650, 1280, 1024, 1280, 1024},  {sim::SensorKind::OV9650, 1280, 960, 1280, 960},
        {sim::SensorKind::PO1030, 640, 480, 640, 480},      {sim::SensorKind::S5K83AFX, 640, 480, 640, 480},
        {sim::SensorKind::S5K4AAFX, 320, 240, 640, 480},    {sim::SensorKind::S5K4AAFX, 1024, 768, 1024, 768},
        {sim::SensorKind::S5K4AAFX, 640, 480, 1280, 960},   {sim::SensorKind::S5K4AAFX, 1280, 1024, 1280, 1024},
        {sim::SensorKind::S5K4B1FX04, 640, 480, 800, 600},  {sim::SensorKind::S5K4B1FX04, 1600, 1200, 1600, 1200},
    };
    for (const Case& c : cases) {
        sim::VirtualCamera camera({.sensor = c.kind});
        const sim::FrameSize f = sim::ApplyStartupState(camera, c.outW, c.outH);
        SCOPED_TRACE(std::string(sim::SensorName(c.kind)) + " " + std::to_string(c.outW));
        EXPECT_EQ(f.width, c.sensorW);
        EXPECT_EQ(f.height, c.sensorH);
        EXPECT_EQ(camera.frameWidth(), c.sensorW + 8);
        EXPECT_EQ(camera.frameHeight(), c.sensorH + 4);
    }
}

}  // namespace

namespace {

// The IRP is built by hand so that it can be cancelled. With hangControlRequests at 1 the first
// request stays pending, and the completion routine signals only on cancel.
TEST(BridgeHang, UnansweredRequestWaitsUntilCancelled) {
    platform::usb::UsbBus bus;
    sim::VirtualCamera camera;
    DEVICE_OBJECT* pdo = bus.plugIn(camera);
    camera.faults().set({.hangControlRequests = 1});
    uint8_t value = 0;
    URB urb{};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN, 0, 4, 0x14, 0x8140, &value, nullptr, 1, nullptr);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IRP* irp = IoAllocateIrp(pdo->StackSize, FALSE);
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &urb;
    IoSetCompletionRoutine(
        irp, [](DEVICE_OBJECT*, IRP*, PVOID e) -> NTSTATUS {
            KeSetEvent(static_cast<KEVENT*>(e), 0, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    // STATUS_PENDING shows the bus accepted the request without completing it.
    ASSERT_EQ(IoCallDriver(pdo, irp), STATUS_PENDING);
    // A later request is answered; the bus handles requests in order, so the first one has been
    // offered to the camera by then, and nobody answered it.
    std::vector<uint8_t> b(1);
    EXPECT_EQ(sim::BridgeRequest(pdo, true, 0x14, 0x8140, b), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&done), 0);
    EXPECT_EQ(camera.requestLog().size(), 2u);
    // Cancelling runs the completion routine with STATUS_CANCELLED. The IRP is freed only after
    // the wait, because the routine keeps it with the test.
    EXPECT_TRUE(IoCancelIrp(irp));
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
    IoFreeIrp(irp);
    bus.unplug(pdo);
}

}  // namespace

namespace {

// A camera left streaming for hours must not grow its logs without end: the request log keeps
// the newest requests and counts the ones it let go.
TEST_F(BridgeTest, RequestLogKeepsTheNewestRequestsWithinItsCapacity) {
    // With a capacity of 3, five writes of 1 to 5 leave entries 3, 4 and 5 and a drop count of 2.
    // clearRequestLog empties the log and resets the count to 0.
    plug({.logCapacity = 3});
    for (uint8_t v = 1; v <= 5; ++v) {
        std::vector<uint8_t> b = {v};
        ASSERT_EQ(sim::BridgeRequest(pdo, false, 0x13, 0x8100, b), STATUS_SUCCESS);
    }
    const auto log = camera->requestLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].data, std::vector<uint8_t>{3});
    EXPECT_EQ(log[2].data, std::vector<uint8_t>{5});
    EXPECT_EQ(camera->requestsDropped(), 2u);
    camera->clearRequestLog();
    EXPECT_EQ(camera->requestsDropped(), 0u);
    EXPECT_TRUE(camera->requestLog().empty());
}

}  // namespace
