/*
 * Checks a drawing context that builds paths, turns them into clip masks and composites pictures
 * through those masks. Path points are stored in fixed point, and separate stroke and fill paths
 * are kept. Clipping uses up both and leaves one coverage byte per pixel, which limits later
 * drawing and is multiplied by later clips. The expected values come from plain geometry, with
 * small tolerances where coverage or blending is rounded.
 */
#include "tessel/ps/context.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zelta::ps {
namespace {

// Reads the row-major mask, one byte per pixel. A clip must have been made first, since before
// that there is no mask to read.
uint8_t maskAt(const Context& c, int x, int y) {
  return c.mask()->pix[size_t(y) * size_t(c.Width()) + size_t(x)];
}

Image solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  Image im(w, h);
  for (size_t i = 0; i < im.pix.size(); i += 4) {
    im.pix[i] = r, im.pix[i + 1] = g, im.pix[i + 2] = b, im.pix[i + 3] = 255;
  }
  return im;
}

TEST(Fixp, RoundsHalvesAwayFromZero) {
  struct Case {
    double in;
    int32_t out;
  };
  // One unit is 1/64 of a pixel, so 10.25 becomes 656. A half goes outward on both sides: 2.5
  // units become 3 and -2.5 become -3, and 100.0078125 is 6400.5 units, giving 6401.
  const Case cases[] = {
      {0, 0},        {1, 64},         {0.5 / 64, 1}, {-0.5 / 64, -1}, {1.49 / 64, 1},
      {2.5 / 64, 3}, {-2.5 / 64, -3}, {10.25, 656},  {-0.4 / 64, 0},  {100.0078125, 6401}};
  for (const auto& c : cases) {
    EXPECT_EQ(fixp(c.in, 0).X, c.out) << c.in;
    EXPECT_EQ(fixp(0, c.in).Y, c.out) << c.in;
  }
}

TEST(Matrix, OperationsApplyTheNewStepFirst) {
  // Positive angles turn clockwise on screen: +x goes to +y (down).
  Point p = Matrix::Identity().Rotate(M_PI / 2).TransformPoint(1, 0);
  EXPECT_NEAR(p.X, 0, 1e-12);
  EXPECT_NEAR(p.Y, 1, 1e-12);
  // Translate then Rotate: the rotation acts on the user point first.
  p = Matrix::Identity().Translate(10, 0).Rotate(M_PI / 2).TransformPoint(1, 0);
  EXPECT_NEAR(p.X, 10, 1e-12);
  EXPECT_NEAR(p.Y, 1, 1e-12);
  // The translation, added last, acts first: (1, 1) moves to (2, 2) and is then scaled to (4, 6).
  p = Matrix::Identity().Scale(2, 3).Translate(1, 1).TransformPoint(1, 1);
  EXPECT_NEAR(p.X, 4, 1e-12);
  EXPECT_NEAR(p.Y, 6, 1e-12);
  Matrix m = Matrix::Identity().Translate(3, -4).Rotate(0.7).Scale(2, 0.5);
  Point q = m.Invert().TransformPoint(m.TransformPoint(5, 7).X, m.TransformPoint(5, 7).Y);
  EXPECT_NEAR(q.X, 5, 1e-9);
  EXPECT_NEAR(q.Y, 7, 1e-9);
}

TEST(Context, RotateAndScaleAboutKeepTheirPointFixed) {
  Context c(10, 10);
  c.RotateAbout(0.9, 4, 6);
  Point p = c.matrix().TransformPoint(4, 6);
  EXPECT_NEAR(p.X, 4, 1e-12);
  EXPECT_NEAR(p.Y, 6, 1e-12);
  Context d(10, 10);
  d.ScaleAbout(0.5, 0.5, 8, 8);
  p = d.matrix().TransformPoint(8, 8);
  EXPECT_NEAR(p.X, 8, 1e-12);
  // The origin lies 8 away from the fixed point on each axis; halving that distance puts it at 8 -
  // 4 = 4.
  p = d.matrix().TransformPoint(0, 0);
  EXPECT_NEAR(p.X, 4, 1e-12);
  EXPECT_NEAR(p.Y, 4, 1e-12);
}

