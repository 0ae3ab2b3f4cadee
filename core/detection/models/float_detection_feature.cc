#include "core/detection/models/float_detection_feature.h"

#include "core/detection/models/stage_features.h"
#include "core/general/logging.h"

namespace velmorra {

void FloatDetectionFeature::ComputeResponseMap(const WaveletTransform&,
                                               Matrix<float>*) const {
  LOG(FATAL) << ": float response map is not built in";
}

void FloatDetectionFeature::EvaluateCandidates(int32_t,
                                               const LightingScales*,
                                               const WaveletTransform&,
                                               CandidateList*) const {
  LOG(FATAL) << ": float candidate evaluation is not built in";
}

void BuildFloatStageFeatures(DetectionStage* stage,
                             const proto::StageMetaData& stage_meta_data,
                             const SharedArray<RawDetectionFeature>& raw,
                             const SharedArray<FloatLogLikelihoodTable>& tables,
                             int32_t sampling) {
  BuildStageFeatures<FloatDetectionFeature, float>(stage, stage_meta_data, raw,
                                                   tables, sampling);
}

}  // namespace velmorra
