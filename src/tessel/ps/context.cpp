/*
 * Records paths as device points, turns them into anti-aliased clip coverage and draws transformed
 * pictures through that mask. Path calls send each point through the current matrix at once and
 * append it to a stroke path and a fill path; only the fill path gets the extra lines that close
 * open subpaths. Clipping rasterises the fill path and multiplies the result into the mask, which
 * DrawImageAnchored then reads per pixel. So the transform must be set before the points are
 * added, and the clip before the picture is drawn.
 */
#include "tessel/ps/context.h"

#include <agg_basics.h>
#include <agg_curves.h>
#include <agg_rasterizer_scanline_aa.h>
#include <agg_scanline_u.h>

#include <algorithm>
#include <cmath>

namespace zelta::ps {

// fill() divides by 64 again: 10.5 is stored as 672.
Fixed fixp(double x, double y) {
  // lround rounds halves away from zero.
  return Fixed{int32_t(std::lround(x * 64)), int32_t(std::lround(y * 64))};
}

Context::Context(int width, int height) : width_(width), height_(height), im_(width, height) {}

// Members initialise in declaration order, so both sizes are read before the bitmap is moved into
// im_.
Context::Context(Image bitmap)
    : width_(bitmap.width), height_(bitmap.height), im_(std::move(bitmap)) {}

void Context::MoveTo(double x, double y) {
  // The old subpath is drawn back to its start in the fill path alone: filling needs closed
  // outlines, while a stroke may stay open.
  if (hasCurrent_) {
    Fixed s = fixp(start_.X, start_.Y);
    fillPath_.push_back({PathSegment::Line, s, {}});
  }
  Point p = transform(x, y);
  Fixed f = fixp(p.X, p.Y);
  strokePath_.push_back({PathSegment::Start, f, {}});
  fillPath_.push_back({PathSegment::Start, f, {}});
  start_ = current_ = p;
  hasCurrent_ = true;
}

void Context::LineTo(double x, double y) {
  // With no current point the first call only sets the start, so a polygon can be built from
  // LineTo calls alone.
  if (!hasCurrent_) {
    MoveTo(x, y);
    return;
  }
  Point p = transform(x, y);
  Fixed f = fixp(p.X, p.Y);
  strokePath_.push_back({PathSegment::Line, f, {}});
  fillPath_.push_back({PathSegment::Line, f, {}});
  current_ = p;
}

void Context::QuadraticTo(double x1, double y1, double x2, double y2) {
  // Without a current point the curve starts at its own control point.
  if (!hasCurrent_) MoveTo(x1, y1);
  Point c = transform(x1, y1);
  Point p = transform(x2, y2);
  Fixed fc = fixp(c.X, c.Y), fe = fixp(p.X, p.Y);
  strokePath_.push_back({PathSegment::Quadratic, fc, fe});
  fillPath_.push_back({PathSegment::Quadratic, fc, fe});
  current_ = p;
}

void Context::ClosePath() {
  if (!hasCurrent_) return;
  Fixed s = fixp(start_.X, start_.Y);
  strokePath_.push_back({PathSegment::Line, s, {}});
  fillPath_.push_back({PathSegment::Line, s, {}});
  // The current point stays valid, so a following LineTo goes on from the start of the closed
  // subpath.
  current_ = start_;
}

// Ends the subpath without starting another; the next LineTo or arc then begins with a MoveTo
// instead of a joining line.
void Context::NewSubPath() {
  if (hasCurrent_) fillPath_.push_back({PathSegment::Line, fixp(start_.X, start_.Y), {}});
  hasCurrent_ = false;
}

// Splits the angle range into 16 quadratic pieces, each from b1 to b2 with b0 halfway. For a full
// circle of radius 100 around the origin the first piece ends at 22.5 degrees, and its cx is 2 *
// 98.079 - 50 - 46.194 = 99.964.
void Context::DrawEllipticalArc(double x, double y, double rx, double ry, double angle1,
                                double angle2) {
  const int n = 16;
  for (int i = 0; i < n; i++) {
    double p1 = double(i) / n, p2 = double(i + 1) / n;
    double b1 = angle1 + (angle2 - angle1) * p1;
    double b2 = angle1 + (angle2 - angle1) * p2;
    double b0 = (b1 + b2) / 2;
    double x0 = x + rx * std::cos(b1), y0 = y + ry * std::sin(b1);
    double x1 = x + rx * std::cos(b0), y1 = y + ry * std::sin(b0);
    double x2 = x + rx * std::cos(b2), y2 = y + ry * std::sin(b2);
    // The control point that makes the curve pass through the mid-angle point.
    double cx = 2 * x1 - x0 / 2 - x2 / 2;
    double cy = 2 * y1 - y0 / 2 - y2 / 2;
    if (i == 0) {
      if (hasCurrent_)
        LineTo(x0, y0);
      else
        MoveTo(x0, y0);
    }
    QuadraticTo(cx, cy, x2, y2);
  }
}

void Context::DrawCircle(double x, double y, double r) {
  // Without this a straight line would run from the previous point to the circle's rim.
  NewSubPath();
  DrawEllipticalArc(x, y, r, r, 0, 2 * M_PI);
  ClosePath();
}

// The shift there and back keeps (x, y) itself in place. Points already in the path are in device
// space and do not turn.
void Context::RotateAbout(double angle, double x, double y) {
  matrix_ = matrix_.Translate(x, y).Rotate(angle).Translate(-x, -y);
}

void Context::ScaleAbout(double sx, double sy, double x, double y) {
  matrix_ = matrix_.Translate(x, y).Scale(sx, sy).Translate(-x, -y);
}

Alpha Context::fill() const {
  // The copy gets the closing line of the last subpath, so the stored path stays open for further
  // segments. MoveTo and NewSubPath have closed the earlier ones.
  FixedPath path = fillPath_;
  if (hasCurrent_) path.push_back({PathSegment::Line, fixp(start_.X, start_.Y), {}});

  agg::rasterizer_scanline_aa<> ras;
  ras.clip_box(0, 0, width_, height_);
  ras.filling_rule(fillRule_ == FillRuleWinding ? agg::fill_non_zero : agg::fill_even_odd);
  // The end of the last segment, because AGG's curve must be given its start point.
  double cx = 0, cy = 0;
  for (const PathSegment& s : path) {
    double x = s.p1.X / 64.0, y = s.p1.Y / 64.0;
    switch (s.kind) {
      case PathSegment::Start:
        ras.move_to_d(x, y);
        cx = x, cy = y;
        break;
      case PathSegment::Line:
        ras.line_to_d(x, y);
        cx = x, cy = y;
        break;
      case PathSegment::Quadratic: {
        double ex = s.p2.X / 64.0, ey = s.p2.Y / 64.0;
        agg::curve3 curve(cx, cy, x, y, ex, ey);
        double vx, vy;
        unsigned cmd = curve.vertex(&vx, &vy);  // the start point, already on the path
        while (!agg::is_stop(cmd = curve.vertex(&vx, &vy)))
          ras.line_to_d(vx, vy);
        cx = ex, cy = ey;
        break;
      }
    }
  }

  Alpha cov(width_, height_);
  // An empty path leaves the coverage at zero, and a clip made from it hides everything.
  if (!ras.rewind_scanlines()) return cov;
  agg::scanline_u8 sl;
  sl.reset(ras.min_x(), ras.max_x());
  while (ras.sweep_scanline(sl)) {
    int y = sl.y();
    if (y < 0 || y >= height_) continue;
    uint8_t* row = &cov.pix[size_t(y) * size_t(width_)];
    unsigned spans = sl.num_spans();
    auto span = sl.begin();
    for (; spans; --spans, ++span) {
      for (int i = 0; i < span->len; i++) {
        int x = span->x + i;
        if (x < 0 || x >= width_) continue;
        // "Over" onto the coverage so far.
        unsigned c = span->covers[i];
        row[x] = uint8_t(c + (row[x] * (255 - c) + 127) / 255);
      }
    }
  }
  return cov;
}

// Intersects the new coverage with an earlier mask by multiplying: two edges at 128 give (128 *
// 128 + 127) / 255 = 64. Repeated clips can only narrow the visible area until ResetClip.
void Context::ClipPreserve() {
  Alpha cov = fill();
  if (mask_) {
    for (size_t i = 0; i < cov.pix.size(); i++)
      cov.pix[i] = uint8_t((cov.pix[i] * mask_->pix[i] + 127) / 255);
  }
  mask_ = std::move(cov);
}

void Context::Clip() {
  // The coverage must be taken before the path is dropped.
  ClipPreserve();
  strokePath_.clear();
  fillPath_.clear();
  hasCurrent_ = false;
}

void Context::DrawImageAnchored(const Image& picture, double x, double y, double ax, double ay) {
  const int w = picture.width, h = picture.height;
  if (w <= 0 || h <= 0) return;
  // The anchor offset is cut to whole pixels: ax 0.5 with a width of 101 shifts by 50.
  x -= std::trunc(ax * w);
  y -= std::trunc(ay * h);
  const Matrix m = matrix_.Translate(x, y);
  // Drawing goes backwards, from target pixel to source position, so that an enlarged or turned
  // picture leaves no holes.
  const Matrix inv = m.Invert();

  // Target rows and columns that the picture can reach.
  double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
  // The transform is affine, so the four corners bound the whole picture. A turned picture does
  // not fill this box, hence the further test per pixel.
  for (auto [px, py] : {std::pair{0, 0}, {w, 0}, {0, h}, {w, h}}) {
    Point p = m.TransformPoint(px, py);
    minX = std::min(minX, p.X), maxX = std::max(maxX, p.X);
    minY = std::min(minY, p.Y), maxY = std::max(maxY, p.Y);
  }
  int x0 = std::max(0, int(std::floor(minX))), x1 = std::min(width_, int(std::ceil(maxX)) + 1);
  int y0 = std::max(0, int(std::floor(minY))), y1 = std::min(height_, int(std::ceil(maxY)) + 1);
  if (x0 >= x1 || y0 >= y1) return;

  // Source positions in 16.16 fixed point, stepped per target pixel; the
  // bilinear weights use their top 8 fraction bits.
  constexpr double kOne = 65536.0;
  // One target pixel to the right changes the source position by the inverse's first column. Each
  // row starts afresh from doubles, so the rounding error of the steps cannot build up from row to
  // row.
  const int64_t stepX = std::llround(inv.XX * kOne), stepY = std::llround(inv.YX * kOne);
  const int64_t limitX = int64_t(w) << 16, limitY = int64_t(h) << 16;
  const uint8_t* src = picture.pix.data();
  const size_t stride = size_t(w) * 4;
  const uint8_t* maskPix = mask_ ? mask_->pix.data() : nullptr;
  for (int ty = y0; ty < y1; ty++) {
    // Source position of the centre of the row's first pixel.
    int64_t sx = std::llround((inv.XX * (x0 + 0.5) + inv.XY * (ty + 0.5) + inv.X0) * kOne);
    int64_t sy = std::llround((inv.YX * (x0 + 0.5) + inv.YY * (ty + 0.5) + inv.Y0) * kOne);
    uint8_t* dst = im_.at(x0, ty);
    const uint8_t* mrow = maskPix ? maskPix + size_t(ty) * size_t(width_) + size_t(x0) : nullptr;
    for (int tx = x0; tx < x1; tx++, sx += stepX, sy += stepY, dst += 4) {
      unsigned ma = 255;
      if (mrow) {
        ma = mrow[tx - x0];
        // The loop header still advances sx, sy and dst for a skipped pixel.
        if (ma == 0) continue;
      }
      // Only pixels whose centre maps inside the picture.
      if (sx < 0 || sx >= limitX || sy < 0 || sy >= limitY) continue;
      // Between the four nearest source pixel centres, clamped at the edges.
      int64_t fx = sx - 32768, fy = sy - 32768;
      // The shift rounds down for negative values too: at sx = 0, fx is -32768, ix is -1 and wx is
      // 128, and both columns then clamp to 0.
      int ix = int(fx >> 16), iy = int(fy >> 16);
      unsigned wx = unsigned(fx >> 8) & 0xff, wy = unsigned(fy >> 8) & 0xff;
      int ix0 = ix, ix1 = ix + 1, iy0 = iy, iy1 = iy + 1;
      if (ix0 < 0) ix0 = 0;
      if (ix1 >= w) ix1 = w - 1;
      if (iy0 < 0) iy0 = 0;
      if (iy1 >= h) iy1 = h - 1;
      const uint8_t* r0 = src + size_t(iy0) * stride;
      const uint8_t* r1 = src + size_t(iy1) * stride;
      const uint8_t* p00 = r0 + size_t(ix0) * 4;
      const uint8_t* p10 = r0 + size_t(ix1) * 4;
      const uint8_t* p01 = r1 + size_t(ix0) * 4;
      const uint8_t* p11 = r1 + size_t(ix1) * 4;
      uint32_t c[4];
      for (int k = 0; k < 4; k++) {
        uint32_t top = p00[k] * (256 - wx) + p10[k] * wx;
        uint32_t bottom = p01[k] * (256 - wx) + p11[k] * wx;
        // The weights sum to 256 in each direction and 65536 together, so the shift by 16 removes
        // them; 32768 rounds to nearest, and the sum fits in 32 bits.
        c[k] = (top * (256 - wy) + bottom * wy + 32768) >> 16;
      }
      // A shortcut with the same result as the blend below, where keep would be 0.
      if (ma == 255 && c[3] == 255) {
        dst[0] = uint8_t(c[0]), dst[1] = uint8_t(c[1]), dst[2] = uint8_t(c[2]), dst[3] = 255;
        continue;
      }
      // Through the mask, then "over" what is there (premultiplied colours).
      uint32_t sa = (c[3] * ma + 127) / 255;
      // An opaque pixel at ma 128 gives sa 128 and keep 127, so white over opaque white stays 128
      // + 127 = 255.
      uint32_t keep = 255 - sa;
      for (int k = 0; k < 4; k++) {
        uint32_t v = (c[k] * ma + 127) / 255 + (dst[k] * keep + 127) / 255;
        dst[k] = uint8_t(v > 255 ? 255 : v);
      }
    }
  }
}

}  // namespace zelta::ps