TEST(Context, FillPathClosesSubPathsTheStrokePathLeavesOpen) {
  Context c(20, 20);
  c.MoveTo(2, 2);
  c.LineTo(18, 2);
  c.LineTo(2, 18);
  c.MoveTo(5, 5);  // a second sub-path closes the first one in the fill path only
  using S = PathSegment;
  FixedPath stroke = {{S::Start, fixp(2, 2), {}},
                      {S::Line, fixp(18, 2), {}},
                      {S::Line, fixp(2, 18), {}},
                      {S::Start, fixp(5, 5), {}}};
  // The extra line back to (2, 2) comes from the second MoveTo. The last sub-path has only its
  // start, so nothing closes it yet.
  FixedPath fill = {{S::Start, fixp(2, 2), {}},
                    {S::Line, fixp(18, 2), {}},
                    {S::Line, fixp(2, 18), {}},
                    {S::Line, fixp(2, 2), {}},
                    {S::Start, fixp(5, 5), {}}};
  EXPECT_EQ(c.strokePath(), stroke);
  EXPECT_EQ(c.fillPath(), fill);
}

TEST(Context, TriangleClipWithoutClosePath) {
  Context c(20, 20);
  c.MoveTo(2, 2);
  c.LineTo(18, 2);
  c.LineTo(2, 18);
  c.Clip();
  ASSERT_TRUE(c.mask().has_value());
  EXPECT_TRUE(c.fillPath().empty());
  EXPECT_TRUE(c.strokePath().empty());
  EXPECT_EQ(maskAt(c, 3, 3), 255);  // inside
  EXPECT_EQ(maskAt(c, 8, 8), 255);  // inside, near the closing edge x + y = 20
  EXPECT_EQ(maskAt(c, 12, 12), 0);  // beyond the closing edge
  EXPECT_EQ(maskAt(c, 1, 1), 0);    // outside the corner
  EXPECT_EQ(maskAt(c, 19, 19), 0);
  // The closing edge runs through pixel (10, 9)'s neighbourhood: partial coverage.
  int partial = 0;
  // These pixels have their centres at (x + 0.5, 19.5 - x), whose sum is 20, so the closing edge
  // cuts them through the middle.
  for (int x = 0; x < 20; x++) {
    uint8_t a = maskAt(c, x, 19 - x);
    if (a > 0 && a < 255) partial++;
  }
  EXPECT_GT(partial, 10);

  // The same outline with ClosePath gives the same mask.
  Context d(20, 20);
  d.MoveTo(2, 2);
  d.LineTo(18, 2);
  d.LineTo(2, 18);
  d.ClosePath();
  d.Clip();
  EXPECT_EQ(c.mask()->pix, d.mask()->pix);
}

TEST(Context, ArcPiecesPassThroughTheMidAnglePoints) {
  Context c(100, 100);
  c.DrawCircle(50, 50, 40);
  const FixedPath& p = c.strokePath();
  ASSERT_EQ(p.size(), 18u);  // start, 16 pieces, closing line
  EXPECT_EQ(p[0].kind, PathSegment::Start);
  EXPECT_EQ(p[0].p1, fixp(90, 50));
  EXPECT_EQ(p[17].kind, PathSegment::Line);
  Fixed prev = p[0].p1;
  for (int i = 1; i <= 16; i++) {
    ASSERT_EQ(p[size_t(i)].kind, PathSegment::Quadratic);
    // The curve's point at t = 1/2.
    double mx = (prev.X / 4.0 + p[size_t(i)].p1.X / 2.0 + p[size_t(i)].p2.X / 4.0) / 64;
    double my = (prev.Y / 4.0 + p[size_t(i)].p1.Y / 2.0 + p[size_t(i)].p2.Y / 4.0) / 64;
    // Piece i spans one sixteenth of the turn and its middle lies half a piece before its end; for
    // i = 1 that is 11.25 degrees. The tolerance of 1/32 pixel is two fixed-point units.
    double mid = 2 * M_PI * (i - 0.5) / 16;
    EXPECT_NEAR(mx, 50 + 40 * std::cos(mid), 1.0 / 32) << i;
    EXPECT_NEAR(my, 50 + 40 * std::sin(mid), 1.0 / 32) << i;
    prev = p[size_t(i)].p2;
  }
  EXPECT_EQ(prev, fixp(90, 50));
}

