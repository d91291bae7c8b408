// SOC360: a sensor that needs no set-up from the driver, has no orientation control and no
// standby of its own; its tone parameters stay 0.
#include "sensors/sensor_init_units.h"
#include "sensors/sensor_ops.h"

namespace {
void InstallOps(SensorOps* ops) { ops->sleepSensor = sensor_defaults::Nothing; }
}  // namespace

const SensorInit kSOC360Init{75, InstallOps, sensor_defaults::Nothing, nullptr};
