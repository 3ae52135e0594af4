#pragma once
// The rotation puzzle picture: the disc inscribed in the picture's top-left
// square, turned counter-clockwise by a random angle, at size x size pixels.

#include <string>

#include "core/result.h"
#include "tessel/ps/image.h"

namespace zelta::tessel {

struct CaptchaImg {
  int angle = 0;    // degrees, 5..354; turning the picture clockwise by it sets it upright
  std::string png;  // size x size, transparent outside the disc
};

// Loads the picture at `path` and renders it turned by a random angle.
Result<CaptchaImg> getCaptchaImg(const std::string& path, int size);

// The rendering step with a given angle in degrees, for a decoded picture.
Result<std::string> renderCaptcha(const ps::Image& picture, int size, int angle);
// The same picture before it is encoded.
Result<ps::Image> renderCaptchaImage(const ps::Image& picture, int size, int angle);

// A uniformly drawn angle in 5..354; safe to call from any thread.
int randomAngle();

}  // namespace zelta::tessel
