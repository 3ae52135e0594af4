/*
 * Reads picture files into premultiplied bitmaps and writes bitmaps out as PNG bytes in memory.
 * LoadImage collects the whole file and hands it to DecodeImage, which lets stb_image find the
 * format and then multiplies the colours by alpha. EncodePNG undoes that multiplication before
 * libpng compresses the rows. The libpng callbacks reach the output string and the error text
 * through one PngWriteState on EncodePNG's stack.
 */
#include "tessel/ps/image.h"

#include <fcntl.h>
#include <png.h>
#include <stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace zelta::ps {

namespace {

// Lower-cases the first letter of the system's text, as in "open a.png: no such file or
// directory".
std::string osError(const char* op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return std::string(op) + " " + path + ": " + text;
}

}  // namespace

Result<Image> DecodeImage(const uint8_t* data, size_t size) {
  // stb_image takes the length as an int.
  if (size > size_t(INT32_MAX)) return fail("image: file too large");
  int w = 0, h = 0, n = 0;
  // The final 4 asks for RGBA whatever channels the file holds, so the loop below can step by 4.
  std::unique_ptr<stbi_uc, void (*)(void*)> px(
      stbi_load_from_memory(data, int(size), &w, &h, &n, 4), stbi_image_free);
  if (!px) {
    const char* why = stbi_failure_reason();
    return fail(std::string("image: ") + (why ? why : "unknown format"));
  }
  Image im(w, h);
  const stbi_uc* s = px.get();
  uint8_t* d = im.pix.data();
  for (size_t i = 0, e = size_t(w) * size_t(h); i < e; i++, s += 4, d += 4) {
    unsigned a = s[3];
    if (a == 255) {
      std::memcpy(d, s, 4);
    } else {
      // Rounded division by 255: colour 200 at alpha 128 becomes (25600 + 127) / 255 = 100.
      d[0] = uint8_t((s[0] * a + 127) / 255);
      d[1] = uint8_t((s[1] * a + 127) / 255);
      d[2] = uint8_t((s[2] * a + 127) / 255);
      d[3] = uint8_t(a);
    }
  }
  return im;
}

Result<Image> LoadImage(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  std::string data;
  struct stat st {};
  // The size only saves reallocations; the loop reads to the end of the file whatever fstat says.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(size_t(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return fail(osError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return DecodeImage(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

namespace {

struct PngWriteState {
  std::string* out;
  std::string error;
};

void pngWrite(png_structp png, png_bytep data, png_size_t len) {
  auto* st = static_cast<PngWriteState*>(png_get_io_ptr(png));
  st->out->append(reinterpret_cast<const char*>(data), len);
}

// The output is already in memory.
void pngFlush(png_structp) {}

// libpng does not allow an error handler to return. The jump lands at the setjmp in EncodePNG,
// which frees the structs and reports the saved text.
void pngError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngWriteState*>(png_get_error_ptr(png));
  st->error = msg;
  png_longjmp(png, 1);
}

// Warnings are dropped and encoding goes on.
void pngWarning(png_structp, png_const_charp) {}

}  // namespace

Result<std::string> EncodePNG(const Image& im) {
  if (im.width <= 0 || im.height <= 0)
    return fail("png: invalid format: invalid image size: " + std::to_string(im.width) + "x" +
                std::to_string(im.height));
  // PNG stores straight alpha.
  std::vector<uint8_t> rows(im.pix.size());
  for (size_t i = 0; i < im.pix.size(); i += 4) {
    unsigned a = im.pix[i + 3];
    // Alpha 0 must not reach the division below; such pixels are written with black colours.
    if (a == 255 || a == 0) {
      std::memcpy(&rows[i], &im.pix[i], 4);
      if (a == 0) rows[i] = rows[i + 1] = rows[i + 2] = 0;
    } else {
      for (int c = 0; c < 3; c++) {
        // Adding a / 2 rounds to nearest: 100 at alpha 128 gives (25500 + 64) / 128 = 199, so a
        // decoded 200 can come back one lower.
        unsigned v = (im.pix[i + c] * 255u + a / 2) / a;
        rows[i + c] = uint8_t(v > 255 ? 255 : v);
      }
      rows[i + 3] = uint8_t(a);
    }
  }
  std::string out;
  PngWriteState st{&out, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, pngError, pngWarning);
  if (!png) return fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("png: out of memory");
  }
  // These point into rows, which must not be resized before png_write_image is done.
  std::vector<png_bytep> rowPtrs(size_t(im.height));
  for (int y = 0; y < im.height; y++)
    rowPtrs[size_t(y)] = &rows[size_t(y) * size_t(im.width) * 4];
  // Must come before the write calls, since pngError jumps back to this point with a non-zero
  // value.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail("png: " + st.error);
  }
  png_set_write_fn(png, &st, pngWrite, pngFlush);
  png_set_IHDR(png, info, png_uint_32(im.width), png_uint_32(im.height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rowPtrs.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace zelta::ps
