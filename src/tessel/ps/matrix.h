#pragma once
// 2-D affine transforms. Every operation puts its step in front of the
// existing transform: m.Rotate(t) first rotates a user point, then applies m.

namespace zelta::ps {

struct Point {
  double X = 0;
  double Y = 0;
};

struct Matrix {
  double XX = 1, YX = 0, XY = 0, YY = 1, X0 = 0, Y0 = 0;

  static Matrix Identity() { return Matrix{}; }
  static Matrix TranslateOf(double x, double y) { return Matrix{1, 0, 0, 1, x, y}; }
  static Matrix ScaleOf(double x, double y) { return Matrix{x, 0, 0, y, 0, 0}; }
  // Positive angles turn clockwise on screen (y points down).
  static Matrix RotateOf(double angle);

  // The transform that applies r first, then this one.
  Matrix Multiply(const Matrix& r) const;
  Matrix Translate(double x, double y) const { return Multiply(TranslateOf(x, y)); }
  Matrix Scale(double x, double y) const { return Multiply(ScaleOf(x, y)); }
  Matrix Rotate(double angle) const { return Multiply(RotateOf(angle)); }

  Point TransformPoint(double x, double y) const {
    return {XX * x + XY * y + X0, YX * x + YY * y + Y0};
  }
  // The inverse transform; a singular matrix gives all zeros.
  Matrix Invert() const;
};

}  // namespace zelta::ps
