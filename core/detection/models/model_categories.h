// The category of the objects a detection model finds, from the model's
// name: the text before the first "-" ("head-y0-...", "left_eye-yn45-...",
// "face-arbitrated"). Values are those of proto::ModelCategory
// (core/detection/models/model_categories.proto), INVALID (0) to
// RIGHT_MOUTH (20). Pure function: any thread.
#ifndef CORE_DETECTION_MODELS_MODEL_CATEGORIES_H_
#define CORE_DETECTION_MODELS_MODEL_CATEGORIES_H_

#include <cstdint>
#include <string>

namespace velmorra {

// The prefix is compared as a whole, so "left_ear_tip-..." is LEFT_EAR_TIP
// (14), not LEFT_EAR (15). A name without "-", or whose prefix is not a
// known category, gives INVALID (0). "face" and "head" both give FACE (2).
int32_t ModelCategoryFromModelName(const std::string& model_name);

}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_MODEL_CATEGORIES_H_
