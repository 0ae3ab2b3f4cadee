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

typedef int32_t Ints4 __attribute__((vector_size(16)));
typedef uint32_t Words4 __attribute__((vector_size(16)));

// Sixteen bytes p[0..15] as four float vectors: lane q of v[k] is p[4q + k].
// Shifts and masks of 32-bit lanes, then an integer conversion: a vector
// instruction each on both targets, where a byte-to-float conversion or a
// byte shuffle goes lane by lane without SSSE3. Both targets are
// little-endian.
inline void LoadBytes16(const uint8_t* p, Lanes4* v) {
  Words4 words;
  std::memcpy(&words, p, sizeof(words));
  for (int k = 0; k < 4; ++k) {
    const Words4 byte = (words >> (8 * k)) & 0xffu;
    v[k] = __builtin_convertvector(reinterpret_cast<Ints4>(byte), Lanes4);
  }
}

// Source rows y..y + 3, columns x..x + 15 as four 4 x 4 blocks: after the
// call, lane i of block[q][k] is the cell of source row y + i (y + 3 - i
// when `bottom_up`), column x + 4q + k.
inline void LoadTransposedBlocks(const uint8_t* from, int64_t width,
                                 bool bottom_up, Lanes4 block[4][4]) {
  Lanes4 line[4][4];
  for (int i = 0; i < 4; ++i) {
    LoadBytes16(from + (bottom_up ? 3 - i : i) * width, line[i]);
  }
  for (int k = 0; k < 4; ++k) {
    Lanes4 t[4] = {line[0][k], line[1][k], line[2][k], line[3][k]};
    Transpose4(t);
    for (int q = 0; q < 4; ++q) block[q][k] = t[q];
  }
}

// Blocks of 4 source rows by 16 source columns, in tiles of kTile x kTile.
// Source column x lands in turned row width - 1 - x counter-clockwise, x
// clockwise; source rows y..y + 3 in turned columns y..y + 3, or, taken
// bottom up, height - 4 - y..height - 1 - y clockwise.
void TurnBlocksLanes4(const uint8_t* bytes, int32_t width, int32_t height,
                      int32_t height4, int32_t width16, bool clockwise,
                      float* out, int64_t out_stride) {
  const int64_t row_step = clockwise ? out_stride : -out_stride;
  for (int32_t ty = 0; ty < height4; ty += kTile) {
    const int32_t ty1 = std::min(ty + kTile, height4);
    for (int32_t tx = 0; tx < width16; tx += kTile) {
      const int32_t tx1 = std::min(tx + kTile, width16);
      for (int32_t x = tx; x < tx1; x += 16) {
        float* to =
            out + (clockwise ? x : int64_t{width} - 1 - x) * out_stride;
        for (int32_t y = ty; y < ty1; y += 4) {
          Lanes4 block[4][4];
          LoadTransposedBlocks(bytes + int64_t{y} * width + x, width,
                               clockwise, block);
          const int32_t column = clockwise ? height - 4 - y : y;
          for (int j = 0; j < 16; ++j) {
            Store4(to + j * row_step + column, block[j / 4][j % 4]);
          }
        }
      }
    }
  }
}

// The strips beyond the last whole block go cell by cell.
void TurnCounterClockwiseLanes4(const uint8_t* bytes, int32_t width,
                                int32_t height, float* out,
                                int64_t out_stride) {
  const int32_t height4 = height - height % 4;
  const int32_t width16 = width - width % 16;
  TurnBlocksLanes4(bytes, width, height, height4, width16, false, out,
                   out_stride);
  TurnCounterClockwiseRegion(bytes, width, 0, height4, width16, width, out,
                             out_stride);
  TurnCounterClockwiseRegion(bytes, width, height4, height, 0, width, out,
                             out_stride);
}

void TurnClockwiseLanes4(const uint8_t* bytes, int32_t width, int32_t height,
                         float* out, int64_t out_stride) {
  const int32_t height4 = height - height % 4;
  const int32_t width16 = width - width % 16;
  TurnBlocksLanes4(bytes, width, height, height4, width16, true, out,
                   out_stride);
  TurnClockwiseRegion(bytes, width, height, 0, height4, width16, width, out,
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
