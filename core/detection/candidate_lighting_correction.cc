#include "core/detection/candidate_lighting_correction.h"

#include <algorithm>

#include "core/detection/region_maximum_kernels.h"
#include "core/general/logging.h"

namespace velmorra {
namespace {

constexpr float kDimmest = 64.0f;

// `region` (window coordinates) cut to the samples of `view` that exist
// for a window at `offset`.
Rect CutToView(const Matrix<float>& view, const Point& offset,
               const Rect& region) {
  const int64_t x0 = std::max<int64_t>(region.x, int64_t{view.col_first()} - offset.x);
  const int64_t y0 = std::max<int64_t>(region.y, int64_t{view.row_first()} - offset.y);
  const int64_t x1 = std::min<int64_t>(int64_t{region.x} + region.width - 1,
                                       int64_t{view.col_last()} - offset.x);
  const int64_t y1 = std::min<int64_t>(int64_t{region.y} + region.height - 1,
                                       int64_t{view.row_last()} - offset.y);
  if (region.width <= 0 || region.height <= 0 || x1 < x0 || y1 < y0) {
    return Rect{0, 0, 0, 0};
  }
  return Rect{static_cast<int32_t>(x0), static_cast<int32_t>(y0),
              static_cast<int32_t>(x1 - x0 + 1),
              static_cast<int32_t>(y1 - y0 + 1)};
}

Rect FaceJobRegion(const Rect& mask) {
  switch (mask.x) {
    case 0: return Rect{0, 0, 24, 24};
    case 9: return Rect{9, 11, 12, 22};
    case 11:
      return mask.width == 10 ? Rect{11, 18, 10, 15} : Rect{11, 11, 12, 22};
    case 12: return Rect{12, 12, 8, 11};
    case 13: return Rect{13, 11, 12, 22};
    default: LOG(FATAL) << ": left is " << mask.x;
  }
  return Rect{};
}

Rect TreeJobRegion(const Rect& mask) {
  switch (mask.x) {
    case 0: return Rect{0, 0, 23, 32};
    case 2: return Rect{2, 2, 28, 28};
    case 9:
      return mask.y == 11 ? Rect{9, 11, 12, 22} : Rect{9, 0, 23, 32};
    case 11:
      return mask.y == 11 ? Rect{11, 11, 12, 22} : Rect{11, 18, 10, 15};
    case 12: return Rect{12, 12, 8, 11};
    case 13: return Rect{13, 11, 12, 22};
    default: LOG(FATAL) << ": left is " << mask.x;
  }
  return Rect{};
}

}  // namespace

Rect FixedCorrectionRegion(const Rect& mask, int32_t job) {
  switch (job) {
    case 12: case 13: case 14: case 15: return mask;
    case 2: case 3: case 9: case 10: return FaceJobRegion(mask);
    case 7: case 8: return TreeJobRegion(mask);
    default: LOG(FATAL) << ": job is " << job;
  }
  return Rect{};
}

LightingScales LightingFactorsAt(const Matrix<float>& level_view,
                                 const Point& offset,
                                 const DetectionStage& stage, int32_t job) {
  switch (stage.correction_method) {
    case 0:
      return LightingScales{1.0f, 1.0f};
    case 2:
      return HalfWindowScalesLeftRight(
          level_view, offset, stage.classification_window,
          CutToView(level_view, offset, stage.correction_mask));
    case 3:
      return HalfWindowScalesTopBottom(
          level_view, offset, stage.classification_window,
          CutToView(level_view, offset, stage.correction_mask));
    case 1: {
      const Rect region = CutToView(
          level_view, offset, FixedCorrectionRegion(stage.correction_mask, job));
      float brightest = kDimmest;
      if (region.width > 0 && region.height > 0) {
        brightest = RegionMaximumKernelsForThisCpu().region_maximum(
            level_view.row(offset.y + region.y) + (offset.x + region.x),
            level_view.stride(), region.width, region.height, kDimmest);
      }
      const float scale = 255.0f / brightest;
      return LightingScales{scale, scale};
    }
    default:
      LOG(FATAL) << ": correction_method is " << stage.correction_method;
  }
  return LightingScales{1.0f, 1.0f};
}

SharedArray<LightingScales> ComputeLightingFactors(
    const Matrix<float>& level_view, const CandidateList& list,
    const DetectionStage& stage, int32_t job) {
  const SharedArray<Candidate>& candidates = list.candidates();
  SharedArray<LightingScales> factors(candidates.size());
  const int64_t width = stage.classification_window.width;
  const int64_t height = stage.classification_window.height;
  for (uint64_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    // Offsets in level pixels: the grid cell is 2^resolution pixels.
    const int64_t cell = int64_t{1} << std::max(0, c.resolution);
    const int64_t x = c.x * cell;
    const int64_t y = c.y * cell;
    const bool inside = x >= level_view.col_first() &&
                        y >= level_view.row_first() &&
                        x + width <= level_view.col_last() &&
                        y + height <= level_view.row_last();
    factors[i] = inside ? LightingFactorsAt(
                              level_view,
                              Point{static_cast<int32_t>(x),
                                    static_cast<int32_t>(y)},
                              stage, job)
                        : LightingScales{1.0f, 1.0f};
  }
  return factors;
}

}  // namespace velmorra
