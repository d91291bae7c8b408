// Context lifecycle and the entry points around it. The library start itself is in
// library_start.cpp, the table preparation in library_tables.cpp.
#include "imaging/library.h"

#include <atomic>
#include <cstring>
#include <new>

#include "imaging/registry_access.h"
#include "imaging/snapshot/snap_routine.h"
#include "platform/debug.h"
#include "platform/pool.h"
#include "platform/sync.h"
#include "platform/timer.h"
#include "sensors/sensor_ops.h"
#include "sensors/sensor_install.h"
#include "sensors/sensor_table.h"
#include "imaging/kernels/kernels.h"

namespace {

// The one library-wide record; each CreateContext overwrites its ChkPacketHdr.
LibraryGlobals g_library{};

// Zeroed pool memory; null on failure.
void* PoolZeroed(size_t bytes) {
    // Clears the memory only when the allocation succeeded.
    void* p = ExAllocatePoolWithTag(NonPagedPool, bytes, TAG_WDM);
    if (p) std::memset(p, 0, bytes);
    return p;
}

// Value-initialises T in pool memory with placement new; FreeContext matches this for LibContext
// with an explicit destructor call before ExFreePool.
template <class T>
T* PoolNew() {
    void* p = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), TAG_WDM);
    return p ? new (p) T{} : nullptr;
}

// Null pointers are skipped, so a context freed halfway through construction only releases what
// was allocated.
void PoolFree(void* p) {
    if (p) ExFreePool(p);
}

// Frees every buffer and record of a context and the context itself.
void FreeContext(LibContext* ctx) {
    // CreateContext calls this on half-built contexts, so every buffer member that was never
    // allocated must still be null here.
    if (!ctx) return;
    PoolFree(ctx->ShadeMap);
    PoolFree(ctx->LineRing);
    PoolFree(ctx->WorkFrame);
    PoolFree(ctx->RowBuf5);
    PoolFree(ctx->RowBuf9);
    PoolFree(ctx->RawLut);
    PoolFree(ctx->RawLutR);
    PoolFree(ctx->RawLutB);
    PoolFree(ctx->RawLutAux);
    PoolFree(ctx->Ops);
    PoolFree(ctx->Config);
    PoolFree(ctx->Gains);
    // The destructor runs before the raw free because the object was constructed in place by
    // PoolNew.
    ctx->~LibContext();
    ExFreePool(ctx);
}

// The library parameters, read once in this order.
struct LibraryParameters {
    // ImageSize sizes the context buffers, and CpuType picks the kernel implementation (0, 1 or 2;
    // any other value makes the kernels do nothing).
    ULONG Adc = 0, AeTarget = 0, ChkPacketHdr = 0, CpuType = 0, DcLevel = 0, DcOffset = 0,
          GamaOffset = 0, GammaType = 1, ImageSize = 1, LensType = 12, MPTest = 0, RegVer = 0,
          SaBase = 6, SaDivitor = 6, SensorType = 36, SnapItem = 0, Timer1 = 10, Timer2 = 90,
          ShadeEnable = 0, ShadeParam = 0, ROffset = 0, GOffset = 0, BOffset = 0;

    void Read() {
        KV_ReadParam("ADC", &Adc);
        KV_ReadParam("AETarget", &AeTarget);
        KV_ReadParam("ChkPacketHdr", &ChkPacketHdr);
        KV_ReadParam("CPU_TYPE", &CpuType);
        KV_ReadParam("DC_Level", &DcLevel);
        KV_ReadParam("DcOffset", &DcOffset);
        KV_ReadParam("Gama_Offset", &GamaOffset);
        KV_ReadParam("GammaType", &GammaType);
        KV_ReadParam("ImageSize", &ImageSize);
        KV_ReadParam("LensType", &LensType);
        KV_ReadParam("MPTest", &MPTest);
        KV_ReadParam("RegVer", &RegVer);
        KV_ReadParam("SaBase", &SaBase);
        KV_ReadParam("SaDivitor", &SaDivitor);
        KV_ReadParam("SensorType", &SensorType);
        KV_ReadParam("SnapItem", &SnapItem);
        KV_ReadParam("Timer1", &Timer1);
        KV_ReadParam("Timer2", &Timer2);
        KV_ReadParam("ShadeEnable", &ShadeEnable);
        KV_ReadParam("ShadeParam", &ShadeParam);
        KV_ReadParam("R_OFFSET", &ROffset);
        KV_ReadParam("G_OFFSET", &GOffset);
        KV_ReadParam("B_OFFSET", &BOffset);
    }

