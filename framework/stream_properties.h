// The property sets every stream offers in its stream information: the connection's allocator
// framing and the dropped-frame counts, both get-only.
#pragma once
#include "platform/streamclass/ks.h"
#include "platform/streamclass/streamclass.h"

constexpr ULONG kStreamPropertySetCount = 2;
const KSPROPERTY_SET* StreamPropertySets();
