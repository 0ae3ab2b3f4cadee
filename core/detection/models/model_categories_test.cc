#include "core/detection/models/model_categories.h"

#include <string>

#include <gtest/gtest.h>

namespace velmorra {
namespace {

struct CategoryCase {
  std::string name;
  int32_t category;
};

TEST(ModelCategoryFromModelNameTest, WholePrefixBeforeTheFirstDash) {
  const CategoryCase cases[] = {
      {"unspecified-x", 1},
      {"face-arbitrated", 2},
      {"head-y0-yi45-p0-pi45-r0-ri30.4a-wmd", 2},
      {"left_eye-y0-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd", 3},
      {"right_eye-yp90-yi45-p0-pi45-rn7-ri20.2d_n2-wmd", 4},
      {"nose_base-arbitrated", 5},
      {"left_upper_cheek-a", 6},
      {"left_lower_cheek-a", 7},
      {"right_upper_cheek-a", 8},
      {"right_lower_cheek-a", 9},
      {"nose_bridge-a", 10},
      {"eye_nose-a", 11},
      {"bottom_mouth-a", 12},
      {"left_cheek-a", 13},
      // The longer prefix is not mistaken for the shorter one it starts
      // with, nor the other way round.
      {"left_ear_tip-yn45-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd", 14},
      {"left_ear-yn90-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd", 15},
      {"left_mouth-a", 16},
      {"right_cheek-a", 17},
      {"right_ear_tip-a", 18},
      {"right_ear-a", 19},
      {"right_mouth-a", 20},
      // Only the text before the first dash counts.
      {"left-eye-a", 0},
      {"left_eyes-a", 0},
      {"lef-a", 0},
      {"Head-a", 0},
      {"-head", 0},
      {"nose_base", 0},
      {"", 0},
      {"head", 0},
  };
  for (const CategoryCase& c : cases) {
    EXPECT_EQ(ModelCategoryFromModelName(c.name), c.category) << c.name;
  }
}

}  // namespace
}  // namespace velmorra
