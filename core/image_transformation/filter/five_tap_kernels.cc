/*
 * Computes five-term weighted sums and two-row bilinear blends over rows of floats, once with
 * plain loops and once four lanes at a time. Each four-lane function works through whole groups,
 * then hands the leftover outputs to its plain twin with the pointers moved forward. The functions
 * are reached through two constant tables of function pointers, and the accessors at the end
 * return one table or list those the processor can run.
 */
#include "core/image_transformation/filter/five_tap_kernels.h"

#include <cstdint>
#include <vector>

#include "core/general/cpu_features.h"
#include "core/image_transformation/filter/five_tap_kernels_lanes.h"
#include "core/simd/lanes4.h"

namespace velmorra {
namespace {

using simd::Lanes4;
using simd::Load4;
using simd::Splat4;
using simd::Store4;

// Reads count + 4 samples, since the last output still needs four to its right; a count of zero
// touches nothing.
void ConsecutivePassReference(const float* t, const float* x, int32_t count,
                              float* y) {
  for (int32_t k = 0; k < count; ++k) {
    y[k] = FiveTapSum(t, x[k], x[k + 1], x[k + 2], x[k + 3], x[k + 4]);
  }
}

void StackedPassReference(const float* t, const float* x0, const float* x1,
                          const float* x2, const float* x3, const float* x4,
                          int32_t count, float* y) {
  for (int32_t k = 0; k < count; ++k) {
    y[k] = FiveTapSum(t, x0[k], x1[k], x2[k], x3[k], x4[k]);
  }
}

void EvenColumnPassReference(const float* t, const float* x, int32_t count,
                             float* y) {
  for (int32_t k = 0; k < count; ++k) {
    const float* p = x + 2 * k;
    y[k] = FiveTapSum(t, p[0], p[1], p[2], p[3], p[4]);
  }
}

void BilinearRowReference(const float* top, const float* bottom, float fy,
                          const int32_t* base, const float* fx, int32_t count,
                          float* out) {
  for (int32_t k = 0; k < count; ++k) {
    // Column x + 1 is read even when fx[k] is 0, so base[k] must stop one short of the last
    // readable column.
    const int32_t x = base[k];
    out[k] = BilinearValue(top[x], top[x + 1], bottom[x], bottom[x + 1], fx[k],
                           fy);
  }
}

// The five taps in every lane.
struct SplatTaps {
  explicit SplatTaps(const float* t) {
    for (int k = 0; k < 5; ++k) lanes[k] = Splat4(t[k]);
  }
  Lanes4 lanes[5];
};

void ConsecutivePassLanes4(const float* t, const float* x, int32_t count,
                           float* y) {
  const SplatTaps taps(t);
  const Lanes4* v = taps.lanes;
  int32_t k = 0;
  // Two groups per round: hi starts at p + 4, and its last load ends at x[k + 11], just what
  // output k + 7 needs. With count 15 this loop writes 0 to 7, the next one 8 to 11, and the plain
  // tail 12 to 14.
  for (; k + 8 <= count; k += 8) {
    const float* p = x + k;
    const Lanes4 lo = FiveTapSum(v, Load4(p), Load4(p + 1), Load4(p + 2),
                                 Load4(p + 3), Load4(p + 4));
    const Lanes4 hi = FiveTapSum(v, Load4(p + 4), Load4(p + 5), Load4(p + 6),
                                 Load4(p + 7), Load4(p + 8));
    Store4(y + k, lo);
    Store4(y + k + 4, hi);
  }
  for (; k + 4 <= count; k += 4) {
    const float* p = x + k;
    Store4(y + k, FiveTapSum(v, Load4(p), Load4(p + 1), Load4(p + 2),
                             Load4(p + 3), Load4(p + 4)));
  }
  ConsecutivePassReference(t, x + k, count - k, y + k);
}

void StackedPassLanes4(const float* t, const float* x0, const float* x1,
                       const float* x2, const float* x3, const float* x4,
                       int32_t count, float* y) {
  const SplatTaps taps(t);
  const Lanes4* v = taps.lanes;
  int32_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const Lanes4 lo = FiveTapSum(v, Load4(x0 + k), Load4(x1 + k),
                                 Load4(x2 + k), Load4(x3 + k), Load4(x4 + k));
    const Lanes4 hi =
        FiveTapSum(v, Load4(x0 + k + 4), Load4(x1 + k + 4), Load4(x2 + k + 4),
                   Load4(x3 + k + 4), Load4(x4 + k + 4));
    Store4(y + k, lo);
    Store4(y + k + 4, hi);
  }
  for (; k + 4 <= count; k += 4) {
    Store4(y + k, FiveTapSum(v, Load4(x0 + k), Load4(x1 + k), Load4(x2 + k),
                             Load4(x3 + k), Load4(x4 + k)));
  }
  // All five row pointers move by the same k, so each tail output still sums a single column.
  StackedPassReference(t, x0 + k, x1 + k, x2 + k, x3 + k, x4 + k, count - k,
                       y + k);
}

void EvenColumnPassLanes4(const float* t, const float* x, int32_t count,
                          float* y) {
  const SplatTaps taps(t);
  int32_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const float* p = x + 2 * k;
    const Lanes4 a = Load4(p);      // x[2k .. 2k+3]
    const Lanes4 b = Load4(p + 4);  // x[2k+4 .. 2k+7]
    const Lanes4 d = Load4(p + 2);  // x[2k+2 .. 2k+5]
    const Lanes4 e = Load4(p + 6);  // x[2k+6 .. 2k+9]
    // Loading from p + 8 would touch x[2k+11], one past what output k + 3 needs; with count 4 that
    // is x[11], while the contract stops at x[10].
    const Lanes4 g = Load4(p + 7);  // x[2k+7 .. 2k+10], the last one needed
    const Lanes4 m2 = __builtin_shufflevector(a, b, 0, 2, 4, 6);
    const Lanes4 m1 = __builtin_shufflevector(a, b, 1, 3, 5, 7);
    const Lanes4 z0 = __builtin_shufflevector(d, e, 0, 2, 4, 6);
    const Lanes4 p1 = __builtin_shufflevector(d, e, 1, 3, 5, 7);
    // Since g starts at an odd offset, its lanes 1 and 3 (indices 5 and 7) hold x[2k+8] and
    // x[2k+10], completing x[2k+4] and x[2k+6] from b.
    const Lanes4 p2 = __builtin_shufflevector(b, g, 0, 2, 5, 7);
    Store4(y + k, FiveTapSum(taps.lanes, m2, m1, z0, p1, p2));
  }
  // The input moves two samples for each output, hence 2 * k for x but k for y.
  EvenColumnPassReference(t, x + 2 * k, count - k, y + k);
}

