// The bodies of the byte response-map kernels, written once over a float
// vector type and a byte-shuffle policy, for the files that build the forms
// (byte_response_map_kernels.cc and x86/byte_response_map_kernels_avx2.cc).
// Everything is in an unnamed namespace, so each including file compiles
// its own copy with its own flags. Internal to those files.
#ifndef CORE_DETECTION_MODELS_BYTE_RESPONSE_MAP_KERNELS_LANES_H_
#define CORE_DETECTION_MODELS_BYTE_RESPONSE_MAP_KERNELS_LANES_H_

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/detection/models/byte_response_map_kernels.h"
#include "core/simd/lanes4.h"

namespace velmorra {
namespace byte_response_map {
namespace {

typedef uint8_t Bytes16 __attribute__((vector_size(16)));
typedef uint16_t Words16 __attribute__((vector_size(32)));
typedef int32_t Integers16 __attribute__((vector_size(64)));
typedef float Floats16 __attribute__((vector_size(64)));

// The index of the first of `count` thresholds that `sample` is below,
// `count` when it is below none (a NaN is below none).
inline int32_t FirstBelow(float sample, const float* thresholds,
                          int32_t count) {
  int32_t index = count;
  for (int32_t k = count - 1; k >= 0; --k) {
    if (sample < thresholds[k]) index = k;
  }
  return index;
}

inline void QuantizeOnePlain(const float* samples, int32_t count,
                             const float* thresholds, uint8_t* codes) {
  for (int32_t i = 0; i < count; ++i) {
    codes[i] = static_cast<uint8_t>(FirstBelow(samples[i], thresholds, 12));
  }
}

inline void QuantizeThreePlain(const float* first, const float* second,
                               const float* third, int32_t count,
                               const float* thresholds, uint8_t* codes) {
  for (int32_t i = 0; i < count; ++i) {
    const int32_t b0 = FirstBelow(first[i], thresholds, 4);
    const int32_t b1 = FirstBelow(second[i], thresholds + 4, 4);
    const int32_t b2 = FirstBelow(third[i], thresholds + 8, 4);
    codes[i] = static_cast<uint8_t>(b0 + 5 * b1 + 25 * b2);
  }
}

// The first-below index of every lane, selected from the last threshold
// down as FirstBelow does.
template <typename V>
inline simd::MaskOf<V> FirstBelowLanes(V samples, const float* thresholds,
                                       int32_t count) {
  using Mask = simd::MaskOf<V>;
  Mask index = Mask{} + count;
  for (int32_t k = count - 1; k >= 0; --k) {
    const Mask below = samples < simd::SplatLanes<V>(thresholds[k]);
    index = (below & (Mask{} + k)) | (~below & index);
  }
  return index;
}

template <typename V>
void QuantizeOneLanes(const float* samples, int32_t count,
                      const float* thresholds, uint8_t* codes) {
  constexpr int32_t kLanes = simd::LaneCount<V>();
  int32_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    const auto index =
        FirstBelowLanes(simd::LoadLanes<V>(samples + i), thresholds, 12);
    for (int32_t l = 0; l < kLanes; ++l) {
      codes[i + l] = static_cast<uint8_t>(index[l]);
    }
  }
  QuantizeOnePlain(samples + i, count - i, thresholds, codes + i);
}

template <typename V>
void QuantizeThreeLanes(const float* first, const float* second,
                        const float* third, int32_t count,
                        const float* thresholds, uint8_t* codes) {
  constexpr int32_t kLanes = simd::LaneCount<V>();
  int32_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    const auto b0 =
        FirstBelowLanes(simd::LoadLanes<V>(first + i), thresholds, 4);
    const auto b1 =
        FirstBelowLanes(simd::LoadLanes<V>(second + i), thresholds + 4, 4);
    const auto b2 =
        FirstBelowLanes(simd::LoadLanes<V>(third + i), thresholds + 8, 4);
    const auto code = b0 + 5 * b1 + 25 * b2;
    for (int32_t l = 0; l < kLanes; ++l) {
      codes[i + l] = static_cast<uint8_t>(code[l]);
    }
  }
  QuantizeThreePlain(first + i, second + i, third + i, count - i, thresholds,
                     codes + i);
}

// One window at a time, every entry read through its grid cell's pointer:
// the reference of both code sizes, and the large-code form of all.
template <int32_t W, int32_t H>
void WindowSumsPlain(const WindowSumJob& job) {
  const float scale = job.scale;
  for (int32_t y = 0; y < job.position_rows; ++y) {
    float* out = job.out + y * job.out_stride;
    for (int32_t x = 0; x < job.position_columns; ++x) {
      uint32_t sum = 0;
      for (int32_t r = 0; r < H; ++r) {
        const uint8_t* codes = job.codes + (y + r) * job.code_stride + x;
        for (int32_t c = 0; c < W; ++c) {
          sum += job.entries[r * W + c][codes[c]];
        }
      }
      out[x] = job.offset_term + scale * static_cast<float>(sum);
    }
  }
}

// Sixteen positions at a time: each grid cell's table looked up by sixteen
// code indices with one shuffle, summed in 16-bit lanes (at most 80 x 255).
template <int32_t W, int32_t H, typename Shuffle>
void SmallCodeWindowSumsLanes(const WindowSumJob& job) {
  const Floats16 offset = Floats16{} + job.offset_term;
  const Floats16 scale = Floats16{} + job.scale;
  for (int32_t y = 0; y < job.position_rows; ++y) {
    float* out = job.out + y * job.out_stride;
    for (int32_t x0 = 0; x0 < job.position_columns; x0 += 16) {
      Words16 sum = {};
      for (int32_t r = 0; r < H; ++r) {
        const uint8_t* codes = job.codes + (y + r) * job.code_stride + x0;
        for (int32_t c = 0; c < W; ++c) {
          Bytes16 index;
          std::memcpy(&index, codes + c, sizeof(index));
          Bytes16 table;
          std::memcpy(&table, job.tables[r * W + c], sizeof(table));
          sum += __builtin_convertvector(Shuffle::Apply(table, index), Words16);
        }
      }
      const Floats16 sums = __builtin_convertvector(
          __builtin_convertvector(sum, Integers16), Floats16);
      const Floats16 response = offset + scale * sums;
      float values[16];
      std::memcpy(values, &response, sizeof(values));
      const int32_t count = std::min<int32_t>(16, job.position_columns - x0);
      std::memcpy(out + x0, values, sizeof(float) * count);
    }
  }
}

#define VELMORRA_SHAPES_OF_WIDTH(KERNEL, W, ...)                            \
  KERNEL<W, 5, ##__VA_ARGS__>, KERNEL<W, 6, ##__VA_ARGS__>,                 \
      KERNEL<W, 7, ##__VA_ARGS__>, KERNEL<W, 8, ##__VA_ARGS__>,             \
      KERNEL<W, 9, ##__VA_ARGS__>, KERNEL<W, 10, ##__VA_ARGS__>
// The 30 instances of a kernel template, in ShapeIndex order.
#define VELMORRA_ALL_SHAPES(KERNEL, ...)                                    \
  {VELMORRA_SHAPES_OF_WIDTH(KERNEL, 4, ##__VA_ARGS__),                      \
   VELMORRA_SHAPES_OF_WIDTH(KERNEL, 5, ##__VA_ARGS__),                      \
   VELMORRA_SHAPES_OF_WIDTH(KERNEL, 6, ##__VA_ARGS__),                      \
   VELMORRA_SHAPES_OF_WIDTH(KERNEL, 7, ##__VA_ARGS__),                      \
   VELMORRA_SHAPES_OF_WIDTH(KERNEL, 8, ##__VA_ARGS__)}

}  // namespace
}  // namespace byte_response_map
}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_BYTE_RESPONSE_MAP_KERNELS_LANES_H_
