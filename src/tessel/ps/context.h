#pragma once
// A small 2-D drawing context: a target bitmap, a user-to-device transform, a
// path under construction and an optional anti-aliased clip mask.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "tessel/ps/image.h"
#include "tessel/ps/matrix.h"

namespace zelta::ps {

enum FillRule : int { FillRuleWinding = 0, FillRuleEvenOdd = 1 };

// A device point in units of 1/64 pixel.
struct Fixed {
  int32_t X = 0;
  int32_t Y = 0;
  bool operator==(const Fixed&) const = default;
};

// Device coordinates to 1/64 pixel, halves rounded away from zero.
Fixed fixp(double x, double y);

struct PathSegment {
  enum Kind : uint8_t { Start, Line, Quadratic };
  Kind kind;
  Fixed p1;  // the point; the control point of a quadratic
  Fixed p2;  // the end point of a quadratic
  bool operator==(const PathSegment&) const = default;
};

using FixedPath = std::vector<PathSegment>;

class Context {
 public:
  Context(int width, int height);
  explicit Context(Image bitmap);

  int Width() const { return width_; }
  int Height() const { return height_; }

  void MoveTo(double x, double y);
  void LineTo(double x, double y);
  void QuadraticTo(double x1, double y1, double x2, double y2);
  void ClosePath();
  void NewSubPath();
  void DrawEllipticalArc(double x, double y, double rx, double ry, double angle1, double angle2);
  void DrawCircle(double x, double y, double r);

  void Clip();
  void ClipPreserve();
  void ResetClip() { mask_.reset(); }

  void RotateAbout(double angle, double x, double y);
  void ScaleAbout(double sx, double sy, double x, double y);
  void Rotate(double angle) { matrix_ = matrix_.Rotate(angle); }
  void Translate(double x, double y) { matrix_ = matrix_.Translate(x, y); }
  void Scale(double x, double y) { matrix_ = matrix_.Scale(x, y); }
  void SetFillRule(FillRule rule) { fillRule_ = rule; }

  void DrawImageAnchored(const Image& picture, double x, double y, double ax, double ay);

  Result<std::string> GetPNG() const { return EncodePNG(im_); }

  const Image& image() const { return im_; }
  // Hands the target over as a source picture; the context is not used afterwards.
  Image takeImage() { return std::move(im_); }
  const std::optional<Alpha>& mask() const { return mask_; }
  const FixedPath& strokePath() const { return strokePath_; }
  const FixedPath& fillPath() const { return fillPath_; }
  const Matrix& matrix() const { return matrix_; }

 private:
  Point transform(double x, double y) const { return matrix_.TransformPoint(x, y); }
  // Coverage of the filled path, one byte per pixel.
  Alpha fill() const;

  int width_;
  int height_;
  Image im_;
  std::optional<Alpha> mask_;
  FixedPath strokePath_;
  FixedPath fillPath_;
  Point start_;
  Point current_;
  bool hasCurrent_ = false;
  FillRule fillRule_ = FillRuleWinding;
  Matrix matrix_;
};

inline Context NewContext(int width, int height) {
  return Context(width, height);
}
inline Context NewContextForRGBA(Image bitmap) {
  return Context(std::move(bitmap));
}

}  // namespace zelta::ps
