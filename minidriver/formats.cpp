// Format lists, data ranges, frame rates, the format check and the data intersection.
#include "minidriver/formats.h"

#include <cstring>

#include "framework/stream_properties.h"
#include "imaging/context.h"

namespace {

// ---- Range templates ---------------------------------------------------------------------------

constexpr ULONG FourCc(char a, char b, char c, char d) {
    // The first character lands in the lowest byte, so FourCc('I','4','2','0') is the
    // little-endian code a bitmap header's biCompression carries.
    return static_cast<ULONG>(static_cast<UCHAR>(a)) | static_cast<ULONG>(static_cast<UCHAR>(b)) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(c)) << 16 | static_cast<ULONG>(static_cast<UCHAR>(d)) << 24;
}

// Builds one 640x480 range; the sample size and bit rates are given for that size, and
// BuildDataRanges scales them to each listed size. Frame intervals run from 333333 (30 fps) to
// 10000000 (1 fps) in 100-ns units.
constexpr KS_DATARANGE_VIDEO MakeTemplate(const GUID& subFormat, ULONG sampleSize, LONG minBits, LONG maxBits,
                                          ULONG bitRate, USHORT bitCount, ULONG compression) {
    KS_DATARANGE_VIDEO r{};
    r.DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
    r.DataRange.SampleSize = sampleSize;
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    r.DataRange.SubFormat = subFormat;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    r.bFixedSizeSamples = 1;
    r.bTemporalCompression = 1;
    r.StreamDescriptionFlags = KS_VIDEOSTREAM_CAPTURE;
    r.MemoryAllocationFlags = 0;
    KS_VIDEO_STREAM_CONFIG_CAPS& c = r.ConfigCaps;
    c.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    // Every crop and output size starts fixed at 640x480, so each range offers exactly one size.
    c.InputSize = c.MinCroppingSize = c.MaxCroppingSize = c.MinOutputSize = c.MaxOutputSize = SIZE{640, 480};
    c.CropGranularityX = c.CropGranularityY = c.CropAlignX = c.CropAlignY = 1;
    c.OutputGranularityX = c.OutputGranularityY = 1;
    c.MinFrameInterval = 333333;
    c.MaxFrameInterval = 10000000;
    c.MinBitsPerSecond = minBits;
    c.MaxBitsPerSecond = maxBits;
    r.VideoInfoHeader.dwBitRate = bitRate;
    r.VideoInfoHeader.AvgTimePerFrame = 333333;
    KS_BITMAPINFOHEADER& b = r.VideoInfoHeader.bmiHeader;
    b.biSize = sizeof(KS_BITMAPINFOHEADER);
    b.biWidth = 640;
    b.biHeight = 480;
    b.biPlanes = 1;
    b.biBitCount = bitCount;
    b.biCompression = compression;
    b.biSizeImage = sampleSize;
    return r;
}

// Sample sizes are 640x480 at 3, 1.5 and 2 bytes per pixel (921600, 460800, 614400); each minimum
// bit rate is one such frame per second in bits, and the maximum is thirty.
constexpr KS_DATARANGE_VIDEO kTemplateRgb24 =
    MakeTemplate(MEDIASUBTYPE_RGB24, 921600, 7372800, 221184000, 27648000, 24, KS_BI_RGB);
constexpr KS_DATARANGE_VIDEO kTemplateI420 =
    MakeTemplate(MEDIASUBTYPE_I420, 460800, 3686400, 110592000, 110592000, 12, FourCc('I', '4', '2', '0'));
constexpr KS_DATARANGE_VIDEO kTemplateYuy2 =
    MakeTemplate(MEDIASUBTYPE_YUY2, 614400, 4915200, 147456000, 147456000, 16, FourCc('Y', 'U', 'Y', '2'));

// ---- Format lists by "ImageSize" ---------------------------------------------------------------

struct Size {
    USHORT w, h;
};
constexpr Size VGA{640, 480}, CIF{352, 288}, QVGA{320, 240}, QCIF{176, 144}, QQVGA{160, 120};
constexpr Size SVGA{800, 600}, XGA{1024, 768}, WXGA{1280, 800}, SXGA{1280, 1024}, UXGA{1600, 1200};

