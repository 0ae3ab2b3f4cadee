// The engine rectangle of a stored proto::Rect: x and y from the top-left
// point's integer fields, width and height from the size's integer fields.
// Absent sub-messages read as zeros.
#ifndef CORE_TYPES_GEOMETRY_RECT_FROM_PROTO_H_
#define CORE_TYPES_GEOMETRY_RECT_FROM_PROTO_H_

#include "core/types/geometry/rect.pb.h"
#include "core/types/matrix.h"

namespace velmorra {

inline Rect RectFromProto(const proto::Rect& rect) {
  return Rect{rect.top_left().x_int(), rect.top_left().y_int(),
              rect.size().width_int(), rect.size().height_int()};
}

}  // namespace velmorra

#endif  // CORE_TYPES_GEOMETRY_RECT_FROM_PROTO_H_
