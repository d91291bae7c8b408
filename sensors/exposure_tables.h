// The exposure and flicker tables of every sensor, each built at compile time in its sensor's
// unit (sensors/<sensor>/exposure.cpp) and held there to its stated figures by static_asserts.
// Tables are named by the letters the sensors' selection uses; a letter a sensor does not have
// gives null.
#pragma once
#include "sensors/exposure_table.h"

const ExposureEntry* OV7660ExposureTable(char letter);      // A B E F G H I J
const ExposureEntry* OV7670ExposureTable(char letter);      // A B C D
const ExposureEntry* OV9650ExposureTable(char letter);      // A .. L
const ExposureEntry* PO1030ExposureTable(char letter);      // A .. H
const ExposureEntry* S5K4AAFXExposureTable(char letter);    // A .. H
const ExposureEntry* S5K83AFXExposureTable(char letter);    // A B
const ExposureEntry* S5K4B1FX04ExposureTable(char letter);  // A .. F
const ExposureEntry* SOC360ExposureTable(char letter);      // A .. D

// OV7725: one table per mains frequency and frame-rate class, with the class's start thresholds
// and the divider / shortest shutter from which its low-light index counts (divider 0xFF: the
// class has no dark end, the count is 0).
struct Ov7725TableClass {
    ULONG lowest, highest;  // frame rates of the class
    const ExposureEntry* table60;
    const ExposureEntry* table50;
    ULONG start60, start50;
    UCHAR darkDivider;
    USHORT darkShutter60, darkShutter50;
};
// The class of a frame rate (0 and rates above 30 share one); never null.
const Ov7725TableClass* Ov7725ClassFor(ULONG frameRate);
