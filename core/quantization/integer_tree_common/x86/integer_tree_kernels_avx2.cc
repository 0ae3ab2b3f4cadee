// The method-10 precodes over eight float lanes; compiled with -mavx2
// -mfma alone (no contraction: every product is rounded before its sum, as
// in the plain form).
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "core/general/logging.h"
#include "core/quantization/integer_tree_common/integer_tree_kernels.h"
#include "core/quantization/integer_tree_common/integer_tree_kernels_lanes.h"

namespace velmorra {
namespace integer_tree_kernels {

namespace {
typedef float Lanes8 __attribute__((vector_size(32)));
typedef int32_t Ints8 __attribute__((vector_size(32)));
typedef double Doubles8 __attribute__((vector_size(64)));

Lanes8 Load8(const float* p) {
  Lanes8 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

void Store8(float* p, Lanes8 v) { std::memcpy(p, &v, sizeof(v)); }

// Rows to columns of an 8 x 8 block.
inline void Transpose8(__m256* v) {
  const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]);
  const __m256 t1 = _mm256_unpackhi_ps(v[0], v[1]);
  const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]);
  const __m256 t3 = _mm256_unpackhi_ps(v[2], v[3]);
  const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]);
  const __m256 t5 = _mm256_unpackhi_ps(v[4], v[5]);
  const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]);
  const __m256 t7 = _mm256_unpackhi_ps(v[6], v[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  v[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  v[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  v[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  v[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  v[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  v[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  v[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  v[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The projection of one candidate with eight outputs per vector: lane t of
// group g is output 8g + t, its columns made by transposing 8 x 8 blocks
// of rows (the file's layout stays as it is). Every lane adds its products
// in ascending k from 0.0f, as the plain loop does. Rows past the count
// are never read; their lanes hold zeros and are dropped.
template <int32_t N>
void ProjectEight(const Matrix<float>& transform, const float* x,
                  float* out) {
  constexpr int32_t kGroups = (N + 7) / 8;
  constexpr int32_t kWhole = N / 8 * 8;
  for (int32_t g = 0; g < kGroups; ++g) {
    const int32_t j0 = 8 * g;
    const int32_t valid = N - j0 < 8 ? N - j0 : 8;
    const float* rows[8];
    for (int32_t t = 0; t < 8; ++t) {
      rows[t] = transform.row(j0 + (t < valid ? t : 0));
    }
    __m256 sum = _mm256_setzero_ps();
    for (int32_t k0 = 0; k0 < kWhole; k0 += 8) {
      __m256 block[8];
      for (int32_t t = 0; t < 8; ++t) {
        block[t] = t < valid ? _mm256_loadu_ps(rows[t] + k0)
                             : _mm256_setzero_ps();
      }
      Transpose8(block);
      for (int32_t c = 0; c < 8; ++c) {
        sum = _mm256_add_ps(
            sum, _mm256_mul_ps(block[c], _mm256_set1_ps(x[k0 + c])));
      }
    }
    for (int32_t k = kWhole; k < N; ++k) {
      // Built in registers: a vector load of lanes just stored one by one
      // would wait for the stores.
      auto at = [&](int32_t t) { return t < valid ? FloatAt(rows[t], k) : 0.0f; };
      const __m256 column = _mm256_setr_ps(at(0), at(1), at(2), at(3), at(4),
                                           at(5), at(6), at(7));
      sum = _mm256_add_ps(sum, _mm256_mul_ps(column, _mm256_set1_ps(x[k])));
    }
    _mm256_storeu_ps(out + j0, sum);
  }
}

// Eight magnitude codes, lane by lane the plain MagnitudeCode.
void CodeEight(Lanes8 values, Lanes8 min_values, Lanes8 inverse_intervals,
               uint8_t* out, int32_t lanes) {
  const Lanes8 scaled = (values - min_values) * inverse_intervals;
  const Doubles8 widened = __builtin_convertvector(scaled, Doubles8) + 1.0001;
  Lanes8 sum = __builtin_convertvector(widened, Lanes8);
  const Lanes8 zero = {};
  const Lanes8 top = zero + 255.0f;
  // The comparisons are false for NaN, which thus becomes 0.
  sum = sum > top ? top : sum;
  sum = sum >= zero ? sum : zero;
  const Ints8 codes = __builtin_convertvector(sum, Ints8);
  for (int32_t i = 0; i < lanes; ++i) out[i] = static_cast<uint8_t>(codes[i]);
}

// N is 8, 10, 16 or 20 (the counts with sorting networks).
template <int32_t N>
void PrecodeEight(const IntegerTreeParameters& block, const float* inputs,
                  uint8_t* ordering, uint8_t* magnitude) {
  // Room for whole vectors past the last value.
  constexpr int32_t kPadded = (N + 7) / 8 * 8 + 8;
  float x[kPadded];
  if (block.use_coefficient_normalization) {
    const float* mean = block.coefficient_mean.data();
    const float* scale = block.coefficient_scale_factor.data();
    int32_t k = 0;
    for (; k + 8 <= N; k += 8) {
      Store8(x + k, (Load8(inputs + k) - Load8(mean + k)) * Load8(scale + k));
    }
    for (; k < N; ++k) {
      x[k] = (inputs[k] - FloatAt(mean, k)) * FloatAt(scale, k);
    }
  } else {
    std::memcpy(x, inputs, sizeof(float) * N);
  }

  float projected[kPadded];
  ProjectEight<N>(block.linear_transform, x, projected);

  // Keys as the four-lane form makes them: magnitude bits above, the
  // complement of the index below with the sign flag in bit 0.
  uint64_t keys[N];
  for (int32_t j = 0; j < N; ++j) {
    uint32_t bits;
    std::memcpy(&bits, projected + j, sizeof(bits));
    keys[j] = (uint64_t{bits & 0x7FFFFFFFu} << 32) |
              ((0xFFFFu - static_cast<uint32_t>(j)) << 1) |
              (projected[j] < 0.0f ? 1u : 0u);
  }
  ApplyNetwork<N>(keys,
                  std::make_index_sequence<NetworkOf<N>::kNetwork.size>());

  float by_rank[kPadded + 1];
  for (int32_t r = 0; r < N; ++r) {
    const uint32_t low = static_cast<uint32_t>(keys[r] & 0xFFFFFFFFu);
    const uint32_t index = 0xFFFFu - (low >> 1);
    ordering[r] = static_cast<uint8_t>((low & 1u) != 0 ? index + N : index);
    const uint32_t bits = static_cast<uint32_t>(keys[r] >> 32);
    std::memcpy(by_rank + r, &bits, sizeof(bits));
  }
  for (int32_t r = N; r < kPadded + 1; ++r) by_rank[r] = 1.0f;

  const bool relative = block.precode_meta_data.uses_relative_magnitudes();
  const float* min_values = block.precode_meta_data.min_float_values.data();
  const float* inverse_intervals =
      block.precode_meta_data.inverse_intervals.data();
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int32_t r = 0; r < N; r += 8) {
    const int32_t lanes = N - r < 8 ? N - r : 8;
    auto rank = [&](int32_t i) { return by_rank[r + i]; };
    Lanes8 coded = {rank(0), rank(1), rank(2), rank(3),
                    rank(4), rank(5), rank(6), rank(7)};
    if (relative) {
      // Rank 0 keeps its magnitude; rank r > 0 is divided by rank r - 1.
      auto before = [&](int32_t i) {
        return r + i == 0 ? 1.0f : by_rank[r + i - 1];
      };
      const Lanes8 previous = {before(0), before(1), before(2), before(3),
                               before(4), before(5), before(6), before(7)};
      const float first = coded[0];
      coded = coded / previous;
      if (r == 0) coded[0] = first;
    }
    // The meta data arrays hold exactly N values: masked loads read none
    // past them.
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(lanes), lane);
    const Lanes8 minimum = _mm256_maskload_ps(min_values + r, mask);
    const Lanes8 inverse = _mm256_maskload_ps(inverse_intervals + r, mask);
    CodeEight(coded, minimum, inverse, magnitude + r, lanes);
  }
}

}  // namespace

void PrecodeAvx2(const IntegerTreeParameters& block, const float* inputs,
                 int32_t count, uint8_t* ordering, uint8_t* magnitude) {
  CHECK_GE(count, 1);
  CHECK_LE(count, kMaxInputs);
  switch (count) {
    case 8:
      return PrecodeEight<8>(block, inputs, ordering, magnitude);
    case 10:
      return PrecodeEight<10>(block, inputs, ordering, magnitude);
    case 16:
      return PrecodeEight<16>(block, inputs, ordering, magnitude);
    case 20:
      return PrecodeEight<20>(block, inputs, ordering, magnitude);
    default:
      return PrecodeLanes4(block, inputs, count, ordering, magnitude);
  }
}

void PrecodeBatchAvx2(const IntegerTreeParameters& block, const float* inputs,
                      int32_t count, int32_t vectors, uint8_t* ordering,
                      uint8_t* magnitude) {
  CHECK_GE(count, 1);
  CHECK_LE(count, kMaxInputs);
  CHECK_GE(vectors, 0);
  CHECK_LE(vectors, kBatch);
  PrecodeBatchLanes<Lanes8>(block, inputs, count, vectors, ordering,
                            magnitude, PrecodeAvx2);
}

}  // namespace integer_tree_kernels
}  // namespace velmorra
