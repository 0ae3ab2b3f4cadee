#include "core/detection/models/detection_model.h"

namespace velmorra {
}  // namespace velmorra
