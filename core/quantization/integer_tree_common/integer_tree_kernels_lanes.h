// The body of the batched method-10 precode, written once over a float
// vector type, for the files that build its forms (integer_tree_kernels.cc
// with four lanes, x86/integer_tree_kernels_avx2.cc with eight), and the
// sorting networks both use. Each lane is one input vector and does, in
// order, the operations of PrecodeReference on it: standardise, project
// (each output's products added in ascending k from 0.0f), rank through
// the network on (magnitude bits, index) keys, divide and code the
// magnitudes. No lane reads another's values, so the bits are the plain
// form's on every input. Everything is in an unnamed namespace, so each
// including file compiles its own copy with its own flags. Internal to
// those files.
#ifndef CORE_QUANTIZATION_INTEGER_TREE_COMMON_INTEGER_TREE_KERNELS_LANES_H_
#define CORE_QUANTIZATION_INTEGER_TREE_COMMON_INTEGER_TREE_KERNELS_LANES_H_

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/quantization/integer_tree_common/integer_tree_kernels.h"
#include "core/simd/lanes4.h"

namespace velmorra {
namespace integer_tree_kernels {
namespace {

// One float of an array that may lie at any address in a mapping. A copy
// of its own rather than the shared template, so that no copy compiled
// with wider instructions can stand in for the baseline one at link time.
inline float FloatAt(const float* p, int32_t i) {
  float value;
  std::memcpy(&value, p + i, sizeof(value));
  return value;
}

// Batcher's odd-even merge sort for any element count: the comparators of
// the next power of two that touch only the first `count` elements. Built
// at compile time.
struct Network {
  int32_t size = 0;
  uint8_t first[256] = {};
  uint8_t second[256] = {};
};

constexpr Network MakeNetwork(int32_t count) {
  Network network;
  for (int32_t p = 1; p < count; p <<= 1) {
    for (int32_t k = p; k >= 1; k >>= 1) {
      for (int32_t j = k % p; j + k < count; j += 2 * k) {
        for (int32_t i = 0; i < k && i + j + k < count; ++i) {
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
            network.first[network.size] = static_cast<uint8_t>(i + j);
            network.second[network.size] = static_cast<uint8_t>(i + j + k);
            ++network.size;
          }
        }
      }
    }
  }
  return network;
}

template <int32_t N>
struct NetworkOf {
  static constexpr Network kNetwork = MakeNetwork(N);
};

// One key per rank position, for a single vector: the larger first.
template <int32_t First, int32_t Second>
inline void CompareExchange(uint64_t* keys) {
  const uint64_t a = keys[First];
  const uint64_t b = keys[Second];
  keys[First] = a > b ? a : b;
  keys[Second] = a > b ? b : a;
}

// The comparators expanded with constant indices, so that the keys can
// live in registers.
template <int32_t N, size_t... C>
inline void ApplyNetwork(uint64_t* keys, std::index_sequence<C...>) {
  (CompareExchange<NetworkOf<N>::kNetwork.first[C],
                   NetworkOf<N>::kNetwork.second[C]>(keys),
   ...);
}

// The keys of one rank position in every lane: the magnitude bits (sign
// cleared, so a signed comparison orders them) and below them a tag, the
// complement of the index shifted up by one with the sign flag in bit 0.
// The larger key is the larger magnitude and among equal magnitudes the
// smaller index, as the stable sort of the plain form orders them; no two
// keys of a lane share an index, so the tags never tie.
template <typename Mask>
struct LaneKeys {
  Mask magnitude;
  Mask tag;
};

template <int32_t First, int32_t Second, typename Mask>
inline void CompareExchangeLanes(LaneKeys<Mask>* keys) {
  const LaneKeys<Mask> a = keys[First];
  const LaneKeys<Mask> b = keys[Second];
  const Mask a_first = (a.magnitude > b.magnitude) |
                       ((a.magnitude == b.magnitude) & (a.tag > b.tag));
  keys[First].magnitude = a_first ? a.magnitude : b.magnitude;
  keys[First].tag = a_first ? a.tag : b.tag;
  keys[Second].magnitude = a_first ? b.magnitude : a.magnitude;
  keys[Second].tag = a_first ? b.tag : a.tag;
}

template <int32_t N, typename Mask, size_t... C>
inline void ApplyNetworkLanes(LaneKeys<Mask>* keys,
                              std::index_sequence<C...>) {
  (CompareExchangeLanes<NetworkOf<N>::kNetwork.first[C],
                        NetworkOf<N>::kNetwork.second[C]>(keys),
   ...);
}

using PrecodeForm = void (*)(const IntegerTreeParameters&, const float*,
                             int32_t, uint8_t*, uint8_t*);

// Precodes the vectors of lanes 0 .. LaneCount<V>() - 1 of `inputs`
// (input k of lane v at inputs[k * kBatch + v]); lane v's codes go to
// ordering and magnitude + v * kMaxInputs, the first `vectors` lanes only.
// N is 8, 10, 16 or 20.
template <typename V, int32_t N>
void PrecodeLanesOf(const IntegerTreeParameters& block, const float* inputs,
                    int32_t vectors, uint8_t* ordering, uint8_t* magnitude) {
  using Mask = simd::MaskOf<V>;
  typedef double Wide __attribute__((vector_size(2 * sizeof(V))));
  constexpr int32_t kLanes = simd::LaneCount<V>();

  V x[N];
  for (int32_t k = 0; k < N; ++k) {
    x[k] = simd::LoadLanes<V>(inputs + k * kBatch);
  }
  if (block.use_coefficient_normalization) {
    const float* mean = block.coefficient_mean.data();
    const float* scale = block.coefficient_scale_factor.data();
    for (int32_t k = 0; k < N; ++k) {
      x[k] = (x[k] - simd::SplatLanes<V>(FloatAt(mean, k))) *
             simd::SplatLanes<V>(FloatAt(scale, k));
    }
  }

  // Outputs in groups whose sums advance together through k, so that the
  // chains of additions are independent; each output still adds its
  // products in ascending k from 0.0f.
  constexpr int32_t kGroup = N % 8 == 0 ? 8 : 10;
  static_assert(N % kGroup == 0, "N is 8, 10, 16 or 20");
  LaneKeys<Mask> keys[N];
  const V zero = V{};
  for (int32_t j0 = 0; j0 < N; j0 += kGroup) {
    const float* rows[kGroup];
    V sum[kGroup];
    for (int32_t g = 0; g < kGroup; ++g) {
      rows[g] = block.linear_transform.row(j0 + g);
      sum[g] = zero;
    }
    for (int32_t k = 0; k < N; ++k) {
#pragma GCC unroll 10
      for (int32_t g = 0; g < kGroup; ++g) {
        sum[g] = sum[g] + simd::SplatLanes<V>(FloatAt(rows[g], k)) * x[k];
      }
    }
    for (int32_t g = 0; g < kGroup; ++g) {
      const int32_t j = j0 + g;
      const Mask bits = reinterpret_cast<Mask>(sum[g]);
      keys[j].magnitude = bits & (Mask{} + 0x7FFFFFFF);
      keys[j].tag = (Mask{} + static_cast<int32_t>((0xFFFFu - j) << 1)) |
                    ((sum[g] < zero) & (Mask{} + 1));
    }
  }
  ApplyNetworkLanes<N>(keys,
                       std::make_index_sequence<NetworkOf<N>::kNetwork.size>());

  // Ordering codes and the ranked magnitudes.
  V by_rank[N];
  for (int32_t r = 0; r < N; ++r) {
    const Mask index = (Mask{} + 0xFFFF) - (keys[r].tag >> 1);
    const Mask code = index + ((keys[r].tag & (Mask{} + 1)) * N);
    for (int32_t lane = 0; lane < vectors && lane < kLanes; ++lane) {
      ordering[lane * kMaxInputs + r] = static_cast<uint8_t>(code[lane]);
    }
    by_rank[r] = reinterpret_cast<V>(keys[r].magnitude);
  }

  const bool relative = block.precode_meta_data.uses_relative_magnitudes();
  const float* min_values = block.precode_meta_data.min_float_values.data();
  const float* inverse_intervals =
      block.precode_meta_data.inverse_intervals.data();
  const V top = simd::SplatLanes<V>(255.0f);
  for (int32_t r = 0; r < N; ++r) {
    const V coded = (relative && r > 0) ? by_rank[r] / by_rank[r - 1]
                                        : by_rank[r];
    const V scaled =
        (coded - simd::SplatLanes<V>(FloatAt(min_values, r))) *
        simd::SplatLanes<V>(FloatAt(inverse_intervals, r));
    const Wide widened = __builtin_convertvector(scaled, Wide) + 1.0001;
    V sum = __builtin_convertvector(widened, V);
    // The comparisons are false for NaN, which thus becomes 0.
    sum = sum > top ? top : sum;
    sum = sum >= zero ? sum : zero;
    const Mask codes = __builtin_convertvector(sum, Mask);
    for (int32_t lane = 0; lane < vectors && lane < kLanes; ++lane) {
      magnitude[lane * kMaxInputs + r] = static_cast<uint8_t>(codes[lane]);
    }
  }
}

// Every vector of a batch, kLanes at a time; where fewer than four are
// left (most calls of a cascade's later stages see one or two candidates)
// they go one at a time through `single`, which measured faster for them
// (bench/integer_tree_bench.cc) and gives the same bits.
template <typename V, int32_t N>
void PrecodeBatchOf(const IntegerTreeParameters& block, const float* inputs,
                    int32_t vectors, uint8_t* ordering, uint8_t* magnitude,
                    PrecodeForm single) {
  constexpr int32_t kLanes = simd::LaneCount<V>();
  constexpr int32_t kFewest = 4;
  int32_t first = 0;
  for (; vectors - first >= kLanes; first += kLanes) {
    PrecodeLanesOf<V, N>(block, inputs + first, kLanes,
                         ordering + first * kMaxInputs,
                         magnitude + first * kMaxInputs);
  }
  const int32_t left = vectors - first;
  if (left >= kFewest) {
    // The empty lanes repeat the last vector, so that no lane reads a
    // column the caller did not fill.
    float padded[N * kBatch];
    for (int32_t k = 0; k < N; ++k) {
      for (int32_t lane = 0; lane < kLanes; ++lane) {
        padded[k * kBatch + lane] =
            inputs[k * kBatch + first + (lane < left ? lane : left - 1)];
      }
    }
    PrecodeLanesOf<V, N>(block, padded, left, ordering + first * kMaxInputs,
                         magnitude + first * kMaxInputs);
    first = vectors;
  }
  float one[N];
  for (int32_t v = first; v < vectors; ++v) {
    for (int32_t k = 0; k < N; ++k) one[k] = inputs[k * kBatch + v];
    single(block, one, N, ordering + v * kMaxInputs,
           magnitude + v * kMaxInputs);
  }
}

// The batched precode over V for the counts with networks; every other
// count goes through `single` vector by vector.
template <typename V>
void PrecodeBatchLanes(const IntegerTreeParameters& block, const float* inputs,
                       int32_t count, int32_t vectors, uint8_t* ordering,
                       uint8_t* magnitude, PrecodeForm single) {
  switch (count) {
    case 8:
      return PrecodeBatchOf<V, 8>(block, inputs, vectors, ordering, magnitude,
                                  single);
    case 10:
      return PrecodeBatchOf<V, 10>(block, inputs, vectors, ordering,
                                   magnitude, single);
    case 16:
      return PrecodeBatchOf<V, 16>(block, inputs, vectors, ordering,
                                   magnitude, single);
    case 20:
      return PrecodeBatchOf<V, 20>(block, inputs, vectors, ordering,
                                   magnitude, single);
    default:
      break;
  }
  float one[kMaxInputs];
  for (int32_t v = 0; v < vectors; ++v) {
    for (int32_t k = 0; k < count; ++k) one[k] = inputs[k * kBatch + v];
    single(block, one, count, ordering + v * kMaxInputs,
           magnitude + v * kMaxInputs);
  }
}

}  // namespace
}  // namespace integer_tree_kernels
}  // namespace velmorra

#endif  // CORE_QUANTIZATION_INTEGER_TREE_COMMON_INTEGER_TREE_KERNELS_LANES_H_
