// Separable four-tap wavelet transform of a float matrix, up to three
// levels, in one of four sampling modes.
//
// Filter SYMMETRIC_4_4, at position k of a sequence s:
//   low  = (3 s[k] + s[k-1]) + (3 s[k+1] + s[k+2])
//   high = (3 s[k+1] + s[k+2]) - (3 s[k] + s[k-1])
// each bracket one fused multiply-add. The taps are not scaled: one level's
// LL carries 64 times the input's mean. A pass writes only positions whose
// taps all lie inside its input, so every level shrinks its input.
//
// Subbands keep absolute index frames: a decimated level's sample (r, c)
// depends on input rows 2r-1..2r+2 and columns 2c-1..2c+2, an undecimated
// one's on rows r-1..r+2 and columns c-1..c+2. Levels count from 0 (finest).
//
// Sampling modes, levels 0 / 1 / 2:
//   UNSPECIFIED_SAMPLING  all twelve subbands released, num_levels() 2
//   CRITICAL_SAMPLING     decimated / decimated / decimated (3 levels only)
//   L2_OVERCOMPLETE       decimated / undecimated / untouched
//   FULL_OVERCOMPLETE     undecimated / undecimated with taps two apart /
//                         untouched
// A two-level critical run, and the two overcomplete modes, leave level 2
// and num_levels() as they were; a three-level critical run releases all
// subbands first.
//
// The transform owns its subbands. A recomputation writes into a subband's
// storage when that storage is large enough, so copies or views kept from an
// earlier run show the new values; copies of a transform share its storage
// the same way. An input too small for a level gives empty subbands (width
// or height 0). A transform is not locked: one thread computes it at a
// time, and readers wait for the computation to end.
#ifndef CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELET_TRANSFORM_H_
#define CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELET_TRANSFORM_H_

#include <cstdint>

#include "core/image_transformation/wavelets/wavelets.h"
#include "core/types/matrix.h"

namespace velmorra {

// Four subbands of one level, indexed by wavelets::WaveletSubband (HH 0,
// HL 1, LH 2, LL 3). All four always have the same ranges.
struct WaveletLevel {
  Matrix<float> subbands[4];

  Matrix<float>& operator[](int index) { return subbands[index]; }
  const Matrix<float>& operator[](int index) const { return subbands[index]; }
};

class WaveletTransform {
 public:
  static constexpr int kMaxLevels = 3;

  // sampling() 0, filter() 0, num_levels() 2 and twelve default
  // (storage-less) subbands.
  WaveletTransform();
  virtual ~WaveletTransform();
  WaveletTransform(const WaveletTransform&) = default;
  WaveletTransform& operator=(const WaveletTransform&) = default;

  // Fills the levels from `input` (any absolute ranges; read only) as the
  // sampling mode says. `filter` and `sampling` are stored first, whatever
  // follows; the taps are SYMMETRIC_4_4's whatever `filter` is. `n_levels`
  // (2 or 3) is used by CRITICAL_SAMPLING only. A sampling outside 0..3, or
  // a critical run with another n_levels, is fatal. `input` must not share
  // storage with this transform's subbands.
  void Compute(const Matrix<float>& input, int32_t filter, int32_t sampling,
               int32_t n_levels);
  // The same for the engine's own callers, with typed codes.
  void Compute(const Matrix<float>& input, wavelets::Filter filter,
               wavelets::Sampling sampling, int32_t n_levels) {
    Compute(input, static_cast<int32_t>(filter),
            static_cast<int32_t>(sampling), n_levels);
  }

  // One decimated level of `input` into `level`: output (r, c) from input
  // rows 2r-1..2r+2 and columns 2c-1..2c+2.
  static void ComputeDecimatedLevel(const Matrix<float>& input,
                                    WaveletLevel* level);

  // The rectangle whose subbands ComputeDecimatedLevel makes from an input
  // over `input`: the even positions at which all taps lie inside, in
  // half-resolution indices (width or height 0 when too small). Callers
  // that index subbands by a stored region check it against this frame.
  static Rect DecimatedLevelRect(const Rect& input);

  // One undecimated level of `input` into `level`, in `input`'s frame:
  // output (r, c) from rows r-1..r+2 and columns c-1..c+2.
  static void ComputeUndecimatedLevel(const Matrix<float>& input,
                                      WaveletLevel* level);

  int32_t filter() const { return filter_; }
  int32_t sampling() const { return sampling_; }
  int32_t num_levels() const { return num_levels_; }
  const WaveletLevel& level(int index) const { return levels_[index]; }
  // Subband `subband` (a wavelets::WaveletSubband) of level `level`.
  const Matrix<float>& subband(int level, int subband) const {
    return levels_[level].subbands[subband];
  }

 protected:
  // Every subband back to a default matrix, its storage released.
  void ReleaseLevels();

  int32_t filter_;
  int32_t sampling_;
  int32_t num_levels_;
  WaveletLevel levels_[kMaxLevels];
};

// Merges four phase matrices into one full-resolution matrix: output(2r, 2c)
// = even_even(r, c), output(2r + 1, 2c) = odd_rows(r, c), output(2r, 2c + 1)
// = odd_columns(r, c), output(2r + 1, 2c + 1) = odd_odd(r, c), each over its
// own ranges. The output covers the rows and columns spanned by even_even
// and odd_odd and reuses its storage when large enough; samples no phase
// covers are left as they were.
void InterleavePhases(const Matrix<float>& even_even,
                      const Matrix<float>& odd_rows,
                      const Matrix<float>& odd_columns,
                      const Matrix<float>& odd_odd, Matrix<float>* output);

// The critically sampled copy of a level: each destination subband gets new
// storage over SubbandRect(source subband's rectangle, 0, 0) and holds the
// source's samples at even rows and columns.
void DecimateLevel(const WaveletLevel& source, WaveletLevel* destination);

}  // namespace velmorra

#endif  // CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELET_TRANSFORM_H_
