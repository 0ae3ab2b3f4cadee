// The one stage-feature builder that the byte and float models share: it
// copies a stage's settings from its meta data and turns the stage's raw
// features into its feature list. Called while a model is read, on the
// reading thread.
//
// A stage numbered 1 (by its meta data, wherever it stands) gets one feature
// per raw feature with the whole table, which the first-stage scan
// evaluates once per code cell. A later stage gets one feature per table
// cell, row by row, so that a candidate costs one table read per feature;
// a feature that carries its likelihoods becomes one feature with an empty
// table.
#ifndef CORE_DETECTION_MODELS_STAGE_FEATURES_H_
#define CORE_DETECTION_MODELS_STAGE_FEATURES_H_

#include <cstdint>

#include "core/detection/models/detection_feature.h"
#include "core/detection/models/detection_model.h"
#include "core/detection/models/detection_model_meta_data.pb.h"
#include "core/detection/models/log_likelihood_table.h"
#include "core/detection/models/raw_detection_feature.h"
#include "core/types/array_list.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// The stage's settings from its meta data; absent rectangles read as the
// message's default (all zero).
void FillStageFromMetaData(const proto::StageMetaData& stage_meta_data,
                           DetectionStage* stage);

// `Feature` is ByteDetectionFeature or FloatDetectionFeature, `Entry` its
// table entry. `tables` holds one table per raw feature.
template <typename Feature, typename Entry>
void BuildStageFeatures(DetectionStage* stage,
                        const proto::StageMetaData& stage_meta_data,
                        const SharedArray<RawDetectionFeature>& raw,
                        const SharedArray<LogLikelihoodTable<Entry>>& tables,
                        int32_t sampling) {
  FillStageFromMetaData(stage_meta_data, stage);
  auto own = [](DetectionFeature* feature) {
    return SharedPtr<DetectionFeature>(feature,
                                       delete_object<DetectionFeature>);
  };
  if (stage->stage_num == 1) {
    SharedArray<SharedPtr<DetectionFeature>> features(raw.size());
    for (uint64_t i = 0; i < raw.size(); ++i) {
      features[i] = own(new Feature(raw[i], tables[i], sampling,
                                    stage->classification_window,
                                    stage->correction_method));
    }
    stage->features = features;
    return;
  }
  ArrayList<SharedPtr<DetectionFeature>> features;
  for (uint64_t i = 0; i < raw.size(); ++i) {
    if (raw[i].is_log_likelihood_in_feature) {
      features.PushBack(own(new Feature(raw[i], LogLikelihoodTable<Entry>(),
                                        sampling,
                                        stage->classification_window,
                                        stage->correction_method)));
      continue;
    }
    const auto& cells = tables[i].cells;
    for (int32_t y = cells.row_first(); y <= cells.row_last(); ++y) {
      for (int32_t x = cells.col_first(); x <= cells.col_last(); ++x) {
        features.PushBack(own(new Feature(raw[i], tables[i], x, y, sampling,
                                          stage->classification_window,
                                          stage->correction_method)));
      }
    }
  }
  stage->features = SharedArray<SharedPtr<DetectionFeature>>::FromOwner(features);
}

}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_STAGE_FEATURES_H_
