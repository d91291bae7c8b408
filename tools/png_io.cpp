/*
 * Writes top-down RGB as an 8-bit PNG through libpng's write API with setjmp error handling, and
 * reads any PNG through libpng's simplified API converted to RGB. File closes the stdio handle on
 * early returns, while WriteRgb takes the handle back at the end to check the flush and close
 * itself.
 */
#include "tools/png_io.h"

#include <png.h>

#include <cstdio>
#include <memory>

namespace pngio {
namespace {

// Owns the handle and closes it at scope exit unless f has been set to null.
struct File {
    std::FILE* f;
    ~File() {
        if (f) std::fclose(f);
    }
};

}  // namespace

bool WriteRgb(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb, std::string* error) {
    // The size is checked before fopen, so a short buffer creates no file.
    if (width <= 0 || height <= 0 || rgb.size() < static_cast<size_t>(width) * height * 3) {
        *error = "no picture to write";
        return false;
    }
    File file{std::fopen(path.c_str(), "wb")};
    if (!file.f) {
        *error = "cannot create " + path;
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        *error = "libpng could not start";
        return false;
    }
    // libpng reports errors by longjmp back here; the return then runs File's destructor, which
    // closes the file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        *error = "libpng failed writing " + path;
        return false;
    }
    png_init_io(png, file.f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<size_t>(y) * width * 3));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // The last bytes reach the file at the close: a full disk shows there.
    std::FILE* f = file.f;
    // Taken from File so the close below happens once and its result is checked.
    file.f = nullptr;
    if (std::fflush(f) != 0 || std::ferror(f)) {
        std::fclose(f);
        *error = "cannot write " + path + " (disk full or not writable)";
        return false;
    }
    if (std::fclose(f) != 0) {
        *error = "cannot write " + path + " (disk full or not writable)";
        return false;
    }
    return true;
}

bool ReadRgb(const std::string& path, int* width, int* height, std::vector<uint8_t>* rgb, std::string* error) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        *error = "cannot read " + path + ": " + image.message;
        return false;
    }
    // The format is set after begin_read, so libpng converts any colour type to 3 bytes per pixel
    // and PNG_IMAGE_SIZE gives width*height*3.
    image.format = PNG_FORMAT_RGB;
    rgb->assign(PNG_IMAGE_SIZE(image), 0);
    // A row stride of 0 asks for rows packed one after another.
    if (!png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr)) {
        *error = "cannot read " + path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    *width = static_cast<int>(image.width);
    *height = static_cast<int>(image.height);
    return true;
}

}  // namespace pngio
