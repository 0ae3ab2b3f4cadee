// The split-radix row transforms of fft_row.h as templates on their length
// and on whether their steps and leaves run four at a time. Only fft_row.cc
// (the four-wide routines) and fft_row_reference.cc (the scalar reference)
// include this, so a program that does not call the reference carries none
// of its code.
//
// The section transforms are templates on their length, so every length has
// its own routine and the split-radix recursion is resolved by the compiler:
// nothing recurses at run time. The scratch buffer is held as two halves,
// the real parts and the imaginary parts (2048 + 2048 floats at most, 16 KB),
// so that four consecutive values load as one vector of each without
// shuffles.
//
// A transform of n >= 8 runs in two phases. The steps of every section of 32
// and more, four butterflies at a time; then the sections of 16 and 8 that
// the recursion ends in, which are independent of each other: four of the
// same length are transposed into the lanes of 4-wide vectors and run
// through one straight-line routine together. The inverse runs the leaves
// first and the steps from the shortest sections up. Every butterfly is one
// template instantiated for a scalar lane and for a vector of four lanes,
// so the vector phases do exactly what the scalar reference does, operation
// for operation, and give the same bits.
#ifndef CORE_IMAGE_TRANSFORMATION_FOURIER_SPLIT_RADIX_H_
#define CORE_IMAGE_TRANSFORMATION_FOURIER_SPLIT_RADIX_H_

#include <cstdint>
#include <cstring>

#include "core/image_transformation/fourier/fft_tables.h"
#include "core/simd/lanes4.h"

#define VELMORRA_FFT_INLINE inline __attribute__((always_inline))
#define VELMORRA_FFT_OUTLINE __attribute__((noinline))

