// Video formats: the format lists each bus speed offers, the data ranges built from them, frame
// rates per size, the format check that classifies a proposed format into the format and
// resolution codes, and the answer to the data-intersection request.
//
// The range table, the stream descriptions and the two frame-rate lists are process-wide: every
// device shares them (one camera model at a time) and they are rebuilt at every stream-information
// request. All routines run at PASSIVE_LEVEL from stream-class requests.
#pragma once
#include "minidriver/device_context.h"
#include "platform/streamclass/ks.h"
#include "platform/streamclass/streamclass.h"

constexpr unsigned kMaxDataRanges = kSizesPerFormat * kFormatRecordsPerSpeed;  // 50

// The three range templates (640x480), by format identifier 1 RGB24, 2 I420, 3 YUY2.
const KS_DATARANGE_VIDEO& RangeTemplate(ULONG formatId);

// Fills both speeds' format records from the list the library's "ImageSize" selects (nothing
// when either record array is missing).
void FillFormatRecords(CameraContext* ctx);
// Fills the range table from the current bus speed's format records; sets the range count in
// both stream-0 descriptions and the device context.
void BuildDataRanges(CameraContext* ctx);
// Sets every range's AvgTimePerFrame from the frame-rate list (entries with no usable rate are
// skipped).
void RefreshFrameIntervals(KS_DATARANGE_VIDEO* ranges, ULONG rangeCount, const FrameRateEntry* list, ULONG entries);
// Refreshes the process-wide ranges from the current bus speed's list.
void RefreshAllFrameIntervals(CameraContext* ctx);
// The frame-rate list of the current bus speed and its entry count (always 10).
FrameRateEntry* GetFrameRateList(CameraContext* ctx, ULONG* entries);
// The list of one bus speed (the settings load fills both).
FrameRateEntry* FrameRateList(bool highSpeed);
// Puts both lists back to their built-in contents.
void ResetFrameRateLists();

// The built range table and its count.
KS_DATARANGE_VIDEO* DataRanges(ULONG* count);
// The two stream descriptions of the current bus speed.
const HW_STREAM_INFORMATION* StreamDescriptions(bool highSpeed);

// 1 when `format` (a KS_DATAFORMAT_VIDEOINFOHEADER of `format->FormatSize` bytes) matches a range
// of the stream; on a match also sets the format code and the packet parser's maximum raw frame.
// A format too short for its video info header, or whose bitmap header does not fit, matches
// nothing.
ULONG CheckFormat(const KSDATAFORMAT* format, ULONG streamIndex, CameraContext* ctx);
// SRB_GET_DATA_INTERSECTION; returns the request status (ActualBytesTransferred is set).
NTSTATUS IntersectFormat(HW_STREAM_REQUEST_BLOCK* srb);

// The resolution code of a frame size (10 for any size not in the table).
ULONG ResolutionCodeOf(ULONG width, ULONG height);
// The frame size of a resolution code (code 10: the context's custom size).
void SizeOfResolution(const CameraContext* ctx, ULONG* width, ULONG* height);
// The same from the codes themselves (the frame thread's copy of the format).
void SizeOfResolutionCode(ULONG resolutionCode, ULONG customWidth, ULONG customHeight, ULONG* width, ULONG* height);
// Format identifier (1 RGB24, 2 I420, 3 YUY2) of a format code, 0 for none.
ULONG FormatIdOfCode(ULONG formatCode);
// The frame interval of a rate in frames per second (100 ns units); 0 for a rate of 0.
LONGLONG IntervalOfRate(ULONGLONG rate);
