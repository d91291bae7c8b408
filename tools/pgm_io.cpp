/*
 * Reads and writes the tool's image files: binary PGM through a bounded header tokenizer,
 * YUV4MPEG2 through Y4mWriter and ReadY4m, and headerless YUV. PGM and raw YUV writers go through
 * WriteWhole, and WriteY4m checks Close, so a failure that only shows at flush or close is still
 * reported. Every reader bounds its header, so an endless or foreign input stops. YuvFrameBytes is
 * the shared size rule: writers refuse shorter frames and ReadY4m reads exactly that many bytes.
 * YUY2 is repacked between packed and planar 4:2:2 in both directions.
 */
#include "tools/pgm_io.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace pgmio {
namespace {

// Stores the message only when a sink is given and always returns false, so callers can write
// `return Fail(...)`.
bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// A PNM header is a few short numbers; an input that goes on past this (an endless stream, a
// file that is not a PNM) is refused instead of being read without end.
constexpr std::streamoff kMaxHeaderBytes = 4096;
// ToInt takes at most 9 digits, so 16 bytes is enough for any valid header field and stops a
// foreign line from growing the token.
constexpr size_t kMaxTokenBytes = 16;

// Reads the next header token of a PNM file, skipping white space and comments.
// `consumed` counts the header bytes read so far (a position would not do: an endless
// device reports none).
bool Token(std::istream& in, std::string* out, std::streamoff* consumed) {
    out->clear();
    // Counts each byte before reading it; once the count passes kMaxHeaderBytes this returns EOF
    // without touching the stream, so both loops end (the 4097th call yields EOF).
    auto next = [&] { return ++*consumed > kMaxHeaderBytes ? EOF : in.get(); };
    int c = next();
    while (c != EOF) {
        // A '#' comment runs to the newline, and the loop then continues with the byte after it.
        if (c == '#') {
            while (c != EOF && c != '\n') c = next();
        } else if (!std::isspace(c)) {
            break;
        }
        c = next();
    }
    // The white space byte that ends the token is consumed, so after the maxval token the stream
    // stands at the first sample byte.
    while (c != EOF && !std::isspace(c)) {
        // A token longer than 16 bytes fails outright instead of being cut short.
        if (out->size() == kMaxTokenBytes) return false;
        out->push_back(static_cast<char>(c));
        c = next();
    }
    // Empty means EOF or the header bound came before any token byte.
    return !out->empty();
}

// Writes with the stream's errors seen: the data reaches the file only at the flush and the
// close, where a full disk shows.
template <typename Fill>
bool WriteWhole(const std::string& path, std::string* error, Fill fill) {
    std::ofstream out(path, std::ios::binary);
    if (!out) return Fail(error, "cannot create " + path);
    // Failures inside `fill` set the stream's error bits, which the checks after the flush and the
    // close see.
    fill(out);
    out.flush();
    const bool good = out.good();
    out.close();
    if (!good || out.fail()) return Fail(error, "cannot write " + path + " (disk full or not writable)");
    return true;
}

bool ToInt(const std::string& s, int* v) {
    // At most 9 digits keeps std::stoi in range (999999999 is below 2^31), so it cannot throw; a
    // sign, a space or an empty string is refused.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    *v = std::stoi(s);
    return true;
}

}  // namespace

bool ReadPgm(const std::string& path, Gray* image, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(error, "cannot open " + path);
    std::string magic, sw, sh, smax;
    int w = 0, h = 0, maxval = 0;
    std::streamoff consumed = 0;
    if (!Token(in, &magic, &consumed) || magic != "P5") return Fail(error, path + ": not a binary PGM (P5)");
    if (!Token(in, &sw, &consumed) || !Token(in, &sh, &consumed) || !Token(in, &smax, &consumed) || !ToInt(sw, &w) || !ToInt(sh, &h) ||
        !ToInt(smax, &maxval))
        return Fail(error, path + ": malformed PGM header");
    // With maxval 255 each sample is one byte, so the samples can be read straight into the
    // buffer.
    if (maxval != 255) return Fail(error, path + ": only 8-bit PGM (maxval 255) is supported");
    // Raw frames are at most a few megasamples; a header asking for more is not one of them.
    if (w <= 0 || h <= 0 || w > 8192 || h > 8192 || static_cast<long long>(w) * h > (1LL << 24))
        return Fail(error, path + ": bad size " + sw + "x" + sh + " (at most 16 megasamples)");
    // The image's size is set before the sample read, so after a truncation failure it already
    // carries the new width and height.
    image->width = w;
    image->height = h;
    // The cap of 1LL << 24 samples lets 4096x4096 (16777216) through and refuses 8192x4096.
    image->samples.assign(static_cast<size_t>(w) * h, 0);
    in.read(reinterpret_cast<char*>(image->samples.data()), static_cast<std::streamsize>(image->samples.size()));
    if (in.gcount() != static_cast<std::streamsize>(image->samples.size())) return Fail(error, path + ": truncated");
    return true;
}

