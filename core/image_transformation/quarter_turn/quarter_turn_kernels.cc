#include "core/image_transformation/quarter_turn/quarter_turn_kernels.h"

#include <algorithm>
#include <cstring>

#include "core/simd/lanes4.h"

namespace velmorra {
namespace {

using simd::Lanes4;
using simd::Store4;
using simd::Transpose4;

// Source rows y0..y1 - 1 and columns x0..x1 - 1 of a turn, one cell at a
// time: the reference over the whole image, the four-lane form over the
// strips its blocks leave.
void TurnCounterClockwiseRegion(const uint8_t* bytes, int32_t width,
                                int32_t y0, int32_t y1, int32_t x0, int32_t x1,
                                float* out, int64_t out_stride) {
  for (int32_t x = x0; x < x1; ++x) {
    float* to = out + (int64_t{width} - 1 - x) * out_stride;
    for (int32_t y = y0; y < y1; ++y) {
      to[y] = static_cast<float>(bytes[int64_t{y} * width + x]);
    }
  }
}

void TurnClockwiseRegion(const uint8_t* bytes, int32_t width, int32_t height,
                         int32_t y0, int32_t y1, int32_t x0, int32_t x1,
                         float* out, int64_t out_stride) {
  for (int32_t x = x0; x < x1; ++x) {
    float* to = out + int64_t{x} * out_stride;
    for (int32_t y = y0; y < y1; ++y) {
      to[height - 1 - y] = static_cast<float>(bytes[int64_t{y} * width + x]);
    }
  }
}

void TurnCounterClockwiseReference(const uint8_t* bytes, int32_t width,
                                   int32_t height, float* out,
                                   int64_t out_stride) {
  TurnCounterClockwiseRegion(bytes, width, 0, height, 0, width, out,
                             out_stride);
}

void TurnClockwiseReference(const uint8_t* bytes, int32_t width,
                            int32_t height, float* out, int64_t out_stride) {
  TurnClockwiseRegion(bytes, width, height, 0, height, 0, width, out,
                      out_stride);
}

// Source cells of a tile: the bytes it reads (kTile lines of kTile bytes)
// and the floats it writes (kTile rows of kTile floats, 16 KiB) stay in
// the first-level cache, so each cache line is fetched once.
constexpr int32_t kTile = 64;

typedef uint8_t Bytes4 __attribute__((vector_size(4)));

inline Lanes4 LoadBytes4(const uint8_t* p) {
  Bytes4 b;
  std::memcpy(&b, p, sizeof(b));
  return __builtin_convertvector(b, Lanes4);
}

void TurnCounterClockwiseLanes4(const uint8_t* bytes, int32_t width,
                                int32_t height, float* out,
                                int64_t out_stride) {
  const int32_t height4 = height - height % 4;
  const int32_t width4 = width - width % 4;
  for (int32_t ty = 0; ty < height4; ty += kTile) {
    const int32_t ty1 = std::min(ty + kTile, height4);
    for (int32_t tx = 0; tx < width4; tx += kTile) {
      const int32_t tx1 = std::min(tx + kTile, width4);
      for (int32_t x = tx; x < tx1; x += 4) {
        // Turned row width - 1 - x - k holds source column x + k.
        float* to = out + (int64_t{width} - 1 - x) * out_stride;
        for (int32_t y = ty; y < ty1; y += 4) {
          const uint8_t* from = bytes + int64_t{y} * width + x;
          Lanes4 v[4] = {LoadBytes4(from), LoadBytes4(from + width),
                         LoadBytes4(from + 2 * int64_t{width}),
                         LoadBytes4(from + 3 * int64_t{width})};
          Transpose4(v);
          for (int k = 0; k < 4; ++k) Store4(to - k * out_stride + y, v[k]);
        }
      }
    }
  }
  TurnCounterClockwiseRegion(bytes, width, 0, height4, width4, width, out,
                             out_stride);
  TurnCounterClockwiseRegion(bytes, width, height4, height, 0, width, out,
                             out_stride);
}

void TurnClockwiseLanes4(const uint8_t* bytes, int32_t width, int32_t height,
                         float* out, int64_t out_stride) {
  const int32_t height4 = height - height % 4;
  const int32_t width4 = width - width % 4;
  for (int32_t ty = 0; ty < height4; ty += kTile) {
    const int32_t ty1 = std::min(ty + kTile, height4);
    for (int32_t tx = 0; tx < width4; tx += kTile) {
      const int32_t tx1 = std::min(tx + kTile, width4);
      for (int32_t x = tx; x < tx1; x += 4) {
        float* to = out + int64_t{x} * out_stride;
        for (int32_t y = ty; y < ty1; y += 4) {
          // The lines are taken bottom up, so that after the transpose
          // lane i of turned row x + k is source row y + 3 - i, turned
          // column height - 4 - y + i.
          const uint8_t* from = bytes + int64_t{y} * width + x;
          Lanes4 v[4] = {LoadBytes4(from + 3 * int64_t{width}),
                         LoadBytes4(from + 2 * int64_t{width}),
                         LoadBytes4(from + width), LoadBytes4(from)};
          Transpose4(v);
          for (int k = 0; k < 4; ++k) {
            Store4(to + k * out_stride + (height - 4 - y), v[k]);
          }
        }
      }
    }
  }
  TurnClockwiseRegion(bytes, width, height, 0, height4, width4, width, out,
                      out_stride);
  TurnClockwiseRegion(bytes, width, height, height4, height, 0, width, out,
                      out_stride);
}

const QuarterTurnKernels kReference = {"Reference",
                                       TurnCounterClockwiseReference,
                                       TurnClockwiseReference};
const QuarterTurnKernels kLanes4 = {"Lanes4", TurnCounterClockwiseLanes4,
                                    TurnClockwiseLanes4};

}  // namespace

const QuarterTurnKernels& QuarterTurnKernelsReference() { return kReference; }

const QuarterTurnKernels& QuarterTurnKernelsLanes4() { return kLanes4; }

std::vector<const QuarterTurnKernels*> QuarterTurnKernelsRunnableHere() {
  return {&kReference, &kLanes4};
}

const QuarterTurnKernels& QuarterTurnKernelsForThisCpu() { return kLanes4; }

}  // namespace velmorra