    // Byte members keep the low byte of what was read.
    void Store(LibConfig* c) const {
        // Byte members keep only the low byte, e.g. an ImageSize read as 257 is stored as 1. The
        // offsets are reinterpreted as signed, so 0xFFFFFFFF becomes -1.
        c->Adc = static_cast<UCHAR>(Adc);
        c->AeTarget = AeTarget;
        c->CpuType = CpuType;
        c->DcLevel = DcLevel;
        c->BrightOffset = static_cast<LONG>(DcOffset);
        c->GamaOffset = GamaOffset;
        c->GammaType = static_cast<UCHAR>(GammaType);
        c->ImageSize = static_cast<UCHAR>(ImageSize);
        c->LensType = static_cast<UCHAR>(LensType);
        c->MPTest = static_cast<UCHAR>(MPTest);
        c->RegVer = RegVer;
        c->SaBase = SaBase;
        c->SaDivitor = SaDivitor;
        c->SensorType = SensorType;
        c->SnapItem = static_cast<UCHAR>(SnapItem);
        c->Timer1 = Timer1;
        c->Timer2 = Timer2;
        c->ShadeEnable = ShadeEnable;
        c->ShadeParam = ShadeParam;
        c->ROffset = static_cast<LONG>(ROffset);
        c->GOffset = static_cast<LONG>(GOffset);
        c->BOffset = static_cast<LONG>(BOffset);
    }
};

