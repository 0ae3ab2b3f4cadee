// Separable FIR filtering, 2:1 low-pass resampling and rotated, scaled patch
// extraction over matrices with absolute row and column numbers.
//
// FirFilter holds one tap vector and applies it as a correlation (without
// reversing) along rows, columns or both. A value is filtered only where
// every tap falls inside the input (the valid region); the border outside it
// is handled by the filter's boundary method. FirFilter5 is the five-tap
// filter every engine user builds; it adds the decimating passes that a
// 2:1 halving uses. LowPassFilterPair holds two FirFilter5 built from the
// Gaussian kernel table: the first does every halving, the second is the
// pre-filter of Scale (declared here, defined with the image scaler).
//
// A 2:1 halving keeps the even absolute rows and columns and maps number r
// to r / 2, negative numbers included; regions travel between resolutions
// with SubbandRect and are never re-based to 0.
//
// Filters and pairs are immutable once their taps are written: any number of
// threads may use one at the same time, each with its own output. Every
// operation allocates its intermediates per call. Ranges and storage are the
// caller's responsibility unless a function says otherwise; image operators
// return no status, and a value out of range is fatal.
#ifndef CORE_IMAGE_TRANSFORMATION_FILTER_FILTER_H_
#define CORE_IMAGE_TRANSFORMATION_FILTER_FILTER_H_

#include <cstdint>

#include "core/image_transformation/filter/five_tap_kernels.h"
#include "core/image_transformation/filter/low_pass_filters.pb.h"
#include "core/types/geometry/polygon.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

enum FilterDirection {
  kFilterHorizontal = 0,  // one pass along each row (taps over columns)
  kFilterVertical = 1,    // one pass along each column (taps over rows)
  kFilterBoth = 2,        // the row pass, then the column pass on its result
};

// What the output holds outside the valid region (the border).
enum BoundaryMethod {
  kBoundaryValidOnly = 0,  // output is the valid region; border not written
  kBoundaryCopyInput = 1,  // the unfiltered input value
  kBoundaryZero = 2,       // 0
  kBoundaryReplicate = 3,  // the filtered value at the nearest valid position
};

// The codes above as scoped enumerations, for the engine's own callers of
// the constructors: a direction passed for a boundary method, or the other
// way round, does not compile. Model data reaches the int32_t forms.
enum class FilterBoundary : int32_t {
  kValidOnly = kBoundaryValidOnly,
  kCopyInput = kBoundaryCopyInput,
  kZero = kBoundaryZero,
  kReplicate = kBoundaryReplicate,
};
enum class FilterPasses : int32_t {
  kHorizontal = kFilterHorizontal,
  kVertical = kFilterVertical,
  kBoth = kFilterBoth,
};

class FirFilter {
 public:
  // Room for taps first_tap..last_tap, their values unset: the creator
  // writes each tap k through tap_origin()[k]. No taps when last_tap is
  // below first_tap. Neither the method nor the direction is checked here.
  FirFilter(int32_t first_tap, int32_t last_tap, int32_t boundary_method,
            int32_t direction);
  FirFilter(int32_t first_tap, int32_t last_tap, FilterBoundary boundary,
            FilterPasses direction)
      : FirFilter(first_tap, last_tap, static_cast<int32_t>(boundary),
                  static_cast<int32_t>(direction)) {}
  virtual ~FirFilter();
  FirFilter(const FirFilter&) = delete;
  FirFilter& operator=(const FirFilter&) = delete;

  // Filtering along both axes with 2:1 decimation; only FirFilter5 has it.
  // The base class ends the process with "Unimplemented".
  virtual void FilterAndDownsample(const Matrix<float>& input,
                                   Matrix<float>* output) const;
  virtual void FilterAndDownsample(const Matrix<uint8_t>& input,
                                   Matrix<uint8_t>* output) const;

  // One pass over every position of the output's ranges: output(r, c) is
  // the sum of tap k times input(r, c + k) (input(r + k, c) for the column
  // pass), 0 without taps. The caller guarantees that every input position
  // read exists; input and output are different storage.
  virtual void FilterHorizontal(const Matrix<float>& input,
                                Matrix<float>* output) const;
  virtual void FilterVertical(const Matrix<float>& input,
                              Matrix<float>* output) const;

  // The positions of `rect` at which every tap first_tap..last_tap falls
  // inside it, along the axes `direction` filters. An input smaller than
  // the kernel gives width or height 0, never a negative size.
  static Rect ValidRegion(const Rect& rect, int32_t direction,
                          int32_t first_tap, int32_t last_tap);

  // Where Apply writes for an input over `rect`: the valid region for
  // method 0, `rect` itself for methods 1 to 3. Any other method is fatal.
  Rect OutputRegion(const Rect& rect) const;

