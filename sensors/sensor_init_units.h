// The per-sensor records, one defined in each sensor's registers.cpp.
#pragma once
#include "sensors/register_list.h"
#include "sensors/sensor_init.h"
#include "sensors/white_balance_step.h"

extern const SensorInit kOV7660Init;
extern const SensorInit kOV7670Init;
extern const SensorInit kOV7725Init;
extern const SensorInit kOV9650AInit;
extern const SensorInit kOV9650BInit;
extern const SensorInit kPO1030Init;
extern const SensorInit kS5K4AAFXInit;
extern const SensorInit kS5K83AFXInit;
extern const SensorInit kS5K4B1FX04Init;
extern const SensorInit kSOC360Init;

// Routines one sensor shares with another.
void SleepOV7670(LibHandle handle, LibBlock* block);

// What a sensor keeps for its next start when it goes to sleep.
enum class SleepKeeps : bool { Nothing, WhiteBalance };

// The sleepSensor of a sensor whose standby is one register list L written through W: the stream
// marked stopped, the list, then what the sensor keeps.
template <SensorWriter W, const auto& L, SleepKeeps K>
void SleepByList(LibHandle handle, LibBlock* block) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx || !ctx->Config) return;
    WriteULongRelease(&ctx->Config->Streaming, 0);
    RunRegisterList(handle, W, L);
    if constexpr (K == SleepKeeps::WhiteBalance) SaveWhiteBalance(handle, block, ctx->Ops, ctx->Gains);
}