// Reads the parameters and builds a complete context, or nothing at all.
LibContext* CreateContext() {
    LibraryParameters params;
    params.Read();
    // ChkPacketHdr reaches the global even when the allocations below fail.
    g_library.ChkPacketHdr = params.ChkPacketHdr;

    LibContext* ctx = PoolNew<LibContext>();
    if (!ctx) return nullptr;
    kernels::ResetConstants(ctx->Kernel);
    ctx->RawLut = static_cast<UCHAR*>(PoolZeroed(libsize::RawLut));
    ctx->RawLutR = static_cast<UCHAR*>(PoolZeroed(libsize::RawLut));
    ctx->RawLutB = static_cast<UCHAR*>(PoolZeroed(libsize::RawLut));
    ctx->RawLutAux = static_cast<UCHAR*>(PoolZeroed(libsize::RawLut));
    ctx->Ops = PoolNew<SensorOps>();
    ctx->Config = PoolNew<LibConfig>();
    ctx->Gains = PoolNew<GainRecord>();
    // The context is all-or-nothing: any failed allocation frees everything built so far.
    if (!ctx->RawLut || !ctx->RawLutR || !ctx->RawLutB || !ctx->RawLutAux || !ctx->Ops ||
        !ctx->Config || !ctx->Gains) {
        FreeContext(ctx);
        return nullptr;
    }
    LibConfig* c = ctx->Config;
    params.Store(c);
    c->ButtonBit = 0;
    c->FormatList = 0;
    c->HueSave = 0;
    c->EffectMode = 0;
    c->SnapEnable = 1;
    c->LibStarted = 0;

    // The four large buffers are sized by ImageSize, so they can only be allocated after Store has
    // filled the config.
    const unsigned size = c->ImageSize;
    ctx->LineRing = static_cast<UCHAR*>(PoolZeroed(libsize::LineRing(size)));
    ctx->WorkFrame = static_cast<UCHAR*>(PoolZeroed(libsize::WorkFrame(size)));
    ctx->RowBuf5 = static_cast<UCHAR*>(PoolZeroed(libsize::RowBuf5(size)));
    ctx->RowBuf9 = static_cast<UCHAR*>(PoolZeroed(libsize::RowBuf9(size)));
    if (!ctx->LineRing || !ctx->WorkFrame || !ctx->RowBuf5 || !ctx->RowBuf9) {
        FreeContext(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

LibraryGlobals& KV_LibraryGlobals() { return g_library; }

void KV_WaitMs(ULONG ms) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, RelativeMs(ms), nullptr);
    KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
    // Cancelling after the wait ensures the stack timer is out of the queue before the frame that
    // holds it returns.
    KeCancelTimer(&timer);  // the timer lives on this stack: make sure it is out of the queue
}

int KV_Initialize(LibHandle handle, LibBlock* block) {
    DbgPrint("KV_Initialize\n");
    KV_SelectKernelCpu();
    if (!block) return 0;
    // A second call reuses the existing context, so the parameters are not read again and stored
    // values such as ImageSize keep their first reading.
    if (!block->context) block->context = CreateContext();
    LibContext* ctx = block->context;
    if (!ctx) return 0;
    LibConfig* c = ctx->Config;

    // The shade map exists only while ShadeEnable is 1. Failing to allocate it frees the whole
    // context and clears block->context, so the block never holds a freed pointer.
    if (c->ShadeEnable == 1) {
        if (!ctx->ShadeMap) {
            ctx->ShadeMap = static_cast<USHORT*>(PoolZeroed(libsize::ShadeMap));
            ctx->ShadeMapBytes = ctx->ShadeMap ? libsize::ShadeMap : 0;
            ctx->ShadeMapWidth = ctx->ShadeMapHeight = 0;
            if (!ctx->ShadeMap) {
                FreeContext(ctx);
                block->context = nullptr;
                return 0;
            }
        }
    } else if (ctx->ShadeMap) {
        PoolFree(ctx->ShadeMap);
        ctx->ShadeMap = nullptr;
        ctx->ShadeMapBytes = 0;
        ctx->ShadeMapWidth = ctx->ShadeMapHeight = 0;
    }

    c->SensorDetected = 0;
    // A routine of an earlier initialisation ends here, and is waited for: the routine the
    // DSP start-up is about to start must never run beside it.
    KV_StopSnapRoutine(handle, block);
    c->SnapRoutineActive = 0;
    c->Streaming = 0;

    // Default ops are installed before KV_DspInit calls sleepSensor through them.
    KV_InstallDefaultOps(ctx->Ops, ctx->Gains);

    c->SensorWidth = 640;
    c->SensorHeight = 480;
    KV_WriteStatus(handle, block, 1, L"Korvi03D");
    KV_WriteStatus(handle, block, 0, L"SURPRISE_REMOVAL");
    return 1;
}

int KV_UnInitialize(LibHandle handle, LibBlock* block) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return 0;
    DbgPrint("KV_UnInitialize\n");
    KV_StopSnapRoutine(handle, block);
    KV_WriteStatus(handle, block, 0, L"StartPreview");
    KV_WriteStatus(handle, block, 0, L"Snap");
    KV_WriteStatus(handle, block, 0, L"Korvi03D");
    // block->context is cleared before the free so the block never points at freed memory.
    block->context = nullptr;
    FreeContext(ctx);
    return 1;
}

// LibStarted stays 0 from before detection until the sensor sleeps after KV_InitLib. The snap
// routine starts only after LibStarted is 1.
int KV_DspInit(LibHandle handle, LibBlock* block) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return 0;
    LibConfig* c = ctx->Config;
    KV_WaitMs(10);
    DbgPrint("KV_DspInit 02\n");
    KV_WriteStatus(handle, block, 0, L"StartPreview");
    KV_WriteStatus(handle, block, 0, L"Snap");
    c->LibStarted = 0;
    DetectSensor(handle, block);
    KV_AnnounceSensor(handle, block);
    KV_InitLib(handle, block, 2, 640, 480, OutFormatRgb24, 15, 1024, 1);
    ctx->Ops->sleepSensor(handle, block);
    c->LibStarted = 1;
    KV_StartSnapRoutine(handle, block);
    return 1;
}

// The format code in the start record is converted to an output format before KV_InitLib receives
// it.
int KV_InitalLibEx(LibHandle handle, LibBlock* block, const KV_StartRecord* start) {
    DbgPrint("KV_InitalLibEx\n");
    if (!KV_GetContext(handle, block) || !start) {
        DbgPrint("KV_InitalLibEx Failed\n");
        return 0;
    }
    KV_InitLib(handle, block, start->BusMode, start->Width, start->Height,
               KV_OutFormatFromCode(start->FormatCode), start->FrameRate, start->PacketSize,
               start->CompressionStep);
    return 1;
}

