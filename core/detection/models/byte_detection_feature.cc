#include "core/detection/models/byte_detection_feature.h"

#include "core/detection/models/stage_features.h"
#include "core/general/logging.h"

namespace velmorra {

ByteDetectionFeature::ByteDetectionFeature(const RawDetectionFeature& raw,
                                           const ByteLogLikelihoodTable& table,
                                           int32_t using_sampling,
                                           const Rect& classification_window,
                                           int32_t correction_method)
    : DetectionFeature(raw, TableBounds(table), using_sampling,
                       classification_window, correction_method),
      table_(table),
      byte_to_float_offset_(raw.byte_to_float_offset),
      byte_to_float_scale_factor_(raw.byte_to_float_scale_factor) {}

ByteDetectionFeature::ByteDetectionFeature(const RawDetectionFeature& raw,
                                           const ByteLogLikelihoodTable& table,
                                           int32_t x, int32_t y,
                                           int32_t using_sampling,
                                           const Rect& classification_window,
                                           int32_t correction_method)
    : DetectionFeature(raw, Rect{x, y, 1, 1}, using_sampling,
                       classification_window, correction_method),
      table_(table, x, y),
      byte_to_float_offset_(raw.byte_to_float_offset),
      byte_to_float_scale_factor_(raw.byte_to_float_scale_factor) {}

void ByteDetectionFeature::ComputeResponseMap(const WaveletTransform&,
                                              Matrix<float>*) const {
  LOG(FATAL) << ": byte response map is not built in";
}

void ByteDetectionFeature::EvaluateCandidates(int32_t, const LightingScales*,
                                              const WaveletTransform&,
                                              CandidateList*) const {
  LOG(FATAL) << ": byte candidate evaluation is not built in";
}

void BuildByteStageFeatures(DetectionStage* stage,
                            const proto::StageMetaData& stage_meta_data,
                            const SharedArray<RawDetectionFeature>& raw,
                            const SharedArray<ByteLogLikelihoodTable>& tables,
                            int32_t sampling) {
  BuildStageFeatures<ByteDetectionFeature, uint8_t>(stage, stage_meta_data,
                                                    raw, tables, sampling);
}

}  // namespace velmorra