struct FormatDef {
    ULONG id;
    ULONG count;
    Size sizes[kSizesPerFormat];
};
struct FormatListSet {
    FormatDef high[kFormatRecordsPerSpeed];
    FormatDef full[kFormatRecordsPerSpeed];
};

// Short names for the format ids so the tables below fit; all sizes used are listed just above.
constexpr ULONG RGB = kFormatIdRgb24, I420 = kFormatIdI420, YUY2 = kFormatIdYuy2;
// Marks the full-speed RGB24 record whose size count follows the library's format-list byte.
constexpr ULONG kCountByFormatListByte = 0xFFFFFFFF;

#define STD5 VGA, CIF, QVGA, QCIF, QQVGA
// Only the listed records are filled; the rest stay zero, and FormatId 0 makes BuildDataRanges
// skip them.
constexpr FormatDef kFullSmall[kFormatRecordsPerSpeed] = {
    {I420, 5, {QVGA, CIF, QCIF, QQVGA, VGA}},
    {RGB, kCountByFormatListByte, {QVGA, CIF, QCIF, QQVGA}},
    {YUY2, 5, {QVGA, CIF, QCIF, QQVGA, VGA}},
};
constexpr FormatDef kFullLarge[kFormatRecordsPerSpeed] = {
    {I420, 5, {STD5}},
    {RGB, 4, {QVGA, CIF, QCIF, QQVGA}},
};
constexpr FormatDef kFullI420[kFormatRecordsPerSpeed] = {
    {I420, 5, {STD5}},
};

// The high-speed list fills the first slots in order and the rest stay zero; the full-speed array
// is copied whole.
constexpr FormatListSet Set(std::initializer_list<FormatDef> high, const FormatDef (&full)[kFormatRecordsPerSpeed]) {
    FormatListSet s{};
    unsigned i = 0;
    for (const FormatDef& d : high) s.high[i++] = d;
    for (unsigned j = 0; j < kFormatRecordsPerSpeed; ++j) s.full[j] = full[j];
    return s;
}

// Index: the "ImageSize" value 0 to 9; 10 and above use entry 1.
constexpr FormatListSet kFormatLists[10] = {
    Set({{RGB, 5, {STD5}}, {I420, 5, {STD5}}}, kFullSmall),
    Set({{RGB, 5, {STD5}}, {I420, 5, {STD5}}, {YUY2, 6, {SXGA, STD5}}}, kFullSmall),
    Set({{RGB, 5, {STD5}}, {I420, 5, {STD5}}, {YUY2, 6, {SXGA, STD5}}}, kFullSmall),
    Set({{YUY2, 8, {VGA, QVGA, QQVGA, QCIF, CIF, SVGA, XGA, SXGA}}, {RGB, 5, {VGA, QVGA, CIF, QCIF, QQVGA}}},
        kFullLarge),
    Set({{RGB, 5, {STD5}}, {I420, 5, {STD5}}, {YUY2, 6, {STD5, SXGA}}}, kFullLarge),
    Set({{RGB, 5, {VGA, CIF, QCIF, QQVGA, QVGA}}, {YUY2, 8, {STD5, WXGA, SXGA, UXGA}}, {I420, 5, {STD5}}},
        kFullLarge),
    Set({{RGB, 6, {STD5, SVGA}}, {YUY2, 10, {STD5, SVGA, WXGA, SXGA, UXGA, XGA}}}, kFullLarge),
    Set({{RGB, 5, {VGA, CIF, QCIF, QQVGA, QVGA}}, {YUY2, 9, {STD5, SXGA, UXGA, WXGA, XGA}}, {I420, 5, {STD5}}},
        kFullLarge),
    Set({{YUY2, 7, {STD5, WXGA, SXGA}}, {I420, 5, {STD5}}}, kFullI420),
    Set({{I420, 5, {STD5}}, {YUY2, 8, {STD5, WXGA, SXGA, XGA}}}, kFullI420),
};
#undef STD5

