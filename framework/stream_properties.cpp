/*
 * Builds the two get-only property sets that every stream reports. It hands them out as one static
 * array of kStreamPropertySetCount entries through StreamPropertySets.
 */
#include "framework/stream_properties.h"

namespace {

const KSPROPERTY_ITEM kConnectionItems[] = {
    {KSPROPERTY_CONNECTION_ALLOCATORFRAMING, TRUE, FALSE, sizeof(KSPROPERTY), sizeof(KSALLOCATOR_FRAMING), nullptr, 0,
     nullptr, 0},
};
// The dropped-frame query uses the same structure for its input and its output.
const KSPROPERTY_ITEM kDroppedFramesItems[] = {
    {KSPROPERTY_DROPPEDFRAMES_CURRENT, TRUE, FALSE, sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),
     sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S), nullptr, 0, nullptr, 0},
};
// Each set's item count of 1 must match the length of the item array it points to.
const KSPROPERTY_SET kStreamPropertySets[kStreamPropertySetCount] = {
    {&KSPROPSETID_Connection, 1, kConnectionItems},
    {&PROPSETID_VIDCAP_DROPPEDFRAMES, 1, kDroppedFramesItems},
};

}  // namespace

const KSPROPERTY_SET* StreamPropertySets() { return kStreamPropertySets; }
