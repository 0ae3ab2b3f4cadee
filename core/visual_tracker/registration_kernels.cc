/*
 * Provides the pixel arithmetic for registration on float matrices: resampling, whole-pixel moves,
 * cropping, correlation and search rectangles clamped to a frame. Resizing and rotating build a 3
 * x 3 map from output to source positions and hand it to warp_affine_bilinear, which fills points
 * outside the source with 0.5. Remapping instead works its sample positions out once, in the
 * BilinearRemap constructor, and Apply reuses them. Correlation takes its sums from a table of
 * functions whose plain and four-lane forms add in the same order, so that order has to be changed
 * in both together.
 */
#include "core/visual_tracker/registration_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/simd/lanes4.h"

namespace velmorra {

namespace {

// The middle of the 0 to 1 range that to_unit_range produces from 0 to 255. The affine warp and
// translate_nearest use it; BilinearRemap::Apply writes 0 instead.
constexpr float kOutsideFill = 0.5f;

// Whether (x, y) lies in [lo, W + hi) x [lo, H + hi); a point that is not a
// number never does.
inline bool Inside(float x, float y, float lo, float width_limit,
                   float height_limit) {
  // The callers choose the border. The affine kernels pass -0.5 and side - 0.5, so a width of 4
  // accepts x from -0.5 up to but not including 3.5; the remap passes 0 and the side, which
  // accepts 0 up to but not including 4.
  return x >= lo && y >= lo && x < width_limit && y < height_limit;
}

// Where a bilinear sample reads along one axis of a side-long source: the
// point clamped into [0, side - 1], its two neighbours (the second clamped
// to the last) and the fraction between them.
struct AxisTap {
  int32_t first;
  int32_t second;
  // Lies in [0, 1) and is 0 for a point clamped to either end, so the border element is then
  // returned unmixed.
  float fraction;
};

// For side 4, v = 2.25 gives elements 2 and 3 with fraction 0.25, while v = 3.4 is clamped to 3
// and gives 3, 3 and 0. The side must be at least 1 and v must be a number, since the clamping
// lets a NaN through to the integer conversion; callers make their range test first.
inline AxisTap TapOnAxis(float v, int32_t side) {
  const float clamped =
      std::max(std::min(v, static_cast<float>(side - 1)), 0.0f);
  // In [0, side - 1] here, so truncation is defined.
  const int32_t first = static_cast<int32_t>(clamped);
  return AxisTap{first, std::min(first + 1, side - 1),
                 clamped - static_cast<float>(first)};
}

// The bilinear sample between two rows (each addressed from the source's
// first column) at the columns and fraction of `column`.
inline float Interpolate(const float* top, const float* bottom,
                         const AxisTap& column, float row_fraction) {
  const float p00 = top[column.first];
  const float p01 = top[column.second];
  const float p10 = bottom[column.first];
  const float p11 = bottom[column.second];
  // Blends along both rows first and then between them. With both fractions 0 the result is p00
  // itself, so a map that hits whole positions reproduces finite source values without blending.
  const float upper = p00 + (p01 - p00) * column.fraction;
  const float lower = p10 + (p11 - p10) * column.fraction;
  return upper + (lower - upper) * row_fraction;
}

// Here r counts from 0, whereas row() takes the matrix's own row number and its pointer is indexed
// by the matrix's own column number. Adding both first indices makes the kernels work for matrices
// that do not start at 0.
inline const float* SourceRow(const Matrix<float>& source, int32_t r) {
  return source.row(source.row_first() + r) + source.col_first();
}

// The bilinear sample at a point already found inside, the source addressed
// from its first stored element.
inline float BilinearSample(const Matrix<float>& source, float x, float y) {
  const AxisTap column = TapOnAxis(x, source.width());
  const AxisTap row = TapOnAxis(y, source.height());
  return Interpolate(SourceRow(source, row.first), SourceRow(source, row.second),
                     column, row.fraction);
}

// Takes the upper two rows; the third is always 0, 0, 1. The map multiplies (column, row, 1) of an
// output element and gives the x and y to read in the source.
Matrix<float> AffineMap(float m00, float m01, float m02, float m10, float m11,
                        float m12) {
  Matrix<float> map(Rect{0, 0, 3, 3});
  const float values[9] = {m00, m01, m02, m10, m11, m12, 0.0f, 0.0f, 1.0f};
  for (int32_t i = 0; i < 9; ++i) map(i / 3, i % 3) = values[i];
  return map;
}

// Negative sizes become 0, so a caller's rounded or derived size can at worst produce an empty
// matrix.
Matrix<float> NewMatrix(int32_t width, int32_t height) {
  return Matrix<float>(Rect{0, 0, std::max(width, 0), std::max(height, 0)});
}

// A contiguous copy unless the matrix already is one.
Matrix<float> Contiguous(const Matrix<float>& m) {
  // The correlation walks width x height elements through one pointer, so with a wider stride it
  // would run into the gap between rows.
  if (m.stride() == m.width()) return m;
  Matrix<float> copy = Matrix<float>::Clone(m);
  return copy;
}

// Whether all `count` elements are equal (an empty run counts).
bool AllEqual(const float* x, int32_t count) {
  for (int32_t k = 1; k < count; ++k) {
    // Written as a negated equality so that a NaN after the first element counts as different. A
    // single element is always equal, so a 1 x 1 matrix correlates to 0.
    if (!(x[k] == x[0])) return false;
  }
  return true;
}

// Takes 64-bit values so that callers can add a position and a size without overflow. The lower
// bound is applied last and wins when the bounds cross: v = 5, lo = 0, hi = -1 gives 0.
int32_t ClampInt(int64_t v, int64_t lo, int64_t hi) {
  return static_cast<int32_t>(std::max(std::min(v, hi), lo));
}

// Keeps four running sums by k % 4, as a four-lane register would, because float addition depends
// on its order. For count = 10 the first 8 elements go to the four sums, these are combined in
// pairs, and elements 8 and 9 are added last.
float SumReference(const float* x, int32_t count) {
  const int32_t whole = count - count % 4;
  float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int32_t k = 0; k < whole; ++k) s[k % 4] += x[k];
  float total = (s[0] + s[1]) + (s[2] + s[3]);
  for (int32_t k = whole; k < count; ++k) total += x[k];
  return total;
}

// Adds the elements from `whole` on, in order, to the combined lane sums
// and stores the totals; every form ends the same way.
void AddCentredTail(const float* a, const float* b, int32_t whole,
                    int32_t count, float mean_a, float mean_b, float tp,
                    float ta, float tb, float* products, float* squares_a,
                    float* squares_b) {
  for (int32_t k = whole; k < count; ++k) {
    const float da = a[k] - mean_a;
    const float db = b[k] - mean_b;
    tp += da * db;
    ta += da * da;
    tb += db * db;
  }
  *products = tp;
  *squares_a = ta;
  *squares_b = tb;
}

// Uses the same four-way split and pairing as SumReference, for three sums at once. The means are
// passed in, so the caller needs a first pass over the data.
void CentredProductsReference(const float* a, const float* b, int32_t count,
                              float mean_a, float mean_b, float* products,
                              float* squares_a, float* squares_b) {
  const int32_t whole = count - count % 4;
  float p[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float sa[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float sb[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int32_t k = 0; k < whole; ++k) {
    const float da = a[k] - mean_a;
    const float db = b[k] - mean_b;
    p[k % 4] += da * db;
    sa[k % 4] += da * da;
    sb[k % 4] += db * db;
  }
  const float tp = (p[0] + p[1]) + (p[2] + p[3]);
  const float ta = (sa[0] + sa[1]) + (sa[2] + sa[3]);
  const float tb = (sb[0] + sb[1]) + (sb[2] + sb[3]);
  AddCentredTail(a, b, whole, count, mean_a, mean_b, tp, ta, tb, products,
                 squares_a, squares_b);
}

// The pairing has to match the one in the reference functions; adding the lanes from left to right
// could round differently.
float CombineLanes(simd::Lanes4 s) { return (s[0] + s[1]) + (s[2] + s[3]); }

float SumLanes4(const float* x, int32_t count) {
  const int32_t whole = count - count % 4;
  simd::Lanes4 s = simd::Splat4(0.0f);
  // `whole` is a multiple of 4 and not above count, so each load stays inside the run; a count
  // below 4 skips this loop and is summed by the tail alone.
  for (int32_t k = 0; k < whole; k += 4) s += simd::Load4(x + k);
  float total = CombineLanes(s);
  for (int32_t k = whole; k < count; ++k) total += x[k];
  return total;
}

void CentredProductsLanes4(const float* a, const float* b, int32_t count,
                           float mean_a, float mean_b, float* products,
                           float* squares_a, float* squares_b) {
  const int32_t whole = count - count % 4;
  const simd::Lanes4 ma = simd::Splat4(mean_a);
  const simd::Lanes4 mb = simd::Splat4(mean_b);
  simd::Lanes4 p = simd::Splat4(0.0f);
  simd::Lanes4 sa = p;
  simd::Lanes4 sb = p;
  for (int32_t k = 0; k < whole; k += 4) {
    // Each lane repeats what the reference does for one value of k % 4: subtract the mean,
    // multiply, add to that lane's sum.
    const simd::Lanes4 da = simd::Load4(a + k) - ma;
    const simd::Lanes4 db = simd::Load4(b + k) - mb;
    p += da * db;
    sa += da * da;
    sb += db * db;
  }
  const float tp = CombineLanes(p);
  const float ta = CombineLanes(sa);
  const float tb = CombineLanes(sb);
  AddCentredTail(a, b, whole, count, mean_a, mean_b, tp, ta, tb, products,
                 squares_a, squares_b);
}

// The two tables have to stay interchangeable: same arguments, same order of additions, same tail
// handling.
const CorrelationSumKernels kReference = {"Reference", SumReference,
                                          CentredProductsReference};
const CorrelationSumKernels kLanes4 = {"Lanes4", SumLanes4,
                                       CentredProductsLanes4};

}  // namespace

// Halves go up, not away from zero: 2.5 becomes 3 and -2.5 becomes -2. A NaN gives 0 and values
// beyond the int32_t range stop at its ends; these tests come before the cast because converting
// an out-of-range value is undefined.
int32_t RoundToInt(double v) {
  const double r = std::floor(v + 0.5);
  if (!(r == r)) return 0;
  if (r >= 2147483647.0) return 2147483647;
  if (r <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(r);
}

// Goes over the output and asks the map where each element comes from, so the map is the inverse
// of the visible motion. Output positions are the matrix's own row and column numbers, while
// source positions count from its first stored element. The output is written although it is
// passed as const, and it must not share elements with the source, which is still being read.
void warp_affine_bilinear(const Matrix<float>& source, const Matrix<float>& map,
                          const Matrix<float>& output) {
  const int32_t mr = map.row_first();
  const int32_t mc = map.col_first();
  const float m00 = map(mr, mc), m01 = map(mr, mc + 1), m02 = map(mr, mc + 2);
  const float m10 = map(mr + 1, mc), m11 = map(mr + 1, mc + 1),
              m12 = map(mr + 1, mc + 2);
  // For an empty source the limit is -0.5, equal to the lower bound, so no point passes the range
  // test and no element is read.
  const float width_limit = static_cast<float>(source.width()) - 0.5f;
  const float height_limit = static_cast<float>(source.height()) - 0.5f;
  if (output.empty()) return;
  const int32_t first_row = output.row_first();
  const int32_t first_col = output.col_first();
  if (m01 == 0.0f && m10 == 0.0f && first_row >= 0 && first_col >= 0) {
    // An axis-aligned map (every resize): with non-negative indices the zero
    // term adds the same signed zero whatever the other index, so x depends
    // on the column alone and y on the row alone, and each is worked out
    // once, by the same expression, instead of once per element.
    const float fr0 = static_cast<float>(first_row);
    const float fc0 = static_cast<float>(first_col);
    std::vector<AxisTap> columns(static_cast<size_t>(output.width()));
    std::vector<uint8_t> column_inside(columns.size());
    for (int32_t c = 0; c < output.width(); ++c) {
      // The nesting and the operand order match the general loop below. Since each fmaf rounds
      // once, another arrangement could change the last bit and make the two paths disagree.
      const float x = std::fmaf(static_cast<float>(first_col + c), m00,
                                std::fmaf(fr0, m01, m02));
      column_inside[c] = x >= -0.5f && x < width_limit;
      // Entries for outside columns keep their zero values and are not read, because the inner
      // loop checks column_inside first.
      if (column_inside[c]) columns[c] = TapOnAxis(x, source.width());
    }
    for (int32_t r = 0; r < output.height(); ++r) {
      float* out = output.row(first_row + r) + first_col;
      const float y = std::fmaf(fc0, m10,
                                std::fmaf(static_cast<float>(first_row + r),
                                          m11, m12));
      // A row outside the source is filled in one go. The test is negated so that a NaN coordinate
      // also ends up here and not in TapOnAxis.
      if (!(y >= -0.5f && y < height_limit)) {
        std::fill(out, out + output.width(), kOutsideFill);
        continue;
      }
      const AxisTap row = TapOnAxis(y, source.height());
      const float* top = SourceRow(source, row.first);
      const float* bottom = SourceRow(source, row.second);
      for (int32_t c = 0; c < output.width(); ++c) {
        out[c] = column_inside[c]
                     ? Interpolate(top, bottom, columns[c], row.fraction)
                     : kOutsideFill;
      }
    }
    return;
  }
  // The general case, used by rotations, where x and y both change with row and column and have to
  // be worked out per element.
  for (int32_t r = output.row_first(); r <= output.row_last(); ++r) {
    float* out = output.row(r);
    const float fr = static_cast<float>(r);
    for (int32_t c = output.col_first(); c <= output.col_last(); ++c) {
      const float fc = static_cast<float>(c);
      const float x = std::fmaf(fc, m00, std::fmaf(fr, m01, m02));
      const float y = std::fmaf(fc, m10, std::fmaf(fr, m11, m12));
      // The range test comes before the sample because TapOnAxis cannot take a NaN; the fill
      // covers both that case and points past the border.
      out[c] = Inside(x, y, -0.5f, width_limit, height_limit)
                   ? BilinearSample(source, x, y)
                   : kOutsideFill;
    }
  }
}

// A 10 x 30 source with factor 0.8 gives 8 x 24, and the map then uses 1 / 0.8 = 1.25, so output
// column 3 reads at 3.75. The first elements of source and output coincide; the resize is not
// about the centre. A factor that rounds a side down to 0 gives an empty output, which the warp
// leaves untouched.
Matrix<float> resize_bilinear(const Matrix<float>& source, float factor) {
  const int32_t width =
      RoundToInt(static_cast<float>(source.width()) * factor);
  const int32_t height =
      RoundToInt(static_cast<float>(source.height()) * factor);
  Matrix<float> output = NewMatrix(width, height);
  const float inverse = 1.0f / factor;
  warp_affine_bilinear(source,
                       AffineMap(inverse, 0.0f, 0.0f, 0.0f, inverse, 0.0f),
                       output);
  return output;
}

// Turns about the first element and not the centre, so part of the picture leaves the output and
// the freed area gets the fill. At 90 degrees x is about -row and y is the column: only output row
// 0 still reads the source, along its first column. The output is a square on the longer side.
Matrix<float> rotate_bilinear(const Matrix<float>& source, float degrees) {
  // One unit in the last place above the single-precision value of π/180.
  const float a = degrees * 0.017453294f;
  const float cos_a = std::cos(a);
  const float sin_a = std::sin(a);
  const int32_t side = std::max(source.width(), source.height());
  Matrix<float> output = NewMatrix(side, side);
  warp_affine_bilinear(source, AffineMap(cos_a, -sin_a, 0.0f, sin_a, cos_a, 0.0f),
                       output);
  return output;
}

// Positive dx moves the content right and positive dy moves it down: output (r, c) takes source (r
// - dy, c - dx). The size stays the same, and uncovered places get the fill.
Matrix<float> translate_nearest(const Matrix<float>& source, int32_t dx,
                                int32_t dy) {
  const int32_t width = source.width();
  const int32_t height = source.height();
  Matrix<float> output = NewMatrix(width, height);
  constexpr int32_t kExact = 1 << 22;
  // Widened before taking the absolute value, because the most negative int32_t has no positive
  // counterpart. These limits also keep width + dx below from overflowing.
  if (std::abs(int64_t{dx}) < kExact && std::abs(int64_t{dy}) < kExact &&
      width < kExact && height < kExact) {
    // Every coordinate c - dx, r - dy is a whole number below 2^23 and so
    // exact in single precision: the range test keeps exactly the indices
    // inside the source and the rounding returns them unchanged. The move
    // is then a copy of whole row pieces.
    const int32_t first_col = std::max(std::min(dx, width), 0);
    // For width 5, dx = 2 gives columns 2 to 4, copied from source columns 0 to 2; dx = -2 gives
    // columns 0 to 2, copied from 2 to 4. A move by the whole width or more leaves first_col >=
    // last_col, so each row is only filled.
    const int32_t last_col = std::min(width, width + dx);  // exclusive
    for (int32_t r = 0; r < height; ++r) {
      float* out = output.row(r);
      const int32_t from = r - dy;
      if (from < 0 || from >= height || first_col >= last_col) {
        std::fill(out, out + width, kOutsideFill);
        continue;
      }
      const float* in = SourceRow(source, from);
      std::fill(out, out + first_col, kOutsideFill);
      std::copy(in + (first_col - dx), in + (last_col - dx), out + first_col);
      std::fill(out + last_col, out + width, kOutsideFill);
    }
    return output;
  }
  // Reached only by very large moves or sizes, where whole numbers may no longer be exact in
  // float. The positions are then formed, tested and rounded per element.
  const float offset_x = -static_cast<float>(dx);
  const float offset_y = -static_cast<float>(dy);
  const float width_limit = static_cast<float>(width) - 0.5f;
  const float height_limit = static_cast<float>(height) - 0.5f;
  for (int32_t r = 0; r < height; ++r) {
    float* out = output.row(r);
    const float fr = static_cast<float>(r);
    for (int32_t c = 0; c < width; ++c) {
      const float fc = static_cast<float>(c);
      const float x = std::fmaf(fc, 1.0f, std::fmaf(fr, 0.0f, offset_x));
      const float y = std::fmaf(fc, 0.0f, std::fmaf(fr, 1.0f, offset_y));
      if (!Inside(x, y, -0.5f, width_limit, height_limit)) {
        out[c] = kOutsideFill;
        continue;
      }
      // Inside means rnd() lands in [0, side - 1].
      const int32_t row = std::min(RoundToInt(y), height - 1);
      const int32_t column = std::min(RoundToInt(x), width - 1);
      out[c] = SourceRow(source, row)[column];
    }
  }
  return output;
}

// The maps give, for each output element, the x and y to read. The width and height are both the
// output size and the size the later source is assumed to have, so the maps and every source
// passed to Apply must be at least that large.
BilinearRemap::BilinearRemap(const Matrix<float>& x_map,
                             const Matrix<float>& y_map, int32_t width,
                             int32_t height)
    : width_(std::max(width, 0)), height_(std::max(height, 0)) {
  samples_.resize(static_cast<size_t>(width_) * height_);
  const float width_limit = static_cast<float>(width_);
  const float height_limit = static_cast<float>(height_);
  for (int32_t r = 0; r < height_; ++r) {
    const float* xs = x_map.row(x_map.row_first() + r) + x_map.col_first();
    const float* ys = y_map.row(y_map.row_first() + r) + y_map.col_first();
    for (int32_t c = 0; c < width_; ++c) {
      Sample& sample = samples_[static_cast<size_t>(r) * width_ + c];
      // The range is the full [0, side) without a half-pixel margin. With a width of 4, x = 3.7 is
      // accepted and TapOnAxis clamps it to the last column.
      sample.inside = Inside(xs[c], ys[c], 0.0f, width_limit, height_limit);
      if (!sample.inside) continue;
      const AxisTap column = TapOnAxis(xs[c], width_);
      const AxisTap row = TapOnAxis(ys[c], height_);
      sample.first_col = column.first;
      sample.second_col = column.second;
      sample.first_row = row.first;
      sample.second_row = row.second;
      sample.col_fraction = column.fraction;
      sample.row_fraction = row.fraction;
    }
  }
}

// Does no range tests of its own and trusts the indices stored by the constructor. It is const and
// keeps nothing from the source, so one remap can serve many sources of the same size.
Matrix<float> BilinearRemap::Apply(const Matrix<float>& source) const {
  Matrix<float> output = NewMatrix(width_, height_);
  const Sample* sample = samples_.data();
  for (int32_t r = 0; r < height_; ++r) {
    float* out = output.row(r);
    // The sample pointer advances in the loop header, so it stays in step with the output when an
    // outside element is skipped with continue.
    for (int32_t c = 0; c < width_; ++c, ++sample) {
      if (!sample->inside) {
        out[c] = 0.0f;
        continue;
      }
      const AxisTap column{sample->first_col, sample->second_col,
                           sample->col_fraction};
      out[c] = Interpolate(SourceRow(source, sample->first_row),
                           SourceRow(source, sample->second_row), column,
                           sample->row_fraction);
    }
  }
  return output;
}

// Builds the sample table for one use and drops it; for repeated use with the same maps, keeping a
// BilinearRemap avoids that work.
Matrix<float> remap_bilinear(const Matrix<float>& source,
                             const Matrix<float>& x_map,
                             const Matrix<float>& y_map) {
  return BilinearRemap(x_map, y_map, source.width(), source.height())
      .Apply(source);
}

// x and y are in the numbering of m and not offsets from its first element, which is why
// crop_centre_square adds col_first and row_first.
Matrix<float> region_view(const Matrix<float>& m, int32_t x, int32_t y,
                          int32_t width, int32_t height) {
  Matrix<float> view;
  view.RegionView(m, Rect{x, y, width, height});
  return view;
}

// Places the source's first element at column x, row y of the destination and cuts off what passes
// its right and bottom edges. With x = 8, a source 4 wide and a last column of 9, two columns are
// copied. The near edges are not cut, so x and y must not lie before the destination's first
// column and row.
void paste_region(const Matrix<float>& source, int32_t x, int32_t y,
                  const Matrix<float>& destination) {
  if (source.empty()) return;
  const int32_t last_row =
      ClampInt(int64_t{y} + source.height() - 1, destination.row_first(),
               destination.row_last());
  const int32_t last_col =
      ClampInt(int64_t{x} + source.width() - 1, destination.col_first(),
               destination.col_last());
  // Starting beyond the right edge would make the copy length zero or negative. Starting below the
  // bottom needs no such test, since the row loop then does not run.
  if (last_col < x) return;
  for (int32_t r = y; r <= last_row; ++r) {
    const float* in = source.row(source.row_first() + r - y) +
                      source.col_first();
    std::copy(in, in + (last_col - x + 1), destination.row(r) + x);
  }
}

Matrix<float> crop_centre_square(const Matrix<float>& m, int32_t* side) {
  const int32_t width = m.width();
  const int32_t height = m.height();
  const int32_t n = std::min(width, height);
  *side = n;
  // Both edges are rounded by the same rule, so their difference stays n. For 7 x 4, n is 4, the
  // left edge 1.5 becomes 2 and the right edge 5.5 becomes 6, giving a width of 4.
  const int32_t ox = RoundToInt((width - n) * 0.5);
  const int32_t oy = RoundToInt((height - n) * 0.5);
  const int32_t crop_width = RoundToInt(width - (width - n) * 0.5) - ox;
  const int32_t crop_height = RoundToInt(height - (height - n) * 0.5) - oy;
  Matrix<float> view = region_view(m, m.col_first() + ox, m.row_first() + oy,
                                   crop_width, crop_height);
  Matrix<float> copy = NewMatrix(crop_width, crop_height);
  paste_region(view, 0, 0, copy);
  return copy;
}

Matrix<float> to_unit_range(const Matrix<float>& m) {
  const int32_t width = m.width();
  const int32_t height = m.height();
  Matrix<float> output = NewMatrix(width, height);
  for (int32_t r = 0; r < height; ++r) {
    const float* in = m.row(m.row_first() + r) + m.col_first();
    float* out = output.row(r);
    // Brings 255 to about 1. Nothing is clamped, so input outside 0 to 255 leaves the unit range.
    for (int32_t c = 0; c < width; ++c) out[c] = in[c] * 0.003921569f;
  }
  return output;
}

// Subtracts each matrix's mean and divides the summed products by the root of the two summed
// squares. For (0, 2) and (1, 5) the means are 1 and 3, the products sum to 4, the squares to 2
// and 8, and 4 / sqrt(16) = 1. Empty and constant input gives 0.
double normalized_cross_correlation(const Matrix<float>& a,
                                    const Matrix<float>& b) {
  if (a.empty() || b.empty()) return 0.0;
  const Matrix<float> ca = Contiguous(a);
  const Matrix<float> cb = Contiguous(b);
  // Taken from a alone and used to walk both matrices, so b has to have the same dimensions.
  const int32_t count = a.width() * a.height();
  const float* pa = ca.row(ca.row_first()) + ca.col_first();
  const float* pb = cb.row(cb.row_first()) + cb.col_first();
  // A constant matrix has no variance, but its single-precision mean need
  // not equal its value, and the leftover differences of one unit in the
  // last place would correlate to +-1.
  if (AllEqual(pa, count) || AllEqual(pb, count)) return 0.0;
  const CorrelationSumKernels& kernels = CorrelationSumKernelsForThisCpu();
  const float mean_a = kernels.sum(pa, count) / static_cast<float>(count);
  const float mean_b = kernels.sum(pb, count) /
                       static_cast<float>(b.width() * b.height());
  float products = 0.0f, squares_a = 0.0f, squares_b = 0.0f;
  kernels.centred_products(pa, pb, count, mean_a, mean_b, &products,
                           &squares_a, &squares_b);
  // Multiplied in double because the product of two float sums can overflow or vanish in single
  // precision: 1e-30 times 1e-30 would become 0.
  const double d = std::sqrt(static_cast<double>(squares_a) *
                             static_cast<double>(squares_b));
  if (d == 0.0) return 0.0;
  const double r = static_cast<double>(products) / d;
  // Rounding in the sums can push the quotient slightly past 1 in size. A NaN fails both
  // comparisons and is returned as it is.
  if (r > 1.0) return 1.0;
  if (r < -1.0) return -1.0;
  return r;
}

// Spans about 0.31 w to either side of cx, but h / 4 above cy and h / 3 below it. In a 640 x 480
// frame, cx = cy = 100, w = 100 and h = 120 give columns 69 to 131 and rows 70 to 140, so 63 x 71.
Rect search_window_around_target(int32_t frame_width, int32_t frame_height,
                                 float cx, float cy, float w, float h) {
  const int32_t left = RoundToInt(std::fmaf(w, -0.30978933f, cx));
  const int32_t right = RoundToInt(std::fmaf(w, 0.30978933f, cx));
  const int32_t top = RoundToInt(std::fmaf(h, -0.25f, cy));
  const int32_t bottom = RoundToInt(std::fmaf(h, 0.33333334f, cy));
  Rect window;
  window.x = ClampInt(left, 0, frame_width - 1);
  // The right edge is inclusive, hence the + 1, and is clamped to no less than window.x. A target
  // wholly outside a non-empty frame therefore still gets a window one pixel wide at the nearest
  // edge.
  window.width = ClampInt(right, window.x, frame_width - 1) - window.x + 1;
  window.y = ClampInt(top, 0, frame_height - 1);
  window.height = ClampInt(bottom, window.y, frame_height - 1) - window.y + 1;
  return window;
}

// (x, y) is the first corner of the window, not its centre. The side is a fifth of the shorter of
// w and h, rounded down, but at least 4: 50 x 43 gives 8, and 10 x 10 gives 4 instead of 2.
Rect landmark_search_window(int32_t x, int32_t y, int32_t w, int32_t h,
                            int32_t frame_width, int32_t frame_height) {
  const float side_value =
      std::max(static_cast<float>(std::min(w, h)) * 0.2f, 4.0f);
  const int64_t side = RoundToInt(std::floor(side_value));
  Rect window;
  window.x = ClampInt(x, 0, frame_width - 1);
  // The far edge is counted from the unclamped x, so a start before the frame shortens the window:
  // x = -3 with side 8 ends at column 4 and leaves a width of 5.
  window.width =
      ClampInt(int64_t{x} + side - 1, window.x, frame_width - 1) - window.x + 1;
  window.y = ClampInt(y, 0, frame_height - 1);
  window.height = ClampInt(int64_t{y} + side - 1, window.y, frame_height - 1) -
                  window.y + 1;
  return window;
}

const CorrelationSumKernels& CorrelationSumKernelsReference() {
  return kReference;
}

const CorrelationSumKernels& CorrelationSumKernelsLanes4() { return kLanes4; }

// Lists the available forms so that a caller can run each and compare them. The pointers refer to
// constants of this file and stay valid; a new form has to be added here to be included.
std::vector<const CorrelationSumKernels*> CorrelationSumKernelsRunnableHere() {
  return {&kReference, &kLanes4};
}

// Picks the four-lane form without querying the processor. normalized_cross_correlation asks here
// on each call, so this is the one place that decides which form it uses.
const CorrelationSumKernels& CorrelationSumKernelsForThisCpu() {
  return kLanes4;
}

}  // namespace velmorra
