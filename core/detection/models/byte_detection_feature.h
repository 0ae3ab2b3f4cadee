// The detection feature of byte models: one-byte log-likelihood entries,
// turned into floats by byte_to_float_offset and byte_to_float_scale_factor.
// Read-only after construction; any thread may evaluate it.
#ifndef CORE_DETECTION_MODELS_BYTE_DETECTION_FEATURE_H_
#define CORE_DETECTION_MODELS_BYTE_DETECTION_FEATURE_H_

#include <cstdint>

#include "core/detection/models/detection_feature.h"
#include "core/detection/models/detection_model.h"
#include "core/detection/models/detection_model_meta_data.pb.h"
#include "core/detection/models/log_likelihood_table.h"
#include "core/detection/models/raw_detection_feature.h"

namespace velmorra {

class ByteDetectionFeature : public DetectionFeature {
 public:
  // The whole table (first stages; and the empty table of a feature that
  // carries its likelihoods).
  ByteDetectionFeature(const RawDetectionFeature& raw,
                       const ByteLogLikelihoodTable& table,
                       int32_t using_sampling,
                       const Rect& classification_window,
                       int32_t correction_method);
  // Cell (y, x) of the table alone, with table bounds (x, y, 1, 1): the
  // features of later stages.
  ByteDetectionFeature(const RawDetectionFeature& raw,
                       const ByteLogLikelihoodTable& table, int32_t x,
                       int32_t y, int32_t using_sampling,
                       const Rect& classification_window,
                       int32_t correction_method);

  // The evaluation comes with the byte response map and candidate
  // evaluation; until then both end the process.
  void ComputeResponseMap(const WaveletTransform& level_transform,
                          Matrix<float>* response_map) const override;
  void EvaluateCandidates(int32_t job, const LightingScales* lighting_factors,
                          const WaveletTransform& level_transform,
                          CandidateList* candidates) const override;

  const Matrix<ByteLogLikelihoodCell>& table_grid() const {
    return table_.grid;
  }
  const ByteLogLikelihoodCell& single_cell() const {
    return table_.single_cell;
  }
  float byte_to_float_offset() const { return byte_to_float_offset_; }
  float byte_to_float_scale_factor() const {
    return byte_to_float_scale_factor_;
  }

 private:
  FeatureTable<uint8_t> table_;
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