int KV_UnInitalLib(LibHandle handle, LibBlock* block) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return 0;
    DbgPrint("KV_UnInitalLib\n");
    // Streaming is cleared with release ordering both before and after the sensor is put to sleep
    // and the status values are written.
    WriteULongRelease(&ctx->Config->Streaming, 0);
    ctx->Ops->sleepSensor(handle, block);
    KV_WriteStatus(handle, block, 0, L"StartPreview");
    KV_WriteStatus(handle, block, 0, L"Snap");
    WriteULongRelease(&ctx->Config->Streaming, 0);
    return 1;
}

int KV_SaveState(LibHandle handle, LibBlock* block) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return 0;
    // SnapEnable is cleared before the routine is stopped; KV_RestoreState sets it back before
    // starting the routine again.
    WriteUCharRelease(&ctx->Config->SnapEnable, 0);
    KV_StopSnapRoutine(handle, block);
    ctx->Ops->sleepSensor(handle, block);
    return 1;
}

int KV_RestoreState(LibHandle handle, LibBlock* block) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return 0;
    WriteUCharRelease(&ctx->Config->SnapEnable, 1);
    KV_StartSnapRoutine(handle, block);
    return 1;
}

int KV_SurpriseRemoval(LibHandle handle, LibBlock* block) {
    if (!KV_GetContext(handle, block)) return 0;
    DbgPrint("SURPRISE_REMOVAL\n");
    KV_WriteStatus(handle, block, 1, L"SURPRISE_REMOVAL");
    return 1;
}

// Each countdown falls by one per tick until it reaches -1 and then stays there, e.g. 2, 1, 0, -1,
// -1.
int KV_FrameTick(LibHandle handle, LibBlock* block) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return 0;
    // The frame routine reads and sets these on the frame thread while this runs on the packet
    // path: each countdown moves by one atomic step, never below -1.
    for (LONG* settle : {&c->ExposureSettle, &c->ClockSettle, &c->FlipSettle}) {
        std::atomic_ref<LONG> value(*settle);
        LONG v = value.load(std::memory_order_acquire);
        // A failed compare_exchange_weak reloads v, so the v >= 0 test is repeated against any
        // value the frame thread wrote meanwhile.
        while (v >= 0 && !value.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) {
        }
    }
    return 1;
}

int KV_GetTimers(LibHandle handle, LibBlock* block, ULONG* timer1, ULONG* timer2) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return 0;
    if (timer1) *timer1 = c->Timer1;
    if (timer2) *timer2 = c->Timer2;
    return 1;
}

// The listed sensors get (width + 8) * (height + 4) bytes, e.g. 640 x 480 gives 648 * 484 =
// 313632. Every other sensor type gets the fixed 312336, and the argument is ignored.
int KV_SetRawFrameSize(LibHandle handle, LibBlock* block, ULONG /*ignored*/) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return 0;
    switch (c->SensorType) {
        case sensor_code::OV7660: case sensor_code::PO1030: case sensor_code::S5K83AFX: case sensor_code::OV7670:
        case sensor_code::SOC360: case sensor_code::OV7725: case sensor_code::OV9650A: case sensor_code::OV9650B:
        case sensor_code::S5K4AAFX: case sensor_code::S5K4B1FX04:
            c->RawFrameSize = (c->SensorWidth + 8) * (c->SensorHeight + 4);
            break;
        default:
            c->RawFrameSize = 312336;
            break;
    }
    return 1;
}

ULONG KV_GetChkPacketHdr() { return g_library.ChkPacketHdr; }

int KV_GetBufferSizes(LibHandle handle, LibBlock* block, ULONG* rawBytes, ULONG* imageBytes) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return 0;
    // ImageSize selects one of two fixed pairs of sizes; either output pointer may be null.
    const bool large = libsize::LargeSet(c->ImageSize);
    if (rawBytes) *rawBytes = static_cast<ULONG>(large ? libsize::RawFrameBufferLarge : libsize::RawFrameBufferSmall);
    if (imageBytes) *imageBytes = static_cast<ULONG>(large ? libsize::ImageBufferLarge : libsize::ImageBufferSmall);
    return 1;
}
