// The packet callback on its own: frame boundaries, headers, overflow, errored packets and the
// empty-packet watchdog.
#include <gtest/gtest.h>

#include <vector>

#include "minidriver/packet.h"
#include "platform/status.h"
#include "platform/usb/usb.h"
#include "platform/workitem.h"

namespace {

struct Packet {
    ULONG length;
    UCHAR first = 0xFF;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
};

struct Outcome {
    ULONG count;
    bool frameStart;
    ULONG offset;
};

std::vector<UCHAR> g_written;  // register, value pairs flattened

NTSTATUS Read(LibDeviceHandle, USHORT, UCHAR* v) {
    *v = 0;
    return STATUS_SUCCESS;
}
NTSTATUS Write(LibDeviceHandle, USHORT reg, UCHAR value) {
    g_written.push_back(static_cast<UCHAR>(reg >> 8));
    g_written.push_back(static_cast<UCHAR>(reg));
    g_written.push_back(value);
    return STATUS_SUCCESS;
}
NTSTATUS W8(LibDeviceHandle, UCHAR, UCHAR, UCHAR) { return STATUS_SUCCESS; }
NTSTATUS W16(LibDeviceHandle, UCHAR, UCHAR, USHORT) { return STATUS_SUCCESS; }
constexpr BridgeRegisterRoutines kRoutines{Read, Write, W8, W16};

class PacketParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_written.clear();
        bridge.routines = &kRoutines;
        parser = {};
        ResetPacketParser(&parser);
        parser.bridge = &bridge;
        parser.maxRawFrame = 1u << 20;
    }

    Outcome feed(const Packet& p) {
        std::vector<UCHAR> data(p.length ? p.length : 1, 0x11);
        data[0] = p.first;
        USBD_ISO_PACKET_DESCRIPTOR d{0, p.length, p.status};
        BOOLEAN start = 0;
        ULONG flags = 0, offset = 0;
        ULONG n = ParsePacket(&parser, &d, data.data(), &start, &flags, &offset);
        EXPECT_EQ(flags, 0u);
        return {n, start != 0, offset};
    }

    LibDevice bridge{};
    PacketParser parser{};
};

TEST_F(PacketParserTest, FrameBoundariesAndHeaderStripping) {
    // Empty, empty, data(100), data(100), empty from the start state.
    const std::vector<Packet> packets = {{0}, {0}, {100}, {100}, {0}};
    const std::vector<Outcome> expected = {{0, false, 0}, {0, false, 0}, {100, false, 0}, {96, false, 4}, {0, true, 0}};
    ULONG assembled = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        Outcome o = feed(packets[i]);
        EXPECT_EQ(o.count, expected[i].count) << i;
        EXPECT_EQ(o.frameStart, expected[i].frameStart) << i;
        EXPECT_EQ(o.offset, expected[i].offset) << i;
        assembled += o.count;
    }
    EXPECT_EQ(assembled, 196u);
}

TEST_F(PacketParserTest, DataBeforeTheFirstEmptyPacketIsDropped) {
    EXPECT_EQ(feed({100}).count, 0u);
    EXPECT_EQ(feed({100}).count, 0u);
    EXPECT_EQ(feed({0}).count, 0u);
    EXPECT_EQ(feed({100}).count, 100u);
}

TEST_F(PacketParserTest, HeaderCheckDropsUnmarkedPackets) {
    struct Case {
        ULONG check;
        ULONG expected;
    };
    for (Case c : {Case{1, 0}, Case{0, 64}}) {
        SetUp();
        parser.headerCheck = c.check;
        feed({0});
        EXPECT_EQ(feed({64, 0x00}).count, c.expected) << "check " << c.check;
    }
}

