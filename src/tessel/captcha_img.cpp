#include "tessel/captcha_img.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "tessel/ps/context.h"

namespace zelta::tessel {

namespace {

std::mt19937& generator() {
  // One generator per thread: no lock on the request path, and the picks need
  // not be secret.
  thread_local std::mt19937 gen{std::random_device{}()};
  return gen;
}

}  // namespace

int randomAngle() {
  return std::uniform_int_distribution<int>(0, 349)(generator()) + 5;
}

namespace {

// Draws the turned disc of `picture` into `b`, a size x size canvas.
Status drawCaptcha(ps::Context& b, const ps::Image& picture, int size, int angle) {
  const int s = std::min(picture.width, picture.height);
  if (s <= 0) return fail("image: empty picture");
  ps::Context a = ps::NewContext(s, s);
  const double half = s / 2.0;
  a.DrawCircle(half, half, half);
  a.Clip();
  a.RotateAbout(-angle * M_PI / 180.0, half, half);
  a.DrawImageAnchored(picture, 0, 0, 0, 0);

  b.ScaleAbout(double(size) / s, double(size) / s, 0, 0);
  b.DrawImageAnchored(a.takeImage(), 0, 0, 0, 0);
  return {};
}

}  // namespace

Result<std::string> renderCaptcha(const ps::Image& picture, int size, int angle) {
  ps::Context b = ps::NewContext(size, size);
  if (Status st = drawCaptcha(b, picture, size, angle); !st) return st.error();
  return b.GetPNG();
}

Result<ps::Image> renderCaptchaImage(const ps::Image& picture, int size, int angle) {
  ps::Context b = ps::NewContext(size, size);
  if (Status st = drawCaptcha(b, picture, size, angle); !st) return st.error();
  return b.takeImage();
}

Result<CaptchaImg> getCaptchaImg(const std::string& path, int size) {
  auto picture = ps::LoadImage(path);
  if (!picture) return picture.error();
  int angle = randomAngle();
  auto png = renderCaptcha(*picture, size, angle);
  if (!png) return png.error();
  return CaptchaImg{angle, std::move(*png)};
}

}  // namespace zelta::tessel
