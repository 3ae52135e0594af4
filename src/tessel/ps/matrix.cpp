/*
 * Builds rotations, products and inverses of affine transforms as new values, leaving the operands
 * unchanged.
 */
#include "tessel/ps/matrix.h"

#include <cmath>

namespace zelta::ps {

Matrix Matrix::RotateOf(double angle) {
  double c = std::cos(angle), s = std::sin(angle);
  return Matrix{c, s, -s, c, 0, 0};
}

Matrix Matrix::Multiply(const Matrix& r) const {
  const Matrix& m = *this;
  return Matrix{r.XX * m.XX + r.YX * m.XY,        r.XX * m.YX + r.YX * m.YY,
                r.XY * m.XX + r.YY * m.XY,        r.XY * m.YX + r.YY * m.YY,
                r.X0 * m.XX + r.Y0 * m.XY + m.X0, r.X0 * m.YX + r.Y0 * m.YY + m.Y0};
}

Matrix Matrix::Invert() const {
  double det = XX * YY - XY * YX;
  if (det == 0) return Matrix{0, 0, 0, 0, 0, 0};
  double ixx = YY / det, ixy = -XY / det, iyx = -YX / det, iyy = XX / det;
  // The offset is the inverse linear part applied to the negated translation: a scale of 2 with X0
  // = 6 inverts to XX = 0.5 and X0 = -3.
  return Matrix{ixx, iyx, ixy, iyy, -(ixx * X0 + ixy * Y0), -(iyx * X0 + iyy * Y0)};
}

}  // namespace zelta::ps