TEST_F(PacketParserTest, ShortLaterPacketAndErroredPackets) {
    feed({0});
    EXPECT_EQ(feed({50}).count, 50u);
    EXPECT_EQ(feed({3}).count, 0u);  // a later packet shorter than its header carries nothing
    // An errored packet is ignored and changes nothing; end-of-file is a short packet, data.
    EXPECT_EQ(feed({0, 0xFF, USBD_STATUS_CRC}).frameStart, false);
    EXPECT_EQ(feed({40, 0xFF, USBD_STATUS_CRC}).count, 0u);
    EXPECT_EQ(feed({40, 0xFF, static_cast<USBD_STATUS>(STATUS_END_OF_FILE)}).count, 36u);
    EXPECT_EQ(parser.frameBytes, 86u);
}

TEST_F(PacketParserTest, FrameThatWouldOverflowEndsEarly) {
    parser.maxRawFrame = 150;
    feed({0});
    EXPECT_EQ(feed({100}).count, 100u);
    Outcome over = feed({100});  // 100 + 96 > 150
    EXPECT_EQ(over.count, 0u);
    EXPECT_TRUE(over.frameStart);
    // The rest of the frame is ignored up to the next empty packet.
    EXPECT_EQ(feed({100}).count, 0u);
    EXPECT_FALSE(feed({0}).frameStart);
    EXPECT_EQ(feed({100}).count, 100u);
}

TEST_F(PacketParserTest, LongRunsOfEmptyPacketsWriteTheWatchdogRegister) {
    struct Case {
        int empties;
        size_t writes;
    };
    // The run must be above 50 when an empty packet finds it: 51 empties are not enough.
    for (Case c : {Case{50, 0}, Case{51, 0}, Case{52, 1}, Case{103, 1}, Case{104, 2}}) {
        SetUp();
        for (int i = 0; i < c.empties; ++i) feed({0});
        platform::DrainWorkQueues();
        ASSERT_EQ(g_written.size(), 3 * c.writes) << c.empties;
        for (size_t w = 0; w < c.writes; ++w) {
            EXPECT_EQ(g_written[3 * w] << 8 | g_written[3 * w + 1], kEmptyPacketWatchdogRegister);
            EXPECT_EQ(g_written[3 * w + 2], 1);
        }
    }
    EXPECT_EQ(PendingPacketWatchdogWrites(), 0);
    EXPECT_EQ(PendingPacketWatchdogWrites(&parser), 0);
}

// Each device counts its own writes: another device's queued write does not hold this one's
// uninitialisation, and this one's is counted until it has finished.
TEST_F(PacketParserTest, WatchdogWritesAreCountedPerDevice) {
    PacketParser other = parser;
    other.pendingWrites = 0;
    platform::DrainWorkQueues();
    for (int i = 0; i < 52; ++i) feed({0});
    EXPECT_EQ(PendingPacketWatchdogWrites(&other), 0);
    platform::DrainWorkQueues();
    EXPECT_EQ(PendingPacketWatchdogWrites(&parser), 0);
    EXPECT_EQ(g_written.size(), 3u);
}

// A frame whose first header is corrupt is dropped whole, up to the next zero-length packet:
// its later packets are not taken for a first packet with their header kept.
TEST_F(PacketParserTest, CorruptFirstHeaderDropsTheWholeFrame) {
    parser.headerCheck = 1;
    feed({0});
    EXPECT_EQ(feed({64, 0x00}).count, 0u);
    EXPECT_EQ(feed({64}).count, 0u);
    EXPECT_EQ(feed({64}).count, 0u);
    const Outcome end = feed({0});
    EXPECT_FALSE(end.frameStart);  // nothing was assembled: no frame ends here
    EXPECT_EQ(feed({64}).count, 64u);  // the next frame is whole
    EXPECT_EQ(feed({64}).count, 60u);
}

TEST_F(PacketParserTest, DataPacketResetsTheEmptyRun) {
    for (int i = 0; i < 40; ++i) feed({0});
    feed({10});
    for (int i = 0; i < 40; ++i) feed({0});
    platform::DrainWorkQueues();
    EXPECT_TRUE(g_written.empty());
}

}  // namespace