void BilinearRowLanes4(const float* top, const float* bottom, float fy,
                       const int32_t* base, const float* fx, int32_t count,
                       float* out) {
  const int32_t k =
      five_tap_kernels::BilinearRowLanes(top, bottom, fy, base, fx, count, out);
  // For count 10, k is 8 and two outputs remain. Only base, fx and out advance; top and bottom
  // stay, because base holds columns counted from the row start.
  BilinearRowReference(top, bottom, fy, base + k, fx + k, count - k, out + k);
}

// Entries are matched by position. The consecutive and even-column passes share a signature, so
// swapping them would still compile.
const FiveTapKernels kReference = {"Reference", ConsecutivePassReference,
                                   StackedPassReference,
                                   EvenColumnPassReference,
                                   BilinearRowReference};

const FiveTapKernels kLanes4 = {"Lanes4", ConsecutivePassLanes4,
                                StackedPassLanes4, EvenColumnPassLanes4,
                                BilinearRowLanes4};

}  // namespace

const FiveTapKernels& FiveTapKernelsReference() { return kReference; }

const FiveTapKernels& FiveTapKernelsLanes4() { return kLanes4; }

std::vector<const FiveTapKernels*> FiveTapKernelsRunnableHere() {
  // The pointers refer to static tables, so they outlive the vector and must not be freed.
  std::vector<const FiveTapKernels*> forms = {&kReference, &kLanes4};
#if defined(__x86_64__)
  if (CpuHasAvx()) forms.push_back(&FiveTapKernelsAvx());
#endif
  return forms;
}

const FiveTapKernels& FiveTapKernelsForThisCpu() {
  // The static is initialised once, even with concurrent first calls. Without the explicit return
  // type the lambda would return a copy rather than the table itself.
  static const FiveTapKernels& kernels = []() -> const FiveTapKernels& {
#if defined(__x86_64__)
    if (CpuHasAvx()) return FiveTapKernelsAvx();
#endif
    return kLanes4;
  }();
  return kernels;
}

}  // namespace velmorra
