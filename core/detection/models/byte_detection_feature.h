// The detection feature of byte models: one-byte log-likelihood entries,
// turned into floats by byte_to_float_offset and byte_to_float_scale_factor.
// Read-only after construction; any thread may evaluate it.
#ifndef CORE_DETECTION_MODELS_BYTE_DETECTION_FEATURE_H_
#define CORE_DETECTION_MODELS_BYTE_DETECTION_FEATURE_H_

#include <cstdint>
#include <utility>

#include "core/detection/models/byte_response_map_kernels.h"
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

  // The first-stage response map: each code cell of the union of the
  // windows quantised once from its inputs' samples (one input against
  // twelve thresholds, or three against four each), then per position the
  // byte entries of its W x H cells summed as integers and dequantised once
  // (byte_to_float_offset x W H + byte_to_float_scale_factor x sum). A
  // sample outside its subband is the nearest one (row and column clamped
  // apart); a subband without samples gives every position -infinity, so
  // no window passes. An empty range writes nothing. Fatal for a feature
  // the map cannot score (the model reader refuses such files): a method
  // other than 0 and 1, other than 1 or 3 inputs, a step below 1, a grid
  // outside 4..8 x 5..10 at (0, 0), a threshold array or cell too short.
  // One allocation per call. The kernel form is the processor's fastest.
  void ComputeResponseMap(const WaveletTransform& level_transform,
                          Matrix<float>* response_map) const override;
  // The same with a given kernel form (tests and benchmarks).
  void ComputeResponseMapWith(
      const byte_response_map::ByteResponseMapKernels& kernels,
      const WaveletTransform& level_transform,
      Matrix<float>* response_map) const;

  // Adds byte_to_float_offset + byte_to_float_scale_factor x v to each
  // candidate's score, v the table entry of the feature's code (methods 0
  // and 1 under jobs 7, 8, 12 to 15) or the value of its integer tree
  // (method 10), from inputs (weight x light) x sample; see the .cc for
  // the dispatch and its fatal lines, which model files cannot reach (the
  // reader refuses them). Samples outside their subband are the nearest
  // ones; a subband without samples sets every score to -infinity. No
  // allocation.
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
