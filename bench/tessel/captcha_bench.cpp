// Cost of one captcha picture (the work of one img request) against its floor:
// decoding the same picture and encoding a 120 x 120 PNG with the same
// libraries, which every implementation of the request has to pay.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tessel/captcha_img.h"
#include "tessel/img_list.h"
#include "tessel/ps/image.h"

namespace {

using namespace zelta;

const std::vector<std::string>& pictures() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    auto names = tessel::initImgList(TESSEL_IMAGES_DIR);
    if (names)
      for (const auto& n : *names)
        out.push_back(std::string(TESSEL_IMAGES_DIR) + "/" + n);
    return out;
  }();
  return paths;
}

void BM_GetCaptchaImg(benchmark::State& state) {
  const auto& paths = pictures();
  if (paths.empty()) return state.SkipWithError("no pictures built");
  size_t i = 0;
  for (auto _ : state) {
    auto r = tessel::getCaptchaImg(paths[i++ % paths.size()], 120);
    if (!r) return state.SkipWithError(r.err().c_str());
    benchmark::DoNotOptimize(r->png.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetCaptchaImg);

int fixedAngle(size_t k) {
  return 5 + int(k * 37 % 350);
}

// The same work with the angles of the floor below, so both encode the same
// pictures: the ratio of the two is the cost of drawing.
void BM_CaptchaFixedAngles(benchmark::State& state) {
  const auto& paths = pictures();
  if (paths.empty()) return state.SkipWithError("no pictures built");
  size_t i = 0;
  for (auto _ : state) {
    size_t k = i++ % paths.size();
    auto pic = ps::LoadImage(paths[k]);
    if (!pic) return state.SkipWithError(pic.err().c_str());
    auto png = tessel::renderCaptcha(*pic, 120, fixedAngle(k));
    if (!png) return state.SkipWithError(png.err().c_str());
    benchmark::DoNotOptimize(png->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptchaFixedAngles);

// The codec work of the same request: decode the picture, encode a 120 x 120
// PNG of the same content (the rendered answer, made before timing starts), so
// the ratio of the two shows what the drawing itself costs.
void BM_DecodeEncodeFloor(benchmark::State& state) {
  const auto& paths = pictures();
  if (paths.empty()) return state.SkipWithError("no pictures built");
  std::vector<ps::Image> answers;
  for (const auto& p : paths) {
    auto pic = ps::LoadImage(p);
    if (!pic) return state.SkipWithError(pic.err().c_str());
    // Exactly the pixels the request encodes.
    auto im = tessel::renderCaptchaImage(*pic, 120, fixedAngle(answers.size()));
    if (!im) return state.SkipWithError(im.err().c_str());
    answers.push_back(std::move(*im));
  }
  size_t i = 0;
  for (auto _ : state) {
    size_t k = i++ % paths.size();
    auto pic = ps::LoadImage(paths[k]);
    if (!pic) return state.SkipWithError(pic.err().c_str());
    benchmark::DoNotOptimize(pic->pix.data());
    auto png = ps::EncodePNG(answers[k]);
    benchmark::DoNotOptimize(png->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeEncodeFloor);

}  // namespace

BENCHMARK_MAIN();
