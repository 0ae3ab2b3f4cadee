/*
 * Reports which of a model's two preprocessing blocks accept a given yaw, as bit 0 and bit 1 of a
 * mask.
 */
#include "core/recognition/recognition_types.h"

#include "core/general/logging.h"
#include "core/recognition/models/recognition_model.h"

namespace velmorra {
namespace recognition {

uint32_t YawSectorMask(const RecognitionModel& model, float yaw,
                       float tolerance) {
  // Both ends are inclusive, so neighbouring sectors overlap: with tolerance 2, a yaw of 13 fits
  // sector 2 (up to 14) and sector 3 (from 10).
  static constexpr float kLow[5] = {-36.0f, -24.0f, -12.0f, 12.0f, 24.0f};
  static constexpr float kHigh[5] = {-24.0f, -12.0f, 12.0f, 24.0f, 36.0f};
  uint32_t mask = 0;
  for (int block = 0; block < 2; ++block) {
    const int32_t y = model.preprocessing_inputs[block].yaw;
    if (y < 0 || y > 4) LOG(FATAL) << ": y is " << y;
    if (kLow[y] - tolerance <= yaw && yaw <= kHigh[y] + tolerance) {
      mask |= 1u << block;
    }
  }
  return mask;
}

}  // namespace recognition
}  // namespace velmorra
