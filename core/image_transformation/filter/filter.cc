/*
 * Filters matrices with short tap vectors, halves them and cuts rotated, scaled patches out of
 * them, all in absolute row and column numbers that may be negative. Apply works out the valid
 * region, runs the row and column passes on it and then writes the border, which may read the
 * filtered values. FirFilter5 sends its float passes to a set of row kernels, while byte halving
 * runs the plain template loops. Patch extraction samples a grid finer than the output when the
 * reduction is strong, then halves that grid step by step until it reaches the output's
 * resolution.
 */
#include "core/image_transformation/filter/filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "core/general/logging.h"
#include "core/image_transformation/filter/five_tap_kernels.h"
#include "core/image_transformation/wavelets/wavelets.h"

namespace velmorra {
namespace {

// Byte results truncate toward zero. Sums outside 0..255 (possible only with
// taps a caller wrote) saturate and NaN gives 0, so that the conversion is
// defined for every value and both target architectures agree.
inline uint8_t TruncateToByte(float value) {
  // The negated comparison also catches NaN, for which every ordered comparison is false. Both
  // range tests must come before the cast, because converting a float outside the integer's range
  // is undefined. A value of 254.9 gives 254.
  if (!(value > 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<uint8_t>(static_cast<int32_t>(value));
}

// The primary template has no body, so an element type needs its own specialization before the
// templates below can be used with it.
template <typename T>
T ToElement(float value);
template <>
inline float ToElement<float>(float value) {
  return value;
}
template <>
inline uint8_t ToElement<uint8_t>(float value) {
  return TruncateToByte(value);
}

// An integral float (the result of floor or ceil) as a 32-bit number;
// values beyond the range saturate and NaN gives 0.
int32_t IntegralToInt32(float value) {
  if (std::isnan(value)) return 0;
  // The largest int32_t, 2^31 - 1, has no exact float, so the upper test compares with 2^31 and
  // includes equality. The lower test is strict because -2^31 is exact in both types and converts
  // as it is.
  if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (value < -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()));
}

// The common part of two rectangles; width or height 0 when they do not
// meet.
Rect Intersect(const Rect& a, const Rect& b) {
  // The edges are computed in 64 bits, so that a start plus a size near the 32-bit limit cannot
  // overflow. Columns 2..6 and 4..13 give x0 = 4 and x1 = min(7, 14) = 7, hence width 3.
  const int64_t x0 = std::max<int64_t>(a.x, b.x);
  const int64_t y0 = std::max<int64_t>(a.y, b.y);
  const int64_t x1 = std::min<int64_t>(int64_t{a.x} + a.width,
                                       int64_t{b.x} + b.width);
  const int64_t y1 = std::min<int64_t>(int64_t{a.y} + a.height,
                                       int64_t{b.y} + b.height);
  return Rect{static_cast<int32_t>(x0), static_cast<int32_t>(y0),
              static_cast<int32_t>(std::max<int64_t>(0, x1 - x0)),
              static_cast<int32_t>(std::max<int64_t>(0, y1 - y0))};
}

bool IsEmpty(const Rect& rect) { return rect.width <= 0 || rect.height <= 0; }

// The even samples of `input` outside `valid` go unfiltered to their
// half-resolution positions.
template <typename T>
void CopyUnfilteredEvenSamples(const Matrix<T>& input, const Rect& valid,
                               Matrix<T>* output) {
  const Rect even = SubbandRect(input.rect(), 0, 0);
  const Rect inside = SubbandRect(valid, 0, 0);
  // An empty inside rectangle must not take part in the skip below: with width 0 the jump would
  // set j to inside.x - 1, the loop would step back to inside.x, and it would never end.
  const bool has_inside = !IsEmpty(inside);
  for (int32_t i = even.y; i < even.y + even.height; ++i) {
    const bool row_inside =
        has_inside && i >= inside.y && i < inside.y + inside.height;
    const T* source = input.row(2 * i);
    T* target = output->row(i);
    for (int32_t j = even.x; j < even.x + even.width; ++j) {
      // Jumps over the filtered span so that its results are not overwritten. With inside columns
      // 1..3, j goes from 1 to 3 and the loop's own increment continues at 4.
      if (row_inside && j == inside.x) {
        j = inside.x + inside.width - 1;
        continue;
      }
      target[j] = source[2 * j];
    }
  }
}

template <typename T>
void DownsampleReference(const float* tap_origin, int32_t boundary_method,
                         const Matrix<T>& input, Matrix<T>* output) {
  // Moves the pointer so that t[0] is tap -2 and t[4] is tap 2, the order in which the five-term
  // sum takes them.
  const float* const t = tap_origin - 2;
  const Rect valid =
      FirFilter::ValidRegion(input.rect(), kFilterBoth, -2, 2);
  // For input columns 0..9 the valid columns are 2..7, their even members 2, 4 and 6, and half
  // covers columns 1..3.
  const Rect half = SubbandRect(valid, 0, 0);
  if (!IsEmpty(half)) {
    // Row pass at the even columns of the valid region, on every row that
    // the column pass reads; column j of `rows` holds input column 2j.
    const int32_t row_first = 2 * half.y - 2;
    // The last output row reads two input rows below its own. With half rows 1..3 the row pass
    // covers input rows 0..8, which stay inside the input because 2 * half lies in the valid
    // region.
    const int32_t row_last = 2 * (half.y + half.height - 1) + 2;
    Matrix<T> rows(Rect{half.x, row_first, half.width,
                        row_last - row_first + 1});
    for (int32_t r = row_first; r <= row_last; ++r) {
      for (int32_t j = half.x; j < half.x + half.width; ++j) {
        const int32_t c = 2 * j;
        // The row result is stored as T, so for bytes it is already truncated when the column pass
        // reads it. Keeping float here would change the byte results.
        rows(r, j) = ToElement<T>(FiveTapSum<float>(
            t, input(r, c - 2), input(r, c - 1), input(r, c),
            input(r, c + 1), input(r, c + 2)));
      }
    }
    for (int32_t i = half.y; i < half.y + half.height; ++i) {
      const int32_t r = 2 * i;
      for (int32_t j = half.x; j < half.x + half.width; ++j) {
        (*output)(i, j) = ToElement<T>(FiveTapSum<float>(
            t, rows(r - 2, j), rows(r - 1, j), rows(r, j),
            rows(r + 1, j), rows(r + 2, j)));
      }
    }
  }
  // Each method other than kBoundaryValidOnly gets the unfiltered samples here; kBoundaryZero and
  // kBoundaryReplicate have no separate treatment in the halving.
  if (boundary_method != kBoundaryValidOnly) {
    CopyUnfilteredEvenSamples(input, valid, output);
  }
}

template <typename T>
void Fill(Matrix<T>* matrix, T value) {
  for (int32_t r = matrix->row_first(); r <= matrix->row_last(); ++r) {
    T* row = matrix->row(r);
    std::fill(row + matrix->col_first(), row + matrix->col_last() + 1, value);
  }
}

// Bounds the shift in SamplePatchGrid too: at 8 halvings the grid has 256 times the output
// resolution along each axis.
constexpr int kMaxHalvings = 8;
// A whole number within the byte range, so the cast to either element type is exact.
constexpr float kOutsideValue = 127.0f;

// Bilinear sampling of `input` on the grid of `grid`'s ranges under the
// patch mapping; positions not strictly inside the source read 127.
template <typename T>
void SamplePatchGrid(const Matrix<T>& input, const FloatPoint& centre,
                     const FloatPoint& scale, const FloatPoint& anchor,
                     const FloatPoint& offset, float angle, int halvings,
                     Matrix<T>* grid) {
  const float grid_scale = static_cast<float>(1 << halvings);
  const float radians = angle * 3.1415927f / 180.0f;
  const float cos_a = std::cos(radians);
  const float sin_a = std::sin(radians);
  // Source pixels per grid step along the patch's own axes. With scale 0.25 and one halving this
  // is 1 / (2 * 0.25) = 2, and the halving then doubles it to 4 per output pixel.
  const float ux = 1.0f / (grid_scale * scale.x);
  const float uy = 1.0f / (grid_scale * scale.y);
  // The margin keeps both interpolation neighbours inside the source. For columns 0..9, x must lie
  // between 0.01 and 8.99, so floor(x) is at most 8 and the neighbour at most 9. A source with a
  // single row or column has no position that passes.
  const float x_low = static_cast<float>(input.col_first()) + 0.01f;
  const float x_high = static_cast<float>(input.col_last()) - 0.01f;
  const float y_low = static_cast<float>(input.row_first()) + 0.01f;
  const float y_high = static_cast<float>(input.row_last()) - 0.01f;
  for (int32_t r = grid->row_first(); r <= grid->row_last(); ++r) {
    const float v = (static_cast<float>(r) - anchor.y + offset.y) * uy;
    T* target = grid->row(r);
    for (int32_t c = grid->col_first(); c <= grid->col_last(); ++c) {
      const float u = (static_cast<float>(c) - anchor.x + offset.x) * ux;
      // Rotates (u, v) by the angle and shifts it to the centre. At 90 degrees a step along u
      // moves down the source rows and a step along v moves towards lower columns.
      const float x = centre.x + u * cos_a - v * sin_a;
      const float y = centre.y + u * sin_a + v * cos_a;
      // Written as a negation so that a NaN position is filled as well. Infinite or NaN positions,
      // which a scale of 0 on one axis produces, stop here, before the conversion to an integer,
      // where they would be undefined.
      if (!(x_low < x && x < x_high && y_low < y && y < y_high)) {
        target[c] = static_cast<T>(kOutsideValue);
        continue;
      }
      // Floor, not truncation: a source whose ranges start below zero is
      // interpolated there too, not extrapolated.
      const float x_floor = std::floor(x);
      const float y_floor = std::floor(y);
      const int32_t ix = static_cast<int32_t>(x_floor);
      const int32_t iy = static_cast<int32_t>(y_floor);
      const float fx = x - x_floor;
      const float fy = y - y_floor;
      const float fxy = fx * fy;
      const T* top = input.row(iy);
      const T* bottom = input.row(iy + 1);
      // The four weights are (1 - fx)(1 - fy), fx(1 - fy), (1 - fx)fy and fx fy, expanded around
      // the shared product. For fx = 0.5 and fy = 0.25 they are 0.375, 0.375, 0.125 and 0.125,
      // which add up to 1.
      const float value = (fxy - fy + 1.0f - fx) * top[ix] +
                          (fx - fxy) * top[ix + 1] +
                          (fy - fxy) * bottom[ix] + fxy * bottom[ix + 1];
      target[c] = ToElement<T>(value);
    }
  }
}

template <typename T>
void extract_rotated_scaled_patch(const FirFilter& filter,
                                  const Matrix<T>& input,
                                  const FloatPoint& centre,
                                  const FloatPoint& scale,
                                  const FloatPoint& anchor,
                                  const FloatPoint& offset,
                                  Matrix<T>* output, float angle) {
  if (output->empty()) return;
  const float scale_sum = scale.x + scale.y;
  // The negated test rejects a NaN sum together with sums of 0 or less, so the logarithm below
  // gets a positive scale.
  if (!(scale_sum > 0.0f) || std::isnan(angle)) {
    Fill(output, static_cast<T>(kOutsideValue));
    return;
  }
  const float mean_scale = scale_sum / 2.0f;
  // The base-2 logarithm of the reduction, lowered a little so that an exact power of two takes
  // one halving fewer. A mean scale of 0.5 gives 0.99 and no halving, 0.25 gives 1.99 and one, 0.2
  // gives about 2.31 and two.
  const double levels =
      std::log(1.0 / mean_scale) / std::log(2.0) - 0.01;
  // At most 8 halvings, so that a tiny scale cannot ask for a grid beyond
  // any allocation; smaller scales sample the finest grid more coarsely.
  const int halvings =
      levels >= kMaxHalvings ? kMaxHalvings
                             : (levels > 0.0 ? static_cast<int>(levels) : 0);

  // Without halvings the output itself serves as the grid, and no filter is applied.
  if (halvings == 0) {
    SamplePatchGrid(input, centre, scale, anchor, offset, angle, 0, output);
    return;
  }

  // The grid at 2^n times the output resolution, three samples wider on
  // each side per level, so that the raw border samples of each halving
  // fall outside the output.
  int64_t row_first = output->row_first();
  int64_t row_last = output->row_last();
  int64_t col_first = output->col_first();
  int64_t col_last = output->col_last();
  FloatPoint grid_anchor = anchor;
  FloatPoint grid_offset = offset;
  for (int n = 0; n < halvings; ++n) {
    // Output columns 0..9 become -3..21 after one step. Halving that range filters the even
    // columns 0..18, which are exactly 0..9 again, and leaves raw samples only at -1 and 10.
    row_first = 2 * row_first - 3;
    col_first = 2 * col_first - 3;
    row_last = 2 * row_last + 3;
    col_last = 2 * col_last + 3;
    // Anchor and offset double along with the grid, so grid position 2^n c maps to the same source
    // point as output position c. That keeps the halved result aligned with the output.
    grid_anchor = FloatPoint{grid_anchor.x * 2.0f, grid_anchor.y * 2.0f};
    grid_offset = FloatPoint{grid_offset.x * 2.0f, grid_offset.y * 2.0f};
  }
  const int64_t int32_low = std::numeric_limits<int32_t>::min();
  const int64_t int32_high = std::numeric_limits<int32_t>::max();
  const bool grid_fits_in_32_bits =
      row_first >= int32_low && col_first >= int32_low &&
      row_last - row_first < int32_high && col_last - col_first < int32_high;
  CHECK(grid_fits_in_32_bits);
  Matrix<T> level(Rect{static_cast<int32_t>(col_first),
                       static_cast<int32_t>(row_first),
                       static_cast<int32_t>(col_last - col_first + 1),
                       static_cast<int32_t>(row_last - row_first + 1)});
  SamplePatchGrid(input, centre, scale, grid_anchor, grid_offset, angle,
                  halvings, &level);
  // Each step turns the even positions of level into the next level without changing the origin.
  // For output columns 0..9 and two halvings the grid spans -9..45, then -4..22 with raw samples
  // at both ends. The second step reads -2..20 for columns 0..9, so those raw samples do not reach
  // the output.
  for (int n = 0; n < halvings; ++n) {
    Matrix<T> half(LowPassFilterPair::DownsampledRect(level.rect()));
    filter.FilterAndDownsample(level, &half);
    level = half;
  }
  // After the last halving level is still slightly larger than the output, so only the output's
  // own ranges are copied, by absolute number.
  for (int32_t r = output->row_first(); r <= output->row_last(); ++r) {
    std::copy(level.row(r) + output->col_first(),
              level.row(r) + output->col_last() + 1,
              output->row(r) + output->col_first());
  }
}

// Floor of r / 2 for any sign.
inline int32_t FloorHalf(int32_t r) { return (r - (r & 1)) / 2; }

}  // namespace

// ---------------------------------------------------------------------------
// FirFilter

FirFilter::FirFilter(int32_t first_tap, int32_t last_tap,
                     int32_t boundary_method, int32_t direction)
    : first_tap_(first_tap),
      last_tap_(last_tap),
      boundary_method_(boundary_method),
      direction_(direction) {
  // With no taps, tap_origin_ stays null. The tap loops of the base passes then run zero times and
  // do not dereference it.
  if (last_tap < first_tap) return;
  taps_ = SharedArray<float>(
      static_cast<uint64_t>(int64_t{last_tap} - first_tap + 1));
  // Offsets the pointer so that it is indexed by tap number: with first_tap = -2, tap_origin_[-2]
  // is element 0 of the array. It owns nothing; taps_ keeps the storage alive.
  tap_origin_ = taps_.data() - first_tap;
}

FirFilter::~FirFilter() = default;

Rect FirFilter::ValidRegion(const Rect& rect, int32_t direction,
                            int32_t first_tap, int32_t last_tap) {
  // The arithmetic is done in 64 bits because tap numbers and rectangle edges may lie near the
  // 32-bit limits; the results are clamped on return.
  int64_t x = rect.x;
  int64_t y = rect.y;
  int64_t width = rect.width;
  int64_t height = rect.height;
  if (direction == kFilterHorizontal || direction == kFilterBoth) {
    // A tap range that starts at 0 or above leaves the left edge where it is, since nothing is
    // read to the left of the position.
    if (first_tap < 0) {
      x -= first_tap;
      width += first_tap;
    }
    // Measured from the original right edge to the already moved left edge, so x must be updated
    // first. For columns 0..9 and taps -2..2, x becomes 2 and the width 10 - 2 - 2 = 6, which is
    // columns 2..7.
    if (last_tap > 0) width = int64_t{rect.x} + rect.width - last_tap - x;
  }
  if (direction == kFilterVertical || direction == kFilterBoth) {
    if (first_tap < 0) {
      y -= first_tap;
      height += first_tap;
    }
    if (last_tap > 0) height = int64_t{rect.y} + rect.height - last_tap - y;
  }
  // An input smaller than the kernel has no valid position; the region is
  // empty rather than negative, so that no caller allocates a negative size.
  return Rect{ClampToInt32(x), ClampToInt32(y),
              ClampToInt32(std::max<int64_t>(0, width)),
              ClampToInt32(std::max<int64_t>(0, height))};
}

Rect FirFilter::OutputRegion(const Rect& rect) const {
  switch (boundary_method_) {
    case kBoundaryValidOnly:
      return ValidRegion(rect, direction_, first_tap_, last_tap_);
    case kBoundaryCopyInput:
    case kBoundaryZero:
    case kBoundaryReplicate:
      return rect;
    default:
      // No return follows because LOG(FATAL) ends the process.
      LOG(FATAL) << ": boundary_method_ is " << boundary_method_;
  }
}

void FirFilter::Apply(const Matrix<float>& input,
                      Matrix<float>* output) const {
  const Rect valid =
      ValidRegion(input.rect(), direction_, first_tap_, last_tap_);
  // Limits the work to what the output holds, so a caller may pass an output that covers only part
  // of the valid region.
  const Rect filtered = Intersect(valid, output->rect());
  if (!IsEmpty(filtered)) {
    Matrix<float> window;
    // The passes loop over the ranges of the matrix they are given. A window restricted to the
    // filtered part makes them write into the output's own storage and keeps their reads inside
    // the input.
    window.RegionView(*output, filtered);
    if (direction_ == kFilterHorizontal) {
      FilterHorizontal(input, &window);
    } else if (direction_ == kFilterVertical) {
      FilterVertical(input, &window);
    } else {
      // The intermediate has just the filtered columns but all input rows, because the column pass
      // reads rows above and below each output row. For output rows 2..7 and taps -2..2 it needs
      // rows 0..9.
      Matrix<float> rows(Rect{filtered.x, input.row_first(), filtered.width,
                              input.height()});
      FilterHorizontal(input, &rows);
      FilterVertical(rows, &window);
    }
  }
  // Must follow the filtering: kBoundaryReplicate copies values that the passes have just written
  // to the output.
  if (boundary_method_ != kBoundaryValidOnly) {
    FillBoundary(input, direction_, output);
  }
}

void FirFilter::FillBoundary(const Matrix<float>& input, int32_t direction,
                             Matrix<float>* output) const {
  if (boundary_method_ < kBoundaryCopyInput ||
      boundary_method_ > kBoundaryReplicate) {
    LOG(FATAL) << ": boundary_method_ is " << boundary_method_;
  }
  const Rect valid =
      ValidRegion(input.rect(), direction, first_tap_, last_tap_);
  // Signed 64-bit edges allow the steps of one beyond the valid region below without overflow. An
  // empty region gives a last row or column just before its first.
  const int64_t valid_top = valid.y;
  const int64_t valid_bottom = int64_t{valid.y} + valid.height - 1;
  const int64_t valid_left = valid.x;
  const int64_t valid_right = int64_t{valid.x} + valid.width - 1;
  const int64_t top = output->row_first();
  const int64_t bottom = output->row_last();
  const int64_t left = output->col_first();
  const int64_t right = output->col_last();
  const bool has_valid = !IsEmpty(valid);

  // Fills an inclusive rectangle of border positions. When a first bound exceeds its last bound
  // nothing is written, so the calls below need no test for a missing band.
  auto fill_band = [&](int64_t r0, int64_t r1, int64_t c0, int64_t c1) {
    for (int64_t r64 = r0; r64 <= r1; ++r64) {
      const int32_t r = static_cast<int32_t>(r64);
      float* target = output->row(r);
      for (int64_t c64 = c0; c64 <= c1; ++c64) {
        const int32_t c = static_cast<int32_t>(c64);
        float value = 0.0f;
        if (boundary_method_ == kBoundaryCopyInput) {
          // Read at the output's own position, which is why the output's ranges must lie within
          // the input's for this method.
          value = input(r, c);
        } else if (boundary_method_ == kBoundaryReplicate && has_valid) {
          value = (*output)(
              static_cast<int32_t>(std::clamp(r64, valid_top, valid_bottom)),
              static_cast<int32_t>(std::clamp(c64, valid_left, valid_right)));
        }
        target[c] = value;
      }
    }
  };
  // The top and bottom bands take the full width and the side bands only the rows between, so no
  // corner is written twice. With an empty valid region the bands still cover the whole output:
  // for three rows and taps -2..2 the top band takes rows 0 and 1 and the bottom band row 2.
  const int64_t middle_top = std::max(top, valid_top);
  const int64_t middle_bottom = std::min(bottom, valid_bottom);
  fill_band(top, std::min(bottom, valid_top - 1), left, right);
  fill_band(middle_top, middle_bottom, left, std::min(right, valid_left - 1));
  fill_band(middle_top, middle_bottom, std::max(left, valid_right + 1),
            right);
  fill_band(std::max(top, valid_bottom + 1), bottom, left, right);
}

void FirFilter::FilterHorizontal(const Matrix<float>& input,
                                 Matrix<float>* output) const {
  for (int32_t r = output->row_first(); r <= output->row_last(); ++r) {
    for (int32_t c = output->col_first(); c <= output->col_last(); ++c) {
      float sum = 0.0f;
      for (int32_t k = first_tap_; k <= last_tap_; ++k) {
        sum += tap_origin_[k] * input(r, c + k);
      }
      (*output)(r, c) = sum;
    }
  }
}

void FirFilter::FilterVertical(const Matrix<float>& input,
                               Matrix<float>* output) const {
  for (int32_t r = output->row_first(); r <= output->row_last(); ++r) {
    for (int32_t c = output->col_first(); c <= output->col_last(); ++c) {
      float sum = 0.0f;
      for (int32_t k = first_tap_; k <= last_tap_; ++k) {
        sum += tap_origin_[k] * input(r + k, c);
      }
      (*output)(r, c) = sum;
    }
  }
}

void FirFilter::FilterAndDownsample(const Matrix<float>& /*input*/,
                                    Matrix<float>* /*output*/) const {
  LOG(FATAL) << "Unimplemented";
}

void FirFilter::FilterAndDownsample(const Matrix<uint8_t>& /*input*/,
                                    Matrix<uint8_t>* /*output*/) const {
  LOG(FATAL) << "Unimplemented";
}

// ---------------------------------------------------------------------------
// FirFilter5

// The taps are fixed at -2..2 and the direction at both axes: the five-term
// and decimating passes read two samples on each side along both axes, so
// no other tap range or direction could keep their reads inside the input.
FirFilter5::FirFilter5(int32_t boundary_method)
    : FirFilter(-2, 2, boundary_method, kFilterBoth) {}

void FirFilter5::FilterHorizontal(const Matrix<float>& input,
                                  Matrix<float>* output) const {
  FilterHorizontalWith(FiveTapKernelsForThisCpu(), input, output);
}

void FirFilter5::FilterVertical(const Matrix<float>& input,
                                Matrix<float>* output) const {
  FilterVerticalWith(FiveTapKernelsForThisCpu(), input, output);
}

void FirFilter5::FilterAndDownsample(const Matrix<float>& input,
                                     Matrix<float>* output) const {
  FilterAndDownsampleWith(FiveTapKernelsForThisCpu(), input, output);
}

void FirFilter5::FilterAndDownsample(const Matrix<uint8_t>& input,
                                     Matrix<uint8_t>* output) const {
  // Bytes have no kernel form here; this runs the same loops as FilterAndDownsampleReference, so
  // the two agree by construction.
  DownsampleReference(tap_origin_, boundary_method_, input, output);
}

void FirFilter5::FilterHorizontalReference(const Matrix<float>& input,
                                           Matrix<float>* output) const {
  FilterHorizontalWith(FiveTapKernelsReference(), input, output);
}

void FirFilter5::FilterVerticalReference(const Matrix<float>& input,
                                         Matrix<float>* output) const {
  FilterVerticalWith(FiveTapKernelsReference(), input, output);
}

void FirFilter5::FilterAndDownsampleReference(const Matrix<float>& input,
                                              Matrix<float>* output) const {
  DownsampleReference(tap_origin_, boundary_method_, input, output);
}

void FirFilter5::FilterAndDownsampleReference(const Matrix<uint8_t>& input,
                                              Matrix<uint8_t>* output) const {
  DownsampleReference(tap_origin_, boundary_method_, input, output);
}

void FirFilter5::FilterRowSpan(const Matrix<float>& input, int32_t r,
                               int32_t c0, int32_t count, float* out) const {
  // Returns before the address below is formed, since an empty span need not have a column c0 - 2
  // in the input.
  if (count <= 0) return;
  // The span starts two columns to the left of c0 because each output uses five consecutive
  // inputs. Columns c0 - 2 to c0 + count + 1 of row r must exist.
  FiveTapKernelsForThisCpu().consecutive_pass(tap_origin_ - 2,
                                              &input(r, c0 - 2), count, out);
}

void FirFilter5::CombineRowSpans(const float* const rows[5], int32_t count,
                                 float* out) const {
  // Takes finished row-pass spans, so a caller can keep the results of FilterRowSpan and filter
  // each input row once, although up to five output rows use it.
  FiveTapKernelsForThisCpu().stacked_pass(tap_origin_ - 2, rows[0], rows[1],
                                          rows[2], rows[3], rows[4], count,
                                          out);
}

namespace {

// Calls pass(r, c0, width, out) for every output row r, with out the row's
// first output, c0 its column and width the output's width.
template <typename Pass>
void EachOutputRow(Matrix<float>* output, Pass pass) {
  // An empty output may still have rows, and the address of its first column would then name no
  // element.
  if (output->empty()) return;
  const int32_t c0 = output->col_first();
  const int32_t width = output->width();
  for (int32_t r = output->row_first(); r <= output->row_last(); ++r) {
    pass(r, c0, width, &(*output)(r, c0));
  }
}

}  // namespace

void FirFilter5::FilterHorizontalWith(const FiveTapKernels& kernels,
                                      const Matrix<float>& input,
                                      Matrix<float>* output) const {
  const float* const t = tap_origin_ - 2;
  EachOutputRow(output, [&](int32_t r, int32_t c0, int32_t width, float* y) {
    kernels.consecutive_pass(t, &input(r, c0 - 2), width, y);
  });
}

void FirFilter5::FilterVerticalWith(const FiveTapKernels& kernels,
                                    const Matrix<float>& input,
                                    Matrix<float>* output) const {
  const float* const t = tap_origin_ - 2;
  EachOutputRow(output, [&](int32_t r, int32_t c0, int32_t width, float* y) {
    // The five input rows are passed as separate pointers, so one call sums a whole output row,
    // each column from the same column of the five rows.
    kernels.stacked_pass(t, &input(r - 2, c0), &input(r - 1, c0),
                         &input(r, c0), &input(r + 1, c0), &input(r + 2, c0),
                         width, y);
  });
}

void FirFilter5::FilterAndDownsampleWith(const FiveTapKernels& kernels,
                                         const Matrix<float>& input,
                                         Matrix<float>* output) const {
  const float* const t = tap_origin_ - 2;
  const Rect valid = ValidRegion(input.rect(), kFilterBoth, -2, 2);
  const Rect half = SubbandRect(valid, 0, 0);
  if (!IsEmpty(half)) {
    // Row-pass results of the last eight input rows, row r in slot r & 7,
    // so that each row is filtered once and stays in cache for the five
    // output rows that read it.
    const int32_t count = half.width;
    // Five rows are needed at a time; eight slots make the slot number a simple mask that also
    // works for negative rows, as -2 & 7 is 6. Five consecutive rows fall in five different slots,
    // so no row still needed is overwritten.
    std::unique_ptr<float[]> ring(new float[8 * static_cast<size_t>(count)]);
    auto slot = [&](int32_t r) {
      return ring.get() + static_cast<size_t>(r & 7) * count;
    };
    const int32_t first_column = 2 * half.x - 2;
    int32_t next_row = 2 * half.y - 2;
    for (int32_t i = half.y; i < half.y + half.height; ++i) {
      const int32_t r = 2 * i;
      // The first output row filters five input rows and each later one just the two new ones.
      // Going from r = 4 to r = 6 adds rows 7 and 8; row 8 goes into slot 0, while rows 4 to 6 are
      // reused from slots 4 to 6.
      for (; next_row <= r + 2; ++next_row) {
        kernels.even_column_pass(t, &input(next_row, first_column), count,
                                 slot(next_row));
      }
      kernels.stacked_pass(t, slot(r - 2), slot(r - 1), slot(r), slot(r + 1),
                           slot(r + 2), count, &(*output)(i, half.x));
    }
  }
  if (boundary_method_ != kBoundaryValidOnly) {
    CopyUnfilteredEvenSamples(input, valid, output);
  }
}

// ---------------------------------------------------------------------------
// LowPassFilterPair

const float kLowPassKernels[5][5] = {
    {0.0f, 0.0f, 1.0f, 0.0f, 0.0f},
    {0.0003f, 0.1065f, 0.7866f, 0.1065f, 0.0003f},
    {0.0103f, 0.2076f, 0.5642f, 0.2076f, 0.0103f},
    {0.0545f, 0.2442f, 0.4026f, 0.2442f, 0.0545f},
    {0.1117f, 0.2365f, 0.3036f, 0.2365f, 0.1117f},
};

namespace {

SharedPtr<FirFilter5> MakeLowPassFilter(
    proto::LowPassFilterVarianceType variance_type) {
  const int32_t row = static_cast<int32_t>(variance_type);
  // Checked before the value is used as an index into the kernel table, which has five rows.
  if (row < 0 || row > 4) LOG(FATAL) << ": variance_type is " << row;
  // Built with the default method, kBoundaryCopyInput, so halving with this filter also fills the
  // border samples instead of leaving them unwritten.
  FirFilter5* filter = new FirFilter5();
  // The constructor leaves the taps unset, so all five are written here before the filter is
  // shared. Tap -2 comes from table column 0 and tap 2 from column 4.
  for (int32_t k = -2; k <= 2; ++k) {
    filter->tap_origin()[k] = kLowPassKernels[row][k + 2];
  }
  return SharedPtr<FirFilter5>(filter, delete_object<FirFilter5>);
}

}  // namespace

LowPassFilterPair::LowPassFilterPair(
    proto::LowPassFilterVarianceType downsampling_type,
    proto::LowPassFilterVarianceType scaling_type)
    : downsampling_filter_(MakeLowPassFilter(downsampling_type)),
      scaling_filter_(MakeLowPassFilter(scaling_type)) {}

LowPassFilterPair::~LowPassFilterPair() = default;

Rect LowPassFilterPair::DownsampledRect(const Rect& rect) {
  return SubbandRect(rect, 0, 0);
}

void LowPassFilterPair::ExtractRotatedScaledPatchFloat(
    const Matrix<float>& input, const FloatPoint& centre,
    const FloatPoint& scale, const FloatPoint& anchor,
    const FloatPoint& offset, Matrix<float>* output, float angle) const {
  extract_rotated_scaled_patch(*downsampling_filter_, input, centre, scale,
                               anchor, offset, output, angle);
}

void LowPassFilterPair::ExtractRotatedScaledPatchByte(
    const Matrix<uint8_t>& input, const FloatPoint& centre,
    const FloatPoint& scale, const FloatPoint& anchor,
    const FloatPoint& offset, Matrix<uint8_t>* output, float angle) const {
  // The matrix type selects the element type, and with it the byte overload of FilterAndDownsample
  // and the truncation after every sampling and filtering step.
  extract_rotated_scaled_patch(*downsampling_filter_, input, centre, scale,
                               anchor, offset, output, angle);
}

Rect scale_rect(const Rect& rect, float factor) {
  // Rounding the first position up and the last one down keeps the scaled positions inside the
  // source. Columns 1..5 with factor 1.5 give ceil(1.5) = 2 and floor(7.5) = 7, so the width is 6.
  const int32_t x = IntegralToInt32(std::ceil(static_cast<float>(rect.x) *
                                              factor));
  const int32_t y = IntegralToInt32(std::ceil(static_cast<float>(rect.y) *
                                              factor));
  const int32_t x_last = IntegralToInt32(std::floor(
      static_cast<float>(int64_t{rect.x} + rect.width - 1) * factor));
  const int32_t y_last = IntegralToInt32(std::floor(
      static_cast<float>(int64_t{rect.y} + rect.height - 1) * factor));
  // The distance between two saturated 32-bit numbers can exceed 32 bits, so it is formed in 64
  // bits and clamped.
  return Rect{x, y, ClampToInt32(int64_t{x_last} - x + 1),
              ClampToInt32(int64_t{y_last} - y + 1)};
}

void upsample_2x_bilinear(const Matrix<float>& input, Matrix<float>* output) {
  for (int32_t r = output->row_first(); r <= output->row_last(); ++r) {
    // Rounds down for negative rows too: row -3 gives i = -2 and is odd, so it becomes the mean of
    // rows -2 and -1. Plain division would give -1 and the wrong pair.
    const int32_t i = FloorHalf(r);
    const float* top = input.row(i);
    float* target = output->row(r);
    if ((r & 1) == 0) {
      for (int32_t c = output->col_first(); c <= output->col_last(); ++c) {
        const int32_t j = FloorHalf(c);
        // Column j + 1 is read for odd c alone, so an output that ends at twice the last input
        // column does not read beyond the input.
        target[c] = (c & 1) == 0 ? top[j] : (top[j + 1] + top[j]) * 0.5f;
      }
    } else {
      // Fetched for odd rows only, for the same reason: the even last output row has no input row
      // below it.
      const float* bottom = input.row(i + 1);
      for (int32_t c = output->col_first(); c <= output->col_last(); ++c) {
        const int32_t j = FloorHalf(c);
        // An even column lies between two rows and averages two values; an odd one lies amid four,
        // so 10, 20, 30 and 40 give 25.
        target[c] =
            (c & 1) == 0
                ? (bottom[j] + top[j]) * 0.5f
                : (bottom[j] + top[j] + top[j + 1] + bottom[j + 1]) * 0.25f;
      }
    }
  }
}

}  // namespace velmorra