// Converts one speed's five definitions into format records, zeroing each first. All ten size
// slots are converted, so unused ones hold 0 and are skipped later; QCIF becomes 22 and 18. The
// record marked with kCountByFormatListByte gets 4 sizes when the library's format-list byte is
// non-zero, else 0, which drops that RGB24 record.
void FillRecords(FormatRecord* out, const FormatDef (&defs)[kFormatRecordsPerSpeed], UCHAR formatListByte) {
    for (unsigned i = 0; i < kFormatRecordsPerSpeed; ++i) {
        const FormatDef& d = defs[i];
        FormatRecord& r = out[i];
        std::memset(&r, 0, sizeof r);
        r.FormatId = d.id;
        r.SizeCount = d.count == kCountByFormatListByte ? (formatListByte ? 4 : 0) : d.count;
        for (unsigned s = 0; s < kSizesPerFormat; ++s) {
            r.Sizes[s].Width8 = d.sizes[s].w / 8;
            r.Sizes[s].Height8 = d.sizes[s].h / 8;
        }
    }
}

// ---- Frame-rate lists -------------------------------------------------------------------------

constexpr FrameRateEntry kInitialRates[kFrameRateEntries] = {
    {1280, 960, 3, 0, {15, 10, 5}},
    {1024, 768, 3, 0, {15, 10, 5}},
    {640, 480, 6, 0, {30, 20, 15, 12, 10, 5}},
    {352, 288, 6, 0, {30, 20, 15, 12, 10, 5}},
    {320, 240, 6, 0, {30, 20, 15, 12, 10, 5}},
    {176, 144, 6, 0, {30, 20, 15, 12, 10, 5}},
    {160, 120, 6, 0, {30, 20, 15, 12, 10, 5}},
};

// ---- Process-wide state ---------------------------------------------------------------------

const KSPIN_MEDIUM kStandardMedium{KSMEDIUMSETID_Standard, 0, 0};

// Process-wide, shared by every device: the published ranges and their pointers, one frame-rate
// list per bus speed, and the video and still stream descriptions per bus speed.
struct FormatGlobals {
    KS_DATARANGE_VIDEO ranges[kMaxDataRanges];
    const KSDATAFORMAT* rangePointers[kMaxDataRanges];
    ULONG rangeCount;
    FrameRateEntry rates[kBusSpeedCount][kFrameRateEntries];
    HW_STREAM_INFORMATION descriptions[kBusSpeedCount][2];
};

// The video pin gets the range pointers and the standard medium, the still pin neither;
// NumberOfFormatArrayEntries stays 0 until BuildDataRanges sets it.
HW_STREAM_INFORMATION MakeDescription(bool video, const KSDATAFORMAT* const* formats) {
    HW_STREAM_INFORMATION info{};
    info.NumberOfPossibleInstances = 1;
    info.DataFlow = KSPIN_DATAFLOW_OUT;
    info.DataAccessible = TRUE;
    info.NumberOfFormatArrayEntries = 0;
    info.StreamFormatsArray = video ? formats : nullptr;
    info.NumStreamPropArrayEntries = kStreamPropertySetCount;
    info.StreamPropertiesArray = StreamPropertySets();
    info.Category = video ? &PINNAME_VIDEO_CAPTURE : &PINNAME_VIDEO_STILL;
    info.Name = info.Category;
    info.MediumsCount = video ? 1 : 0;
    info.Mediums = video ? &kStandardMedium : nullptr;
    return info;
}

// Declared first so g_formats exists when MakeGlobals takes its address. The pointers it builds
// refer to g_formats' own arrays, not to the local copy, and stay right after that copy is
// assigned to g_formats.
FormatGlobals MakeGlobals();
FormatGlobals g_formats = MakeGlobals();

