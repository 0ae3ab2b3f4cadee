#include "core/image_transformation/fourier/fft_row.h"

#include <cstring>

#include "core/image_transformation/fourier/fft_tables.h"

// The section transforms are templates on their length, so every length has
// its own routine and the split-radix recursion is resolved by the compiler:
// a section of m calls the distinct routines of m/2 and m/4, and nothing
// recurses at run time. Sections of 8 and 16 are inlined into straight-line
// code; longer ones stay out of line so that each exists once.
//
// The scratch buffer holds complex values interleaved (real, imaginary). A
// butterfly is written once for a scalar lane type and once more for a
// vector of four lanes through the same template, so the four-wide steps do
// exactly what four scalar butterflies do, operation for operation.

#define VELMORRA_FFT_INLINE inline __attribute__((always_inline))
#define VELMORRA_FFT_OUTLINE __attribute__((noinline))

namespace velmorra {
namespace {

constexpr float kSqrtHalf = 0.70710677f;

typedef float Vec4 __attribute__((vector_size(16)));

inline Vec4 Load4(const float* p) {
  Vec4 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline void Store4(float* p, Vec4 v) { std::memcpy(p, &v, sizeof(v)); }

inline Vec4 Reverse4(Vec4 v) { return __builtin_shufflevector(v, v, 3, 2, 1, 0); }

// One complex value, or four consecutive ones split into real and imaginary
// lanes.
inline void LoadComplex(const float* p, float* re, float* im) {
  *re = p[0];
  *im = p[1];
}
inline void StoreComplex(float* p, float re, float im) {
  p[0] = re;
  p[1] = im;
}
inline void LoadComplex(const float* p, Vec4* re, Vec4* im) {
  const Vec4 lo = Load4(p);
  const Vec4 hi = Load4(p + 4);
  *re = __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
  *im = __builtin_shufflevector(lo, hi, 1, 3, 5, 7);
}
inline void StoreComplex(float* p, Vec4 re, Vec4 im) {
  Store4(p, __builtin_shufflevector(re, im, 0, 4, 1, 5));
  Store4(p + 4, __builtin_shufflevector(re, im, 2, 6, 3, 7));
}

template <int M>
inline const float* TwiddleData() {
  if constexpr (M == 16) return fft_tables::kTwiddle16;
  if constexpr (M == 32) return fft_tables::kTwiddle32;
  if constexpr (M == 64) return fft_tables::kTwiddle64;
  if constexpr (M == 128) return fft_tables::kTwiddle128;
  if constexpr (M == 256) return fft_tables::kTwiddle256;
  if constexpr (M == 512) return fft_tables::kTwiddle512;
  if constexpr (M == 1024) return fft_tables::kTwiddle1024;
  if constexpr (M == 2048) return fft_tables::kTwiddle2048;
  return nullptr;
}

template <int N>
inline const int32_t* PermutationData() {
  if constexpr (N == 2) return fft_tables::kPermutation2;
  if constexpr (N == 4) return fft_tables::kPermutation4;
  if constexpr (N == 8) return fft_tables::kPermutation8;
  if constexpr (N == 16) return fft_tables::kPermutation16;
  if constexpr (N == 32) return fft_tables::kPermutation32;
  if constexpr (N == 64) return fft_tables::kPermutation64;
  if constexpr (N == 128) return fft_tables::kPermutation128;
  if constexpr (N == 256) return fft_tables::kPermutation256;
  if constexpr (N == 512) return fft_tables::kPermutation512;
  if constexpr (N == 1024) return fft_tables::kPermutation1024;
  if constexpr (N == 2048) return fft_tables::kPermutation2048;
  return nullptr;
}

// w_M^j = (cos 2πj/M, sin 2πj/M) for 1 <= j < M/4. Sections of 1024 and 2048
// keep only the first eighth; the second is its mirror image with cosine
// and sine exchanged.
template <int M>
VELMORRA_FFT_INLINE void Twiddle(int j, float* c, float* s) {
  if constexpr (M == 8) {
    *c = kSqrtHalf;
    *s = kSqrtHalf;
  } else if constexpr (M <= 512) {
    const float* pair = TwiddleData<M>() + 2 * (j - 1);
    *c = pair[0];
    *s = pair[1];
  } else {
    if (j < M / 8) {
      const float* pair = TwiddleData<M>() + 2 * (j - 1);
      *c = pair[0];
      *s = pair[1];
    } else if (j == M / 8) {
      *c = kSqrtHalf;
      *s = kSqrtHalf;
    } else {
      const float* pair = TwiddleData<M>() + 2 * (M / 4 - j - 1);
      *c = pair[1];
      *s = pair[0];
    }
  }
}

// Forward butterfly at p0 over the four quarters p0, p0 + q, p0 + 2q,
// p0 + 3q (q in complex values): a + c, b + d, ((a − c) + i(b − d))·w and
// ((a − c) − i(b − d))·conj(w). The first butterfly of a step has w = 1 and
// is additions only.
template <typename V>
VELMORRA_FFT_INLINE void ForwardButterflyUnit(float* p0, int q) {
  float* p1 = p0 + 2 * q;
  float* p2 = p1 + 2 * q;
  float* p3 = p2 + 2 * q;
  V ar, ai, br, bi, cr, ci, dr, di;
  LoadComplex(p0, &ar, &ai);
  LoadComplex(p1, &br, &bi);
  LoadComplex(p2, &cr, &ci);
  LoadComplex(p3, &dr, &di);
  StoreComplex(p0, ar + cr, ai + ci);
  StoreComplex(p1, br + dr, bi + di);
  const V xr = ar - cr, xi = ai - ci, yr = br - dr, yi = bi - di;
  StoreComplex(p2, xr - yi, xi + yr);
  StoreComplex(p3, xr + yi, xi - yr);
}

template <typename V>
VELMORRA_FFT_INLINE void ForwardButterfly(float* p0, int q, V wc, V ws) {
  float* p1 = p0 + 2 * q;
  float* p2 = p1 + 2 * q;
  float* p3 = p2 + 2 * q;
  V ar, ai, br, bi, cr, ci, dr, di;
  LoadComplex(p0, &ar, &ai);
  LoadComplex(p1, &br, &bi);
  LoadComplex(p2, &cr, &ci);
  LoadComplex(p3, &dr, &di);
  StoreComplex(p0, ar + cr, ai + ci);
  StoreComplex(p1, br + dr, bi + di);
  const V xr = ar - cr, xi = ai - ci, yr = br - dr, yi = bi - di;
  const V t1r = xr - yi, t1i = xi + yr;
  const V t2r = xr + yi, t2i = xi - yr;
  StoreComplex(p2, t1r * wc - t1i * ws, t1r * ws + t1i * wc);
  StoreComplex(p3, t2r * wc + t2i * ws, t2i * wc - t2r * ws);
}

// Inverse butterfly: with Z = c·conj(w), Z' = d·w, S = Z + Z', D = Z − Z':
// a + S, b − iD, a − S, b + iD.
template <typename V>
VELMORRA_FFT_INLINE void InverseButterflyUnit(float* p0, int q) {
  float* p1 = p0 + 2 * q;
  float* p2 = p1 + 2 * q;
  float* p3 = p2 + 2 * q;
  V ar, ai, br, bi, zr, zi, yr, yi;
  LoadComplex(p0, &ar, &ai);
  LoadComplex(p1, &br, &bi);
  LoadComplex(p2, &zr, &zi);
  LoadComplex(p3, &yr, &yi);
  const V sr = zr + yr, si = zi + yi, dr = zr - yr, di = zi - yi;
  StoreComplex(p0, ar + sr, ai + si);
  StoreComplex(p2, ar - sr, ai - si);
  StoreComplex(p1, br + di, bi - dr);
  StoreComplex(p3, br - di, bi + dr);
}

template <typename V>
VELMORRA_FFT_INLINE void InverseButterfly(float* p0, int q, V wc, V ws) {
  float* p1 = p0 + 2 * q;
  float* p2 = p1 + 2 * q;
  float* p3 = p2 + 2 * q;
  V ar, ai, br, bi, cr, ci, er, ei;
  LoadComplex(p0, &ar, &ai);
  LoadComplex(p1, &br, &bi);
  LoadComplex(p2, &cr, &ci);
  LoadComplex(p3, &er, &ei);
  const V zr = cr * wc + ci * ws, zi = ci * wc - cr * ws;
  const V yr = er * wc - ei * ws, yi = er * ws + ei * wc;
  const V sr = zr + yr, si = zi + yi, dr = zr - yr, di = zi - yi;
  StoreComplex(p0, ar + sr, ai + si);
  StoreComplex(p2, ar - sr, ai - si);
  StoreComplex(p1, br + di, bi - dr);
  StoreComplex(p3, br - di, bi + dr);
}

// The split-radix step of a section of M at b: one butterfly per j < M/4.
// Direction selects the butterfly; kVector runs four butterflies at a time
// where the section is long enough (M >= 32), the first four scalar because
// j = 0 multiplies by nothing, and for M of 1024 and 2048 the four around
// M/8, where the table's forward walk turns into its backward one.
enum class Direction { kForward, kInverse };

template <Direction D, typename V>
VELMORRA_FFT_INLINE void Butterfly(float* p0, int q, V wc, V ws) {
  if constexpr (D == Direction::kForward) {
    ForwardButterfly<V>(p0, q, wc, ws);
  } else {
    InverseButterfly<V>(p0, q, wc, ws);
  }
}

template <Direction D, int M>
VELMORRA_FFT_INLINE void ScalarButterflies(float* b, int j_begin, int j_end) {
  constexpr int q = M / 4;
#pragma GCC unroll 4
  for (int j = j_begin; j < j_end; ++j) {
    float c, s;
    Twiddle<M>(j, &c, &s);
    Butterfly<D, float>(b + 2 * j, q, c, s);
  }
}

template <Direction D, int M, bool kVector>
VELMORRA_FFT_INLINE void SplitRadixStep(float* b) {
  constexpr int q = M / 4;
  if constexpr (D == Direction::kForward) {
    ForwardButterflyUnit<float>(b, q);
  } else {
    InverseButterflyUnit<float>(b, q);
  }
  if constexpr (!kVector || M < 32) {
    ScalarButterflies<D, M>(b, 1, q);
  } else {
    ScalarButterflies<D, M>(b, 1, 4);
    const float* table = TwiddleData<M>();
    constexpr int forward_end = M <= 512 ? q : M / 8;
    for (int j = 4; j < forward_end; j += 4) {
      Vec4 c, s;
      LoadComplex(table + 2 * (j - 1), &c, &s);
      Butterfly<D, Vec4>(b + 2 * j, q, c, s);
    }
    if constexpr (M > 512) {
      ScalarButterflies<D, M>(b, M / 8, M / 8 + 4);
      for (int j = M / 8 + 4; j < q; j += 4) {
        // Pairs M/4 − j − 3 .. M/4 − j in increasing order: reversed, with
        // cosine and sine exchanged.
        Vec4 c, s;
        LoadComplex(table + 2 * (M / 4 - j - 4), &c, &s);
        Butterfly<D, Vec4>(b + 2 * j, q, Reverse4(s), Reverse4(c));
      }
    }
  }
}

template <int M, bool kVector>
struct Section {
  // F_M: the step, then F_(M/2) on the first half and F_(M/4) on each of the
  // last two quarters.
  static void Forward(float* b);
  // G_M: G_(M/2) and G_(M/4) on the same parts, then the step.
  static void Inverse(float* b);
};

VELMORRA_FFT_INLINE void TwoPoint(float* b) {
  const float ar = b[0], ai = b[1], br = b[2], bi = b[3];
  b[0] = ar + br;
  b[1] = ai + bi;
  b[2] = ar - br;
  b[3] = ai - bi;
}

template <int M, bool kVector>
VELMORRA_FFT_INLINE void ForwardSection(float* b) {
  if constexpr (M == 2) {
    TwoPoint(b);
  } else if constexpr (M > 2) {
    if constexpr (M >= 32) {
      Section<M, kVector>::Forward(b);
    } else {
      SplitRadixStep<Direction::kForward, M, kVector>(b);
      ForwardSection<M / 2, kVector>(b);
      ForwardSection<M / 4, kVector>(b + M);
      ForwardSection<M / 4, kVector>(b + M + M / 2);
    }
  }
}

template <int M, bool kVector>
VELMORRA_FFT_INLINE void InverseSection(float* b) {
  if constexpr (M == 2) {
    TwoPoint(b);
  } else if constexpr (M > 2) {
    if constexpr (M >= 32) {
      Section<M, kVector>::Inverse(b);
    } else {
      InverseSection<M / 2, kVector>(b);
      InverseSection<M / 4, kVector>(b + M);
      InverseSection<M / 4, kVector>(b + M + M / 2);
      SplitRadixStep<Direction::kInverse, M, kVector>(b);
    }
  }
}

template <int M, bool kVector>
VELMORRA_FFT_OUTLINE void Section<M, kVector>::Forward(float* b) {
  SplitRadixStep<Direction::kForward, M, kVector>(b);
  ForwardSection<M / 2, kVector>(b);
  ForwardSection<M / 4, kVector>(b + M);
  ForwardSection<M / 4, kVector>(b + M + M / 2);
}

template <int M, bool kVector>
VELMORRA_FFT_OUTLINE void Section<M, kVector>::Inverse(float* b) {
  InverseSection<M / 2, kVector>(b);
  InverseSection<M / 4, kVector>(b + M);
  InverseSection<M / 4, kVector>(b + M + M / 2);
  SplitRadixStep<Direction::kInverse, M, kVector>(b);
}

template <int N, bool kVector>
void ForwardRow(const float* in_re, const float* in_im, float* out_re,
                float* out_im) {
  alignas(16) float scratch[2 * N];
  if constexpr (N >= 4) {
    for (int k = 0; k < N; k += 4) {
      StoreComplex(scratch + 2 * k, Load4(in_re + k), Load4(in_im + k));
    }
  } else {
    for (int k = 0; k < N; ++k) StoreComplex(scratch + 2 * k, in_re[k], in_im[k]);
  }
  ForwardSection<N, kVector>(scratch);
  const int32_t* permutation = PermutationData<N>();
  for (int k = 0; k < N; ++k) {
    const float* value = scratch + 2 * permutation[k];
    out_re[k] = value[0];
    out_im[k] = value[1];
  }
}

template <int N, bool kVector>
void InverseRow(const float* in_re, const float* in_im, float* out_re,
                float* out_im) {
  alignas(16) float scratch[2 * N];
  const int32_t* permutation = PermutationData<N>();
  for (int k = 0; k < N; ++k) {
    StoreComplex(scratch + 2 * permutation[k], in_re[k], in_im[k]);
  }
  InverseSection<N, kVector>(scratch);
  // A power of two: the product is exact.
  constexpr float kScale = 1.0f / N;
  if constexpr (N >= 4) {
    for (int k = 0; k < N; k += 4) {
      Vec4 re, im;
      LoadComplex(scratch + 2 * k, &re, &im);
      Store4(out_re + k, re * kScale);
      Store4(out_im + k, im * kScale);
    }
  } else {
    for (int k = 0; k < N; ++k) {
      out_re[k] = scratch[2 * k] * kScale;
      out_im[k] = scratch[2 * k + 1] * kScale;
    }
  }
}

using RowRoutine = void (*)(const float*, const float*, float*, float*);

template <bool kVector>
RowRoutine ForwardRoutine(int32_t n) {
  switch (n) {
    case 2: return ForwardRow<2, kVector>;
    case 4: return ForwardRow<4, kVector>;
    case 8: return ForwardRow<8, kVector>;
    case 16: return ForwardRow<16, kVector>;
    case 32: return ForwardRow<32, kVector>;
    case 64: return ForwardRow<64, kVector>;
    case 128: return ForwardRow<128, kVector>;
    case 256: return ForwardRow<256, kVector>;
    case 512: return ForwardRow<512, kVector>;
    case 1024: return ForwardRow<1024, kVector>;
    case 2048: return ForwardRow<2048, kVector>;
    default: return nullptr;
  }
}

template <bool kVector>
RowRoutine InverseRoutine(int32_t n) {
  switch (n) {
    case 2: return InverseRow<2, kVector>;
    case 4: return InverseRow<4, kVector>;
    case 8: return InverseRow<8, kVector>;
    case 16: return InverseRow<16, kVector>;
    case 32: return InverseRow<32, kVector>;
    case 64: return InverseRow<64, kVector>;
    case 128: return InverseRow<128, kVector>;
    case 256: return InverseRow<256, kVector>;
    case 512: return InverseRow<512, kVector>;
    case 1024: return InverseRow<1024, kVector>;
    case 2048: return InverseRow<2048, kVector>;
    default: return nullptr;
  }
}

bool Run(RowRoutine routine, const float* in_re, const float* in_im,
         float* out_re, float* out_im) {
  if (routine == nullptr) return false;
  routine(in_re, in_im, out_re, out_im);
  return true;
}

}  // namespace

void ForwardFftRow(const float* in_re, const float* in_im, int32_t n,
                   float* out_re, float* out_im) {
  Run(ForwardRoutine<true>(n), in_re, in_im, out_re, out_im);
}

bool InverseFftRow(const float* in_re, const float* in_im, int32_t n,
                   float* out_re, float* out_im) {
  return Run(InverseRoutine<true>(n), in_re, in_im, out_re, out_im);
}

void ForwardFftRowReference(const float* in_re, const float* in_im, int32_t n,
                            float* out_re, float* out_im) {
  Run(ForwardRoutine<false>(n), in_re, in_im, out_re, out_im);
}

bool InverseFftRowReference(const float* in_re, const float* in_im, int32_t n,
                            float* out_re, float* out_im) {
  return Run(InverseRoutine<false>(n), in_re, in_im, out_re, out_im);
}

}  // namespace velmorra
