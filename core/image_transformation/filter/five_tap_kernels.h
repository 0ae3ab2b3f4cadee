// Row kernels of the five-tap filter passes and of the scaler's bilinear
// resampling, in a plain reference form, a portable four-lane form
// (core/simd/lanes4.h) and eight lanes of AVX on x86-64 processors that
// have it (x86/five_tap_kernels_avx.cc). Every form adds in the reference's
// order and fuses nothing, so all give the same bits; the filters and the
// scaler pick the fast form once per process.
//
// `taps` points at the five taps of offsets -2..2. The caller guarantees
// that every sample a call reads lies inside the memory it passed and that
// outputs do not overlap inputs. Pure functions, callable from any thread.
#ifndef CORE_IMAGE_TRANSFORMATION_FILTER_FIVE_TAP_KERNELS_H_
#define CORE_IMAGE_TRANSFORMATION_FILTER_FIVE_TAP_KERNELS_H_

#include <cstdint>
#include <vector>

namespace velmorra {

// The five-term sum of every pass, added left to right:
// t[0] a + t[1] b + t[2] c + t[3] d + t[4] e. One template serves the
// scalar and the four-lane forms, so both give the same bits.
template <typename V>
inline V FiveTapSum(const V* t, V a, V b, V c, V d, V e) {
  return t[0] * a + t[1] * b + t[2] * c + t[3] * d + t[4] * e;
}

// One form of every kernel.
struct FiveTapKernels {
  // "Reference", "Lanes4", "Avx".
  const char* name;

  // The row pass: y[k] = the five-term sum of x[k .. k + 4], k in
  // 0 .. count - 1.
  void (*consecutive_pass)(const float* taps, const float* x, int32_t count,
                           float* y);
  // The column pass: y[k] = the five-term sum of x0[k], ..., x4[k].
  void (*stacked_pass)(const float* taps, const float* x0, const float* x1,
                       const float* x2, const float* x3, const float* x4,
                       int32_t count, float* y);
  // The row pass at every second column: y[k] = the five-term sum of
  // x[2k .. 2k + 4]. Reads x[0 .. 2 count + 2] and nothing beyond.
  void (*even_column_pass)(const float* taps, const float* x, int32_t count,
                           float* y);
  // One output row of the scaler's bilinear resampling between two rows,
  // with the neighbours x0 = base[k] and x1 = base[k] + 1:
  //   out[k] = (fx fy - fx + 1 - fy) top[x0] + (fx - fx fy) top[x1]
  //            + (fy - fx fy) bottom[x0] + fx fy bottom[x1]
  // with fx = fx[k], the first weight and the sum in double precision, the
  // products of the other three in single precision, rounded to single.
  void (*bilinear_row)(const float* top, const float* bottom, float fy,
                       const int32_t* base, const float* fx, int32_t count,
                       float* out);
};

// One bilinear value of bilinear_row's formula; the reference of every form.
inline float BilinearValue(float t0, float t1, float b0, float b1, float fx,
                           float fy) {
  const float fxy = fx * fy;
  const double value = (fxy - fx + 1.0 - fy) * t0 + (fx - fxy) * t1 +
                       (fy - fxy) * b0 + fxy * b1;
  return static_cast<float>(value);
}

// The plain loops that read like the algorithm.
const FiveTapKernels& FiveTapKernelsReference();
// Four lanes at a time, on every processor.
const FiveTapKernels& FiveTapKernelsLanes4();
#if defined(__x86_64__)
// Eight lanes for the row and column passes and four double lanes for the
// bilinear row (the halving's even-column pass is the four-lane one); call
// only where CpuHasAvx().
const FiveTapKernels& FiveTapKernelsAvx();
#endif

// Every form this processor can run, the reference first.
std::vector<const FiveTapKernels*> FiveTapKernelsRunnableHere();

// The fastest form of this processor (AVX where it has AVX, else the four
// lanes), chosen once.
const FiveTapKernels& FiveTapKernelsForThisCpu();

}  // namespace velmorra

#endif  // CORE_IMAGE_TRANSFORMATION_FILTER_FIVE_TAP_KERNELS_H_