FormatGlobals MakeGlobals() {
    FormatGlobals g{};
    for (unsigned i = 0; i < kMaxDataRanges; ++i) g.rangePointers[i] = &g_formats.ranges[i].DataRange;
    // Each bus speed gets its own copy of the initial rates, so changing one speed's current index
    // leaves the other alone.
    for (auto& list : g.rates) std::memcpy(list, kInitialRates, sizeof kInitialRates);
    for (auto& speed : g.descriptions) {
        speed[0] = MakeDescription(true, g_formats.rangePointers);
        speed[1] = MakeDescription(false, nullptr);
    }
    // Until BuildDataRanges runs, one RGB24 640x480 range is published.
    g.ranges[0] = kTemplateRgb24;
    g.rangeCount = 1;
    return g;
}

// Chosen by the context's bus speed, the same choice GetFrameRateList and StreamDescriptions make.
const FormatRecord* RecordsOf(const CameraContext* ctx) { return ctx->highSpeed ? ctx->formatsHigh : ctx->formatsFull; }

// A proposed format's video info header, when the format is long enough to hold it and its
// bitmap header.
const KS_DATAFORMAT_VIDEOINFOHEADER* VideoFormatOf(const KSDATAFORMAT* format) {
    // Checks that FormatSize covers the fixed structure, that biSize covers a bitmap header, and
    // that the header plus biSize fits in FormatSize.
    if (!format || format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) return nullptr;
    auto* f = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format);
    ULONG biSize = f->VideoInfoHeader.bmiHeader.biSize;
    if (biSize < sizeof(KS_BITMAPINFOHEADER)) return nullptr;
    // The sum is taken in 64 bits, so a huge biSize cannot wrap around and pass the check.
    if (static_cast<ULONGLONG>(sizeof(KSDATAFORMAT)) + KS_VIDEOINFOHEADER_FIXED + biSize > format->FormatSize)
        return nullptr;
    return f;
}

}  // namespace

// Any id other than I420 or YUY2, including 0, gives the RGB24 template.
const KS_DATARANGE_VIDEO& RangeTemplate(ULONG formatId) {
    return formatId == kFormatIdI420 ? kTemplateI420 : formatId == kFormatIdYuy2 ? kTemplateYuy2 : kTemplateRgb24;
}

void FillFormatRecords(CameraContext* ctx) {
    if (!ctx->formatsHigh || !ctx->formatsFull) return;
    // Without a library context the lists for ImageSize 1 are used with a format-list byte of 0.
    ULONG imageSize = 1;
    UCHAR formatListByte = 0;
    if (LibContext* lib = KV_GetContext(LibraryHandleOf(ctx), &ctx->library)) {
        imageSize = lib->Config->ImageSize;
        formatListByte = lib->Config->FormatList;
    }
    // Values 10 and above fall back to entry 1.
    const FormatListSet& set = kFormatLists[imageSize >= 10 ? 1 : imageSize];
    FillRecords(ctx->formatsHigh, set.high, formatListByte);
    FillRecords(ctx->formatsFull, set.full, formatListByte);
    // Counts are always five; empty records are told apart later by their FormatId of 0.
    ctx->formatsHighCount = ctx->formatsFullCount = kFormatRecordsPerSpeed;
}

