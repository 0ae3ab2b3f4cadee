#include "core/detection/models/float_detection_feature.h"

#include "core/detection/models/stage_features.h"
#include "core/general/logging.h"

namespace velmorra {

FloatDetectionFeature::FloatDetectionFeature(const RawDetectionFeature& raw,
                                           const FloatLogLikelihoodTable& table,
                                           int32_t using_sampling,
                                           const Rect& classification_window,
                                           int32_t correction_method)
    : DetectionFeature(raw, TableBounds(table), using_sampling,
                       classification_window, correction_method),
      table_(table) {}

FloatDetectionFeature::FloatDetectionFeature(const RawDetectionFeature& raw,
                                           const FloatLogLikelihoodTable& table,
                                           int32_t x, int32_t y,
                                           int32_t using_sampling,
                                           const Rect& classification_window,
                                           int32_t correction_method)
    : DetectionFeature(raw, Rect{x, y, 1, 1}, using_sampling,
                       classification_window, correction_method),
      table_(table, x, y) {}

void FloatDetectionFeature::ComputeResponseMap(const WaveletTransform&,
                                              Matrix<float>*) const {
  LOG(FATAL) << ": float response map is not built in";
}

void FloatDetectionFeature::EvaluateCandidates(int32_t, const LightingScales*,
                                              const WaveletTransform&,
                                              CandidateList*) const {
  LOG(FATAL) << ": float candidate evaluation is not built in";
}

void BuildFloatStageFeatures(DetectionStage* stage,
                            const proto::StageMetaData& stage_meta_data,
                            const SharedArray<RawDetectionFeature>& raw,
                            const SharedArray<FloatLogLikelihoodTable>& tables,
                            int32_t sampling) {
  BuildStageFeatures<FloatDetectionFeature, float>(stage, stage_meta_data,
                                                    raw, tables, sampling);
}

}  // namespace velmorra