namespace velmorra {
namespace fourier_internal {

using simd::Lanes4;
using simd::Load4;
using simd::Store4;
using simd::Transpose4;

constexpr float kSqrtHalf = 0.70710677f;

inline void Load(const float* p, float* v) { *v = *p; }
inline void Load(const float* p, Lanes4* v) { *v = Load4(p); }
inline void Store(float* p, float v) { *p = v; }
inline void Store(float* p, Lanes4 v) { Store4(p, v); }

template <typename V>
inline V Splat(float x) {
  if constexpr (sizeof(V) == sizeof(float)) {
    return x;
  } else {
    return V{x, x, x, x};
  }
}

inline Lanes4 Reverse4(Lanes4 v) { return __builtin_shufflevector(v, v, 3, 2, 1, 0); }

// Lane 0 of `first`, lanes 1 to 3 of `rest`.
inline Lanes4 FirstLaneOf(Lanes4 first, Lanes4 rest) {
  return __builtin_shufflevector(first, rest, 0, 5, 6, 7);
}

// Four (cos, sin) pairs from an interleaved table, split into lanes.
inline void LoadPairs(const float* pairs, Lanes4* c, Lanes4* s) {
  const Lanes4 lo = Load4(pairs);
  const Lanes4 hi = Load4(pairs + 4);
  *c = __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
  *s = __builtin_shufflevector(lo, hi, 1, 3, 5, 7);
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

enum class Direction { kForward, kInverse };

// One butterfly on the values a, b, c, d of the four quarters of a section.
// Forward: a + c, b + d, ((a − c) + i(b − d))·w, ((a − c) − i(b − d))·conj(w).
// Inverse, with Z = c·conj(w), Z' = d·w, S = Z + Z', D = Z − Z':
// a + S, b − iD, a − S, b + iD. The unit form is the one of w = 1, which
// multiplies by nothing.
template <Direction D, bool kUnit, typename V>
VELMORRA_FFT_INLINE void Butterfly(V& ar, V& ai, V& br, V& bi, V& cr, V& ci,
                                   V& dr, V& di, V wc, V ws) {
  if constexpr (D == Direction::kForward) {
    const V xr = ar - cr, xi = ai - ci, yr = br - dr, yi = bi - di;
    ar = ar + cr;
    ai = ai + ci;
    br = br + dr;
    bi = bi + di;
    const V t1r = xr - yi, t1i = xi + yr;
    const V t2r = xr + yi, t2i = xi - yr;
    if constexpr (kUnit) {
      cr = t1r;
      ci = t1i;
      dr = t2r;
      di = t2i;
    } else {
      cr = t1r * wc - t1i * ws;
      ci = t1r * ws + t1i * wc;
      dr = t2r * wc + t2i * ws;
      di = t2i * wc - t2r * ws;
    }
  } else {
    V zr = cr, zi = ci, yr = dr, yi = di;
    if constexpr (!kUnit) {
      zr = cr * wc + ci * ws;
      zi = ci * wc - cr * ws;
      yr = dr * wc - di * ws;
      yi = dr * ws + di * wc;
    }
    const V sr = zr + yr, si = zi + yi, dfr = zr - yr, dfi = zi - yi;
    const V ur = ar, ui = ai, vr = br, vi = bi;
    ar = ur + sr;
    ai = ui + si;
    cr = ur - sr;
    ci = ui - si;
    br = vr + dfi;
    bi = vi - dfr;
    dr = vr - dfi;
    di = vi + dfr;
  }
}

// The values at j of the four quarters of a section of quarter q held in
// scratch, in the order re, im of each quarter: one value per quarter, or
// four consecutive ones.
template <typename V>
VELMORRA_FFT_INLINE void LoadQuarters(const float* re, const float* im, int j,
                                      int q, V* v) {
  for (int k = 0; k < 4; ++k) {
    Load(re + j + k * q, &v[2 * k]);
    Load(im + j + k * q, &v[2 * k + 1]);
  }
}

template <typename V>
VELMORRA_FFT_INLINE void StoreQuarters(float* re, float* im, int j, int q,
                                       const V* v) {
  for (int k = 0; k < 4; ++k) {
    Store(re + j + k * q, v[2 * k]);
    Store(im + j + k * q, v[2 * k + 1]);
  }
}

template <Direction D, bool kUnit, typename V>
VELMORRA_FFT_INLINE void ButterflyAt(float* re, float* im, int j, int q, V wc,
                                     V ws) {
  V v[8];
  LoadQuarters(re, im, j, q, v);
  Butterfly<D, kUnit>(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], wc, ws);
  StoreQuarters(re, im, j, q, v);
}

// The four butterflies j = 0 .. 3: lane 0 multiplies by nothing (w = 1),
// lanes 1 to 3 by lanes 1 to 3 of the twiddles.
template <Direction D>
VELMORRA_FFT_INLINE void FirstGroupAt(float* re, float* im, int q, Lanes4 wc,
                                      Lanes4 ws) {
  Lanes4 v[8], u[8];
  LoadQuarters(re, im, 0, q, v);
  for (int k = 0; k < 8; ++k) u[k] = v[k];
  Butterfly<D, false>(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], wc, ws);
  Butterfly<D, true>(u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], wc, ws);
  for (int k = 0; k < 8; ++k) v[k] = FirstLaneOf(u[k], v[k]);
  StoreQuarters(re, im, 0, q, v);
}

// The split-radix step of a section of M >= 32 held in scratch. The vector
// form walks the table forwards in groups of four; for M of 1024 and 2048 it
// turns at M/8, where the second eighth reads the first backwards.
template <Direction D, int M, bool kVector>
VELMORRA_FFT_INLINE void SplitRadixStep(float* re, float* im) {
  constexpr int q = M / 4;
  if constexpr (!kVector) {
    ButterflyAt<D, true, float>(re, im, 0, q, 0.0f, 0.0f);
    for (int j = 1; j < q; ++j) {
      float c, s;
      Twiddle<M>(j, &c, &s);
      ButterflyAt<D, false, float>(re, im, j, q, c, s);
    }
  } else {
    const float* table = TwiddleData<M>();
    Lanes4 c, s;
    // Pairs 1 .. 4 moved up one lane: lanes 1 to 3 hold w^1 .. w^3.
    LoadPairs(table, &c, &s);
    FirstGroupAt<D>(re, im, q,
                    __builtin_shufflevector(c, c, 0, 0, 1, 2),
                    __builtin_shufflevector(s, s, 0, 0, 1, 2));
    constexpr int forward_end = M <= 512 ? q : M / 8;
    for (int j = 4; j < forward_end; j += 4) {
      LoadPairs(table + 2 * (j - 1), &c, &s);
      ButterflyAt<D, false, Lanes4>(re, im, j, q, c, s);
    }
    if constexpr (M > 512) {
      // w^(M/8) = (√½, √½), then pairs M/8 − 1 .. M/8 − 3 exchanged.
      const Lanes4 half = Splat<Lanes4>(kSqrtHalf);
      LoadPairs(table + 2 * (M / 8 - 5), &c, &s);
      ButterflyAt<D, false, Lanes4>(
          re, im, M / 8, q,
          __builtin_shufflevector(Reverse4(s), half, 4, 0, 1, 2),
          __builtin_shufflevector(Reverse4(c), half, 4, 0, 1, 2));
      for (int j = M / 8 + 4; j < q; j += 4) {
        // Pairs M/4 − j − 3 .. M/4 − j in increasing order: reversed, with
        // cosine and sine exchanged.
        LoadPairs(table + 2 * (M / 4 - j - 4), &c, &s);
        ButterflyAt<D, false, Lanes4>(re, im, j, q, Reverse4(s), Reverse4(c));
      }
    }
  }
}

