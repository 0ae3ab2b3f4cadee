/*
 * Maps a detection model's name to a category number by cutting the name at its first dash and
 * looking up the part before it in a fixed table.
 */
#include "core/detection/models/model_categories.h"

#include "core/detection/models/model_categories.pb.h"

namespace velmorra {
namespace {

struct PrefixCategory {
  const char* prefix;
  proto::ModelCategory category;
};

// Entries may stand in any order: no prefix occurs twice, and the lookup tests equality, not a
// leading match.
constexpr PrefixCategory kPrefixCategories[] = {
    {"unspecified", proto::UNSPECIFIED},
    {"face", proto::FACE},
    {"head", proto::FACE},
    {"left_eye", proto::LEFT_EYE},
    {"right_eye", proto::RIGHT_EYE},
    {"nose_base", proto::NOSE_BASE},
    {"left_upper_cheek", proto::LEFT_UPPER_CHEEK},
    {"left_lower_cheek", proto::LEFT_LOWER_CHEEK},
    {"right_upper_cheek", proto::RIGHT_UPPER_CHEEK},
    {"right_lower_cheek", proto::RIGHT_LOWER_CHEEK},
    {"nose_bridge", proto::NOSE_BRIDGE},
    {"eye_nose", proto::EYE_NOSE},
    {"bottom_mouth", proto::BOTTOM_MOUTH},
    {"left_cheek", proto::LEFT_CHEEK},
    {"left_ear_tip", proto::LEFT_EAR_TIP},
    {"left_ear", proto::LEFT_EAR},
    {"left_mouth", proto::LEFT_MOUTH},
    {"right_cheek", proto::RIGHT_CHEEK},
    {"right_ear_tip", proto::RIGHT_EAR_TIP},
    {"right_ear", proto::RIGHT_EAR},
    {"right_mouth", proto::RIGHT_MOUTH},
};

}  // namespace

int32_t ModelCategoryFromModelName(const std::string& model_name) {
  const std::string::size_type dash = model_name.find('-');
  // Tested before substr, because npos as a length would take the whole name and a bare "head"
  // would then match as FACE.
  if (dash == std::string::npos) return proto::INVALID;
  const std::string prefix = model_name.substr(0, dash);
  for (const PrefixCategory& entry : kPrefixCategories) {
    if (prefix == entry.prefix) return entry.category;
  }
  return proto::INVALID;
}

}  // namespace velmorra
