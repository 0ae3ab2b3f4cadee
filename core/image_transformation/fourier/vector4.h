// Four-lane single-precision vectors for the Fourier transforms, written
// with the compiler's generic vector extension so that the same source
// becomes SSE on x86-64 and NEON on 64-bit ARM. Loads and stores take any
// alignment. Lane arithmetic is plain IEEE single precision, the same as on
// scalars, so a four-lane routine gives the bits of its scalar form.
#ifndef CORE_IMAGE_TRANSFORMATION_FOURIER_VECTOR4_H_
#define CORE_IMAGE_TRANSFORMATION_FOURIER_VECTOR4_H_

#include <cstring>

namespace velmorra {
namespace fourier_internal {

typedef float Vec4 __attribute__((vector_size(16)));

inline Vec4 Load4(const float* p) {
  Vec4 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline void Store4(float* p, Vec4 v) { std::memcpy(p, &v, sizeof(v)); }

// Rows become columns: lane l of v[t] becomes lane t of v[l].
inline void Transpose4(Vec4* v) {
  const Vec4 t0 = __builtin_shufflevector(v[0], v[1], 0, 4, 1, 5);
  const Vec4 t1 = __builtin_shufflevector(v[0], v[1], 2, 6, 3, 7);
  const Vec4 t2 = __builtin_shufflevector(v[2], v[3], 0, 4, 1, 5);
  const Vec4 t3 = __builtin_shufflevector(v[2], v[3], 2, 6, 3, 7);
  v[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  v[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  v[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  v[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

}  // namespace fourier_internal
}  // namespace velmorra

#endif  // CORE_IMAGE_TRANSFORMATION_FOURIER_VECTOR4_H_