// A section of M <= 16 held in registers, one lane per section: F_M is the
// step, then F_(M/2) on the first half and F_(M/4) on each of the last two
// quarters; G_M runs the parts first and the step last.
template <Direction D, int M, typename V>
VELMORRA_FFT_INLINE void RegisterSection(V* re, V* im) {
  if constexpr (M == 2) {
    const V ar = re[0], ai = im[0], br = re[1], bi = im[1];
    re[0] = ar + br;
    im[0] = ai + bi;
    re[1] = ar - br;
    im[1] = ai - bi;
  } else if constexpr (M >= 4) {
    constexpr int q = M / 4;
    if constexpr (D == Direction::kInverse) {
      RegisterSection<D, M / 2, V>(re, im);
      RegisterSection<D, M / 4, V>(re + 2 * q, im + 2 * q);
      RegisterSection<D, M / 4, V>(re + 3 * q, im + 3 * q);
    }
    const V none = Splat<V>(0.0f);
    Butterfly<D, true, V>(re[0], im[0], re[q], im[q], re[2 * q], im[2 * q],
                          re[3 * q], im[3 * q], none, none);
#pragma GCC unroll 4
    for (int j = 1; j < q; ++j) {
      float c, s;
      Twiddle<M>(j, &c, &s);
      Butterfly<D, false, V>(re[j], im[j], re[j + q], im[j + q], re[j + 2 * q],
                             im[j + 2 * q], re[j + 3 * q], im[j + 3 * q],
                             Splat<V>(c), Splat<V>(s));
    }
    if constexpr (D == Direction::kForward) {
      RegisterSection<D, M / 2, V>(re, im);
      RegisterSection<D, M / 4, V>(re + 2 * q, im + 2 * q);
      RegisterSection<D, M / 4, V>(re + 3 * q, im + 3 * q);
    }
  }
}

// One section of M <= 16 at position s of scratch.
template <Direction D, int M>
VELMORRA_FFT_INLINE void ScalarLeaf(float* re, float* im, int s) {
  float r[M], i[M];
  for (int k = 0; k < M; ++k) {
    r[k] = re[s + k];
    i[k] = im[s + k];
  }
  RegisterSection<D, M, float>(r, i);
  for (int k = 0; k < M; ++k) {
    re[s + k] = r[k];
    im[s + k] = i[k];
  }
}

// kCount (1 to 4) sections of M (8 or 16) at the given positions, one per
// lane; missing lanes compute on zeros and are not stored.
template <Direction D, int M, int kCount>
VELMORRA_FFT_INLINE void VectorLeaves(float* re, float* im,
                                      const int32_t* positions) {
  Lanes4 r[M], i[M];
#pragma GCC unroll 4
  for (int u = 0; u < M; u += 4) {
#pragma GCC unroll 4
    for (int l = 0; l < 4; ++l) {
      r[u + l] = l < kCount ? Load4(re + positions[l] + u) : Lanes4{};
      i[u + l] = l < kCount ? Load4(im + positions[l] + u) : Lanes4{};
    }
    Transpose4(r + u);
    Transpose4(i + u);
  }
  RegisterSection<D, M, Lanes4>(r, i);
#pragma GCC unroll 4
  for (int u = 0; u < M; u += 4) {
    Transpose4(r + u);
    Transpose4(i + u);
#pragma GCC unroll 4
    for (int l = 0; l < kCount; ++l) {
      Store4(re + positions[l] + u, r[u + l]);
      Store4(im + positions[l] + u, i[u + l]);
    }
  }
}

