/*
 * Checks captcha pictures by decoding the returned PNG and measuring its pixels instead of
 * comparing bytes. A red marker painted above the centre shows where the rotation took it: its
 * centroid in the output must match the position computed from the angle. Further tests cover the
 * shape and transparency of the disc, reading files by content, the errors for bad files and the
 * range of random angles.
 */
#include "tessel/captcha_img.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tessel/ps/image.h"

namespace zelta::tessel {
namespace {

namespace fs = std::filesystem;

// White picture with a red square marker above the centre.
ps::Image markerPicture(int w, int h) {
  ps::Image im(w, h);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = im.at(x, y);
      // The column is centred on h / 2, not w / 2, because only the left h by h square of a wide
      // picture is shown. At 100 by 100 this marks columns 44 to 55 and rows 14 to 25, centred on
      // (50, 20).
      bool marker = std::abs(x + 0.5 - h / 2.0) < 6 && std::abs(y + 0.5 - h / 5.0) < 6;
      p[0] = 255, p[1] = marker ? 0 : 255, p[2] = marker ? 0 : 255, p[3] = 255;
    }
  }
  return im;
}

struct Centroid {
  double x = 0, y = 0;
  int n = 0;
};

// Centre of the strongly red pixels.
Centroid redCentroid(const ps::Image& im) {
  // Each pixel counts by how much red exceeds green, so white weighs 0 and blended edge pixels
  // pull only partly, which gives a centre finer than one pixel. Pixels that are not nearly opaque
  // or only faintly red are skipped. With no red at all, n stays 0 and the centre stays at (0, 0).
  Centroid c;
  double wsum = 0;
  for (int y = 0; y < im.height; y++) {
    for (int x = 0; x < im.width; x++) {
      const uint8_t* p = im.at(x, y);
      if (p[3] < 250) continue;
      double w = (p[0] - p[1]) / 255.0;
      if (w < 0.2) continue;
      c.x += w * (x + 0.5), c.y += w * (y + 0.5), wsum += w, c.n++;
    }
  }
  if (wsum > 0) c.x /= wsum, c.y /= wsum;
  return c;
}

ps::Image decode(const std::string& png) {
  auto im = ps::DecodeImage(reinterpret_cast<const uint8_t*>(png.data()), png.size());
  EXPECT_TRUE(im.ok()) << (im.ok() ? "" : im.err());
  // The expectation above doesn't stop the test, so a failed decode yields a default image and the
  // callers' size assertions end it.
  return im.ok() ? *im : ps::Image();
}

TEST(RenderCaptcha, TurnsCounterClockwiseByTheAngle) {
  ps::Image pic = markerPicture(100, 100);
  // The marker sits 30 px above the centre of a 100 px picture: 36 px at 120 px.
  for (int angle : {5, 45, 90, 180, 271, 354}) {
    auto png = renderCaptcha(pic, 120, angle);
    ASSERT_TRUE(png.ok()) << png.err();
    ps::Image out = decode(*png);
    ASSERT_EQ(out.width, 120);
    ASSERT_EQ(out.height, 120);
    Centroid c = redCentroid(out);
    ASSERT_GT(c.n, 20) << angle;
    // At 90 degrees the marker is expected at (24, 60), left of the centre; at 180 degrees at (60,
    // 96), straight below it.
    double a = angle * M_PI / 180;
    // Counter-clockwise on screen (y down): up turns towards the left.
    EXPECT_NEAR(c.x, 60 - 36 * std::sin(a), 0.6) << angle;
    EXPECT_NEAR(c.y, 60 - 36 * std::cos(a), 0.6) << angle;
  }
}

