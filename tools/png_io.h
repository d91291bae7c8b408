// PNG output for the tool: 24-bit RGB pictures that any viewer opens.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pngio {

// rgb: width x height pixels, top line first, R G B per pixel. Returns false and sets *error.
bool WriteRgb(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb, std::string* error);

// Reads an 8-bit RGB or grey PNG (any colour type libpng can expand) into top-down R G B.
bool ReadRgb(const std::string& path, int* width, int* height, std::vector<uint8_t>* rgb, std::string* error);

}  // namespace pngio
