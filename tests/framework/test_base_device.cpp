// Device initialisation through the stream class host: configuration, pipe roles, the link
// speed probe and transfer geometry, the interface query, stream numbers, uninitialisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/fw_rig.h"
#include "framework/framework_interface.h"
#include "platform/clock.h"
#include "platform/pool.h"
#include "platform/verifier.h"

using fwtest::DeviceScript;
using fwtest::FwRig;
using platform::usb::LinkSpeed;

namespace {

// Each case gives the link speed the camera reports and whether its register reads fail, and the
// geometry the device must settle on: its highSpeed flag, packets per transfer and transfer count.
struct SpeedCase {
    const char* name;
    LinkSpeed speed;
    bool failProbe;
    UCHAR highSpeed;
    ULONG packets;
    ULONG transfers;
};

class SpeedProbe : public ::testing::TestWithParam<SpeedCase> {};

// The rig's camera is told to fail register reads before plug-in, so the probe made during start
// gets an error instead of the speed bit.
TEST_P(SpeedProbe, GeometryFollowsTheBridgeSpeedBit) {
    const SpeedCase& c = GetParam();
    DeviceScript script;
    script.speed = c.speed;
    FwRig rig(script);
    rig.camera.failRegisterReads = c.failProbe;
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    EXPECT_EQ(rig.device()->highSpeed, c.highSpeed);
    EXPECT_EQ(rig.device()->PacketsPerTransfer, c.packets);
    EXPECT_EQ(rig.device()->TransferCount, c.transfers);
}

// The FailedProbe case runs on a high-speed link yet expects 0, 32 and 2, the same as the Full
// case: when the probe read fails, the device takes the full-speed geometry rather than failing
// start. The last argument names each instantiation after its case's name field.
INSTANTIATE_TEST_SUITE_P(Links, SpeedProbe,
                         ::testing::Values(SpeedCase{"High", LinkSpeed::High, false, 1, 256, 4},
                                           SpeedCase{"Full", LinkSpeed::Full, false, 0, 32, 2},
                                           SpeedCase{"FailedProbe", LinkSpeed::High, true, 0, 32, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks the state after an ordinary start: one video stream on isochronous pipe 0, no sync or
// bulk data pipe (-1 marks a role with no pipe), the two pipes of the interface recorded, and the
// framework's initialize called exactly once.
TEST(DeviceInit, ConfiguresTheDeviceAndAnswersTheInterfaceQuery) {
    FwRig rig;
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    CamDevice* d = rig.device();
    EXPECT_EQ(d->signature, CAM_DEVICE_SIGNATURE);
    EXPECT_EQ(d->started.load(), 2);
    EXPECT_EQ(d->callbackVersion, CALLBACK_VERSION_EXTENDED);
    EXPECT_EQ(d->streamCount, 1u);
    EXPECT_EQ(d->isoDataPipeIndex, 0);
    EXPECT_EQ(d->isoStreamNumber, 0);
    EXPECT_EQ(d->syncPipeIndex, -1);
    EXPECT_EQ(d->bulkDataPipeIndex, -1);
    EXPECT_EQ(d->recoveryCount[0], -1);
    ASSERT_NE(d->interfaceInfo, nullptr);
    EXPECT_EQ(d->interfaceInfo->NumberOfPipes, 2u);
    EXPECT_EQ(rig.context()->initializeCalls, 1u);
    EXPECT_EQ(rig.context()->pipeCount, 2u);
    EXPECT_EQ(rig.host->streamDescriptorSize(), sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION));
    // Pins the record sizes: a 40-byte header plus one 80-byte stream information, 120 bytes for a
    // device with one stream.
    EXPECT_EQ(rig.host->streamDescriptorSize(), 40u + 80u);
    EXPECT_EQ(rig.context()->interfaceQueryStatus, STATUS_SUCCESS);
    EXPECT_EQ(rig.context()->framework.Size, FRAMEWORK_INTERFACE_SIZE);
    EXPECT_EQ(rig.context()->framework.Version, FRAMEWORK_INTERFACE_VERSION);
    EXPECT_EQ(rig.context()->framework.SetVideoFormat, &SetVideoFormat);
}

// The stream information arrives as one buffer with the header first and the single stream record
// right after it; memcpy copies each out so nothing depends on the vector's alignment. Only
// categories 0 and 2 are checked.
TEST(DeviceInit, StreamInformationDescribesTheVideoStream) {
    FwRig rig;
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    std::vector<UCHAR> info;
    ASSERT_EQ(rig.host->getStreamInfo(&info), STATUS_SUCCESS);
    HW_STREAM_HEADER h;
    std::memcpy(&h, info.data(), sizeof h);
    EXPECT_EQ(h.NumberOfStreams, 1);
    EXPECT_EQ(h.SizeOfHwStreamInformation, 80);
    ASSERT_NE(h.Topology, nullptr);
    ASSERT_EQ(h.Topology->NumCategories, 3u);
    EXPECT_TRUE(IsEqualGUID(h.Topology->Categories[0], KSCATEGORY_VIDEO));
    EXPECT_TRUE(IsEqualGUID(h.Topology->Categories[2], KSCATEGORY_CAPTURE));
    HW_STREAM_INFORMATION s;
    std::memcpy(&s, info.data() + sizeof h, sizeof s);
    EXPECT_EQ(s.DataFlow, static_cast<ULONG>(KSPIN_DATAFLOW_OUT));
    EXPECT_TRUE(IsEqualGUID(*s.Name, PINNAME_VIDEO_CAPTURE));
    EXPECT_EQ(s.NumStreamPropArrayEntries, 2u);
}

// With no extra bytes the descriptor fits in the driver's first 64-byte read, so it reads once;
// with 100 extra bytes wTotalLength exceeds 64 and the driver must read again for the whole
// length.
TEST(DeviceInit, LongConfigurationDescriptorIsReadTwice) {
    for (size_t extra : {size_t{0}, size_t{100}}) {
        DeviceScript script;
        script.extraDescriptorBytes = extra;
        FwRig rig(script);
        ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
        // The driver's reads come before the bus's own (which start with a 9-byte read).
        std::vector<size_t> reads = rig.camera.configurationReads();
        // If no 9-byte read is found, end is reads.end() and every logged read is counted as the
        // driver's.
        auto end = std::find(reads.begin(), reads.end(), size_t{9});
        std::vector<size_t> driverReads(reads.begin(), end);
        size_t total = rig.camera.configurationDescriptor().size();
        if (total <= 64)
            EXPECT_EQ(driverReads, (std::vector<size_t>{64}));
        else
            EXPECT_EQ(driverReads, (std::vector<size_t>{64, total}));
    }
}

// A camera's configuration descriptor is outside input: lies about its lengths and counts end
// in a clean refusal or in pipes that really exist, never in a read past what was received.
struct HostileCase {
    // Each patch is an (offset, byte) pair written into the configuration descriptor before the
    // camera sends it.
    const char* name;
    std::vector<std::pair<size_t, UCHAR>> patches;
    NTSTATUS status;
    ULONG pipes;  // on success: pipes of the selected interface
};

class HostileDescriptor : public ::testing::TestWithParam<HostileCase> {};

// A refused start must leave the device not started and holding no interface information. The
// cases patch wTotalLength little-endian: bytes 0x00 and 0x40 make 0x4000, 16384 bytes, far past
// what is sent, and 4 is shorter than the 9-byte configuration header. An interface claiming 5
// endpoints while carrying 2 is accepted and trimmed to 2 pipes.
TEST_P(HostileDescriptor, IsRefusedOrTrimmedToWhatWasReceived) {
    const HostileCase& c = GetParam();
    DeviceScript script;
    script.configurationPatches = c.patches;
    FwRig rig(script);
    ASSERT_EQ(rig.plugIn(), c.status);
    if (NT_SUCCESS(c.status)) {
        EXPECT_EQ(rig.device()->interfaceInfo->NumberOfPipes, c.pipes);
        EXPECT_EQ(rig.device()->pipeRecordCount, c.pipes);
    } else {
        EXPECT_EQ(rig.device()->started.load(), 0);
        EXPECT_EQ(rig.device()->interfaceInfo, nullptr);
    }
}

// Offsets: wTotalLength 2-3, bNumInterfaces 4, the first interface's bNumEndpoints 13.
INSTANTIATE_TEST_SUITE_P(
    Lies, HostileDescriptor,
    ::testing::Values(HostileCase{"TotalLengthBeyondWhatIsSent", {{2, 0x00}, {3, 0x40}}, STATUS_DEVICE_DATA_ERROR, 0},
                      HostileCase{"TotalLengthShorterThanItsHeader", {{2, 4}, {3, 0}}, STATUS_DEVICE_DATA_ERROR, 0},
                      HostileCase{"NoInterfaces", {{4, 0}}, STATUS_DEVICE_DATA_ERROR, 0},
                      HostileCase{"MoreEndpointsThanItCarries", {{13, 5}}, STATUS_SUCCESS, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A configuration with more interfaces than one selection can carry is the device's fault: it
// is refused as bad device data, not reported as a lack of memory; one with as many as fit is
// taken.
struct InterfaceCountCase {
    const char* name;
    UCHAR interfaces;
    NTSTATUS status;
};
class InterfaceCount : public ::testing::TestWithParam<InterfaceCountCase> {};

// The camera already has one interface, so extraInterfaces is one less than the total: 32
// interfaces means 31 extra and start succeeds, 33 means 32 extra and start fails with
// STATUS_DEVICE_DATA_ERROR.
TEST_P(InterfaceCount, MoreThanASelectionCarriesIsBadDeviceData) {
    DeviceScript script;
    script.extraInterfaces = static_cast<UCHAR>(GetParam().interfaces - 1);
    FwRig rig(script);
    EXPECT_EQ(rig.plugIn(), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Configurations, InterfaceCount,
                         ::testing::Values(InterfaceCountCase{"AsManyAsFit", 32, STATUS_SUCCESS},
                                           InterfaceCountCase{"OneTooMany", 33, STATUS_DEVICE_DATA_ERROR}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pipe plan fills one configuration word per pipe. This one marks every pipe ignored, then gives
// pipe 1, the camera's interrupt pipe, the video data role. Writing words[1] assumes at least two
// pipes.
void InterruptPipeAsData(USB_CONFIGURATION_DESCRIPTOR*, ULONG pipeCount, USHORT* words) {
    for (ULONG j = 0; j < pipeCount; ++j) words[j] = PipeConfigWord(PIPE_ROLE_IGNORE, 0);
    words[1] = PipeConfigWord(PIPE_ROLE_DATA, PIPE_ASSOC_VIDEO);
}

// Both pipes get the video data role. Only the first two words are written, so the configuration
// is expected to have exactly two pipes.
void TwoVideoDataPipes(USB_CONFIGURATION_DESCRIPTOR*, ULONG, USHORT* words) {
    words[0] = PipeConfigWord(PIPE_ROLE_DATA, PIPE_ASSOC_VIDEO);
    words[1] = PipeConfigWord(PIPE_ROLE_DATA, PIPE_ASSOC_VIDEO);
}

// Pipe 0 carries the video data and pipe 1 is declared its sync pipe.
void WideSyncPipe(USB_CONFIGURATION_DESCRIPTOR*, ULONG, USHORT* words) {
    words[0] = PipeConfigWord(PIPE_ROLE_DATA, PIPE_ASSOC_VIDEO);
    words[1] = PipeConfigWord(PIPE_ROLE_SYNC, PIPE_ASSOC_VIDEO);
}

// Installs a pipe plan for one test's scope and clears it on every exit, including a failed
// ASSERT's early return, so the plan does not carry over into later tests.
struct PlanGuard {
    explicit PlanGuard(BridgeOnlyPipePlan p) { BridgeOnlySetPipePlan(p); }
    ~PlanGuard() { BridgeOnlySetPipePlan(nullptr); }
};

// With the plan in force, the pipe at index 1 takes the isochronous data role even though its type
// is 3, the USB interrupt type.
TEST(PipeRoles, InterruptPipeDeclaredAsDataBecomesTheIsochronousPipe) {
    PlanGuard plan(&InterruptPipeAsData);
    FwRig rig;
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    EXPECT_EQ(rig.device()->isoDataPipeIndex, 1);
    EXPECT_EQ(rig.device()->pipeRecords[1].pipeType, 3);
}

// When two pipes both claim the data role, the later one (index 1) keeps it, yet each still counts
// as a stream, giving two.
TEST(PipeRoles, TwoDataPipesKeepTheLastAndDeclareTwoStreams) {
    PlanGuard plan(&TwoVideoDataPipes);
    DeviceScript script;
    script.alternates = {{{0x81, 0x01, 0}, {0x82, 0x01, 0}}, {{0x81, 0x01, 512}, {0x82, 0x01, 512}}};
    FwRig rig(script);
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    EXPECT_EQ(rig.device()->isoDataPipeIndex, 1);
    EXPECT_EQ(rig.device()->streamCount, 2u);
}

TEST(PipeRoles, SyncPipeWiderThanOneByteIsRefusedOneWithoutBandwidthIsTaken) {
    PlanGuard plan(&WideSyncPipe);
    // Two passes that differ only in the sync endpoint's packet size in the first alternate
    // setting. With 4 bytes, start fails with STATUS_INVALID_PARAMETER and the context's
    // configure-failed hook runs once. With 0 bytes, start succeeds and pipe 1 becomes the sync
    // pipe.
    for (USHORT syncPacket : {4, 0}) {
        DeviceScript script;
        script.alternates = {{{0x81, 0x01, 0}, {0x82, 0x01, syncPacket}}, {{0x81, 0x01, 512}, {0x82, 0x01, 1}}};
        FwRig rig(script);
        if (syncPacket > 1) {
            EXPECT_EQ(rig.plugIn(), STATUS_INVALID_PARAMETER);
            EXPECT_EQ(rig.device()->started.load(), 0);
            EXPECT_EQ(rig.context()->configureFailedCalls, 1u);
        } else {
            EXPECT_EQ(rig.plugIn(), STATUS_SUCCESS);
            EXPECT_EQ(rig.device()->syncPipeIndex, 1);
        }
    }
}

// A sync pipe must bring data in: an OUT endpoint declared as the sync pipe is not taken.
TEST(PipeRoles, OutSyncPipeIsNotTaken) {
    PlanGuard plan(&WideSyncPipe);
    DeviceScript script;
    // Address 0x02 has bit 7 clear, so by USB rules it is an OUT endpoint. The plan still names it
    // the sync pipe, but it is left out, and the data pipe stays at index 0.
    script.alternates = {{{0x81, 0x01, 0}, {0x02, 0x01, 0}}, {{0x81, 0x01, 512}, {0x02, 0x01, 1}}};
    FwRig rig(script);
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    EXPECT_EQ(rig.device()->syncPipeIndex, -1);
    EXPECT_EQ(rig.device()->isoDataPipeIndex, 0);
}

// Three failing device-descriptor reads cost three port resets before start succeeds. With 100
// failures the driver stops after 10 resets, keeps no device descriptor and never calls the
// framework's initialize.
TEST(DeviceInit, DeviceDescriptorIsRetriedWithPortResets) {
    {
        FwRig rig;
        rig.camera.failDeviceDescriptorReads = 3;
        EXPECT_EQ(rig.plugIn(), STATUS_SUCCESS);
        EXPECT_EQ(rig.camera.portResets.load(), 3);
    }
    {
        FwRig rig;
        rig.camera.failDeviceDescriptorReads = 100;
        EXPECT_FALSE(NT_SUCCESS(rig.plugIn()));
        EXPECT_EQ(rig.camera.portResets.load(), 10);
        EXPECT_EQ(rig.device()->deviceDescriptor, nullptr);
        EXPECT_EQ(rig.context()->initializeCalls, 0u);
    }
}

// Only stream 0 exists. The format is made valid, so each refusal here comes from the stream
// number alone, and no stream is opened or counted.
TEST(Streams, BadStreamNumbersAreRefused) {
    FwRig rig;
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    format.DataFormat.FormatSize = sizeof format;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    format.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    for (ULONG number : {1u, 2u, 0xFFFFFFFFu}) {
        platform::streamclass::HostStream* stream = nullptr;
        EXPECT_EQ(rig.host->openStream(number, &format, sizeof format, &stream), STATUS_INVALID_PARAMETER) << number;
        EXPECT_EQ(stream, nullptr);
    }
    EXPECT_EQ(rig.device()->openCount[0], 0u);
    EXPECT_EQ(rig.device()->streams[0], nullptr);
}

TEST(Streams, MalformedOpenFormatIsRefused) {
    FwRig rig;
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    format.DataFormat.FormatSize = sizeof format;
    format.VideoInfoHeader.bmiHeader.biSize = 4000;  // claims far more than the format holds
    platform::streamclass::HostStream* stream = nullptr;
    EXPECT_EQ(rig.host->openStream(0, &format, sizeof format, &stream), STATUS_INVALID_PARAMETER);
}

// The query as another driver sends it to the class device.
NTSTATUS QueryInterface(DEVICE_OBJECT* classDevice, UCHAR minor, USHORT size, USHORT version, FrameworkInterface* out) {
    // An IOCTL IRP is built only as a carrier: its next stack location is rewritten into a PnP
    // request with the given minor code, and the event lets the caller wait if the class device
    // leaves it pending.
    KEVENT done;
    IO_STATUS_BLOCK io{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IRP* irp = IoBuildDeviceIoControlRequest(0, classDevice, nullptr, 0, nullptr, 0, FALSE, &done, &io);
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    next->Parameters.QueryInterface.InterfaceType = &FRAMEWORK_INTERFACE_GUID;
    next->Parameters.QueryInterface.Size = size;
    next->Parameters.QueryInterface.Version = version;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<INTERFACE*>(out);
    NTSTATUS status = IofCallDriver(classDevice, irp);
    // A pending request finishes on the event, and its final status comes from the I/O status
    // block instead of from IofCallDriver.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = io.Status;
    }
    return status;
}

TEST(InterfaceQuery, OnlyTheKnownVersionAndSizeAreAnswered) {
    FwRig rig;
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    FrameworkInterface fi{};
    DEVICE_OBJECT* fdo = rig.host->classDevice();
    // Each refusal covers one mismatch: version 0x100 with the right size, a size of 36 with
    // version 0x200, or a minor code other than query-interface. None of them may touch fi, and
    // only the right size with version 0x200 fills it.
    EXPECT_EQ(QueryInterface(fdo, IRP_MN_QUERY_INTERFACE, FRAMEWORK_INTERFACE_SIZE, 0x100, &fi), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(QueryInterface(fdo, IRP_MN_QUERY_INTERFACE, 36, 0x200, &fi), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(QueryInterface(fdo, IRP_MN_START_DEVICE, FRAMEWORK_INTERFACE_SIZE, 0x200, &fi), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(fi.SetVideoFormat, nullptr);
    EXPECT_EQ(QueryInterface(fdo, IRP_MN_QUERY_INTERFACE, FRAMEWORK_INTERFACE_SIZE, 0x200, &fi), STATUS_SUCCESS);
    EXPECT_EQ(fi.SetVideoFormat, &SetVideoFormat);
    // Every entry the framework implements is filled, the standard header's included.
    EXPECT_EQ(fi.Size, FRAMEWORK_INTERFACE_SIZE);
    EXPECT_EQ(fi.Version, FRAMEWORK_INTERFACE_VERSION);
    EXPECT_EQ(fi.Context, rig.context());
    ASSERT_NE(fi.InterfaceReference, nullptr);
    ASSERT_NE(fi.InterfaceDereference, nullptr);
    // Reference and dereference are each called once so the count they keep ends balanced.
    fi.InterfaceReference(fi.Context);
    fi.InterfaceDereference(fi.Context);
}

TEST(DeviceInit, UninitialiseReleasesEverythingTheDeviceHeld) {
    // The baseline is taken before the rig exists. After uninitialize and the rig's destruction,
    // pool bytes under TAG_WDM must return to exactly this value, so any allocation that is never
    // freed shows up.
    size_t before = platform::PoolOutstandingBytes(TAG_WDM);
    {
        FwRig rig;
        ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
        EXPECT_GT(platform::PoolOutstandingBytes(TAG_WDM), before);
        ASSERT_EQ(rig.host->uninitialize(), STATUS_SUCCESS);
        EXPECT_EQ(rig.context()->uninitializeCalls, 1u);
        EXPECT_EQ(rig.device()->started.load(), 0);
        EXPECT_EQ(rig.device()->interfaceInfo, nullptr);
        EXPECT_EQ(rig.device()->pipeRecords, nullptr);
    }
    EXPECT_EQ(platform::PoolOutstandingBytes(TAG_WDM), before);
}

// A surprise removal has to set a flag both in the device and in the bridge's own state.
TEST(DeviceInit, SurpriseRemovalMarksTheDeviceAndTheBridge) {
    FwRig rig;
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    EXPECT_EQ(rig.host->surpriseRemoval(), STATUS_SUCCESS);
    EXPECT_EQ(rig.device()->surpriseRemoved.load(), 1);
    EXPECT_EQ(rig.bridge()->deviceGone, 1);
}

// Paging out is answered with success, while a device-instance open and an unknown command are
// both reported as not implemented.
TEST(DeviceInit, UnknownRequestsAreNotImplementedAndPagingOutSucceeds) {
    FwRig rig;
    ASSERT_EQ(rig.plugIn(), STATUS_SUCCESS);
    EXPECT_EQ(rig.host->deviceRequest(SRB_PAGING_OUT_DRIVER, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(rig.host->deviceRequest(SRB_OPEN_DEVICE_INSTANCE, nullptr), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(rig.host->deviceRequest(SRB_UNKNOWN_DEVICE_COMMAND, nullptr), STATUS_NOT_IMPLEMENTED);
}

}  // namespace
