// The detection feature of float models: 32-bit float log-likelihood
// entries. Read-only after construction; any thread may evaluate it.
#ifndef CORE_DETECTION_MODELS_FLOAT_DETECTION_FEATURE_H_
#define CORE_DETECTION_MODELS_FLOAT_DETECTION_FEATURE_H_

#include <cstdint>

#include "core/detection/models/detection_feature.h"
#include "core/detection/models/detection_model.h"
#include "core/detection/models/detection_model_meta_data.pb.h"
#include "core/detection/models/float_code_kernels.h"
#include "core/detection/models/float_response_map_kernels.h"
#include "core/detection/models/log_likelihood_table.h"
#include "core/detection/models/raw_detection_feature.h"

namespace velmorra {

class FloatDetectionFeature : public TabledDetectionFeature<float> {
 public:
  // The constructors of TabledDetectionFeature.
  using TabledDetectionFeature<float>::TabledDetectionFeature;

  // The first-stage response map: the byte feature's code map (each code
  // cell quantised once: one input against twelve thresholds, or three
  // against four each), then per position the float entries of its W x H
  // cells added into a float from 0.0f, row by row and left to right. The
  // same rules at the edges as the byte feature: the nearest sample outside
  // a subband, -infinity everywhere for a subband without samples, nothing
  // written for an empty range. Fatal for a feature the map cannot score
  // (the model reader refuses such files). One allocation per call. The
  // kernel form is the processor's fastest.
  void ComputeResponseMap(const WaveletTransform& level_transform,
                          Matrix<float>* response_map) const override;
  // The same with a given kernel form (tests and benchmarks).
  void ComputeResponseMapWith(
      const float_response_map::FloatResponseMapKernels& kernels,
      const WaveletTransform& level_transform,
      Matrix<float>* response_map) const;

  // Adds the single cell's entry of the feature's code to each candidate's
  // score: the threshold code (method 0), the projection codes (method 1,
  // jobs 2, 3, 9 and 10 only) or the ranked tree code (method 6), from
  // inputs (weight x light) x sample, or raw samples for the unweighted
  // three-input variant (first weight exactly 1). The dispatch and its
  // fatal lines, decided before any candidate, are in the .cc; model files
  // cannot reach them (the reader and the job checks refuse them). Samples
  // outside their subband are the nearest ones; a subband without samples
  // sets every score to -infinity. No allocation.
  void EvaluateCandidates(int32_t job, const LightingScales* lighting_factors,
                          const WaveletTransform& level_transform,
                          CandidateList* candidates) const override;
  // The same with a given form of the codes (tests and benchmarks).
  void EvaluateCandidatesWith(const float_codes::FloatCodeKernels& kernels,
                              int32_t job,
                              const LightingScales* lighting_factors,
                              const WaveletTransform& level_transform,
                              CandidateList* candidates) const;
};

// As BuildByteStageFeatures, for float models.
void BuildFloatStageFeatures(DetectionStage* stage,
                             const proto::StageMetaData& stage_meta_data,
                             const SharedArray<RawDetectionFeature>& raw,
                             const SharedArray<FloatLogLikelihoodTable>& tables,
                             int32_t sampling);

}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_FLOAT_DETECTION_FEATURE_H_