TEST(RenderCaptcha, WidePictureShowsTheDiscOfItsLeftSquare) {
  // 300 x 200: the left 200 x 200 square green, the rest blue.
  ps::Image pic(300, 200);
  for (int y = 0; y < 200; y++)
    for (int x = 0; x < 300; x++) {
      uint8_t* p = pic.at(x, y);
      p[0] = 0, p[1] = x < 200 ? 200 : 0, p[2] = x < 200 ? 0 : 200, p[3] = 255;
    }
  for (int angle : {5, 100, 200}) {
    auto png = renderCaptcha(pic, 120, angle);
    ASSERT_TRUE(png.ok()) << png.err();
    ps::Image out = decode(*png);
    ASSERT_EQ(out.width, 120);
    ASSERT_EQ(out.height, 120);
    int partial = 0;
    for (int y = 0; y < 120; y++) {
      for (int x = 0; x < 120; x++) {
        const uint8_t* p = out.at(x, y);
        // Distance from the pixel's centre to the disc's centre at (60, 60); the disc's radius is
        // 60. The band from 58.5 to 61 is left unchecked pixel by pixel, since the rim blends
        // there.
        double d = std::hypot(x + 0.5 - 60, y + 0.5 - 60);
        // Bilinear sampling at the disc's rim may reach one column beyond the square.
        if (d < 57.5) {
          EXPECT_EQ(p[2], 0) << "blue from outside the square at " << x << "," << y;
        }
        if (d < 58.5) {
          EXPECT_EQ(p[3], 255) << x << "," << y;
          EXPECT_NEAR(p[1], 200, 1) << x << "," << y;
        }
        if (d > 61) {
          EXPECT_EQ(p[3], 0) << x << "," << y;
        }
        if (p[3] > 0 && p[3] < 255) partial++;
      }
    }
    for (auto [x, y] : {std::pair{0, 0}, {119, 0}, {0, 119}, {119, 119}})
      EXPECT_EQ(out.at(x, y)[3], 0);
    // A hard-edged disc would have no half-transparent pixels, so this count proves the rim is
    // smoothed.
    EXPECT_GT(partial, 100) << angle;
  }
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // mkdtemp replaced the X characters in tmpl itself, so the copy is taken only after the call.
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

// The stb writers may deliver one picture in several chunks, so each call appends to the string
// behind ctx.
void appendBytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size_t(size));
}

std::string encodeWith(int (*writer)(stbi_write_func*, void*, int, int, int, const void*),
                       const ps::Image& im) {
  std::string out;
  writer(appendBytes, &out, im.width, im.height, 4, im.pix.data());
  return out;
}

// The JPEG writer takes an extra quality argument; fixing it here gives the signature encodeWith
// expects.
int writeJpg(stbi_write_func* f, void* ctx, int w, int h, int comp, const void* data) {
  return stbi_write_jpg_to_func(f, ctx, w, h, comp, data, 95);
}

TEST_F(TempDir, GetCaptchaImgReadsPicturesByContent) {
  ps::Image pic = markerPicture(160, 160);
  auto png = ps::EncodePNG(pic);
  ASSERT_TRUE(png.ok());
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The second case holds JPEG bytes under a .png name, so choosing the decoder by extension would
  // fail.
  const Case cases[] = {
      {"a.png", *png},
      {"jpeg-named.png", encodeWith(writeJpg, pic)},
      {"b.bmp", encodeWith(stbi_write_bmp_to_func, pic)},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.name;
    std::string path = write(c.name, c.bytes);
    // The angle is drawn anew on each call, so several rounds compare different rotations with the
    // angle reported.
    for (int i = 0; i < 20; i++) {
      auto r = getCaptchaImg(path, 120);
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.err();
      EXPECT_GE(r->angle, 5);
      EXPECT_LE(r->angle, 354);
      ps::Image out = decode(r->png);
      ASSERT_EQ(out.width, 120) << c.name;
      Centroid m = redCentroid(out);
      double a = r->angle * M_PI / 180;
      // The marker is 48 px above the centre at 160 px: 36 px at 120 px.
      EXPECT_NEAR(m.x, 60 - 36 * std::sin(a), 1.0) << c.name << " " << r->angle;
      EXPECT_NEAR(m.y, 60 - 36 * std::cos(a), 1.0) << c.name << " " << r->angle;
    }
  }
}

TEST_F(TempDir, GetCaptchaImgPassesOpenAndDecodeErrors) {
  auto missing = getCaptchaImg(dir_ + "/missing.png", 120);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err(), "open " + dir_ + "/missing.png: no such file or directory");

  auto garbage = getCaptchaImg(write("garbage.png", "GIF89a not a picture at all"), 120);
  ASSERT_FALSE(garbage.ok());
  EXPECT_NE(garbage.err().find("image: "), std::string::npos) << garbage.err();

  // Sixty bytes keep the PNG signature and header chunk, 8 + 25 bytes, so recognising the format
  // is not enough to succeed.
  auto truncated =
      getCaptchaImg(write("cut.png", ps::EncodePNG(markerPicture(50, 50))->substr(0, 60)), 120);
  EXPECT_FALSE(truncated.ok());
}

TEST(RandomAngle, StaysWithinFiveTo354AndReachesBothEnds) {
  // Both start outside the range, so the first draw replaces them. With 350 possible angles,
  // 200000 even draws hit each about 571 times, so missing an end by chance is practically
  // impossible.
  int lo = 1000, hi = -1;
  for (int i = 0; i < 200000; i++) {
    int a = randomAngle();
    lo = std::min(lo, a), hi = std::max(hi, a);
  }
  EXPECT_EQ(lo, 5);
  EXPECT_EQ(hi, 354);
}

}  // namespace
}  // namespace zelta::tessel
