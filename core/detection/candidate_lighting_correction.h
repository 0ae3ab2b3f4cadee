// Lighting factors of the candidates of a stage: 255 over the brightest
// sample of a region of each candidate's window (at least 64), so that dim
// windows are brightened by at most 255 / 64 = 3.984375 and a window with a
// sample at 255 keeps its values. The stage's correction method says which
// region: none (0), one region for the whole window (1; for the face and
// most landmark jobs a fixed region chosen by the mask's left value), or
// the region split into left and right (2) or top and bottom (3) halves.
//
// Regions count from the window offset. A region reaching past the level
// view is cut to the view first, so no sample outside it is read; a region
// with nothing left gives 3.984375. Pure functions; any thread.
#ifndef CORE_DETECTION_CANDIDATE_LIGHTING_CORRECTION_H_
#define CORE_DETECTION_CANDIDATE_LIGHTING_CORRECTION_H_

#include <cstdint>
#include <string>

#include "core/detection/candidate_list.h"
#include "core/detection/models/detection_model.h"
#include "core/image_transformation/lighting_correction/lighting_correction.h"
#include "core/types/geometry/point.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// One element per candidate of `list`, in order: LightingFactorsAt for a
// window (the stage's classification window at the candidate's offset in
// level pixels) that lies inside `level_view` — its far edges strictly
// before the view's last column and row — and {1, 1} otherwise.
SharedArray<LightingScales> ComputeLightingFactors(
    const Matrix<float>& level_view, const CandidateList& list,
    const DetectionStage& stage, int32_t job);

// The factors of the window at `offset` (column, row in level pixels). A
// correction method outside 0..3 is fatal, and so are method 1's job and
// mask checks (FixedCorrectionRegion); the model load refuses models that
// would reach them.
LightingScales LightingFactorsAt(const Matrix<float>& level_view,
                                 const Point& offset,
                                 const DetectionStage& stage, int32_t job);

// The region method 1 reads for `job`: the mask itself for jobs 12 to 15,
// the fixed region the mask's left value (and for some its top or width)
// names for jobs 2, 3, 9, 10 and 7, 8. Fatal for a left value outside the
// job's table and for any other job.
Rect FixedCorrectionRegion(const Rect& mask, int32_t job);

// Why `model` cannot run under `job`: a stage after the first with method
// 1 whose mask FixedCorrectionRegion would refuse for that job. Empty when
// every such stage has its region. The model load refuses what it names.
std::string JobCorrectionMaskFault(int32_t job, const DetectionModel& model);

}  // namespace velmorra

#endif  // CORE_DETECTION_CANDIDATE_LIGHTING_CORRECTION_H_
