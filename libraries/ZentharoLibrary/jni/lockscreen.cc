#include "libraries/ZentharoLibrary/jni/lockscreen.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/image_transformation/filter/filter.h"

namespace velmorra {
namespace {

// Cells of an axis beyond the frame on each side: two for the five-tap
// filter, and the first of the far side also belongs to the interior.
constexpr int32_t kFrameMargin = 2;

// Row r of the frame turned by `rotation` (C columns) reads frame bytes
// first[c * step] for c = 0..C - 1: code 1 takes frame column W - 1 - r
// top to bottom, 2 frame row H - 1 - r right to left, 3 frame column r
// bottom to top, any other code frame row r.
struct TurnedRow {
  const uint8_t* first;
  int64_t step;
};
inline TurnedRow TurnedRowOf(const uint8_t* bytes, int32_t rotation,
                             int32_t r, int32_t w, int32_t h) {
  switch (rotation) {
    case 1:
      return TurnedRow{bytes + (int64_t{w} - 1 - r), w};
    case 2:
      return TurnedRow{bytes + (int64_t{h} - 1 - r) * w + (w - 1), -1};
    case 3:
      return TurnedRow{bytes + (int64_t{h} - 1) * w + r, -int64_t{w}};
    default:
      return TurnedRow{bytes + int64_t{r} * w, 1};
  }
}

// Fills rows 0..rows - 1, columns 0..cols - 1 of `m` with the turned
// frame. A quarter turn reads down the frame's columns: a band of rows is
// filled column by column, so that each column step reads neighbouring
// bytes and each written row stays in the cache across the band.
void FillTurnedFrame(const uint8_t* bytes, int32_t width, int32_t height,
                     int32_t rotation, int32_t rows, int32_t cols,
                     Matrix<float>* m) {
  if (rotation != 1 && rotation != 3) {
    for (int32_t r = 0; r < rows; ++r) {
      const TurnedRow from = TurnedRowOf(bytes, rotation, r, width, height);
      float* to = m->row(r);
      if (from.step == 1) {
        for (int32_t c = 0; c < cols; ++c) to[c] = static_cast<float>(from.first[c]);
      } else {
        for (int32_t c = 0; c < cols; ++c) to[c] = static_cast<float>(from.first[-c]);
      }
    }
    return;
  }
  // Neighbouring turned rows read neighbouring bytes of one frame line:
  // row r + i starts at first(r) + i * lane (lane -1 for code 1, 1 for 3).
  const int64_t lane = rotation == 1 ? -1 : 1;
  const int64_t stride = m->stride();
  constexpr int32_t kBand = 32;
  for (int32_t r0 = 0; r0 < rows; r0 += kBand) {
    const int32_t band = std::min(kBand, rows - r0);
    const TurnedRow first = TurnedRowOf(bytes, rotation, r0, width, height);
    float* to = m->row(r0);
    for (int32_t c = 0; c < cols; ++c) {
      const uint8_t* from = first.first + c * first.step;
      for (int32_t i = 0; i < band; ++i) {
        to[i * stride + c] = static_cast<float>(from[i * lane]);
      }
    }
  }
}

// Gives every cell of `m` outside rows 0..height - 1 and columns
// 0..width - 1 the value of the nearest interior cell. The interior lies
// inside m's ranges and is not empty.
void PadFromInterior(const Matrix<float>& m, int32_t width, int32_t height) {
  const int32_t last_col = width - 1;
  for (int32_t r = m.row_first(); r <= m.row_last(); ++r) {
    const float* from = m.row(std::clamp(r, 0, height - 1));
    float* to = m.row(r);
    if (r < 0 || r >= height) {
      for (int32_t c = m.col_first(); c <= m.col_last(); ++c) {
        to[c] = from[std::clamp(c, 0, last_col)];
      }
    } else {
      for (int32_t c = m.col_first(); c < 0; ++c) to[c] = from[0];
      for (int32_t c = width; c <= m.col_last(); ++c) to[c] = from[last_col];
    }
  }
}

// Integer quotient for the halving count; a minimum of 0 or less counts 0.
inline int32_t SizeQuotient(int32_t size, int32_t minimum) {
  return minimum > 0 ? size / minimum : 0;
}

}  // namespace

bool IsValidCameraFrame(int32_t width, int32_t height, int64_t array_length) {
  if (width <= 0 || height <= 0) return false;
  if (width > kMaxCameraFrameSide || height > kMaxCameraFrameSide) {
    return false;
  }
  const int64_t pixels = int64_t{width} * height;
  return pixels <= kMaxCameraFramePixels && pixels <= array_length;
}

Matrix<float> MatrixFromCameraFrame(const uint8_t* bytes, int32_t width,
                                    int32_t height, int32_t rotation) {
  if (width <= -2 * kFrameMargin - 2 || height <= -2 * kFrameMargin - 2) {
    return Matrix<float>();
  }
  const bool swapped = rotation == 1 || rotation == 3;
  const int32_t cols = swapped ? height : width;
  const int32_t rows = swapped ? width : height;
  Matrix<float> m(Rect{-kFrameMargin, -kFrameMargin,
                       cols + 2 * kFrameMargin + 1,
                       rows + 2 * kFrameMargin + 1});
  if (width <= 0 || height <= 0) {
    std::fill(m.data(), m.data() + m.capacity(), 0.0f);
    return m;
  }
  FillTurnedFrame(bytes, width, height, rotation, rows, cols, &m);
  // The interior is one column and one row larger than the frame.
  for (int32_t r = 0; r < rows; ++r) m(r, cols) = m(r, cols - 1);
  std::copy(m.row(rows - 1), m.row(rows - 1) + cols + 1, m.row(rows));
  return m;
}

Matrix<float> ReduceToWorkingSize(const Matrix<float>& matrix,
                                  int32_t min_image_width,
                                  int32_t min_image_height,
                                  HalvingWorkspace* workspace) {
  int32_t width = (matrix.col_last() - matrix.col_first()) - 3;
  int32_t height = (matrix.row_last() - matrix.row_first()) - 3;
  int32_t k = std::min(SizeQuotient(height, min_image_height),
                       SizeQuotient(width, min_image_width));
  Matrix<float> source = matrix;
  if (k >= 2) {
    const LowPassFilterPair filters(proto::kVariance0_50,
                                    proto::kVariance0_25);
    for (int32_t halving = 0; k >= 2; ++halving) {
      PadFromInterior(source, width, height);
      const Rect grown{-2, -2, width + 4, height + 4};
      const Rect target =
          rect_union(LowPassFilterPair::DownsampledRect(source.rect()),
                     LowPassFilterPair::DownsampledRect(grown));
      Matrix<float>& destination = workspace->matrices[halving % 2];
      destination.Reallocate(target);
      filters.downsampling_filter()->FilterAndDownsample(source, &destination);
      k /= 2;
      width /= 2;
      height /= 2;
      source = destination;
    }
  }
  Matrix<float> view;
  view.RegionView(source,
                  Rect{0, 0, std::max(width, 0), std::max(height, 0)});
  return view;
}

Matrix<float> ReduceToWorkingSize(const Matrix<float>& matrix,
                                  int32_t min_image_width,
                                  int32_t min_image_height) {
  HalvingWorkspace workspace;
  return ReduceToWorkingSize(matrix, min_image_width, min_image_height,
                             &workspace);
}

SharedPtr<Image> ImageFromMatrix(const Matrix<float>& matrix,
                                 int32_t min_image_width,
                                 int32_t min_image_height) {
  return Image::CreateGrayFromMatrix(
      ReduceToWorkingSize(matrix, min_image_width, min_image_height));
}

bool IsBlackScreen(const uint8_t* bytes, int32_t width, int32_t height,
                   int32_t min_image_width, int32_t min_image_height,
                   int32_t black_screen_threshold) {
  const int64_t n = int64_t{width} * height;
  // No pixel, no sample: never black (the mean would be 0 / 0).
  if (n <= 0) return false;
  const int64_t m = int64_t{min_image_width} * min_image_height;
  // A minimum of 0 makes the ratio infinite, a negative one negative: the
  // step stays within 1..n so the sample is never empty.
  const double ratio =
      static_cast<float>(n) / static_cast<float>(m) + 0.5;
  int64_t step = 1;
  if (ratio >= static_cast<double>(n)) {
    step = n;
  } else if (ratio >= 1.0) {
    step = static_cast<int64_t>(std::trunc(ratio));
  }
  uint64_t sum = 0;
  for (int64_t i = 0; i < n; i += step) sum += bytes[i];
  const int64_t samples = (n - 1) / step + 1;
  const float mean = static_cast<float>(sum) / static_cast<float>(samples);
  return mean < static_cast<float>(black_screen_threshold);
}

}  // namespace velmorra