// The positions of the sections of 16 and of 8 in which the recursion of a
// section of N ends, found at compile time.
constexpr int32_t CountLeaves(int32_t m, int32_t leaf) {
  return m == leaf ? 1
         : m <= 16 ? 0
                   : CountLeaves(m / 2, leaf) + 2 * CountLeaves(m / 4, leaf);
}

template <int N>
struct LeafPositions {
  static constexpr int32_t kSixteens = CountLeaves(N, 16);
  static constexpr int32_t kEights = CountLeaves(N, 8);
  int32_t sixteens[kSixteens > 0 ? kSixteens : 1] = {};
  int32_t eights[kEights > 0 ? kEights : 1] = {};
};

constexpr void CollectLeaves(int32_t m, int32_t s, int32_t* sixteens,
                             int32_t* sixteen_count, int32_t* eights,
                             int32_t* eight_count) {
  if (m == 16) {
    sixteens[(*sixteen_count)++] = s;
  } else if (m == 8) {
    eights[(*eight_count)++] = s;
  } else if (m > 16) {
    CollectLeaves(m / 2, s, sixteens, sixteen_count, eights, eight_count);
    CollectLeaves(m / 4, s + m / 2, sixteens, sixteen_count, eights,
                  eight_count);
    CollectLeaves(m / 4, s + 3 * m / 4, sixteens, sixteen_count, eights,
                  eight_count);
  }
}

template <int N>
constexpr LeafPositions<N> MakeLeafPositions() {
  LeafPositions<N> positions;
  int32_t sixteen_count = 0, eight_count = 0;
  CollectLeaves(N, 0, positions.sixteens, &sixteen_count, positions.eights,
                &eight_count);
  return positions;
}

template <int N>
struct Leaves {
  static constexpr LeafPositions<N> kPositions = MakeLeafPositions<N>();
};

// One out-of-line copy of each group routine serves the lengths above 64,
// which keeps the code small; the short transforms inline theirs.
template <Direction D, int M, int kCount>
VELMORRA_FFT_OUTLINE void SharedVectorLeaves(float* re, float* im,
                                             const int32_t* positions) {
  VectorLeaves<D, M, kCount>(re, im, positions);
}

template <Direction D, int M, int kCount, bool kInline>
VELMORRA_FFT_INLINE void LeafGroup(float* re, float* im,
                                   const int32_t* positions) {
  if constexpr (kInline) {
    VectorLeaves<D, M, kCount>(re, im, positions);
  } else {
    SharedVectorLeaves<D, M, kCount>(re, im, positions);
  }
}

// The leaves of one length, four at a time; a lone leaf runs scalar.
template <Direction D, int M, bool kVector, int32_t kCount, bool kInline>
VELMORRA_FFT_INLINE void RunLeaves(float* re, float* im,
                                   const int32_t* positions) {
  if constexpr (!kVector || kCount == 1) {
    for (int32_t g = 0; g < kCount; ++g) {
      ScalarLeaf<D, M>(re, im, positions[g]);
    }
  } else {
    for (int32_t g = 0; g + 4 <= kCount; g += 4) {
      LeafGroup<D, M, 4, kInline>(re, im, positions + g);
    }
    constexpr int32_t kRest = kCount % 4;
    if constexpr (kRest != 0) {
      LeafGroup<D, M, kRest, kInline>(re, im, positions + (kCount - kRest));
    }
  }
}

template <Direction D, int N, bool kVector>
VELMORRA_FFT_INLINE void AllLeaves(float* re, float* im) {
  using Positions = LeafPositions<N>;
  constexpr const Positions& positions = Leaves<N>::kPositions;
  if constexpr (Positions::kSixteens > 0) {
    RunLeaves<D, 16, kVector, Positions::kSixteens, (N <= 64)>(
        re, im, positions.sixteens);
  }
  if constexpr (Positions::kEights > 0) {
    RunLeaves<D, 8, kVector, Positions::kEights, (N <= 64)>(re, im,
                                                           positions.eights);
  }
}

