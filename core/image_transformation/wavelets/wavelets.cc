/*
 * Turns full-resolution rectangles into half-resolution index rectangles and guards the sampling
 * and filter codes that reach the transforms. One axis rule does the rectangle work; the two-axis
 * form runs it on rows, then on columns, and as each pass touches only its own axis the order does
 * not affect the result.
 */
#include "core/image_transformation/wavelets/wavelets.h"

#include <cstdint>

#include "core/general/logging.h"

namespace velmorra {
namespace {

// First index and size of the coordinates of `parity` in [first, first +
// size - 1]. 64-bit intermediates keep extreme ranges from overflowing.
void SubsampleAxis(int32_t first, int32_t size, int parity, int32_t* new_first,
                   int32_t* new_size) {
  const int64_t start = first;
  int64_t last = start + size - 1;
  const int64_t first_index =
      (start & 1) != parity ? (start + 1) >> 1 : start >> 1;
  // Stepping back may put last before the first match, which is how an empty side gets size 0. For
  // first 4, size 1, parity 1: first_index is 5 >> 1 = 2, last drops to 3, last_index is 1, and
  // the size is 1 - 2 + 1 = 0.
  if ((last & 1) != parity) last -= 1;
  const int64_t last_index = last >> 1;
  *new_first = static_cast<int32_t>(first_index);
  *new_size = static_cast<int32_t>(last_index - first_index + 1);
}

}  // namespace

Rect SubbandRect(const Rect& rect, int x_parity, int y_parity) {
  return SubbandRectColumns(SubbandRectRows(rect, y_parity), x_parity);
}

Rect SubbandRectRows(const Rect& rect, int y_parity) {
  Rect result = rect;
  SubsampleAxis(rect.y, rect.height, y_parity, &result.y, &result.height);
  return result;
}

Rect SubbandRectColumns(const Rect& rect, int x_parity) {
  Rect result = rect;
  SubsampleAxis(rect.x, rect.width, x_parity, &result.x, &result.width);
  return result;
}

namespace wavelets {

int SubsamplingShift(int32_t sampling, int32_t level) {
  switch (sampling) {
    case CRITICAL_SAMPLING:
      return level;
    case L2_OVERCOMPLETE:
      return 1;
    case FULL_OVERCOMPLETE:
      return 0;
    default:
      LOG(FATAL) << ": sampling is " << sampling;
  }
}

void CheckImplementedFilter(int32_t filter) {
  CHECK_EQ(static_cast<int>(filter), static_cast<int>(SYMMETRIC_4_4));
}

}  // namespace wavelets
}  // namespace velmorra
