#pragma once
// Bitmaps of the drawing context, and the picture file codecs.

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace zelta::ps {

// RGBA, 8 bits per channel, colours premultiplied by alpha, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;  // width * height * 4

  Image() = default;
  Image(int w, int h) : width(w), height(h), pix(size_t(w) * size_t(h) * 4, 0) {}
  uint8_t* at(int x, int y) { return &pix[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
  const uint8_t* at(int x, int y) const {
    return &pix[(size_t(y) * size_t(width) + size_t(x)) * 4];
  }
};

// 8-bit coverage bitmap.
struct Alpha {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;

  Alpha() = default;
  Alpha(int w, int h) : width(w), height(h), pix(size_t(w) * size_t(h), 0) {}
};

// Opens the file read-only and decodes it by its content (PNG, JPEG or BMP).
Result<Image> LoadImage(const std::string& path);

// Decodes picture bytes by their content.
Result<Image> DecodeImage(const uint8_t* data, size_t size);

// The bitmap as PNG: 8 bits per channel with alpha, default compression.
Result<std::string> EncodePNG(const Image& im);

}  // namespace zelta::ps
