// The detection feature of byte models: one-byte log-likelihood entries,
// turned into floats by byte_to_float_offset and byte_to_float_scale_factor.
// Read-only after construction; any thread may evaluate it.
#ifndef CORE_DETECTION_MODELS_BYTE_DETECTION_FEATURE_H_
#define CORE_DETECTION_MODELS_BYTE_DETECTION_FEATURE_H_

#include <cstdint>
#include <utility>

#include "core/detection/models/detection_feature.h"
#include "core/detection/models/detection_model.h"
#include "core/detection/models/detection_model_meta_data.pb.h"
#include "core/detection/models/log_likelihood_table.h"
#include "core/detection/models/raw_detection_feature.h"

namespace velmorra {

class ByteDetectionFeature : public TabledDetectionFeature<uint8_t> {
 public:
  // The constructors of TabledDetectionFeature, taking the byte-to-float
  // conversion from the raw feature.
  template <typename... TableArguments>
  ByteDetectionFeature(const RawDetectionFeature& raw,
                       TableArguments&&... table_arguments)
      : TabledDetectionFeature<uint8_t>(
            raw, std::forward<TableArguments>(table_arguments)...),
        byte_to_float_offset_(raw.byte_to_float_offset),
        byte_to_float_scale_factor_(raw.byte_to_float_scale_factor) {}

  // The evaluation comes with the byte response map and candidate
  // evaluation; until then both end the process.
  void ComputeResponseMap(const WaveletTransform& level_transform,
                          Matrix<float>* response_map) const override;
  void EvaluateCandidates(int32_t job, const LightingScales* lighting_factors,
                          const WaveletTransform& level_transform,
                          CandidateList* candidates) const override;

  float byte_to_float_offset() const { return byte_to_float_offset_; }
  float byte_to_float_scale_factor() const {
    return byte_to_float_scale_factor_;
  }

 private:
  float byte_to_float_offset_;
  float byte_to_float_scale_factor_;
};

// Fills `stage` from its meta data and its raw features: a stage numbered 1
// gets one feature per raw feature with its whole table; a later stage one
// feature per table cell (row by row) of each raw feature, and one for a
// feature that carries its likelihoods. `tables` holds one table per raw
// feature.
void BuildByteStageFeatures(DetectionStage* stage,
                            const proto::StageMetaData& stage_meta_data,
                            const SharedArray<RawDetectionFeature>& raw,
                            const SharedArray<ByteLogLikelihoodTable>& tables,
                            int32_t sampling);

}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_BYTE_DETECTION_FEATURE_H_
