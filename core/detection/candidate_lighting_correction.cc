/*
 * Finds the brightest sample near each candidate and turns it into the factors that brighten its
 * window. ComputeLightingFactors converts grid positions to level pixels and calls
 * LightingFactorsAt for windows inside the view, which picks a region by correction method, cuts
 * it with CutToView and measures it. The fixed tables are read through LookUpFixedRegion alone,
 * both when scoring and in JobCorrectionMaskFault, so the check made on a model and the lookup
 * made per window cannot disagree. JobCorrectionMaskFault has to come first, because at scoring
 * time an unknown mask ends the process.
 */
#include "core/detection/candidate_lighting_correction.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "core/detection/region_maximum_kernels.h"
#include "core/general/logging.h"

namespace velmorra {
namespace {

// Floor of the measured brightness. It keeps the divisor away from zero and limits the gain.
constexpr float kDimmest = 64.0f;

// `region` (window coordinates) cut to the samples of `view` that exist
// for a window at `offset`.
Rect CutToView(const Matrix<float>& view, const Point& offset,
               const Rect& region) {
  // The view's limits are moved into window coordinates, and the sums are done in 64 bits so that
  // large offsets or sizes cannot overflow. For view columns 10 to 49, offset 30 and a region at
  // -30 of width 100, x0 = max(-30, -20) = -20 and x1 = min(69, 19) = 19, which leaves 40 columns.
  const int64_t x0 = std::max<int64_t>(region.x, int64_t{view.col_first()} - offset.x);
  const int64_t y0 = std::max<int64_t>(region.y, int64_t{view.row_first()} - offset.y);
  const int64_t x1 = std::min<int64_t>(int64_t{region.x} + region.width - 1,
                                       int64_t{view.col_last()} - offset.x);
  const int64_t y1 = std::min<int64_t>(int64_t{region.y} + region.height - 1,
                                       int64_t{view.row_last()} - offset.y);
  // Nothing left is reported as a rectangle of zero size. Callers must test for that before
  // forming a pointer from it.
  if (region.width <= 0 || region.height <= 0 || x1 < x0 || y1 < y0) {
    return Rect{0, 0, 0, 0};
  }
  return Rect{static_cast<int32_t>(x0), static_cast<int32_t>(y0),
              static_cast<int32_t>(x1 - x0 + 1),
              static_cast<int32_t>(y1 - y0 + 1)};
}

// The fixed tables of method 1; false where the mask's left value is not
// in the table.
bool FaceJobRegion(const Rect& mask, Rect* region) {
  // The left value decides alone except for 11, where a mask 10 wide selects the smaller region.
  switch (mask.x) {
    case 0: *region = Rect{0, 0, 24, 24}; return true;
    case 9: *region = Rect{9, 11, 12, 22}; return true;
    case 11:
      *region = mask.width == 10 ? Rect{11, 18, 10, 15} : Rect{11, 11, 12, 22};
      return true;
    case 12: *region = Rect{12, 12, 8, 11}; return true;
    case 13: *region = Rect{13, 11, 12, 22}; return true;
    default: return false;
  }
}

// The table of jobs 7 and 8. Here left values 9 and 11 are told apart by the mask's top: (9, 11)
// gives the 12 x 22 region, (9, 10) the 23 x 32 one. `region` is untouched when the result is
// false.
bool TreeJobRegion(const Rect& mask, Rect* region) {
  switch (mask.x) {
    case 0: *region = Rect{0, 0, 23, 32}; return true;
    case 2: *region = Rect{2, 2, 28, 28}; return true;
    case 9:
      *region = mask.y == 11 ? Rect{9, 11, 12, 22} : Rect{9, 0, 23, 32};
      return true;
    case 11:
      *region = mask.y == 11 ? Rect{11, 11, 12, 22} : Rect{11, 18, 10, 15};
      return true;
    case 12: *region = Rect{12, 12, 8, 11}; return true;
    case 13: *region = Rect{13, 11, 12, 22}; return true;
    default: return false;
  }
}

// Two kinds of failure, because the callers word them differently: a left value the job's table
// lacks, and a job that has no table.
enum class FixedRegionLookup { kFound, kUnknownLeft, kUnknownJob };

// Jobs 12 to 15 accept any mask, even an empty one, so they cannot fail. `region` is written only
// when the result is kFound.
FixedRegionLookup LookUpFixedRegion(const Rect& mask, int32_t job,
                                    Rect* region) {
  switch (job) {
    case 12: case 13: case 14: case 15:
      *region = mask;
      return FixedRegionLookup::kFound;
    case 2: case 3: case 9: case 10:
      return FaceJobRegion(mask, region) ? FixedRegionLookup::kFound
                                         : FixedRegionLookup::kUnknownLeft;
    case 7: case 8:
      return TreeJobRegion(mask, region) ? FixedRegionLookup::kFound
                                         : FixedRegionLookup::kUnknownLeft;
    default:
      return FixedRegionLookup::kUnknownJob;
  }
}

}  // namespace

Rect FixedCorrectionRegion(const Rect& mask, int32_t job) {
  Rect region;
  switch (LookUpFixedRegion(mask, job, &region)) {
    case FixedRegionLookup::kFound: return region;
    case FixedRegionLookup::kUnknownLeft:
      LOG(FATAL) << ": left is " << mask.x;
      break;
    case FixedRegionLookup::kUnknownJob:
      LOG(FATAL) << ": job is " << job;
      break;
  }
  return Rect{};
}

std::string JobCorrectionMaskFault(int32_t job, const DetectionModel& model) {
  // The range includes its last index. A model with a single stage gives no iterations and so no
  // fault.
  const IndexRange stages = model.stages.range();
  // The first stage is scored by the scan, which corrects no lighting.
  for (int32_t s = stages.first + 1; s <= stages.last; ++s) {
    const DetectionStage& stage = model.stages[s];
    // Other methods use the mask directly and have no table to miss.
    if (stage.correction_method != 1) continue;
    Rect region;
    const FixedRegionLookup found =
        LookUpFixedRegion(stage.correction_mask, job, &region);
    if (found == FixedRegionLookup::kFound) continue;
    std::ostringstream text;
    text << "model " << model.name << " stage " << s
         << ": correction mask left " << stage.correction_mask.x;
    if (found == FixedRegionLookup::kUnknownJob) {
      text << ", no fixed regions for job " << job;
    } else {
      text << " not in the fixed regions of job " << job;
    }
    // Only the first fault found is reported.
    return text.str();
  }
  return std::string();
}

LightingScales LightingFactorsAt(const Matrix<float>& level_view,
                                 const Point& offset,
                                 const DetectionStage& stage, int32_t job) {
  switch (stage.correction_method) {
    case 0:
      return LightingScales{1.0f, 1.0f};
    case 2:
      // The mask is cut but the classification window is passed whole, so the split stays at the
      // centre of the window however much of the mask is lost.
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
      // Starting at the floor gives an empty region the full gain of 255 / 64 without a separate
      // branch.
      float brightest = kDimmest;
      if (region.width > 0 && region.height > 0) {
        // Adding the offset turns the cut region back into view coordinates. Since it has been cut
        // and is not empty, the pointer and the extent stay within the view.
        brightest = RegionMaximumKernelsForThisCpu().region_maximum(
            level_view.row(offset.y + region.y) + (offset.x + region.x),
            level_view.stride(), region.width, region.height, kDimmest);
      }
      // One region covers the whole window, so both halves get the same factor; a maximum of 128
      // gives 1.9921875.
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
    // A candidate at column 10 with resolution 1 starts at pixel 20. Resolutions below 0 count as
    // 0, since a negative shift is undefined, and the 64-bit product cannot overflow before the
    // test below.
    const int64_t x = c.x * cell;
    const int64_t y = c.y * cell;
    // For columns 0 to 99 and a width of 24, x = 75 passes (75 + 24 = 99) and x = 76 does not. The
    // narrowing to int32_t below happens only after this test has bounded x and y.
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
