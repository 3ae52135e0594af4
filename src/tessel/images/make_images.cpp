// Draws the captcha pictures: simple scenes that are plainly upright (sky
// above ground, standing buildings and objects), one PNG per scene name.
//   tessel_make_images <out-dir> <name>...

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tessel/ps/image.h"

namespace {

using zelta::ps::Image;

// Canvas side in pixels. The scenes place their shapes at fixed coordinates chosen for 200, so
// changing this alone does not scale them.
constexpr int kSize = 200;

// Channels from 0 to 255, kept as doubles so that repeated blending is rounded only once, in
// image().
struct Rgb {
  double r, g, b;
};

// Gives a at t = 0 and b at t = 1. It does not clamp, so callers keep t within that range.
Rgb mix(Rgb a, Rgb b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

using Shape = std::function<bool(double x, double y)>;

// An opaque canvas; shapes are anti-aliased by 4 x 4 samples per pixel.
class Scene {
 public:
  Scene() : px_(size_t(kSize) * kSize, Rgb{0, 0, 0}) {}

  void gradient(double y0, double y1, Rgb top, Rgb bottom) {
    for (int y = 0; y < kSize; y++) {
      // Rows outside y0..y1 take the nearer end colour, so the whole canvas is overwritten and a
      // gradient has to come before any shape. From 0 to 130, row 65 is an even mix. y0 and y1
      // must differ, as their difference is the divisor.
      double t = std::clamp((y - y0) / (y1 - y0), 0.0, 1.0);
      for (int x = 0; x < kSize; x++)
        px_[size_t(y) * kSize + size_t(x)] = mix(top, bottom, t);
    }
  }

  // Tests every sample of the canvas, 200 x 200 x 16 = 640,000 calls of inside per shape. Shapes
  // may therefore reach past the edges, where nothing is sampled.
  void fill(const Shape& inside, Rgb c) {
    for (int y = 0; y < kSize; y++) {
      for (int x = 0; x < kSize; x++) {
        int hits = 0;
        // The samples sit at offsets 0.125, 0.375, 0.625 and 0.875 in each direction, evenly
        // spread within the pixel.
        for (int sy = 0; sy < 4; sy++)
          for (int sx = 0; sx < 4; sx++)
            hits += inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4);
        if (hits) {
          Rgb& p = px_[size_t(y) * kSize + size_t(x)];
          // Coverage acts as opacity, so later shapes hide earlier ones and the order of calls
          // matters. With 8 of 16 samples inside, the pixel becomes half old colour, half c. Two
          // shapes that each cover half of a pixel still leave a quarter of the background, which
          // is why adjoining parts are better overlapped than butted together.
          p = mix(p, c, hits / 16.0);
        }
      }
    }
  }

  Image image() const {
    Image im(kSize, kSize);
    // Four bytes per pixel, row by row from the top. Clamping before rounding keeps each channel
    // within a byte.
    for (size_t i = 0; i < px_.size(); i++) {
      im.pix[i * 4 + 0] = uint8_t(std::lround(std::clamp(px_[i].r, 0.0, 255.0)));
      im.pix[i * 4 + 1] = uint8_t(std::lround(std::clamp(px_[i].g, 0.0, 255.0)));
      im.pix[i * 4 + 2] = uint8_t(std::lround(std::clamp(px_[i].b, 0.0, 255.0)));
      im.pix[i * 4 + 3] = 255;
    }
    return im;
  }

 private:
  std::vector<Rgb> px_;
};

Shape rect(double x0, double y0, double x1, double y1) {
  // The right and bottom edges are excluded, so two rectangles that share an edge never both claim
  // a sample.
  return [=](double x, double y) { return x >= x0 && x < x1 && y >= y0 && y < y1; };
}
Shape ellipse(double cx, double cy, double rx, double ry) {
  return [=](double x, double y) {
    // The radii are divisors and must not be zero.
    double dx = (x - cx) / rx, dy = (y - cy) / ry;
    return dx * dx + dy * dy <= 1;
  };
}
Shape circle(double cx, double cy, double r) {
  return ellipse(cx, cy, r, r);
}
// A convex or concave polygon by the even-odd rule.
Shape polygon(std::vector<std::pair<double, double>> pts) {
  // Keeps its own copy of the points, because the returned shape outlives this call.
  return [pts](double x, double y) {
    bool in = false;
    // j trails i and starts at the last point, so the closing edge is tested too.
    for (size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++) {
      auto [xi, yi] = pts[i];
      auto [xj, yj] = pts[j];
      // Counts the edges crossed to the right of the point; an odd number means inside. Horizontal
      // edges fail the first test, so yj - yi is never zero. For the roof (40,102), (100,55),
      // (160,102) at y = 78.5 the slopes lie at x = 70 and x = 130: x = 100 has one crossing to
      // its right and is inside, x = 50 has two and is outside.
      if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
    }
    return in;
  };
}
Shape minus(Shape a, Shape b) {
  return [=](double x, double y) { return a(x, y) && !b(x, y); };
}

const Rgb kSkyTop{70, 130, 220}, kSkyLow{170, 210, 250}, kGrass{70, 160, 60},
    kGrassDark{40, 110, 40}, kSun{255, 215, 60}, kWhite{250, 250, 250}, kCloud{240, 244, 250},
    kBrown{120, 75, 40}, kRed{200, 50, 40}, kGrey{120, 120, 130}, kDark{40, 40, 50},
    kWindow{255, 230, 120}, kSea{30, 90, 170}, kSeaLight{60, 130, 200};

// Paints the whole canvas, with the low sky colour below the horizon, so scenes call it first and
// cover the lower part afterwards.
void sky(Scene& s, double horizon) {
  s.gradient(0, horizon, kSkyTop, kSkyLow);
}
// x and y give the centre of the flat base ellipse, k scales the offsets and radii of all three
// parts.
void cloud(Scene& s, double x, double y, double k) {
  s.fill(ellipse(x, y, 22 * k, 10 * k), kCloud);
  s.fill(circle(x - 8 * k, y - 6 * k, 10 * k), kCloud);
  s.fill(circle(x + 7 * k, y - 8 * k, 12 * k), kCloud);
}
void ground(Scene& s, double y, Rgb c) {
  s.fill(rect(0, y, kSize, kSize), c);
}

void house(Scene& s) {
  sky(s, 130);
  s.fill(circle(160, 40, 18), kSun);
  cloud(s, 55, 40, 1);
  ground(s, 140, kGrass);
  // Drawn before the roof, which hides its foot: across the chimney the slope runs from about y =
  // 77 to y = 86, above the chimney's lower end at 95.
  s.fill(rect(128, 62, 140, 95), kBrown);                     // chimney
  s.fill(rect(50, 100, 150, 160), Rgb{230, 210, 170});        // walls
  s.fill(polygon({{40, 102}, {100, 55}, {160, 102}}), kRed);  // roof
  s.fill(rect(88, 122, 112, 160), kBrown);                    // door
  s.fill(rect(60, 112, 80, 132), kWindow);
  s.fill(rect(120, 112, 140, 132), kWindow);
  s.fill(rect(0, 160, kSize, 200), kGrassDark);
}

void mountains(Scene& s) {
  sky(s, 140);
  s.fill(circle(45, 45, 20), kSun);
  s.fill(polygon({{-20, 160}, {70, 50}, {160, 160}}), kGrey);
  s.fill(polygon({{70, 160}, {145, 75}, {230, 160}}), Rgb{95, 95, 110});
  // The snow shares the peak's tip, and its outer corners lie on the slopes: 22 below the tip the
  // mountain is 22 * 90 / 110 = 18 wide to each side, which gives x = 52 and x = 88.
  s.fill(polygon({{52, 72}, {70, 50}, {88, 72}, {78, 68}, {70, 74}, {62, 68}}), kWhite);
  s.fill(polygon({{131, 91}, {145, 75}, {159, 91}, {151, 88}, {145, 93}, {138, 88}}), kWhite);
  // Has to follow the peaks, whose feet reach down to 160 and are cut off by the ground line at
  // 155.
  ground(s, 155, kGrass);
}

void tree(Scene& s) {
  sky(s, 150);
  cloud(s, 150, 35, 0.9);
  ground(s, 160, kGrass);
  s.fill(polygon({{88, 165}, {92, 90}, {108, 90}, {112, 165}}), kBrown);
  s.fill(circle(100, 70, 40), kGrassDark);
  s.fill(circle(72, 88, 26), kGrassDark);
  s.fill(circle(128, 88, 26), kGrassDark);
  s.fill(circle(100, 40, 26), Rgb{50, 125, 50});
  // The first element names the pair type; the bare braces after it rely on that.
  for (auto [x, y] : {std::pair{85, 65}, {115, 80}, {100, 95}, {75, 92}, {122, 55}})
    s.fill(circle(x, y, 5), kRed);
}

void sailboat(Scene& s) {
  sky(s, 115);
  s.fill(circle(40, 35, 16), kSun);
  cloud(s, 150, 45, 1.1);
  s.fill(rect(0, 120, kSize, kSize), kSea);
  s.fill(rect(0, 150, kSize, kSize), kSeaLight);
  // The mast ends at 132, just below the hull's upper edge at 130; the hull is drawn last and
  // covers the end.
  s.fill(rect(98, 40, 102, 132), kBrown);                               // mast
  s.fill(polygon({{104, 45}, {104, 125}, {150, 125}}), kWhite);         // main sail
  s.fill(polygon({{96, 55}, {96, 125}, {62, 125}}), Rgb{230, 90, 70});  // jib
  s.fill(polygon({{50, 130}, {150, 130}, {135, 152}, {65, 152}}), kBrown);
}

void city(Scene& s) {
  s.gradient(0, 200, Rgb{10, 15, 50}, Rgb{40, 50, 100});
  // The crescent is one disc with a shifted disc cut out of it. Cutting, rather than painting a
  // second disc over the first, lets the sky gradient show in the gap.
  s.fill(minus(circle(45, 40, 18), circle(53, 34, 16)), Rgb{250, 240, 200});  // moon
  for (auto [x, y] : {std::pair{120, 20}, {160, 45}, {90, 35}, {180, 15}})
    s.fill(circle(x, y, 1.5), kWhite);
  struct B {
    double x0, x1, top;
  };
  for (B b : {B{5, 45, 90}, B{50, 85, 60}, B{90, 120, 110}, B{125, 165, 75}, B{170, 200, 100}}) {
    s.fill(rect(b.x0, b.top, b.x1, 180), Rgb{30, 30, 45});
    // Windows start 8 below the roof and repeat every 14 down and 11 across, as long as their
    // width of 6 ends before the right wall. The first building, from 5 to 45 with its top at 90,
    // gets columns at 10, 21 and 32 and six rows from 98 to 168.
    for (double y = b.top + 8; y < 170; y += 14)
      for (double x = b.x0 + 5; x + 6 < b.x1; x += 11)
        s.fill(rect(x, y, x + 6, y + 7), kWindow);
  }
  // Stands on the second building, centred between its walls at 50 and 85.
  s.fill(polygon({{62, 60}, {67.5, 35}, {73, 60}}), Rgb{30, 30, 45});  // spire
  ground(s, 180, Rgb{25, 25, 30});
}

void lighthouse(Scene& s) {
  sky(s, 130);
  cloud(s, 50, 40, 0.9);
  s.fill(rect(0, 135, kSize, kSize), kSea);
  s.fill(polygon({{60, 200}, {80, 140}, {170, 135}, {200, 150}, {200, 200}}), Rgb{110, 95, 80});
  double base = 145, top = 60;
  // Kept in a variable because the stripes below are clipped to the same outline.
  auto tower = polygon({{112, base}, {120, top}, {140, top}, {148, base}});
  s.fill(tower, kWhite);
  for (int i = 0; i < 4; i++) {
    // The bands start at 65, 86, 107 and 128, each 10 high, so the last one ends at 138, above the
    // foot of the tower at 145.
    double y0 = top + 5 + i * 21, y1 = y0 + 10;
    s.fill([=](double x, double y) { return tower(x, y) && y >= y0 && y < y1; }, kRed);
  }
  s.fill(rect(116, 46, 144, 60), kWindow);                   // lamp room
  s.fill(polygon({{112, 47}, {130, 28}, {148, 47}}), kRed);  // cap
  s.fill(polygon({{144, 50}, {200, 35}, {200, 58}}), Rgb{255, 245, 170});
}

void snowman(Scene& s) {
  s.gradient(0, 150, Rgb{120, 160, 210}, Rgb{200, 220, 240});
  ground(s, 150, Rgb{245, 248, 252});
  s.fill(circle(100, 150, 35), kWhite);
  s.fill(circle(100, 100, 25), kWhite);
  s.fill(circle(100, 63, 17), kWhite);
  s.fill(rect(83, 44, 117, 48), kDark);  // hat brim
  s.fill(rect(88, 20, 112, 45), kDark);
  s.fill(polygon({{100, 62}, {122, 67}, {100, 70}}), Rgb{240, 130, 30});  // nose
  s.fill(circle(93, 58, 2.5), kDark);
  s.fill(circle(107, 58, 2.5), kDark);
  for (double y : {90.0, 102.0, 114.0})
    s.fill(circle(100, y, 3), kDark);
  s.fill(polygon({{160, 70}, {140, 140}, {180, 140}}), kGrassDark);  // fir tree
  s.fill(rect(156, 140, 164, 155), kBrown);
}

void balloon(Scene& s) {
  sky(s, 160);
  cloud(s, 160, 30, 0.8);
  cloud(s, 35, 120, 0.7);
  s.fill(ellipse(60, 200, 110, 45), kGrass);
  s.fill(ellipse(170, 205, 90, 40), kGrassDark);
  auto envelope = [](double x, double y) {
    double dx = x - 100, dy = y - 65;
    // A disc of radius 42 joined to a taper below its centre. The half width shrinks from 42 at y
    // = 65 to 42 - 55 * 0.55 = 11.75 at y = 120.
    return (dx * dx + dy * dy <= 42 * 42) ||
           (y >= 65 && y <= 120 && std::abs(dx) <= 42 - (y - 65) * 0.55);
  };
  s.fill(envelope, kRed);
  // Capturing envelope by reference works because fill uses the shape only during the call.
  s.fill([&](double x, double y) { return envelope(x, y) && std::abs(x - 100) < 10; }, kSun);
  s.fill(polygon({{85, 120}, {87, 120}, {93, 140}, {91, 140}}), kDark);  // ropes
  s.fill(polygon({{113, 120}, {115, 120}, {109, 140}, {107, 140}}), kDark);
  s.fill(rect(90, 140, 110, 155), kBrown);  // basket
}

void castle(Scene& s) {
  sky(s, 150);
  s.fill(circle(170, 35, 15), kSun);
  ground(s, 165, kGrass);
  Rgb stone{170, 165, 155};
  s.fill(rect(50, 95, 150, 170), stone);
  for (double x = 50; x < 150; x += 20)
    s.fill(rect(x, 85, x + 10, 95), stone);  // battlements
  // The towers reach 5 into the wall on either side, so no background shows at the joints.
  s.fill(rect(25, 70, 55, 170), stone);
  s.fill(rect(145, 70, 175, 170), stone);
  s.fill(polygon({{20, 72}, {40, 35}, {60, 72}}), Rgb{60, 70, 150});
  s.fill(polygon({{140, 72}, {160, 35}, {180, 72}}), Rgb{60, 70, 150});
  s.fill(rect(39, 18, 41, 36), kDark);
  s.fill(polygon({{41, 18}, {58, 23}, {41, 28}}), kRed);  // flags
  s.fill(rect(159, 18, 161, 36), kDark);
  s.fill(polygon({{161, 18}, {178, 23}, {161, 28}}), kRed);
  s.fill(
      [](double x, double y) {
        // A rectangle topped by a disc of radius 15 (225 is its square). The radius equals half
        // the gate's width, so the arch meets the sides smoothly and peaks at y = 120.
        return (x >= 85 && x < 115 && y >= 135 && y < 170) ||
               ((x - 100) * (x - 100) + (y - 135) * (y - 135) <= 225);
      },
      kBrown);  // gate
  s.fill(rect(35, 100, 45, 115), kDark);
  s.fill(rect(155, 100, 165, 115), kDark);
}

void car(Scene& s) {
  sky(s, 140);
  cloud(s, 60, 45, 1);
  s.fill(circle(165, 35, 14), kSun);
  ground(s, 140, kGrass);
  s.fill(rect(0, 150, kSize, 185), Rgb{80, 80, 85});  // road
  for (double x = 5; x < kSize; x += 40)
    s.fill(rect(x, 166, x + 20, 169), kWhite);
  s.fill(polygon({{30, 150},
                  {30, 125},
                  {60, 122},
                  {78, 100},
                  {130, 100},
                  {150, 122},
                  {172, 126},
                  {172, 150}}),
         Rgb{40, 110, 200});
  s.fill(polygon({{84, 105}, {102, 105}, {102, 121}, {68, 121}}), Rgb{190, 225, 250});
  s.fill(polygon({{108, 105}, {126, 105}, {142, 121}, {108, 121}}), Rgb{190, 225, 250});
  // Drawn after the body, so the wheels overlap its lower edge at 150 and reach down to 166 on the
  // road.
  for (double x : {62.0, 142.0}) {
    s.fill(circle(x, 152, 14), kDark);
    s.fill(circle(x, 152, 6), Rgb{190, 190, 195});
  }
}

// Maps the names accepted on the command line to drawing functions; a new scene needs a row here
// to be reachable.
const std::pair<const char*, void (*)(Scene&)> kScenes[] = {
    {"house", house},       {"mountains", mountains}, {"tree", tree},
    {"sailboat", sailboat}, {"city", city},           {"lighthouse", lighthouse},
    {"snowman", snowman},   {"balloon", balloon},     {"castle", castle},
    {"car", car},
};

}  // namespace

// Returns 2 for bad usage or an unknown name and 1 when encoding or writing fails. Names are
// handled in order and the first failure stops the run, so pictures written before it stay on
// disk.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <out-dir> <name>...\n", argv[0]);
    return 2;
  }
  for (int i = 2; i < argc; i++) {
    std::string name = argv[i];
    void (*draw)(Scene&) = nullptr;
    for (auto& [n, f] : kScenes)
      if (name == n) draw = f;
    if (!draw) {
      std::fprintf(stderr, "unknown scene %s\n", name.c_str());
      return 2;
    }
    // A new canvas for each name, so nothing carries over from the previous scene.
    Scene scene;
    draw(scene);
    auto png = zelta::ps::EncodePNG(scene.image());
    if (!png) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), png.err().c_str());
      return 1;
    }
    // The stream does not create directories, so the output directory must exist; a failed open
    // shows up in the test after the write.
    std::ofstream out(std::string(argv[1]) + "/" + name + ".png", std::ios::binary);
    out.write(png->data(), std::streamsize(png->size()));
    if (!out) {
      std::fprintf(stderr, "%s: write failed\n", name.c_str());
      return 1;
    }
  }
  return 0;
}
