// Four-lane single-precision vectors for the portable vector forms of the
// kernels, written with the compiler's generic vector extension so that the
// same source becomes SSE on x86-64 and NEON on 64-bit ARM. Lane arithmetic
// (+, -, *, /) is plain IEEE single precision, the same as on scalars, so a
// routine written over lanes gives the bits of its scalar form as long as it
// keeps the scalar form's order of operations.
//
// The helpers below the Lanes4 ones are templates on the vector type, so
// that an instruction-set form (eight lanes of AVX, say) runs the same body
// as the four-lane one; each such form defines its own FusedMultiplyAdd.
// Loads and stores take any alignment.
#ifndef CORE_SIMD_LANES4_H_
#define CORE_SIMD_LANES4_H_

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace velmorra {
namespace simd {

typedef float Lanes4 __attribute__((vector_size(16)));

inline Lanes4 Load4(const float* p) {
  Lanes4 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline void Store4(float* p, Lanes4 v) { std::memcpy(p, &v, sizeof(v)); }

inline Lanes4 Splat4(float x) { return Lanes4{x, x, x, x}; }

// Rows become columns: lane l of v[t] becomes lane t of v[l].
inline void Transpose4(Lanes4* v) {
  const Lanes4 t0 = __builtin_shufflevector(v[0], v[1], 0, 4, 1, 5);
  const Lanes4 t1 = __builtin_shufflevector(v[0], v[1], 2, 6, 3, 7);
  const Lanes4 t2 = __builtin_shufflevector(v[2], v[3], 0, 4, 1, 5);
  const Lanes4 t3 = __builtin_shufflevector(v[2], v[3], 2, 6, 3, 7);
  v[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  v[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  v[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  v[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// The even- and odd-indexed elements of p[0 .. 7], each in order.
inline void Deinterleave(const float* p, Lanes4* even, Lanes4* odd) {
  const Lanes4 a = Load4(p);
  const Lanes4 b = Load4(p + 4);
  *even = __builtin_shufflevector(a, b, 0, 2, 4, 6);
  *odd = __builtin_shufflevector(a, b, 1, 3, 5, 7);
}

// a * b + c with one rounding per lane, as std::fmaf gives it.
inline Lanes4 FusedMultiplyAdd(Lanes4 a, Lanes4 b, Lanes4 c) {
#if defined(__aarch64__)
  // vfmaq_f32(x, y, z) is x + y * z with one rounding.
  return vfmaq_f32(c, a, b);
#else
  return Lanes4{std::fmaf(a[0], b[0], c[0]), std::fmaf(a[1], b[1], c[1]),
                std::fmaf(a[2], b[2], c[2]), std::fmaf(a[3], b[3], c[3])};
#endif
}

// Whether fused multiply-adds of four lanes are single instructions here;
// elsewhere a portable form that needs them is slower than the reference.
constexpr bool kLanes4HaveFusedMultiplyAdd =
#if defined(__aarch64__)
    true;
#else
    false;
#endif

// Helpers for any generic float vector V (four lanes, eight lanes).

template <typename V>
constexpr int LaneCount() {
  return static_cast<int>(sizeof(V) / sizeof(float));
}

template <typename V>
inline V LoadLanes(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

template <typename V>
inline void StoreLanes(float* p, V v) {
  std::memcpy(p, &v, sizeof(v));
}

template <typename V>
inline V SplatLanes(float x) {
  return V{} + x;
}

// The integer vector of V's shape, for masks: what a lane comparison gives.
template <typename V>
using MaskOf = decltype(V{} < V{});

// |v| per lane: the sign bit cleared, as std::fabs does.
template <typename V>
inline V AbsLanes(V v) {
  using Mask = MaskOf<V>;
  return reinterpret_cast<V>(reinterpret_cast<Mask>(v) &
                             (Mask{} + 0x7fffffff));
}

// value per lane, or +0 where mean < limit (never where either is NaN).
template <typename V>
inline V ZeroWhereBelow(V mean, V limit, V value) {
  using Mask = MaskOf<V>;
  const Mask below = mean < limit;
  return reinterpret_cast<V>(reinterpret_cast<Mask>(value) & ~below);
}

}  // namespace simd
}  // namespace velmorra

#endif  // CORE_SIMD_LANES4_H_
