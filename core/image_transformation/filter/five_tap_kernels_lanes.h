// Lane helpers shared by the four-lane and the AVX forms of the five-tap
// kernels. Included only by five_tap_kernels.cc and
// x86/five_tap_kernels_avx.cc: the helpers sit in an unnamed namespace so
// that each file's copy is compiled with that file's instruction-set flags
// and no other file can link to it.
#ifndef CORE_IMAGE_TRANSFORMATION_FILTER_FIVE_TAP_KERNELS_LANES_H_
#define CORE_IMAGE_TRANSFORMATION_FILTER_FIVE_TAP_KERNELS_LANES_H_

#include <cstdint>
#include <cstring>

#include "core/simd/lanes4.h"

namespace velmorra {
namespace five_tap_kernels {
namespace {

typedef float Lanes2 __attribute__((vector_size(8)));

// row[base[j]] into lane j of *first and row[base[j] + 1] into lane j of
// *second: four loads of a neighbour pair each, then one split.
inline __attribute__((always_inline)) void NeighbourPairs(
    const float* row, const int32_t* base, simd::Lanes4* first,
    simd::Lanes4* second) {
  Lanes2 a, b, c, d;
  std::memcpy(&a, row + base[0], sizeof a);
  std::memcpy(&b, row + base[1], sizeof b);
  std::memcpy(&c, row + base[2], sizeof c);
  std::memcpy(&d, row + base[3], sizeof d);
  const simd::Lanes4 ab = __builtin_shufflevector(a, b, 0, 1, 2, 3);
  const simd::Lanes4 cd = __builtin_shufflevector(c, d, 0, 1, 2, 3);
  *first = __builtin_shufflevector(ab, cd, 0, 2, 4, 6);
  *second = __builtin_shufflevector(ab, cd, 1, 3, 5, 7);
}

typedef double DoubleLanes4 __attribute__((vector_size(32)));

// The bilinear values of outputs 0 .. 4m - 1 for the largest such m <= count
// / 4, returned as 4m: each lane computes exactly BilinearValue's
// expression, the single-precision products in four float lanes, the first
// weight and the sum in four double lanes (one AVX register where the file
// is compiled for AVX).
inline __attribute__((always_inline)) int32_t BilinearRowLanes(
    const float* top, const float* bottom, float fy, const int32_t* base,
    const float* fx, int32_t count, float* out) {
  using simd::Lanes4;
  const Lanes4 fy4 = simd::Splat4(fy);
  const double fy_wide = fy;
  const DoubleLanes4 fyd = {fy_wide, fy_wide, fy_wide, fy_wide};
  const DoubleLanes4 one = {1.0, 1.0, 1.0, 1.0};
  int32_t k = 0;
  for (; k + 4 <= count; k += 4) {
    Lanes4 t0, t1, b0, b1;
    NeighbourPairs(top, base + k, &t0, &t1);
    NeighbourPairs(bottom, base + k, &b0, &b1);
    const Lanes4 f = simd::Load4(fx + k);
    const Lanes4 fxy = f * fy4;
    const Lanes4 lead = fxy - f;
    const Lanes4 p1 = (f - fxy) * t1;
    const Lanes4 p2 = (fy4 - fxy) * b0;
    const Lanes4 p3 = fxy * b1;
    const DoubleLanes4 sum =
        (__builtin_convertvector(lead, DoubleLanes4) + one - fyd) *
            __builtin_convertvector(t0, DoubleLanes4) +
        __builtin_convertvector(p1, DoubleLanes4) +
        __builtin_convertvector(p2, DoubleLanes4) +
        __builtin_convertvector(p3, DoubleLanes4);
    simd::Store4(out + k, __builtin_convertvector(sum, Lanes4));
  }
  return k;
}

}  // namespace
}  // namespace five_tap_kernels
}  // namespace velmorra

#endif  // CORE_IMAGE_TRANSFORMATION_FILTER_FIVE_TAP_KERNELS_LANES_H_
