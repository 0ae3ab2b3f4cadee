#include "core/image_transformation/fourier/fourier_transform.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/general/logging.h"
#include "core/image_transformation/fourier/fft_row.h"
#include "core/simd/lanes4.h"

namespace velmorra {
namespace {

constexpr int32_t kLargestFixedSize = 2048;

// Radix-2 decimation in frequency over the tables (natural-order input,
// bit-reversed intermediate), then the bit-reversal reordering. The inverse
// multiplies by e^(+iθ) instead of e^(−iθ), i.e. uses −sin.
template <bool kInverse>
void GenericRadix2(const FourierTwiddleTables& tables, float* re, float* im) {
  const int64_t n = tables.size;
  int64_t span = n;
  int64_t stride = tables.stride;
  for (int32_t stage = 0; stage < tables.order; ++stage) {
    const int64_t h = span / 2;
    for (int64_t j = 0; j < h; ++j) {
      const float c = tables.cosine[j * stride];
      const float s = kInverse ? -tables.sine[j * stride] : tables.sine[j * stride];
      for (int64_t k = j; k <= j + n - span; k += span) {
        const float a = re[k], b = re[k + h], x = im[k], y = im[k + h];
        re[k] = a + b;
        im[k] = x + y;
        re[k + h] = (a - b) * c + (x - y) * s;
        im[k + h] = (x - y) * c - (a - b) * s;
      }
    }
    stride *= 2;
    span = h;
  }
  // j runs through the bit reversals of i by a reversed increment.
  for (int64_t i = 0, j = 0; i < n; ++i) {
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
    int64_t bit = n >> 1;
    while (bit > 0 && (j & bit) != 0) {
      j ^= bit;
      bit >>= 1;
    }
    j |= bit;
  }
}

// Swaps element (first_row + i, first_column + j) with (first_row + j,
// first_column + i) for every i < j < side. Sides that are multiples of 4
// move 4 x 4 tiles through vector transposes, visiting the tiles in groups
// of 8 x 8 so that the column side of large blocks stays in cache; the
// result is the same exchange of elements.
void TransposeBlock(const Matrix<float>& m, int32_t first_row,
                    int32_t first_column, int32_t side) {
  using simd::Lanes4;
  using simd::Load4;
  using simd::Store4;
  using simd::Transpose4;
  const auto at = [&](int32_t i, int32_t j) {
    return m.row(first_row + i) + first_column + j;
  };
  if (side % 4 != 0) {
    for (int32_t i = 0; i + 1 < side; ++i) {
      for (int32_t j = i + 1; j < side; ++j) std::swap(*at(i, j), *at(j, i));
    }
    return;
  }
  constexpr int32_t kGroup = 32;
  for (int32_t i0 = 0; i0 < side; i0 += kGroup) {
    const int32_t i_end = std::min(i0 + kGroup, side);
    for (int32_t j0 = i0; j0 < side; j0 += kGroup) {
      const int32_t j_end = std::min(j0 + kGroup, side);
      for (int32_t i = i0; i < i_end; i += 4) {
        for (int32_t j = std::max(j0, i); j < j_end; j += 4) {
          Lanes4 a[4], b[4];
          for (int32_t t = 0; t < 4; ++t) a[t] = Load4(at(i + t, j));
          Transpose4(a);
          if (i == j) {
            for (int32_t t = 0; t < 4; ++t) Store4(at(i + t, j), a[t]);
            continue;
          }
          for (int32_t t = 0; t < 4; ++t) b[t] = Load4(at(j + t, i));
          Transpose4(b);
          for (int32_t t = 0; t < 4; ++t) {
            Store4(at(j + t, i), a[t]);
            Store4(at(i + t, j), b[t]);
          }
        }
      }
    }
  }
}

bool IsFixedLength(int32_t n) {
  return n >= 2 && n <= kLargestFixedSize && (n & (n - 1)) == 0;
}

}  // namespace

FourierTwiddleTables::FourierTwiddleTables(int32_t table_order) {
  CHECK_GE(table_order, 0);
  CHECK_LE(table_order, 30);
  size = int32_t{1} << table_order;
  half = size / 2;
  sine = new float[half];
  cosine = new float[half];
  const double step = 6.283185307179586 / size;
  for (int32_t i = 0; i < half; ++i) {
    const double angle = static_cast<double>(i) * step;
    sine[i] = static_cast<float>(std::sin(angle));
    cosine[i] = static_cast<float>(std::cos(angle));
  }
  order = table_order;
  stride = 2 * half / size;
}

FourierTwiddleTables::~FourierTwiddleTables() {
  if (sine != nullptr) delete[] sine;
  if (cosine != nullptr) delete[] cosine;
}

void delete_fourier_twiddle_tables(void* tables) {
  delete static_cast<FourierTwiddleTables*>(tables);
}

void ForwardFftGeneric(const FourierTwiddleTables& tables, float* re,
                       float* im) {
  GenericRadix2<false>(tables, re, im);
}

void InverseFftGeneric(const FourierTwiddleTables& tables, float* re,
                       float* im) {
  GenericRadix2<true>(tables, re, im);
}

FourierTransform::FourierTransform(int32_t order) {
  CHECK_GE(order, 0);
  CHECK_LE(order, 30);
  size_ = int32_t{1} << order;
  if (size_ > kLargestFixedSize) {
    tables_ = SharedPtr<FourierTwiddleTables>(new FourierTwiddleTables(order),
                                              delete_fourier_twiddle_tables);
  }
}

void FourierTransform::Transform2D(const Matrix<float>& re,
                                   const Matrix<float>& im) const {
  Run2D<true>(re, im);
}

void FourierTransform::ScaledTransform2D(const Matrix<float>& re,
                                         const Matrix<float>& im) const {
  Run2D<false>(re, im);
}

// Rows, transpose, rows, transpose: every row transform runs on contiguous
// elements, and the second transpose restores the orientation.
template <bool kForward>
void FourierTransform::Run2D(const Matrix<float>& re,
                             const Matrix<float>& im) const {
  // The row routines walk side elements from each row's first column and
  // the transposes swap across the whole square, so a block that is not
  // square, an imaginary matrix over other ranges, or a large plan's rows
  // longer than the block would reach outside the matrices.
  CHECK_EQ(re.width(), re.height());
  CHECK(im.rect() == re.rect());
  const int32_t side = re.height();
  const FourierTwiddleTables* tables = tables_.get();
  if (tables != nullptr) {
    CHECK_EQ(side, size_);
  } else if (!IsFixedLength(side)) {
    // No row has a transform: the row passes would skip every row and the
    // two transposes cancel.
    return;
  }
  const int32_t first_row = re.row_first();
  const int32_t first_column = re.col_first();
  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t r = first_row; r < first_row + side; ++r) {
      float* row_re = re.row(r) + first_column;
      float* row_im = im.row(r) + first_column;
      if (tables != nullptr) {
        if (kForward) {
          ForwardFftGeneric(*tables, row_re, row_im);
        } else {
          InverseFftGeneric(*tables, row_re, row_im);
        }
      } else if (kForward) {
        ForwardFftRow(row_re, row_im, side, row_re, row_im);
      } else {
        InverseFftRow(row_re, row_im, side, row_re, row_im);
      }
    }
    TransposeBlock(re, first_row, first_column, side);
    TransposeBlock(im, first_row, first_column, side);
  }
}

}  // namespace velmorra