  // Filters `input` into `output`, whose storage the caller allocated
  // (normally over OutputRegion of the input's rectangle). Only the part of
  // the valid region inside the output's ranges is filtered; methods 1 to 3
  // then write the border. For them the output's ranges must contain the
  // valid region and lie within the input's ranges.
  void Apply(const Matrix<float>& input, Matrix<float>* output) const;

  // Writes the border of `output` (its ranges outside the valid region of
  // the input for `direction`) by the boundary method; methods other than
  // 1 to 3 are fatal. Method 3 copies from the valid region of the output,
  // which must already be filtered; with an empty valid region there is
  // nothing to copy and the border is set to 0.
  void FillBoundary(const Matrix<float>& input, int32_t direction,
                    Matrix<float>* output) const;

  // Tap k is tap_origin()[k] for k in first_tap()..last_tap(); null when
  // there are no taps.
  float* tap_origin() const { return tap_origin_; }
  int32_t first_tap() const { return first_tap_; }
  int32_t last_tap() const { return last_tap_; }
  int32_t boundary_method() const { return boundary_method_; }
  int32_t direction() const { return direction_; }

 protected:
  SharedArray<float> taps_;
  float* tap_origin_ = nullptr;
  int32_t first_tap_;
  int32_t last_tap_;
  int32_t boundary_method_;
  int32_t direction_;
};

// The five-tap filter: taps -2..2, both directions, boundary method 1
// unless another is given. Its row and column passes are fixed five-term
// sums, t(-2) x(-2) + t(-1) x(-1) + t(0) x(0) + t(1) x(1) + t(2) x(2) added
// left to right in single precision. Each pass has a plain reference form
// and the vector forms of five_tap_kernels.h, which give the same bits (each
// lane adds in the reference's order, and nothing is fused); the virtual
// passes run the processor's fastest form.
class FirFilter5 : public FirFilter {
 public:
  explicit FirFilter5(int32_t boundary_method = kBoundaryCopyInput);
  explicit FirFilter5(FilterBoundary boundary)
      : FirFilter5(static_cast<int32_t>(boundary)) {}

  // Filters both axes of `input` and keeps the even absolute rows and
  // columns: output(r / 2, c / 2) for the even r, c of the input's valid
  // region is the row pass at the even columns followed by the column pass;
  // the even positions outside the valid region take the unfiltered input
  // (method 0 leaves them as they were). `output`'s storage must cover
  // LowPassFilterPair::DownsampledRect of the input's rectangle; nothing
  // else of it is touched. The byte form truncates each pass's sum toward
  // zero into 0..255 (NaN gives 0), so the column pass works on truncated
  // row results.
  void FilterAndDownsample(const Matrix<float>& input,
                           Matrix<float>* output) const override;
  void FilterAndDownsample(const Matrix<uint8_t>& input,
                           Matrix<uint8_t>* output) const override;
  void FilterHorizontal(const Matrix<float>& input,
                        Matrix<float>* output) const override;
  void FilterVertical(const Matrix<float>& input,
                      Matrix<float>* output) const override;

  // The plain loops the passes above must match bit for bit.
  void FilterHorizontalReference(const Matrix<float>& input,
                                 Matrix<float>* output) const;
  void FilterVerticalReference(const Matrix<float>& input,
                               Matrix<float>* output) const;
  void FilterAndDownsampleReference(const Matrix<float>& input,
                                    Matrix<float>* output) const;
  void FilterAndDownsampleReference(const Matrix<uint8_t>& input,
                                    Matrix<uint8_t>* output) const;

  // Spans of the vectorised passes for callers that filter row by row:
  // out[k] = the row pass at input(r, c0 + k), and out[k] = the column pass
  // over rows[0][k] .. rows[4][k] (rows -2..2 around the output row), for k
  // in 0..count-1. The same bits as the passes above.
  void FilterRowSpan(const Matrix<float>& input, int32_t r, int32_t c0,
                     int32_t count, float* out) const;
  void CombineRowSpans(const float* const rows[5], int32_t count,
                       float* out) const;

  // The passes above with one form of the row kernels
  // (five_tap_kernels.h); the virtual passes and the spans take the
  // processor's fastest. The same bits with every form.
  void FilterHorizontalWith(const FiveTapKernels& kernels,
                            const Matrix<float>& input,
                            Matrix<float>* output) const;
  void FilterVerticalWith(const FiveTapKernels& kernels,
                          const Matrix<float>& input,
                          Matrix<float>* output) const;
  void FilterAndDownsampleWith(const FiveTapKernels& kernels,
                               const Matrix<float>& input,
                               Matrix<float>* output) const;
};