bool WritePgm(const std::string& path, const Gray& image, std::string* error) {
    return WriteWhole(path, error, [&](std::ofstream& out) {
        // The header comes from width and height while the body is all of samples, so the two must
        // agree for the file to read back.
        out << "P5\n" << image.width << " " << image.height << "\n255\n";
        out.write(reinterpret_cast<const char*>(image.samples.data()), static_cast<std::streamsize>(image.samples.size()));
    });
}

size_t YuvFrameBytes(YuvLayout layout, int width, int height) {
    // Example for 640x480 (n = 307200): I420 gives 460800 bytes, YUY2 614400, I444 921600.
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    switch (layout) {
    case YuvLayout::I420:
        return n * 3 / 2;
    case YuvLayout::Yuy2:
        return n * 2;
    case YuvLayout::I444:
        return n * 3;
    }
    // Reached only for a value outside the enum.
    return 0;
}

// Open stores the layout and size that every later Write uses, so it must come first.
bool Y4mWriter::Open(const std::string& path, YuvLayout layout, int width, int height, long framesPerSecond) {
    out_.open(path, std::ios::binary);
    if (!out_) return false;
    layout_ = layout;
    width_ = width;
    height_ = height;
    const char* chroma = layout == YuvLayout::I420 ? "C420jpeg" : layout == YuvLayout::Yuy2 ? "C422" : "C444";
    // The colour step maps black to 0 and white to 255; without XCOLORRANGE=FULL players take the
    // samples as limited range and crush both ends.
    out_ << "YUV4MPEG2 W" << width << " H" << height << " F" << framesPerSecond << ":1 Ip A1:1 " << chroma
         << " XCOLORRANGE=FULL\n";
    return static_cast<bool>(out_);
}

bool Y4mWriter::Write(std::span<const uint8_t> p) {
    const size_t bytes = YuvFrameBytes(layout_, width_, height_);
    // A longer span is accepted; only its first `bytes` bytes are written.
    if (p.size() < bytes) return false;
    out_ << "FRAME\n";
    if (layout_ != YuvLayout::Yuy2) {
        out_.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(bytes));
    } else {
        // Packed 4:2:2 to planes: no player reads packed 4:2:2 from a .y4m.
        const size_t n = static_cast<size_t>(width_) * static_cast<size_t>(height_);
        // planes_ is reused across frames: n luma samples, then n/2 U, then n/2 V, 2n in all, the
        // same as YuvFrameBytes for YUY2.
        planes_.resize(2 * n);
        uint8_t* y = planes_.data();
        uint8_t* u = y + n;
        uint8_t* v = u + n / 2;
        // Each 4-byte group Y0 U Y1 V covers two pixels; for i = 1, bytes 4 to 7 go to y[2], u[1],
        // y[3], v[1].
        for (size_t i = 0; i < n / 2; ++i) {
            y[2 * i] = p[4 * i];
            u[i] = p[4 * i + 1];
            y[2 * i + 1] = p[4 * i + 2];
            v[i] = p[4 * i + 3];
        }
        out_.write(reinterpret_cast<const char*>(planes_.data()), static_cast<std::streamsize>(planes_.size()));
    }
    return static_cast<bool>(out_);
}

bool Y4mWriter::Close() {
    out_.close();
    // fail() after close also catches a flush that failed during the close.
    return !out_.fail();
}

