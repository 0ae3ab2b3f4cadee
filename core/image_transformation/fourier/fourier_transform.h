// Two-dimensional complex Fourier transforms of a square block of a pair of
// float matrices (real parts, imaginary parts), in place, and the plan that
// chooses how the rows are transformed.
//
// The block has side N = the real matrix's number of rows and starts at its
// first row and first column; frequency (u, v) lands at element
// (first row + u, first column + v), with no centring shift. Each matrix is
// addressed through its own origin and stride.
//
// A plan of size up to 2048 transforms rows with the fixed-size routines of
// fft_row.h, whose length is the block's side N, not the plan's size: a
// block side that is not 2, 4, ..., 2048 comes back unchanged. A larger plan
// transforms rows of exactly its size with a radix-2 routine over sine and
// cosine tables that it computes once and shares between its copies.
//
// A caller must pass a square block (as many columns as rows), an imaginary
// matrix with the real matrix's row and column ranges and, with a plan above
// 2048, a block side equal to the plan's size; anything else is fatal rather
// than a write past the rows. Element access has no other checks: the
// ranges must lie inside each matrix's storage.
//
// A plan is never changed after construction, so threads may transform
// different matrices with it, or with its copies, at the same time.
#ifndef CORE_IMAGE_TRANSFORMATION_FOURIER_FOURIER_TRANSFORM_H_
#define CORE_IMAGE_TRANSFORMATION_FOURIER_FOURIER_TRANSFORM_H_

#include <cstdint>

#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// Sine and cosine of 2πi/size for i = 0 .. size/2 − 1, rounded from double.
struct FourierTwiddleTables {
  // Tables for size = 2^order, order 0 to 30 (anything else is fatal).
  explicit FourierTwiddleTables(int32_t order);
  ~FourierTwiddleTables();
  FourierTwiddleTables(const FourierTwiddleTables&) = delete;
  FourierTwiddleTables& operator=(const FourierTwiddleTables&) = delete;

  float* sine = nullptr;
  float* cosine = nullptr;
  int32_t half = 0;
  int32_t order = 0;
  // The twiddle index step of the first stage, 2 * half / size.
  int32_t stride = 0;
  int32_t size = 0;
};

// The deleter of a SharedPtr<FourierTwiddleTables>.
void delete_fourier_twiddle_tables(void* tables);

// In-place radix-2 transforms (decimation in frequency, then bit reversal)
// of exactly tables.size elements, not scaled: forward with e^(−2πi·jk/n),
// inverse with e^(+2πi·jk/n).
void ForwardFftGeneric(const FourierTwiddleTables& tables, float* re,
                       float* im);
void InverseFftGeneric(const FourierTwiddleTables& tables, float* re,
                       float* im);

class FourierTransform {
 public:
  // A plan of size 2^order, order 0 to 30 (anything else is fatal); the
  // tables are built only for sizes above 2048.
  explicit FourierTransform(int32_t order);

  // F(u, v) = Σ_(r, c) f(r, c) · e^(−2πi(ur + vc)/N) over the block, in place
  // and not scaled.
  void Transform2D(const Matrix<float>& re, const Matrix<float>& im) const;

  // The inverse, Σ_(u, v) F(u, v) · e^(+2πi(ur + vc)/N), in place; with a
  // plan of size up to 2048 each row transform carries 1/N, so the result
  // carries 1/N², and with a larger plan it is not scaled.
  void ScaledTransform2D(const Matrix<float>& re,
                         const Matrix<float>& im) const;

  int32_t size() const { return size_; }
  // Empty unless size() > 2048.
  const SharedPtr<FourierTwiddleTables>& tables() const { return tables_; }

 private:
  template <bool kForward>
  void Run2D(const Matrix<float>& re, const Matrix<float>& im) const;

  int32_t size_;
  SharedPtr<FourierTwiddleTables> tables_;
};

}  // namespace velmorra

#endif  // CORE_IMAGE_TRANSFORMATION_FOURIER_FOURIER_TRANSFORM_H_
