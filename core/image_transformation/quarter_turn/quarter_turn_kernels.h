// Quarter turns of a byte image into a float matrix, in a plain reference
// form and a portable four-lane form (core/simd/lanes4.h) that turns 4 x 4
// blocks in registers inside cache-sized tiles. A byte converts to a float
// exactly, so every form gives the same bits.
//
// The source is `width` x `height` bytes, row after row. The turned image
// has `width` rows of `height` floats, written at out + r * out_stride + c
// for r in 0..width - 1, c in 0..height - 1; nothing else of `out` is
// touched. The caller guarantees width, height >= 1, out_stride >= height,
// and that the memory it passed holds what is read and written. Pure
// functions, callable from any thread.
#ifndef CORE_IMAGE_TRANSFORMATION_QUARTER_TURN_QUARTER_TURN_KERNELS_H_
#define CORE_IMAGE_TRANSFORMATION_QUARTER_TURN_QUARTER_TURN_KERNELS_H_

#include <cstdint>
#include <vector>

namespace velmorra {

// One form of every kernel.
struct QuarterTurnKernels {
  // "Reference", "Lanes4".
  const char* name;

  // A quarter turn counter-clockwise: out(r, c) = in(c, width - 1 - r),
  // turned row r being source column width - 1 - r read top to bottom.
  void (*turn_counter_clockwise)(const uint8_t* bytes, int32_t width,
                                 int32_t height, float* out,
                                 int64_t out_stride);
  // A quarter turn clockwise: out(r, c) = in(height - 1 - c, r), turned
  // row r being source column r read bottom to top.
  void (*turn_clockwise)(const uint8_t* bytes, int32_t width, int32_t height,
                         float* out, int64_t out_stride);
};

// The plain loops that read like the turn.
const QuarterTurnKernels& QuarterTurnKernelsReference();
// 4 x 16 byte blocks turned as 4 x 4 lanes, on every processor.
const QuarterTurnKernels& QuarterTurnKernelsLanes4();

// Every form this processor can run, the reference first.
std::vector<const QuarterTurnKernels*> QuarterTurnKernelsRunnableHere();

// The fastest form of this processor, chosen once.
const QuarterTurnKernels& QuarterTurnKernelsForThisCpu();

}  // namespace velmorra

#endif  // CORE_IMAGE_TRANSFORMATION_QUARTER_TURN_QUARTER_TURN_KERNELS_H_