bool WriteY4m(const std::string& path, const YuvFrame& f, std::string* error) {
    // The size is checked before Open, so a short frame creates no file.
    if (f.bytes.size() < YuvFrameBytes(f.layout, f.width, f.height)) return Fail(error, "frame too small");
    Y4mWriter writer;
    if (!writer.Open(path, f.layout, f.width, f.height, 30)) return Fail(error, "cannot create " + path);
    const bool written = writer.Write(f.bytes);
    // Close runs even after a failed Write so the file is closed either way; both failures give
    // the same message.
    if (!writer.Close() || !written) return Fail(error, "cannot write " + path + " (disk full or not writable)");
    return true;
}

bool ReadY4m(const std::string& path, YuvFrame* f, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(error, "cannot open " + path);
    // The header is one short line; an endless input stops at the bound.
    std::string header;
    for (int c = in.get(); c != EOF && c != '\n'; c = in.get()) {
        if (header.size() == 1024) return Fail(error, path + ": not a Y4M file (header line too long)");
        header.push_back(static_cast<char>(c));
    }
    std::istringstream hs(header);
    std::string word;
    hs >> word;
    if (word != "YUV4MPEG2") return Fail(error, path + ": not a Y4M file");
    int w = 0, h = 0;
    // Without a C tag the stream is taken as 4:2:0.
    std::string colour = "C420jpeg";
    while (hs >> word) {
        // A bad or empty number leaves w or h at 0, which the size check refuses; a later tag of
        // the same letter overrides an earlier one.
        if (word[0] == 'W') ToInt(word.substr(1), &w);
        if (word[0] == 'H') ToInt(word.substr(1), &h);
        if (word[0] == 'C') colour = word;
    }
    // Both sizes must be even because the chroma planes halve the width (and, for 4:2:0, the
    // height).
    if (w <= 0 || h <= 0 || w % 2 || h % 2 || w > 8192 || h > 8192) return Fail(error, path + ": bad size");
    // Any tag that starts with C420 is read as I420; C444 and other tags are refused below.
    const bool i420 = colour.rfind("C420", 0) == 0;
    if (!i420 && colour != "C422") return Fail(error, path + ": unsupported colour space " + colour);
    std::string frameLine;
    for (int c = in.get(); c != EOF && c != '\n' && frameLine.size() < 1024; c = in.get())
        frameLine.push_back(static_cast<char>(c));
    // The FRAME line may carry parameters; only its prefix is checked, and the loop stops after
    // 1024 bytes.
    if (frameLine.rfind("FRAME", 0) != 0) return Fail(error, path + ": no frame");
    f->width = w;
    f->height = h;
    f->layout = i420 ? YuvLayout::I420 : YuvLayout::Yuy2;
    const size_t bytes = YuvFrameBytes(f->layout, w, h);
    std::vector<uint8_t> planes(bytes);
    in.read(reinterpret_cast<char*>(planes.data()), static_cast<std::streamsize>(bytes));
    if (in.gcount() != static_cast<std::streamsize>(bytes)) return Fail(error, path + ": truncated frame");
    if (i420) {
        f->bytes = std::move(planes);
    } else {
        const size_t n = static_cast<size_t>(w) * h;
        f->bytes.assign(bytes, 0);
        // Reverses Write's repack: Y from the first n bytes, U from n onward and V from n + n/2
        // onward, back into Y0 U Y1 V groups.
        for (size_t p = 0; p < n / 2; ++p) {
            f->bytes[4 * p] = planes[2 * p];
            f->bytes[4 * p + 1] = planes[n + p];
            f->bytes[4 * p + 2] = planes[2 * p + 1];
            f->bytes[4 * p + 3] = planes[n + n / 2 + p];
        }
    }
    return true;
}

bool WriteRawYuv(const std::string& path, const YuvFrame& f, std::string* error) {
    return WriteWhole(path, error, [&](std::ofstream& out) {
        // Writes exactly YuvFrameBytes bytes, so a larger buffer is cut to the frame's size.
        out.write(reinterpret_cast<const char*>(f.bytes.data()),
                  static_cast<std::streamsize>(YuvFrameBytes(f.layout, f.width, f.height)));
    });
}

}  // namespace pgmio
