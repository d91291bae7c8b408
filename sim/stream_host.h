// A minimal USB host for the virtual camera without the driver: synchronous request helpers
// and an isochronous stream loop that keeps transfers in flight and reassembles frames by the
// bridge's packet rules (zero-length packets between frames, 4-byte headers). Its figures are
// what the driver's own throughput is compared with. All routines run at PASSIVE_LEVEL.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/usb/usb.h"

namespace sim {

// Sends one URB to the device and waits for it; the IRP's status.
NTSTATUS SubmitUrbAndWait(DEVICE_OBJECT* pdo, URB* urb);
// Bridge request 4: OUT with `data`, or IN into `data`.
NTSTATUS BridgeRequest(DEVICE_OBJECT* pdo, bool in, uint16_t value, uint16_t index, std::vector<uint8_t>& data);
NTSTATUS WriteRegisters(DEVICE_OBJECT* pdo, const std::vector<std::pair<uint16_t, uint8_t>>& writes);

struct HostPipes {
    USBD_CONFIGURATION_HANDLE configuration = 0;
    USBD_PIPE_HANDLE iso = 0;
    USBD_PIPE_HANDLE interrupt = 0;
    ULONG isoMaxPacket = 0;
};
// Reads the descriptors, selects the configuration and then the alternate setting.
NTSTATUS ConfigureCamera(DEVICE_OBJECT* pdo, uint8_t alternate, HostPipes* pipes);
NTSTATUS SelectAlternate(DEVICE_OBJECT* pdo, const HostPipes& current, uint8_t alternate, HostPipes* pipes);
NTSTATUS AbortPipe(DEVICE_OBJECT* pdo, USBD_PIPE_HANDLE pipe);

struct HostStreamOptions {
    uint8_t alternate = 1;
    double seconds = 2.0;           // bus time to receive
    ULONG packetsPerTransfer = 0;   // 0: 256 at high speed, 32 at full speed
    ULONG transfers = 0;            // 0: 4 at high speed, 2 at full speed
    bool highSpeed = true;
    bool keepLastFrame = false;     // keep the last complete frame (without its first header)
};

struct HostStreamResult {
    NTSTATUS status = STATUS_SUCCESS;
    double seconds = 0;             // platform time the stream ran
    double busSeconds = 0;          // bus time the received packets cover
    uint64_t frames = 0;            // complete frames assembled
    uint64_t damagedFrames = 0;     // frames that lost a packet to an error (not in frames)
    uint64_t frameBytes = 0;        // bytes of those frames after the first header
    uint64_t payloadBytes = 0;      // every packet byte received
    uint64_t packets = 0;
    uint64_t emptyPackets = 0;
    uint64_t longestEmptyRun = 0;   // zero-length packets in a row between two data packets
    uint64_t errorPackets = 0;
    uint64_t badHeaders = 0;
    uint64_t transfersFailed = 0;
    bool deviceGone = false;        // the device went away before the time asked for was received
    ULONG maxPacket = 0;
    double framesPerSecond = 0;     // frames per second of bus time
    double bytesPerFrame = 0;
    double utilisation = 0;         // packet bytes / (packets x maximum packet size)
    std::vector<uint8_t> lastFrame;
};

HostStreamResult RunHostStream(DEVICE_OBJECT* pdo, const HostStreamOptions& options);

}  // namespace sim
