// Sub-lattice arithmetic and shared names of the wavelet transforms, the
// 2:1 halving and patch extraction.
//
// A half-resolution index j of parity p stands for the full-resolution
// coordinate 2j + p. The parity of a negative coordinate is its lowest
// two's-complement bit (-1 is odd) and halving is floor division, so index
// frames stay absolute across resolutions. All functions here are pure and
// may be called from any thread.
#ifndef CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELETS_H_
#define CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELETS_H_

#include <cstdint>

#include "core/image_transformation/wavelets/wavelets.pb.h"
#include "core/types/matrix.h"

namespace velmorra {

// The rectangle, in half-resolution indices, of the sub-lattice
// {2j + x_parity} x {2i + y_parity} inside `rect`. A side holding no
// coordinate of the requested parity comes out with size 0.
Rect SubbandRect(const Rect& rect, int x_parity, int y_parity);

// The same on the y axis only; x and width are returned unchanged.
Rect SubbandRectRows(const Rect& rect, int y_parity);

// The same on the x axis only; y and height are returned unchanged.
Rect SubbandRectColumns(const Rect& rect, int x_parity);

namespace wavelets {

// The schema's enumeration values, under the names the engine code uses.
using proto::CRITICAL_SAMPLING;
using proto::FULL_OVERCOMPLETE;
using proto::L2_OVERCOMPLETE;
using proto::NORMALIZATION_1;
using proto::NORMALIZATION_2;
using proto::SYMMETRIC_4_4;
using proto::UNSPECIFIED_NORMALIZATION;
using proto::UNSPECIFIED_SAMPLING;
using proto::WAVELET_FILTER_1;

// The codes above as scoped enumerations, for the engine's own callers of
// WaveletTransform::Compute: a filter passed for a sampling, or the other
// way round, does not compile. Model data reaches the int32_t entry points
// instead, whose fatal checks report a code that is none of these.
enum class Filter : int32_t {
  kSymmetric44 = SYMMETRIC_4_4,
  kFilter1 = WAVELET_FILTER_1,
};
enum class Sampling : int32_t {
  kUnspecified = UNSPECIFIED_SAMPLING,
  kCritical = CRITICAL_SAMPLING,
  kL2Overcomplete = L2_OVERCOMPLETE,
  kFullOvercomplete = FULL_OVERCOMPLETE,
};

// Slot of a subband within a wavelet level. The first letter names the
// vertical filter (down a column), the second the horizontal one (along a
// row). Model files address subbands by these numbers.
enum WaveletSubband {
  HH = 0,
  HL = 1,
  LH = 2,
  LL = 3,
};

// The base-2 logarithm of the decimation of a subband of `level`, relative
// to the transformed image, for a transform computed with `sampling`.
// Unlike the rest of the wavelet code, `level` counts from 1 here: the
// finest level is 1, so CRITICAL_SAMPLING gives `level` itself,
// L2_OVERCOMPLETE gives 1 and FULL_OVERCOMPLETE 0. Any other sampling is
// fatal.
int SubsamplingShift(int32_t sampling, int32_t level);

// Ends the process unless `filter` is SYMMETRIC_4_4, the only filter whose
// taps the transforms implement.
void CheckImplementedFilter(int32_t filter);

}  // namespace wavelets
}  // namespace velmorra

#endif  // CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELETS_H_