// The steps of every section of 32 and more inside a section of M at
// re, im: parents before their parts going forward, after them going back.
template <Direction D, int M, bool kVector>
struct Steps {
  static VELMORRA_FFT_OUTLINE void Run(float* re, float* im) {
    if constexpr (D == Direction::kForward) {
      SplitRadixStep<D, M, kVector>(re, im);
    }
    Steps<D, M / 2, kVector>::Run(re, im);
    Steps<D, M / 4, kVector>::Run(re + M / 2, im + M / 2);
    Steps<D, M / 4, kVector>::Run(re + 3 * M / 4, im + 3 * M / 4);
    if constexpr (D == Direction::kInverse) {
      SplitRadixStep<D, M, kVector>(re, im);
    }
  }
};

template <Direction D, bool kVector>
struct Steps<D, 16, kVector> {
  static void Run(float*, float*) {}
};

template <Direction D, bool kVector>
struct Steps<D, 8, kVector> {
  static void Run(float*, float*) {}
};

template <Direction D, int N, bool kVector>
VELMORRA_FFT_INLINE void Transform(float* re, float* im) {
  if constexpr (N <= 4) {
    ScalarLeaf<D, N>(re, im, 0);
  } else if constexpr (D == Direction::kForward) {
    Steps<D, N, kVector>::Run(re, im);
    AllLeaves<D, N, kVector>(re, im);
  } else {
    AllLeaves<D, N, kVector>(re, im);
    Steps<D, N, kVector>::Run(re, im);
  }
}

template <int N, bool kVector>
void ForwardRow(const float* in_re, const float* in_im, float* out_re,
                float* out_im) {
  alignas(16) float re[N];
  alignas(16) float im[N];
  if constexpr (N >= 4) {
    for (int k = 0; k < N; k += 4) {
      Store4(re + k, Load4(in_re + k));
      Store4(im + k, Load4(in_im + k));
    }
  } else {
    for (int k = 0; k < N; ++k) {
      re[k] = in_re[k];
      im[k] = in_im[k];
    }
  }
  Transform<Direction::kForward, N, kVector>(re, im);
  const int32_t* permutation = PermutationData<N>();
  for (int k = 0; k < N; ++k) {
    out_re[k] = re[permutation[k]];
    out_im[k] = im[permutation[k]];
  }
}

template <int N, bool kVector>
void InverseRow(const float* in_re, const float* in_im, float* out_re,
                float* out_im) {
  alignas(16) float re[N];
  alignas(16) float im[N];
  const int32_t* permutation = PermutationData<N>();
  for (int k = 0; k < N; ++k) {
    re[permutation[k]] = in_re[k];
    im[permutation[k]] = in_im[k];
  }
  Transform<Direction::kInverse, N, kVector>(re, im);
  // A power of two: the product is exact.
  constexpr float kScale = 1.0f / N;
  if constexpr (N >= 4) {
    for (int k = 0; k < N; k += 4) {
      Store4(out_re + k, Load4(re + k) * kScale);
      Store4(out_im + k, Load4(im + k) * kScale);
    }
  } else {
    for (int k = 0; k < N; ++k) {
      out_re[k] = re[k] * kScale;
      out_im[k] = im[k] * kScale;
    }
  }
}

using RowRoutine = void (*)(const float*, const float*, float*, float*);

template <bool kVector>
inline RowRoutine ForwardRoutine(int32_t n) {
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
inline RowRoutine InverseRoutine(int32_t n) {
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

inline bool Run(RowRoutine routine, const float* in_re, const float* in_im,
         float* out_re, float* out_im) {
  if (routine == nullptr) return false;
  routine(in_re, in_im, out_re, out_im);
  return true;
}

// The row transforms of fft_row.h, with the steps four at a time or as
// plain scalar loops; every length other than 2 .. 2048 writes nothing and
// the inverse returns false.
template <bool kVector>
void ForwardAnyLength(const float* in_re, const float* in_im, int32_t n,
                      float* out_re, float* out_im) {
  Run(ForwardRoutine<kVector>(n), in_re, in_im, out_re, out_im);
}

template <bool kVector>
bool InverseAnyLength(const float* in_re, const float* in_im, int32_t n,
                      float* out_re, float* out_im) {
  return Run(InverseRoutine<kVector>(n), in_re, in_im, out_re, out_im);
}

}  // namespace fourier_internal
}  // namespace velmorra

#endif  // CORE_IMAGE_TRANSFORMATION_FOURIER_SPLIT_RADIX_H_
