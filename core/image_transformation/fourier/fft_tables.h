// Constant tables of the fixed-size Fourier transforms (fft_row.h).
//
// FftTwiddleTable(m), for section lengths m = 16, 32, ..., 2048: float pairs
// (cos 2πk/m, sin 2πk/m), each the single-precision rounding of the exact
// value, for k = 1 .. K(m) - 1, followed by one pair (0, 0); K(m) is m/4 up
// to 512 and m/8 for 1024 and 2048, whose sections take the second eighth of
// their twiddles from the first with cosine and sine exchanged. Pair k starts
// at element 2(k - 1).
//
// FftPermutationTable(n), for n = 2, 4, ..., 2048: n indices. After the
// forward sections, scratch position p holds frequency -S_n[p] of the
// split-radix order S_n; P_n[k] is the position that holds frequency k. The
// forward transform gathers its output through it, the inverse scatters its
// input through it.
//
// The tables are written by generate_fft_tables.py into fft_tables.cc; they
// are read-only data that any thread may read.
#ifndef CORE_IMAGE_TRANSFORMATION_FOURIER_FFT_TABLES_H_
#define CORE_IMAGE_TRANSFORMATION_FOURIER_FFT_TABLES_H_

#include <cstdint>

namespace velmorra {

namespace fft_tables {
extern const float kTwiddle16[8];
extern const float kTwiddle32[16];
extern const float kTwiddle64[32];
extern const float kTwiddle128[64];
extern const float kTwiddle256[128];
extern const float kTwiddle512[256];
extern const float kTwiddle1024[256];
extern const float kTwiddle2048[512];

extern const int32_t kPermutation2[2];
extern const int32_t kPermutation4[4];
extern const int32_t kPermutation8[8];
extern const int32_t kPermutation16[16];
extern const int32_t kPermutation32[32];
extern const int32_t kPermutation64[64];
extern const int32_t kPermutation128[128];
extern const int32_t kPermutation256[256];
extern const int32_t kPermutation512[512];
extern const int32_t kPermutation1024[1024];
extern const int32_t kPermutation2048[2048];
}  // namespace fft_tables

// The number of pairs in the twiddle table of m (the closing (0, 0) pair
// included), 0 when m has no table.
constexpr int32_t FftTwiddleTablePairs(int32_t m) {
  return m < 16 || m > 2048 || (m & (m - 1)) != 0 ? 0
         : m <= 512                               ? m / 4
                                                  : m / 8;
}

// The twiddle table of section length m; null when m has none.
const float* FftTwiddleTable(int32_t m);

// The permutation of length n; null when n is not 2, 4, ..., 2048.
const int32_t* FftPermutationTable(int32_t n);

}  // namespace velmorra

#endif  // CORE_IMAGE_TRANSFORMATION_FOURIER_FFT_TABLES_H_