// Rewrites the shared range table from the current speed's records: one range per non-zero size,
// in record and size order, up to kMaxDataRanges; records with an unknown id or no sizes are
// skipped. The count goes to both speeds' video descriptions and to the context.
void BuildDataRanges(CameraContext* ctx) {
    const FormatRecord* records = RecordsOf(ctx);
    const ULONG recordCount = ctx->highSpeed ? ctx->formatsHighCount : ctx->formatsFullCount;
    ULONG n = 0;
    for (ULONG i = 0; records && i < recordCount && i < kFormatRecordsPerSpeed; ++i) {
        const FormatRecord& r = records[i];
        if (r.FormatId < kFormatIdRgb24 || r.FormatId > kFormatIdYuy2 || r.SizeCount == 0) continue;
        for (ULONG s = 0; s < r.SizeCount && s < kSizesPerFormat && n < kMaxDataRanges; ++s) {
            const ULONG w = r.Sizes[s].Width8 * 8;
            const ULONG h = r.Sizes[s].Height8 * 8;
            if (w == 0 || h == 0) continue;
            const KS_DATARANGE_VIDEO& t = RangeTemplate(r.FormatId);
            KS_DATARANGE_VIDEO& d = g_formats.ranges[n++];
            d = t;
            // Divided before multiplying: RGB24 at 320x240 gives 921600/640 = 1440, x320 = 460800,
            // /480 = 960, x240 = 230400, which is 320 x 240 x 3; I420 at 176x144 gives 38016.
            const ULONG sample = t.DataRange.SampleSize / 640 * w / 480 * h;
            d.DataRange.SampleSize = sample;
            d.VideoInfoHeader.bmiHeader.biSizeImage = sample;
            const SIZE size{static_cast<LONG>(w), static_cast<LONG>(h)};
            KS_VIDEO_STREAM_CONFIG_CAPS& c = d.ConfigCaps;
            c.InputSize = c.MinCroppingSize = c.MaxCroppingSize = c.MinOutputSize = c.MaxOutputSize = size;
            d.VideoInfoHeader.bmiHeader.biWidth = size.cx;
            d.VideoInfoHeader.bmiHeader.biHeight = size.cy;
            // Bit rates scale by the pixel count over 307200 (640 x 480): RGB24's minimum 7372800
            // / 307200 = 24 bits per pixel, so 320x240 gives 1843200.
            c.MinBitsPerSecond = static_cast<LONG>(static_cast<ULONG>(t.ConfigCaps.MinBitsPerSecond) / 307200 * h * w);
            c.MaxBitsPerSecond = static_cast<LONG>(static_cast<ULONG>(t.ConfigCaps.MaxBitsPerSecond) / 307200 * h * w);
            d.VideoInfoHeader.dwBitRate = t.VideoInfoHeader.dwBitRate / 307200 * h * w;
        }
    }
    // When no record gives a size, the 640x480 RGB24 range is published alone, so the count is
    // never 0.
    if (n == 0) {
        g_formats.ranges[0] = kTemplateRgb24;
        n = 1;
    }
    g_formats.rangeCount = n;
    for (auto& speed : g_formats.descriptions) speed[0].NumberOfFormatArrayEntries = n;
    ctx->numberOfDataRanges = n;
}

// Turns frames per second into a frame interval in 100-ns units: 30 gives 333333, 15 gives 666666,
// and 0 gives 0.
LONGLONG IntervalOfRate(ULONGLONG rate) { return rate ? static_cast<LONGLONG>(10000000ull / rate) : 0; }

// For each entry with rates, the rate at CurrentIndex sets AvgTimePerFrame on every range of that
// width and height, whatever its format. An index of 0 or past RateCount uses the first rate:
// 640x480 with index 2 gives 15 fps, 666666.
void RefreshFrameIntervals(KS_DATARANGE_VIDEO* ranges, ULONG rangeCount, const FrameRateEntry* list, ULONG entries) {
    for (ULONG e = 0; e < entries; ++e) {
        const FrameRateEntry& entry = list[e];
        if (entry.RateCount == 0) continue;
        ULONG index = entry.CurrentIndex;
        if (index == 0 || index >= entry.RateCount || index >= kRatesPerEntry) index = 0;
        // An entry with a size but no rate at the place used says nothing about intervals.
        const LONGLONG interval = IntervalOfRate(entry.Rates[index]);
        if (interval == 0) continue;
        for (ULONG r = 0; r < rangeCount; ++r) {
            KS_BITMAPINFOHEADER& b = ranges[r].VideoInfoHeader.bmiHeader;
            if (static_cast<ULONG>(b.biWidth) == entry.Width && static_cast<ULONG>(b.biHeight) == entry.Height)
                ranges[r].VideoInfoHeader.AvgTimePerFrame = interval;
        }
    }
}

void RefreshAllFrameIntervals(CameraContext* ctx) {
    ULONG entries = 0;
    // Only the current bus speed's list is applied to the shared ranges.
    FrameRateEntry* list = GetFrameRateList(ctx, &entries);
    RefreshFrameIntervals(g_formats.ranges, g_formats.rangeCount, list, entries);
}

