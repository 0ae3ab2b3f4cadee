/*
 * Builds the expected detector model names and hands them out by job number. Each builder joins
 * fixed parts (landmark or head stem, yaw, roll, variant) in loop or table order, and the
 * dispatcher returns either a builder's whole list or one contiguous slice of it. Order is
 * therefore part of the result: slices find the y0 block by position, so an entry added or moved
 * ahead of that block changes what the slicing jobs return. The lists are rebuilt on each call.
 */
#include "testing/detection_job_names.h"

namespace velmorra {
namespace testing {
namespace {

// Both face builders loop over yaw outside and roll inside, so a model's index is 3 * yaw index +
// roll index. With y0 at yaw index 2, its three rolls sit at 6 to 8, the range that jobs 3 and 8
// slice out.
const char* const kFaceYaws[] = {"yp90", "yp45", "y0", "yn45", "yn90"};
const char* const kFaceRolls[] = {"rp30", "r0", "rn30"};

// Every face model is "head-<yaw>-yi45-p0-pi45-<roll>-ri30.<version>...";
// only the frontal upright one is version 4a.
std::string FaceStem(const std::string& yaw, const std::string& roll) {
  const std::string version = yaw == "y0" && roll == "r0" ? "4a" : "5";
  return "head-" + yaw + "-yi45-p0-pi45-" + roll + "-ri30." + version;
}

std::vector<std::string> PlainFaceModels() {
  std::vector<std::string> names;
  for (const char* yaw : kFaceYaws) {
    for (const char* roll : kFaceRolls) {
      names.push_back(FaceStem(yaw, roll) + "-wmd");
    }
  }
  return names;
}

// The tree models add "-v24-tree7-2"; four of them were retrained once more
// and carry "-v24-2-tree7-2".
std::vector<std::string> TreeFaceModels() {
  // Each entry must be spelled exactly like the key built in the loop, yaw, slash, roll; one that
  // differs matches nothing and its model quietly gets the ordinary tree tag.
  const std::vector<std::string> retrained = {
      "yp90/r0", "yp45/rp30", "yp45/rn30", "yn45/rn30"};
  std::vector<std::string> names;
  for (const char* yaw : kFaceYaws) {
    for (const char* roll : kFaceRolls) {
      const std::string key = std::string(yaw) + "/" + roll;
      bool again = false;
      for (const std::string& r : retrained) again = again || r == key;
      names.push_back(FaceStem(yaw, roll) +
                      (again ? "-v24-2-tree7-2-wmd" : "-v24-tree7-2-wmd"));
    }
  }
  return names;
}

// Per yaw (yn90 to yp90) its landmarks, each at rolls rn7, r0 and rp7.
std::vector<std::string> PlainLandmarkModels() {
  // The yaws run opposite to the face tables. The first two rows yield 5 * 3 + 3 * 3 = 24 names,
  // so y0 starts at index 24 and fills 9, as job 10 expects.
  const std::vector<std::pair<std::string, std::vector<std::string>>> yaws = {
      {"yn90",
       {"left_eye", "left_upper_cheek", "left_lower_cheek", "nose_bridge",
        "eye_nose"}},
      {"yn45", {"left_eye", "right_eye", "nose_base"}},
      {"y0", {"left_eye", "right_eye", "nose_base"}},
      {"yp45", {"left_eye", "right_eye", "nose_base"}},
      {"yp90",
       {"right_eye", "right_upper_cheek", "right_lower_cheek", "nose_bridge",
        "eye_nose"}},
  };
  std::vector<std::string> names;
  for (const auto& yaw : yaws) {
    for (const std::string& landmark : yaw.second) {
      for (const char* roll : {"rn7", "r0", "rp7"}) {
        names.push_back(landmark + "-" + yaw.first + "-yi45-p0-pi45-" + roll +
                        "-ri20.2d_n2-wmd");
      }
    }
  }
  return names;
}

// One upright model per landmark: "<landmark>-<yaw>-yi45-p0-pi45-r0-ri20."
// then the training variant.
std::vector<std::string> TreeLandmarkModels() {
  struct Model {
    const char* landmark;
    const char* yaw;
    const char* variant;
  };
  // Rows are grouped by yaw: five for yn90 and seven for yn45 put the eight y0 rows at 12 to 19.
  // Within y0, right_eye, left_eye and nose_base have to stay first, because jobs 14 and 15 take
  // just the first two or three rows.
  const Model models[] = {
      {"left_eye", "yn90", "lg_32-2"},    {"left_mouth", "yn90", "md_32"},
      {"left_ear", "yn90", "lg_32"},      {"nose_base", "yn90", "md_32"},
      {"left_cheek", "yn90", "lg_32"},    {"left_mouth", "yn45", "lg_32"},
      {"nose_base", "yn45", "md_32"},     {"bottom_mouth", "yn45", "md_32"},
      {"right_eye", "yn45", "md_32"},     {"left_eye", "yn45", "lg_32"},
      {"left_cheek", "yn45", "lg_32"},    {"left_ear_tip", "yn45", "lg_32"},
      {"right_eye", "y0", "lg_32-3"},     {"left_eye", "y0", "lg_32"},
      {"nose_base", "y0", "lg_32"},       {"left_cheek", "y0", "lg_32"},
      {"right_cheek", "y0", "lg_32"},     {"left_mouth", "y0", "lg_32"},
      {"right_mouth", "y0", "lg_32"},     {"bottom_mouth", "y0", "lg_32"},
      {"right_mouth", "yp45", "lg_32"},   {"nose_base", "yp45", "md_32"},
      {"bottom_mouth", "yp45", "md_32"},  {"left_eye", "yp45", "md_32"},
      {"right_eye", "yp45", "lg_32"},     {"right_cheek", "yp45", "lg_32"},
      {"right_ear_tip", "yp45", "lg_32"}, {"right_eye", "yp90", "lg_32-2"},
      {"right_mouth", "yp90", "md_32"},   {"right_ear", "yp90", "lg_32"},
      {"nose_base", "yp90", "md_32"},     {"right_cheek", "yp90", "lg_32"},
  };
  std::vector<std::string> names;
  for (const Model& m : models) {
    names.push_back(std::string(m.landmark) + "-" + m.yaw +
                    "-yi45-p0-pi45-r0-ri20." + m.variant + "-tree7-wmd");
  }
  return names;
}

// Copies the names from first up to, but not including, first + count. Nothing checks the range,
// so first + count must not exceed the list's size.
std::vector<std::string> Part(const std::vector<std::string>& names,
                              size_t first, size_t count) {
  return {names.begin() + first, names.begin() + first + count};
}

}  // namespace

std::vector<std::string> ExpectedJobModelNames(int32_t job) {
  switch (job) {
    case 2: return PlainFaceModels();
    case 3: return Part(PlainFaceModels(), 6, 3);
    case 7: return TreeFaceModels();
    case 8: return Part(TreeFaceModels(), 6, 3);
    case 9: return PlainLandmarkModels();
    case 10: return Part(PlainLandmarkModels(), 24, 9);
    case 12: return TreeLandmarkModels();
    case 13: return Part(TreeLandmarkModels(), 12, 8);
    case 14: return Part(TreeLandmarkModels(), 12, 2);
    case 15: return Part(TreeLandmarkModels(), 12, 3);
    default: return {};
  }
}

}  // namespace testing
}  // namespace velmorra
