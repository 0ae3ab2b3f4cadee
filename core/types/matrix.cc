/*
 * Joins two rectangles by their inclusive edges: columns 0 to 3 and 6 to 7 give x 0, right 7,
 * width 8.
 */
#include "core/types/matrix.h"

namespace velmorra {

Rect rect_union(const Rect& a, const Rect& b) {
  const int32_t x = std::min(a.x, b.x);
  const int32_t y = std::min(a.y, b.y);
  const int32_t right =
      std::max(a.x + a.width - 1, b.x + b.width - 1);
  const int32_t bottom =
      std::max(a.y + a.height - 1, b.y + b.height - 1);
  return Rect{x, y, right - x + 1, bottom - y + 1};
}

}  // namespace velmorra