FrameRateEntry* FrameRateList(bool highSpeed) { return g_formats.rates[highSpeed ? 0 : 1]; }

FrameRateEntry* GetFrameRateList(CameraContext* ctx, ULONG* entries) {
    // Always reports all ten entries; entries past the listed sizes have RateCount 0 and are
    // skipped by their users.
    if (entries) *entries = kFrameRateEntries;
    return FrameRateList(ctx->highSpeed != 0);
}

// Puts both speeds' lists back to the initial rates, current indexes 0.
void ResetFrameRateLists() {
    for (auto& list : g_formats.rates) std::memcpy(list, kInitialRates, sizeof kInitialRates);
}

KS_DATARANGE_VIDEO* DataRanges(ULONG* count) {
    if (count) *count = g_formats.rangeCount;
    return g_formats.ranges;
}

const HW_STREAM_INFORMATION* StreamDescriptions(bool highSpeed) { return g_formats.descriptions[highSpeed ? 0 : 1]; }

// Maps both speeds' codes to one format id; any other code gives 0.
ULONG FormatIdOfCode(ULONG formatCode) {
    switch (formatCode) {
        case kFormatCodeRgb24Full: case kFormatCodeRgb24High: return kFormatIdRgb24;
        case kFormatCodeI420Full: case kFormatCodeI420High: return kFormatIdI420;
        case kFormatCodeYuy2Full: case kFormatCodeYuy2High: return kFormatIdYuy2;
        default: return 0;
    }
}

// Accepts a proposed format only when it equals a published range in all three GUIDs, width,
// height and biSizeImage, then records the format code for the bus speed and returns 1. Stream 1
// has no format array, so it, and any stream above 1, gives 0.
ULONG CheckFormat(const KSDATAFORMAT* format, ULONG streamIndex, CameraContext* ctx) {
    if (streamIndex > 1) return 0;
    const KS_DATAFORMAT_VIDEOINFOHEADER* f = VideoFormatOf(format);
    if (!f) return 0;
    const HW_STREAM_INFORMATION& info = StreamDescriptions(ctx->highSpeed != 0)[streamIndex];
    if (!info.StreamFormatsArray) return 0;
    const KS_BITMAPINFOHEADER& want = f->VideoInfoHeader.bmiHeader;
    for (ULONG i = 0; i < info.NumberOfFormatArrayEntries && i < g_formats.rangeCount; ++i) {
        const KS_DATARANGE_VIDEO& r = g_formats.ranges[i];
        const KS_BITMAPINFOHEADER& have = r.VideoInfoHeader.bmiHeader;
        if (!IsEqualGUID(r.DataRange.MajorFormat, format->MajorFormat) ||
            !IsEqualGUID(r.DataRange.SubFormat, format->SubFormat) ||
            !IsEqualGUID(r.DataRange.Specifier, format->Specifier))
            continue;
        if (have.biWidth != want.biWidth || have.biHeight != want.biHeight || have.biSizeImage != want.biSizeImage)
            continue;
        const bool high = ctx->highSpeed != 0;
        ULONG code = high ? kFormatCodeRgb24High : kFormatCodeRgb24Full;
        if (IsEqualGUID(format->SubFormat, MEDIASUBTYPE_I420))
            code = high ? kFormatCodeI420High : kFormatCodeI420Full;
        else if (IsEqualGUID(format->SubFormat, MEDIASUBTYPE_YUY2))
            code = high ? kFormatCodeYuy2High : kFormatCodeYuy2Full;
        // Written with release ordering for the frame thread, which reads the format while sizing
        // a picture; the raw-frame limit is reset to the raw buffer size at the same time.
        WriteULongRelease(&ctx->formatCode, code);
        WriteULongRelease(&ctx->parser.maxRawFrame, ctx->RawFrameBufferSize);
        return 1;
    }
    return 0;
}

