// The versions reported to the companion application, and the kernel message file: a plain log
// in the system folder to which capture stop, state restore and stream-state changes append one
// record each. The file is only ever appended to, and a failure to write it is never the
// driver's failure: the record is skipped.
#pragma once
#include "platform/types.h"

inline constexpr const char* kFirmwareVersion = "1.00";
inline constexpr const char* kDriverVersion = "1.00a";
inline constexpr const char* kKernelMessagePath = "\\SystemRoot\\KernelMessage";

// Writes FirmwareVersion and DriverVersion (REG_BINARY, a digit as its value, anything else as
// itself) to the status key, when the key exists.
void ReportVersions();

// Appends one record: the low 32 bits of the system time right-aligned in ten characters, a
// tab and a zero byte, `byteCount` bytes of `message`, a line feed and a zero byte. Nothing is
// appended when `enable` is 0.
void AppendKernelMessage(const char* message, ULONG byteCount, ULONG enable);

// The messages, with the byte counts they are written with.
struct KernelMessage {
    const char* text;
    ULONG bytes;
};
inline constexpr KernelMessage kMsgStopVideoCapture{"NORCAM_StopVideoCapture", 23};
inline constexpr KernelMessage kMsgRestoreState{"NORCAM_RestoreState", 19};
inline constexpr KernelMessage kMsgSetStreamState{"SRB: SRB_SET_STREAM_STATE", 26};
inline constexpr KernelMessage kMsgPause{"SRB: KSSTATE_PAUSE", 19};
inline constexpr KernelMessage kMsgRun{"KSSTATE_RUN", 12};
inline void AppendKernelMessage(const KernelMessage& m) { AppendKernelMessage(m.text, m.bytes, 1); }
