#include "core/quantization/integer_tree_common/integer_tree_kernels.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "core/general/io/unaligned_load.h"
#include "core/general/cpu_features.h"
#include "core/general/logging.h"
#include "core/quantization/integer_tree_common/integer_tree_kernels_lanes.h"
#include "core/simd/lanes4.h"

namespace velmorra {
namespace integer_tree_kernels {
namespace {

// Bit patterns through the unaligned load, which is a plain copy.
uint32_t FloatBits(float value) { return LoadUnaligned<uint32_t>(&value); }
float BitsFloat(uint32_t bits) { return LoadUnaligned<float>(&bits); }

// Magnitudes rank by their bit patterns with the sign cleared: for
// non-negative floats that is their order, and a NaN ranks above infinity.
uint32_t MagnitudeBits(float value) { return FloatBits(value) & 0x7FFFFFFFu; }

}  // namespace

// The coded clamp of a magnitude code: below 0 and NaN give 0, above 255
// gives 255, the rest truncates. Never a bare conversion of an unclamped
// float, whose result differs between x86-64 and ARM.
uint8_t MagnitudeCode(float value, float min_value, float inverse_interval) {
  const float scaled = (value - min_value) * inverse_interval;
  const float sum =
      static_cast<float>(static_cast<double>(scaled) + 1.0001);
  if (!(sum >= 0.0f)) return 0;
  if (sum > 255.0f) return 255;
  return static_cast<uint8_t>(static_cast<int32_t>(sum));
}

namespace {

RankingInputs RankingOf(const IntegerTreeParameters& block) {
  RankingInputs ranking;
  ranking.standardize = block.use_coefficient_normalization;
  ranking.mean = block.coefficient_mean.data();
  ranking.scale = block.coefficient_scale_factor.data();
  ranking.transform = &block.linear_transform;
  return ranking;
}

// Steps 4 and 5 on the ranked magnitudes.
void CodeMagnitudesReference(const IntegerTreeParameters& block,
                             const float* by_rank, int32_t count,
                             uint8_t* magnitude) {
  float coded[kMaxInputs];
  coded[0] = by_rank[0];
  for (int32_t r = 1; r < count; ++r) {
    coded[r] = block.precode_meta_data.uses_relative_magnitudes()
                   ? by_rank[r] / by_rank[r - 1]
                   : by_rank[r];
  }
  const float* min_values = block.precode_meta_data.min_float_values.data();
  const float* inverse_intervals =
      block.precode_meta_data.inverse_intervals.data();
  for (int32_t r = 0; r < count; ++r) {
    magnitude[r] = MagnitudeCode(coded[r], LoadUnaligned(min_values, r),
                                 LoadUnaligned(inverse_intervals, r));
  }
}

}  // namespace

void RankReference(const RankingInputs& ranking, const float* inputs,
                   int32_t count, uint8_t* ordering, float* magnitudes) {
  CHECK_GE(count, 1);
  CHECK_LE(count, kMaxInputs);
  float standardised[kMaxInputs];
  for (int32_t k = 0; k < count; ++k) {
    standardised[k] = ranking.standardize
                          ? (inputs[k] - LoadUnaligned(ranking.mean, k)) *
                                LoadUnaligned(ranking.scale, k)
                          : inputs[k];
  }
  float projected[kMaxInputs];
  for (int32_t j = 0; j < count; ++j) {
    const float* row = ranking.transform->row(j);
    float sum = 0.0f;
    for (int32_t k = 0; k < count; ++k) {
      sum += LoadUnaligned(row, k) * standardised[k];
    }
    projected[j] = sum;
  }
  int32_t rank_index[kMaxInputs];
  for (int32_t j = 0; j < count; ++j) rank_index[j] = j;
  std::stable_sort(rank_index, rank_index + count,
                   [&projected](int32_t a, int32_t b) {
                     return MagnitudeBits(projected[a]) >
                            MagnitudeBits(projected[b]);
                   });
  for (int32_t r = 0; r < count; ++r) {
    const int32_t j = rank_index[r];
    ordering[r] = static_cast<uint8_t>(projected[j] < 0.0f ? j + count : j);
    magnitudes[r] = BitsFloat(MagnitudeBits(projected[j]));
  }
}

void PrecodeReference(const IntegerTreeParameters& block, const float* inputs,
                      int32_t count, uint8_t* ordering, uint8_t* magnitude) {
  CHECK_GE(count, 1);
  CHECK_LE(count, kMaxInputs);
  float by_rank[kMaxInputs];
  RankReference(RankingOf(block), inputs, count, ordering, by_rank);
  CodeMagnitudesReference(block, by_rank, count, magnitude);
}

void InterleaveReference(const uint8_t* first, const uint8_t* second,
                         int32_t count, uint8_t delta, uint8_t* out) {
  for (int32_t i = 0; i < count; ++i) {
    out[2 * i] = first[i];
    out[2 * i + 1] = static_cast<uint8_t>(second[i] + delta);
  }
}

namespace {

template <int32_t N>
void SortByNetwork(uint64_t* keys) {
  ApplyNetwork<N>(keys,
                  std::make_index_sequence<NetworkOf<N>::kNetwork.size>());
}

}  // namespace

void SortDescendingByNetwork(uint64_t* keys, int32_t count) {
  switch (count) {
    case 8:
      return SortByNetwork<8>(keys);
    case 10:
      return SortByNetwork<10>(keys);
    case 16:
      return SortByNetwork<16>(keys);
    case 20:
      return SortByNetwork<20>(keys);
    default:
      LOG(FATAL) << ": count is " << count;
  }
}

namespace {

// The shared four-lane floats and their transpose.
using Float4 = simd::Lanes4;
using simd::Transpose4;
typedef int32_t Int4 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));
typedef uint8_t Byte16 __attribute__((vector_size(16)));

template <typename V, typename T>
V LoadVector(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

template <typename V, typename T>
void StoreVector(T* p, V v) {
  std::memcpy(p, &v, sizeof(v));
}

// Every output whose group of four rows is whole, four at a time: lane t
// of group g is output 4g + t, and each lane adds its products in
// ascending k from 0.0f, as the plain loop does. All groups advance
// together through k, so that their sums form independent chains.
template <int32_t Groups>
void ProjectGroups(const Matrix<float>& transform, const float* x,
                   int32_t count, float* out) {
  const float* rows[4 * Groups];
  for (int32_t j = 0; j < 4 * Groups; ++j) rows[j] = transform.row(j);
  Float4 sum[Groups];
  for (int32_t g = 0; g < Groups; ++g) sum[g] = Float4{0.0f, 0.0f, 0.0f, 0.0f};
  int32_t k = 0;
  for (; k + 4 <= count; k += 4) {
#pragma GCC unroll 16
    for (int32_t g = 0; g < Groups; ++g) {
      Float4 columns[4] = {LoadVector<Float4>(rows[4 * g] + k),
                           LoadVector<Float4>(rows[4 * g + 1] + k),
                           LoadVector<Float4>(rows[4 * g + 2] + k),
                           LoadVector<Float4>(rows[4 * g + 3] + k)};
      Transpose4(columns);
      sum[g] = sum[g] + columns[0] * x[k];
      sum[g] = sum[g] + columns[1] * x[k + 1];
      sum[g] = sum[g] + columns[2] * x[k + 2];
      sum[g] = sum[g] + columns[3] * x[k + 3];
    }
  }
  for (; k < count; ++k) {
#pragma GCC unroll 16
    for (int32_t g = 0; g < Groups; ++g) {
      const Float4 column = {LoadUnaligned(rows[4 * g], k),
                             LoadUnaligned(rows[4 * g + 1], k),
                             LoadUnaligned(rows[4 * g + 2], k),
                             LoadUnaligned(rows[4 * g + 3], k)};
      sum[g] = sum[g] + column * x[k];
    }
  }
  for (int32_t g = 0; g < Groups; ++g) StoreVector(out + 4 * g, sum[g]);
}

// One group of four outputs starting at j0, for counts without a fixed
// size.
Float4 ProjectFour(const Matrix<float>& transform, const float* x,
                   int32_t count, int32_t j0) {
  const float* rows[4] = {transform.row(j0), transform.row(j0 + 1),
                          transform.row(j0 + 2), transform.row(j0 + 3)};
  Float4 sum = {0.0f, 0.0f, 0.0f, 0.0f};
  int32_t k = 0;
  for (; k + 4 <= count; k += 4) {
    Float4 columns[4] = {LoadVector<Float4>(rows[0] + k),
                         LoadVector<Float4>(rows[1] + k),
                         LoadVector<Float4>(rows[2] + k),
                         LoadVector<Float4>(rows[3] + k)};
    Transpose4(columns);
    sum = sum + columns[0] * x[k];
    sum = sum + columns[1] * x[k + 1];
    sum = sum + columns[2] * x[k + 2];
    sum = sum + columns[3] * x[k + 3];
  }
  for (; k < count; ++k) {
    const Float4 column = {
        LoadUnaligned(rows[0], k), LoadUnaligned(rows[1], k),
        LoadUnaligned(rows[2], k), LoadUnaligned(rows[3], k)};
    sum = sum + column * x[k];
  }
  return sum;
}

// Four magnitude codes, lane by lane the plain MagnitudeCode.
void CodeFour(const float* values, const float* min_values,
              const float* inverse_intervals, uint8_t* out) {
  const Float4 scaled =
      (LoadVector<Float4>(values) - LoadVector<Float4>(min_values)) *
      LoadVector<Float4>(inverse_intervals);
  const Double4 widened = __builtin_convertvector(scaled, Double4) + 1.0001;
  Float4 sum = __builtin_convertvector(widened, Float4);
  const Float4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
  const Float4 top = {255.0f, 255.0f, 255.0f, 255.0f};
  // The comparisons are false for NaN, which thus becomes 0.
  sum = sum > top ? top : sum;
  sum = sum >= zero ? sum : zero;
  const Int4 codes = __builtin_convertvector(sum, Int4);
  for (int lane = 0; lane < 4; ++lane) {
    out[lane] = static_cast<uint8_t>(codes[lane]);
  }
}

template <int32_t N>
void RankKeys(uint64_t* keys, int32_t count) {
  if constexpr (N == 8 || N == 10 || N == 16 || N == 20) {
    (void)count;
    SortByNetwork<N>(keys);
  } else {
    // Keys are unique (they hold the index), so any sort gives the order
    // of the stable sort.
    std::sort(keys, keys + count, std::greater<uint64_t>());
  }
}

// Steps 1 to 3, N as for PrecodeFour.
template <int32_t N>
inline void RankFour(const RankingInputs& ranking, const float* inputs,
                     int32_t count, uint8_t* ordering, float* magnitudes) {
  // The caller checked the count; the clamp tells the compiler the bound.
  if constexpr (N != 0) {
    count = N;
  } else {
    count = std::clamp(count, int32_t{1}, kMaxInputs);
  }
  // Whole vectors up to here, single lanes after.
  const int32_t vector_end = count & ~int32_t{3};
  // Room for a vector past the last input.
  float standardised[kMaxInputs + 4];
  if (ranking.standardize) {
    const float* mean = ranking.mean;
    const float* scale = ranking.scale;
    for (int32_t k = 0; k < vector_end; k += 4) {
      StoreVector(standardised + k,
                  (LoadVector<Float4>(inputs + k) -
                   LoadVector<Float4>(mean + k)) *
                      LoadVector<Float4>(scale + k));
    }
    for (int32_t k = vector_end; k < count; ++k) {
      standardised[k] =
          (inputs[k] - LoadUnaligned(mean, k)) * LoadUnaligned(scale, k);
    }
  } else {
    std::memcpy(standardised, inputs, sizeof(float) * count);
  }

  float projected[kMaxInputs + 4];
  const Matrix<float>& transform = *ranking.transform;
  if constexpr (N != 0) {
    ProjectGroups<N / 4>(transform, standardised, N, projected);
  } else {
    for (int32_t j = 0; j < vector_end; j += 4) {
      StoreVector(projected + j,
                  ProjectFour(transform, standardised, count, j));
    }
  }
  for (int32_t j = vector_end; j < count; ++j) {
    const float* row = transform.row(j);
    float sum = 0.0f;
    for (int32_t c = 0; c < count; ++c) {
      sum += LoadUnaligned(row, c) * standardised[c];
    }
    projected[j] = sum;
  }

  // Key: the magnitude bits in the upper half; below them the complement
  // of the index, so that the larger key is the larger magnitude and among
  // equal magnitudes the smaller index; in the lowest bit whether the
  // component is below 0, which never decides an order (no two keys share
  // an index) and spares looking the component up again.
  uint64_t keys[kMaxInputs];
  for (int32_t j = 0; j < count; ++j) {
    keys[j] = (uint64_t{MagnitudeBits(projected[j])} << 32) |
              ((0xFFFFu - static_cast<uint32_t>(j)) << 1) |
              (projected[j] < 0.0f ? 1u : 0u);
  }
  RankKeys<N>(keys, count);

  const uint32_t negative_offset = static_cast<uint32_t>(count);
  for (int32_t r = 0; r < count; ++r) {
    const uint32_t low = static_cast<uint32_t>(keys[r] & 0xFFFFFFFFu);
    const uint32_t index = 0xFFFFu - (low >> 1);
    ordering[r] =
        static_cast<uint8_t>((low & 1u) != 0 ? index + negative_offset : index);
    magnitudes[r] = BitsFloat(static_cast<uint32_t>(keys[r] >> 32));
  }
}

// N is the count for the sizes with networks, 0 for any other count.
template <int32_t N>
void PrecodeFour(const IntegerTreeParameters& block, const float* inputs,
                 int32_t count, uint8_t* ordering, uint8_t* magnitude) {
  if constexpr (N != 0) {
    count = N;
  } else {
    count = std::clamp(count, int32_t{1}, kMaxInputs);
  }
  float by_rank[kMaxInputs + 4];
  RankFour<N>(RankingOf(block), inputs, count, ordering, by_rank);
  // Whole vectors up to here, single lanes after.
  const int32_t vector_end = count & ~int32_t{3};
  float coded[kMaxInputs + 4];
  coded[0] = by_rank[0];
  if (block.precode_meta_data.uses_relative_magnitudes()) {
    // Ranks 1 .. count - 1 in vectors of four.
    const int32_t ratio_end = 1 + ((count - 1) & ~int32_t{3});
    for (int32_t r = 1; r < ratio_end; r += 4) {
      StoreVector(coded + r, LoadVector<Float4>(by_rank + r) /
                                 LoadVector<Float4>(by_rank + r - 1));
    }
    for (int32_t r = ratio_end; r < count; ++r) {
      coded[r] = by_rank[r] / by_rank[r - 1];
    }
  } else {
    for (int32_t r = 1; r < count; ++r) coded[r] = by_rank[r];
  }

  const float* min_values = block.precode_meta_data.min_float_values.data();
  const float* inverse_intervals =
      block.precode_meta_data.inverse_intervals.data();
  for (int32_t r = 0; r < vector_end; r += 4) {
    CodeFour(coded + r, min_values + r, inverse_intervals + r, magnitude + r);
  }
  for (int32_t r = vector_end; r < count; ++r) {
    magnitude[r] = MagnitudeCode(coded[r], LoadUnaligned(min_values, r),
                                 LoadUnaligned(inverse_intervals, r));
  }
}

}  // namespace

void RankLanes4(const RankingInputs& ranking, const float* inputs,
                int32_t count, uint8_t* ordering, float* magnitudes) {
  CHECK_GE(count, 1);
  CHECK_LE(count, kMaxInputs);
  switch (count) {
    case 8:
      return RankFour<8>(ranking, inputs, count, ordering, magnitudes);
    case 10:
      return RankFour<10>(ranking, inputs, count, ordering, magnitudes);
    case 16:
      return RankFour<16>(ranking, inputs, count, ordering, magnitudes);
    case 20:
      return RankFour<20>(ranking, inputs, count, ordering, magnitudes);
    default:
      return RankFour<0>(ranking, inputs, count, ordering, magnitudes);
  }
}

void PrecodeLanes4(const IntegerTreeParameters& block, const float* inputs,
                   int32_t count, uint8_t* ordering, uint8_t* magnitude) {
  CHECK_GE(count, 1);
  CHECK_LE(count, kMaxInputs);
  switch (count) {
    case 8:
      return PrecodeFour<8>(block, inputs, count, ordering, magnitude);
    case 10:
      return PrecodeFour<10>(block, inputs, count, ordering, magnitude);
    case 16:
      return PrecodeFour<16>(block, inputs, count, ordering, magnitude);
    case 20:
      return PrecodeFour<20>(block, inputs, count, ordering, magnitude);
    case 35:
      return PrecodeFour<35>(block, inputs, count, ordering, magnitude);
    default:
      return PrecodeFour<0>(block, inputs, count, ordering, magnitude);
  }
}

namespace {

typedef uint64_t Word2 __attribute__((vector_size(16)));

// Bytes 0 .. count - 1 (count <= 16) of `p` in a zeroed vector, reading no
// byte past them and never through memory: the head and the tail as
// overlapping words, the tail shifted down to drop the bytes they share
// (both targets are little-endian).
Byte16 LoadPrefix(const uint8_t* p, int32_t count) {
  uint64_t low = 0;
  uint64_t high = 0;
  if (count >= 8) {
    low = LoadUnaligned<uint64_t>(p);
    if (count > 8) {
      high = LoadUnaligned<uint64_t>(p + count - 8) >> (8 * (16 - count));
    }
  } else if (count >= 4) {
    const uint64_t tail = LoadUnaligned<uint32_t>(p + count - 4);
    low = LoadUnaligned<uint32_t>(p) | ((tail >> (8 * (8 - count))) << 32);
  } else {
    for (int32_t i = 0; i < count; ++i) low |= uint64_t{p[i]} << (8 * i);
  }
  const Word2 words = {low, high};
  return reinterpret_cast<const Byte16&>(words);
}

}  // namespace

void InterleaveLanes4(const uint8_t* first, const uint8_t* second,
                      int32_t count, uint8_t delta, uint8_t* out) {
  // Only `count` bytes of each input may be read.
  const Byte16 a = LoadPrefix(first, count);
  Byte16 b = LoadPrefix(second, count);
  b = b + delta;
  const Byte16 low = __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19,
                                             4, 20, 5, 21, 6, 22, 7, 23);
  const Byte16 high = __builtin_shufflevector(
      a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  // The caller's buffer holds 2 x 16 codes; bytes past 2 * count are
  // never read by a validated walk.
  StoreVector(out, low);
  StoreVector(out + 16, high);
}

void PrecodeBatchReference(const IntegerTreeParameters& block,
                           const float* inputs, int32_t count,
                           int32_t vectors, uint8_t* ordering,
                           uint8_t* magnitude) {
  CHECK_GE(count, 1);
  CHECK_LE(count, kMaxInputs);
  CHECK_GE(vectors, 0);
  CHECK_LE(vectors, kBatch);
  float one[kMaxInputs];
  for (int32_t v = 0; v < vectors; ++v) {
    for (int32_t k = 0; k < count; ++k) one[k] = inputs[k * kBatch + v];
    PrecodeReference(block, one, count, ordering + v * kMaxInputs,
                     magnitude + v * kMaxInputs);
  }
}

void PrecodeBatchLanes4(const IntegerTreeParameters& block,
                        const float* inputs, int32_t count, int32_t vectors,
                        uint8_t* ordering, uint8_t* magnitude) {
  CHECK_GE(count, 1);
  CHECK_LE(count, kMaxInputs);
  CHECK_GE(vectors, 0);
  CHECK_LE(vectors, kBatch);
  PrecodeBatchLanes<simd::Lanes4>(block, inputs, count, vectors, ordering,
                                  magnitude, PrecodeLanes4);
}

const IntegerTreeKernels& IntegerTreeKernelsForThisCpu() {
  // The four-lane forms use the baseline instruction set of both targets
  // (SSE2, NEON). For the interleave of at most 16 codes the plain loop
  // measured faster than assembling vectors without reading past the
  // codes, so the plain loop serves.
  static const IntegerTreeKernels kernels = [] {
    IntegerTreeKernels chosen = {PrecodeLanes4, InterleaveReference,
                                 PrecodeBatchLanes4};
#if defined(__x86_64__)
    if (CpuHasAvx2Fma()) {
      chosen.precode = PrecodeAvx2;
      chosen.precode_batch = PrecodeBatchAvx2;
    }
#endif
    return chosen;
  }();
  return kernels;
}

}  // namespace integer_tree_kernels
}  // namespace velmorra
