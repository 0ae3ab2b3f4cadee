// The detection feature of float models: 32-bit float log-likelihood
// entries. Read-only after construction; any thread may evaluate it.
#ifndef CORE_DETECTION_MODELS_FLOAT_DETECTION_FEATURE_H_
#define CORE_DETECTION_MODELS_FLOAT_DETECTION_FEATURE_H_

#include <cstdint>

#include "core/detection/models/detection_feature.h"
#include "core/detection/models/detection_model.h"
#include "core/detection/models/detection_model_meta_data.pb.h"
#include "core/detection/models/log_likelihood_table.h"
#include "core/detection/models/raw_detection_feature.h"

namespace velmorra {

class FloatDetectionFeature : public TabledDetectionFeature<float> {
 public:
  // The constructors of TabledDetectionFeature.
  using TabledDetectionFeature<float>::TabledDetectionFeature;

  // The evaluation comes with the float response map and candidate
  // evaluation; until then both end the process.
  void ComputeResponseMap(const WaveletTransform& level_transform,
                          Matrix<float>* response_map) const override;
  void EvaluateCandidates(int32_t job, const LightingScales* lighting_factors,
                          const WaveletTransform& level_transform,
                          CandidateList* candidates) const override;
};

// As BuildByteStageFeatures, for float models.
void BuildFloatStageFeatures(DetectionStage* stage,
                             const proto::StageMetaData& stage_meta_data,
                             const SharedArray<RawDetectionFeature>& raw,
                             const SharedArray<FloatLogLikelihoodTable>& tables,
                             int32_t sampling);

}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_FLOAT_DETECTION_FEATURE_H_