TEST(Context, ClippedDiscHasTransparentCornersAndSoftRim) {
  Context c(40, 40);
  c.DrawCircle(20, 20, 20);
  c.Clip();
  c.DrawImageAnchored(solid(40, 40, 200, 30, 30), 0, 0, 0, 0);
  const Image& im = c.image();
  for (auto [x, y] : {std::pair{0, 0}, {39, 0}, {0, 39}, {39, 39}})
    EXPECT_EQ(im.at(x, y)[3], 0) << x << "," << y;
  EXPECT_EQ(im.at(20, 20)[3], 255);
  EXPECT_EQ(im.at(20, 20)[0], 200);
  int partial = 0;
  for (int y = 0; y < 40; y++) {
    for (int x = 0; x < 40; x++) {
      uint8_t a = im.at(x, y)[3];
      // A pixel measures about 0.71 from centre to corner, so cover is full below 18.5, zero above
      // 21, and partial only within 1 of the radius.
      double d = std::hypot(x + 0.5 - 20, y + 0.5 - 20);
      if (a > 0 && a < 255) {
        partial++;
        EXPECT_NEAR(d, 20, 1.0) << x << "," << y;
      }
      if (d < 18.5) {
        EXPECT_EQ(a, 255) << x << "," << y;
      }
      if (d > 21) {
        EXPECT_EQ(a, 0) << x << "," << y;
      }
    }
  }
  EXPECT_GT(partial, 60);  // the rim all round
}

TEST(Context, SecondClipMultipliesTheMasks) {
  Context c(40, 40);
  c.DrawCircle(20, 20, 20);
  c.Clip();
  // Copied because the second clip changes the mask that this one is compared with.
  std::vector<uint8_t> disc = c.mask()->pix;
  c.MoveTo(0, 0);
  c.LineTo(20.5, 0);  // half a pixel column of partial coverage at x = 20
  c.LineTo(20.5, 40);
  c.LineTo(0, 40);
  c.Clip();
  const Alpha& m = *c.mask();
  for (int y = 0; y < 40; y++) {
    for (int x = 0; x < 40; x++) {
      size_t i = size_t(y) * 40 + size_t(x);
      // The rectangle covers columns 0 to 19 fully and half of column 20, about 128 of 255; a
      // pixel there that the disc covers fully ends near 128.
      unsigned rectCov = x < 20 ? 255 : x == 20 ? 128 : 0;
      EXPECT_NEAR(m.pix[i], disc[i] * rectCov / 255.0, 1.5) << x << "," << y;
    }
  }
}

TEST(Context, DrawImageAnchoredPlacesTheAnchorAndCompositesOver) {
  Context c(10, 10);
  c.DrawImageAnchored(solid(10, 10, 0, 0, 255), 0, 0, 0, 0);
  Image half(4, 4);  // red at half alpha, premultiplied
  for (size_t i = 0; i < half.pix.size(); i += 4)
    half.pix[i] = 128, half.pix[i + 3] = 128;
  // The anchor (0.5, 0.5) of a 4 x 4 picture lands on (5, 5): pixels 3..6.
  c.DrawImageAnchored(half, 5, 5, 0.5, 0.5);
  const Image& im = c.image();
  EXPECT_EQ(im.at(2, 2)[0], 0);
  EXPECT_EQ(im.at(2, 2)[2], 255);
  EXPECT_EQ(im.at(7, 7)[0], 0);
  // Red is already multiplied by alpha and is added as 128; the blue beneath keeps 255 - 128 =
  // 127, and alpha returns to 255.
  for (auto [x, y] : {std::pair{3, 3}, {6, 6}, {4, 5}}) {
    EXPECT_NEAR(im.at(x, y)[0], 128, 1);
    EXPECT_NEAR(im.at(x, y)[2], 127, 1);
    EXPECT_EQ(im.at(x, y)[3], 255);
  }
}

TEST(Context, BilinearSamplingBlendsNeighbours) {
  // A 2 x 1 picture, black and white, scaled up 4 times: a ramp between the
  // two pixel centres, flat beyond them.
  Image src(2, 1);
  src.pix = {0, 0, 0, 255, 255, 255, 255, 255};
  Context c(8, 4);
  c.Scale(4, 4);
  c.DrawImageAnchored(src, 0, 0, 0, 0);
  std::vector<int> row;
  for (int x = 0; x < 8; x++)
    row.push_back(c.image().at(x, 1)[0]);
  EXPECT_EQ(row[0], 0);
  EXPECT_EQ(row[1], 0);
  EXPECT_EQ(row[7], 255);
  for (int x = 2; x < 6; x++)
    EXPECT_LT(row[size_t(x)], row[size_t(x) + 1]);
  // Pixel 2 has its centre at 2.5 / 4 = 0.625 in the source, 0.125 past the black centre at 0.5.
  // Pixel 5 lies at 1.375, which is 0.875 past it.
  EXPECT_NEAR(row[2], 255 * 0.125, 1);
  EXPECT_NEAR(row[5], 255 * 0.875, 1);
}

}  // namespace
}  // namespace zelta::ps
