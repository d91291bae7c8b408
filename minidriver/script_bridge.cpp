// The settings file's scripts acting on a camera: bridge commands through the bridge protocol,
// register names from the device's driver key, waits on the platform clock.
#include "minidriver/script_file.h"
#include "platform/sync.h"

namespace {

void DelayMs(PVOID, ULONG ms) {
    LARGE_INTEGER interval = RelativeMs(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

NTSTATUS BridgeScriptCommand(PVOID context, BOOLEAN write, USHORT operation, ULONG count, USHORT address, UCHAR* data) {
    return BridgeCommand(static_cast<BridgeScriptContext*>(context)->bridge, write, operation, count, address, data);
}

LONG BridgeScriptResolve(PVOID context, const char* name) {
    return ResolveRegisterName(static_cast<BridgeScriptContext*>(context)->registryDevice, name);
}

}  // namespace

ScriptTarget BridgeScriptTarget(BridgeScriptContext* context) {
    return ScriptTarget{context, &BridgeScriptCommand, &BridgeScriptResolve, &DelayMs};
}
