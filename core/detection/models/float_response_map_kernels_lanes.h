// The bodies of the float response-map window sums, written once over a
// float vector type and a lookup policy, for the files that build the forms
// (float_response_map_kernels.cc and x86/float_response_map_kernels_avx2.cc).
// Everything is in an unnamed namespace, so each including file compiles
// its own copy with its own flags. Internal to those files.
#ifndef CORE_DETECTION_MODELS_FLOAT_RESPONSE_MAP_KERNELS_LANES_H_
#define CORE_DETECTION_MODELS_FLOAT_RESPONSE_MAP_KERNELS_LANES_H_

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/detection/models/float_response_map_kernels.h"
#include "core/general/io/unaligned_load.h"

namespace velmorra {
namespace float_response_map {
namespace {

// The small codes' tables: cell `cell`'s entry of code index i.
struct CopiedTables {
  const float* tables;
  float Entry(int32_t cell, uint8_t index) const {
    return tables[cell * kSmallTableStride + index];
  }
  const float* Table(int32_t cell) const {
    return tables + cell * kSmallTableStride;
  }
};

// The large codes' entries where the file holds them.
struct EntriesInPlace {
  const float* const* entries;
  float Entry(int32_t cell, uint8_t index) const {
    return LoadUnaligned(entries[cell], index);
  }
  const float* Table(int32_t cell) const { return entries[cell]; }
};

// One window at a time: the reference of both code sizes.
template <int32_t W, int32_t H, typename Cells>
void WindowSumsPlain(const WindowSumJob& job, const Cells& cells) {
  for (int32_t y = 0; y < job.position_rows; ++y) {
    float* out = job.out + y * job.out_stride;
    for (int32_t x = 0; x < job.position_columns; ++x) {
      float sum = 0.0f;
      for (int32_t r = 0; r < H; ++r) {
        const uint8_t* codes = job.codes + (y + r) * job.code_stride + x;
        for (int32_t c = 0; c < W; ++c) {
          sum += cells.Entry(r * W + c, codes[c]);
        }
      }
      out[x] = sum;
    }
  }
}

template <int32_t W, int32_t H>
void SmallCodeWindowSumsPlain(const WindowSumJob& job) {
  WindowSumsPlain<W, H>(job, CopiedTables{job.tables});
}

template <int32_t W, int32_t H>
void LargeCodeWindowSumsPlain(const WindowSumJob& job) {
  WindowSumsPlain<W, H>(job, EntriesInPlace{job.entries});
}

// A lane per position: lane l of a vector holds position x0 + l, and its
// sum takes the cells in the reference's order. Lookup::Apply(table,
// codes) gives the entry of index codes[l] of `table` in every lane l.
template <int32_t W, int32_t H, typename V, typename Lookup, typename Cells>
void WindowSumsLanes(const WindowSumJob& job, const Cells& cells) {
  constexpr int32_t kLanes = sizeof(V) / sizeof(float);
  for (int32_t y = 0; y < job.position_rows; ++y) {
    float* out = job.out + y * job.out_stride;
    for (int32_t x0 = 0; x0 < job.position_columns; x0 += kLanes) {
      V sum = {};
      for (int32_t r = 0; r < H; ++r) {
        const uint8_t* codes = job.codes + (y + r) * job.code_stride + x0;
        for (int32_t c = 0; c < W; ++c) {
          sum += Lookup::Apply(cells.Table(r * W + c), codes + c);
        }
      }
      float values[kLanes];
      std::memcpy(values, &sum, sizeof(values));
      const int32_t count = std::min(kLanes, job.position_columns - x0);
      std::memcpy(out + x0, values, sizeof(float) * count);
    }
  }
}

// The lookup of the baseline: one load per lane (any alignment).
template <typename V>
struct LaneByLane {
  static V Apply(const float* table, const uint8_t* codes) {
    constexpr int32_t kLanes = sizeof(V) / sizeof(float);
    V v = {};
    for (int32_t l = 0; l < kLanes; ++l) v[l] = LoadUnaligned(table, codes[l]);
    return v;
  }
};

}  // namespace
}  // namespace float_response_map
}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_FLOAT_RESPONSE_MAP_KERNELS_LANES_H_