// Matches the caller's range against the published ones, settles its frame interval, and writes
// one video format into the caller's buffer, with a zero-size buffer acting as a size query.
NTSTATUS IntersectFormat(HW_STREAM_REQUEST_BLOCK* srb) {
    srb->ActualBytesTransferred = 0;
    STREAM_DATA_INTERSECT_INFO* q = srb->CommandData.IntersectInfo;
    if (!q || !q->DataRange) return STATUS_INVALID_PARAMETER;
    CameraContext* ctx = CameraContextOf(srb->HwDeviceExtension);
    if (q->StreamNumber > 1) return STATUS_NO_MATCH;
    const HW_STREAM_INFORMATION& info = StreamDescriptions(ctx->highSpeed != 0)[q->StreamNumber];
    if (!info.StreamFormatsArray) return STATUS_NO_MATCH;

    // Only the header is read before FormatSize says the caller's range is a whole video range.
    const KSDATARANGE* head = q->DataRange;
    // Anything but a whole KS_DATARANGE_VIDEO is refused before the rest of the range is read.
    if (head->FormatSize != sizeof(KS_DATARANGE_VIDEO)) return STATUS_NO_MATCH;
    auto* caller = reinterpret_cast<KS_DATARANGE_VIDEO*>(q->DataRange);
    const KS_DATARANGE_VIDEO* match = nullptr;
    for (ULONG i = 0; i < info.NumberOfFormatArrayEntries && i < g_formats.rangeCount && !match; ++i) {
        const KS_DATARANGE_VIDEO& r = g_formats.ranges[i];
        if (r.DataRange.FormatSize != caller->DataRange.FormatSize ||
            !IsEqualGUID(r.DataRange.MajorFormat, caller->DataRange.MajorFormat) ||
            !IsEqualGUID(r.DataRange.SubFormat, caller->DataRange.SubFormat) ||
            !IsEqualGUID(r.DataRange.Specifier, caller->DataRange.Specifier))
            continue;
        if (r.bFixedSizeSamples != caller->bFixedSizeSamples || r.bTemporalCompression != caller->bTemporalCompression ||
            r.StreamDescriptionFlags != caller->StreamDescriptionFlags ||
            r.MemoryAllocationFlags != caller->MemoryAllocationFlags)
            continue;
        // ConfigCaps are compared byte for byte, so sizes, granularity, intervals and bit rates
        // must equal a published range exactly.
        if (std::memcmp(&r.ConfigCaps, &caller->ConfigCaps, sizeof r.ConfigCaps) != 0) continue;
        if (r.VideoInfoHeader.bmiHeader.biWidth != caller->VideoInfoHeader.bmiHeader.biWidth ||
            r.VideoInfoHeader.bmiHeader.biHeight != caller->VideoInfoHeader.bmiHeader.biHeight)
            continue;
        match = &r;
    }
    if (!match) return STATUS_NO_MATCH;

    // A 296-byte range has room for a 40-byte bitmap header only: one claiming more (or less)
    // would make the answer copy bytes the caller never gave.
    const ULONG biSize = caller->VideoInfoHeader.bmiHeader.biSize;
    if (biSize != sizeof(KS_BITMAPINFOHEADER)) return STATUS_INVALID_PARAMETER;

    // Frame interval.
    LONGLONG interval = caller->VideoInfoHeader.AvgTimePerFrame;
    // While a format is accepted, the stream's interval wins. Otherwise the interval is clamped to
    // the size's rates: with 30 to 5 fps, 100000 becomes 333333 and 5000000 becomes 2000000. A
    // size with no entry, like 800x600, keeps the caller's interval.
    if (ctx->formatAccepted) {
        interval = ctx->avgTimePerFrame;
    } else {
        ULONG entries = 0;
        const FrameRateEntry* list = GetFrameRateList(ctx, &entries);
        for (ULONG e = 0; e < entries; ++e) {
            const FrameRateEntry& entry = list[e];
            if (static_cast<LONG>(entry.Width) != match->VideoInfoHeader.bmiHeader.biWidth ||
                static_cast<LONG>(entry.Height) != match->VideoInfoHeader.bmiHeader.biHeight)
                continue;
            // An entry without usable rates does not bound the interval.
            if (entry.RateCount == 0 || entry.RateCount > kRatesPerEntry) break;
            const LONGLONG longest = IntervalOfRate(entry.Rates[entry.RateCount - 1]);
            const LONGLONG shortest = IntervalOfRate(entry.Rates[0]);
            if (longest == 0 || shortest == 0) break;
            if (interval > longest)
                interval = longest;
            else if (interval < shortest)
                interval = shortest;
            break;
        }
    }
    // Stored in the context even when no format is accepted, and written back into the caller's
    // range too.
    ctx->avgTimePerFrame = interval;
    caller->VideoInfoHeader.AvgTimePerFrame = interval;

    // 112 bytes are the data-format header and the video info header ahead of the bitmap header,
    // so a 40-byte bitmap header needs 152.
    const ULONG required = biSize + 112;
    // A zero buffer size is a size query: the required size goes back with STATUS_BUFFER_OVERFLOW.
    if (q->SizeOfDataFormatBuffer == 0) {
        srb->ActualBytesTransferred = required;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (q->SizeOfDataFormatBuffer < required || !q->DataFormatBuffer) return STATUS_BUFFER_TOO_SMALL;

    auto* out = static_cast<UCHAR*>(q->DataFormatBuffer);
    // The caller's header is copied first and then given the required FormatSize; the video info
    // header follows unchanged apart from the interval set above.
    std::memcpy(out, caller, sizeof(KSDATAFORMAT));
    reinterpret_cast<KSDATAFORMAT*>(out)->FormatSize = required;
    std::memcpy(out + sizeof(KSDATAFORMAT), &caller->VideoInfoHeader, KS_VIDEOINFOHEADER_FIXED + biSize);
    auto* f = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(out);
    KS_BITMAPINFOHEADER& b = f->VideoInfoHeader.bmiHeader;
    const LONG width = b.biWidth;
    const LONG height = b.biHeight;
    // Rows are rounded up to 4 bytes: 24 bits at width 320 gives (7680 + 31) / 8 = 963, masked to
    // 960; 12 bits at 176 gives 264.
    const ULONG stride = ((static_cast<ULONG>(b.biBitCount) * static_cast<ULONG>(width) + 31) / 8) & ~3u;
    const ULONG lines = static_cast<ULONG>(height < 0 ? -height : height);
    // A top-down (negative height) bitmap still has a positive size.
    const ULONG image = stride * lines;
    b.biSizeImage = image;
    f->DataFormat.SampleSize = image;
    srb->ActualBytesTransferred = required;
    return STATUS_SUCCESS;
}

// Gives the first exact match's code; any other size, 1280x800 and 1600x1200 included, gives the
// custom code 10.
ULONG ResolutionCodeOf(ULONG width, ULONG height) {
    struct Entry {
        ULONG w, h, code;
    };
    static constexpr Entry kCodes[] = {{1280, 960, 6}, {1280, 1024, 8}, {1024, 768, 5}, {800, 600, 7}, {640, 480, 0},
                                       {352, 288, 1},  {320, 240, 2},   {176, 144, 3},  {160, 120, 4}};
    for (const Entry& e : kCodes)
        if (e.w == width && e.h == height) return e.code;
    return kResolutionCustom;
}

// Codes 0 to 8 use the table, in the same order ResolutionCodeOf assigns them; code 9 and above,
// the custom code 10 included, take the custom size.
void SizeOfResolutionCode(ULONG resolutionCode, ULONG customWidth, ULONG customHeight, ULONG* width, ULONG* height) {
    static constexpr Size kSizes[9] = {VGA, CIF, QVGA, QCIF, QQVGA, XGA, {1280, 960}, SVGA, SXGA};
    if (resolutionCode < 9) {
        *width = kSizes[resolutionCode].w;
        *height = kSizes[resolutionCode].h;
    } else {
        *width = customWidth;
        *height = customHeight;
    }
}

// Reads the context's resolution code and custom size without the controls lock or any ordering.
void SizeOfResolution(const CameraContext* ctx, ULONG* width, ULONG* height) {
    SizeOfResolutionCode(ctx->resolutionCode, ctx->customWidth, ctx->customHeight, width, height);
}
