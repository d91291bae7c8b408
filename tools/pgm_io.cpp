#include "tools/pgm_io.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace pgmio {
namespace {

// Reads the next header token of a PNM file, skipping white space and comments.
bool Token(std::istream& in, std::string* out) {
    out->clear();
    int c = in.get();
    while (c != EOF) {
        if (c == '#') {
            while (c != EOF && c != '\n') c = in.get();
        } else if (!std::isspace(c)) {
            break;
        }
        c = in.get();
    }
    while (c != EOF && !std::isspace(c)) {
        out->push_back(static_cast<char>(c));
        c = in.get();
    }
    return !out->empty();
}

bool ToInt(const std::string& s, int* v) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    *v = std::stoi(s);
    return true;
}

bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

}  // namespace

bool ReadPgm(const std::string& path, Gray* image, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(error, "cannot open " + path);
    std::string magic, sw, sh, smax;
    int w = 0, h = 0, maxval = 0;
    if (!Token(in, &magic) || magic != "P5") return Fail(error, path + ": not a binary PGM (P5)");
    if (!Token(in, &sw) || !Token(in, &sh) || !Token(in, &smax) || !ToInt(sw, &w) || !ToInt(sh, &h) ||
        !ToInt(smax, &maxval))
        return Fail(error, path + ": malformed PGM header");
    if (maxval != 255) return Fail(error, path + ": only 8-bit PGM (maxval 255) is supported");
    if (w <= 0 || h <= 0 || static_cast<long long>(w) * h > (1LL << 28)) return Fail(error, path + ": bad size");
    image->width = w;
    image->height = h;
    image->samples.assign(static_cast<size_t>(w) * h, 0);
    in.read(reinterpret_cast<char*>(image->samples.data()), static_cast<std::streamsize>(image->samples.size()));
    if (in.gcount() != static_cast<std::streamsize>(image->samples.size())) return Fail(error, path + ": truncated");
    return true;
}

bool WritePgm(const std::string& path, const Gray& image, std::string* error) {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << image.width << " " << image.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(image.samples.data()), static_cast<std::streamsize>(image.samples.size()));
    return out ? true : Fail(error, "cannot write " + path);
}

size_t YuvFrameBytes(YuvLayout layout, int width, int height) {
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    return layout == YuvLayout::I420 ? n * 3 / 2 : n * 2;
}

bool WriteY4m(const std::string& path, const YuvFrame& f, std::string* error) {
    if (f.bytes.size() < YuvFrameBytes(f.layout, f.width, f.height)) return Fail(error, "frame too small");
    std::ofstream out(path, std::ios::binary);
    const bool i420 = f.layout == YuvLayout::I420;
    // The colour step maps black to 0 and white to 255; without XCOLORRANGE=FULL players take the
    // samples as limited range and crush both ends.
    out << "YUV4MPEG2 W" << f.width << " H" << f.height << " F30:1 Ip A1:1 " << (i420 ? "C420jpeg" : "C422")
        << " XCOLORRANGE=FULL\nFRAME\n";
    if (i420) {
        out.write(reinterpret_cast<const char*>(f.bytes.data()),
                  static_cast<std::streamsize>(YuvFrameBytes(f.layout, f.width, f.height)));
    } else {
        const size_t n = static_cast<size_t>(f.width) * f.height;
        std::vector<uint8_t> planes(2 * n);
        uint8_t* y = planes.data();
        uint8_t* u = y + n;
        uint8_t* v = u + n / 2;
        for (size_t p = 0; p < n / 2; ++p) {
            y[2 * p] = f.bytes[4 * p];
            u[p] = f.bytes[4 * p + 1];
            y[2 * p + 1] = f.bytes[4 * p + 2];
            v[p] = f.bytes[4 * p + 3];
        }
        out.write(reinterpret_cast<const char*>(planes.data()), static_cast<std::streamsize>(planes.size()));
    }
    return out ? true : Fail(error, "cannot write " + path);
}

bool ReadY4m(const std::string& path, YuvFrame* f, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(error, "cannot open " + path);
    std::string header;
    std::getline(in, header);
    std::istringstream hs(header);
    std::string word;
    hs >> word;
    if (word != "YUV4MPEG2") return Fail(error, path + ": not a Y4M file");
    int w = 0, h = 0;
    std::string colour = "C420jpeg";
    while (hs >> word) {
        if (word[0] == 'W') ToInt(word.substr(1), &w);
        if (word[0] == 'H') ToInt(word.substr(1), &h);
        if (word[0] == 'C') colour = word;
    }
    if (w <= 0 || h <= 0 || w % 2 || h % 2) return Fail(error, path + ": bad size");
    const bool i420 = colour.rfind("C420", 0) == 0;
    if (!i420 && colour != "C422") return Fail(error, path + ": unsupported colour space " + colour);
    std::string frameLine;
    std::getline(in, frameLine);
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
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.bytes.data()),
              static_cast<std::streamsize>(YuvFrameBytes(f.layout, f.width, f.height)));
    return out ? true : Fail(error, "cannot write " + path);
}

}  // namespace pgmio
