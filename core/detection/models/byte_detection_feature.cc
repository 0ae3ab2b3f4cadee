#include "core/detection/models/byte_detection_feature.h"

#include "core/detection/models/stage_features.h"
#include "core/general/logging.h"

namespace velmorra {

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