// Taps -2..2 of the Gaussian low-pass kernel of each variance type: row v
// is exp(-x^2 / 2v) for x = -2..2 normalised to sum 1 and rounded to four
// decimals. The rows are used as stored (the kVariance0_25 row sums to
// slightly more than 1).
extern const float kLowPassKernels[5][5];

// Two five-tap Gaussian filters: the first does every 2:1 halving (and the
// halvings of the patch extraction), the second pre-filters Scale. Built
// once by its owner and never changed.
class LowPassFilterPair {
 public:
  // Variance types 0..4 (kVariance0_00 to kVariance2_00); any other value
  // is fatal.
  LowPassFilterPair(proto::LowPassFilterVarianceType downsampling_type,
                    proto::LowPassFilterVarianceType scaling_type);
  virtual ~LowPassFilterPair();
  // Copies share the two filters, which never change.
  LowPassFilterPair(const LowPassFilterPair&) = default;
  LowPassFilterPair& operator=(const LowPassFilterPair&) = default;

  // The half-resolution rectangle of the even columns and rows of `rect`:
  // SubbandRect(rect, 0, 0).
  static Rect DownsampledRect(const Rect& rect);

  // Resizes `input` by a factor strictly between 0.5 and 2 (fatal checks
  // otherwise): smooths with the scaling filter, then samples bilinearly at
  // output position i / scale_factor on both axes (the origin maps onto the
  // origin). A factor of exactly 1 is the smoothing alone, into an output
  // over the input's rectangle. Otherwise every position of the output's
  // ranges is written; allocate it over scale_rect(input rectangle, factor),
  // whose positions all map inside the input. Neighbour indices are clamped
  // to the input, so a position that rounds a step outside reads the edge.
  void Scale(const Matrix<float>& input, Matrix<float>* output,
             float scale_factor) const;

  // Scale in two halves, so that several factors of one input smooth it
  // once: SmoothForScale keeps the smoothing of a non-empty `input` (one
  // column wider on each side, holding the repeated edges), and
  // ScaleSmoothed(smoothed, output, f) then writes what Scale(input,
  // output, f) writes, bit for bit, for any factor Scale takes but 1.
  void SmoothForScale(const Matrix<float>& input,
                      Matrix<float>* smoothed) const;
  void ScaleSmoothed(const Matrix<float>& smoothed, Matrix<float>* output,
                     float scale_factor) const;

  // Fills every position of `output`'s ranges with the source resampled
  // bilinearly around `centre` (x a column, y a row). `scale` is output
  // pixels per source pixel along the patch's own axes, `angle` (degrees)
  // rotates the patch's axes in the source, output position `anchor` maps
  // onto `centre` and `offset` is added to every output position first.
  // Strong reductions sample at 2^n times the output resolution (n at most
  // 8) and halve n times with the downsampling filter. Source positions not
  // strictly inside the source (margin 0.01) read 127. A scale whose sum is
  // 0 or less, or a NaN scale or angle, gives 127 everywhere. The byte form
  // truncates every interpolated and filtered value toward zero.
  void ExtractRotatedScaledPatchFloat(const Matrix<float>& input,
                                      const FloatPoint& centre,
                                      const FloatPoint& scale,
                                      const FloatPoint& anchor,
                                      const FloatPoint& offset,
                                      Matrix<float>* output,
                                      float angle) const;
  void ExtractRotatedScaledPatchByte(const Matrix<uint8_t>& input,
                                     const FloatPoint& centre,
                                     const FloatPoint& scale,
                                     const FloatPoint& anchor,
                                     const FloatPoint& offset,
                                     Matrix<uint8_t>* output,
                                     float angle) const;

  const SharedPtr<FirFilter5>& downsampling_filter() const {
    return downsampling_filter_;
  }
  const SharedPtr<FirFilter5>& scaling_filter() const {
    return scaling_filter_;
  }

 private:
  // Declared in this order so that the scaling filter is released first.
  SharedPtr<FirFilter5> downsampling_filter_;
  SharedPtr<FirFilter5> scaling_filter_;
};

// The integer positions of `rect` scaled by `factor`: x' = ceil(x s),
// y' = ceil(y s), width' = floor((x + width - 1) s) - x' + 1, height'
// likewise, products in single precision. Results beyond the 32-bit range
// saturate and a NaN gives 0.
Rect scale_rect(const Rect& rect, float factor);

// Doubles `input` into every position of `output`'s ranges: even row and
// column samples are copied, odd ones are the mean of their two or four
// neighbours. For an input with rows a..b the output rows must lie within
// 2a..2b (scale_rect with factor 2 gives exactly that); the same for
// columns.
void upsample_2x_bilinear(const Matrix<float>& input, Matrix<float>* output);

}  // namespace velmorra

#endif  // CORE_IMAGE_TRANSFORMATION_FILTER_FILTER_H_
