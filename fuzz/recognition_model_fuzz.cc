// Loads the input as a recognition-model file. When Load accepts it, two
// templates that the model accepts are made from the input's bytes and
// compared: a 1 x 1 block and, for models of modest size, a 30 x 100 block
// of templates drawn from the input, with and without pruning. Whatever Load
// lets through must be scored without leaving the mapping, the templates or
// the block, and every strategy must give the bits of direct evaluation.
// Every model that loads also extracts templates from a fixed 64 x 64 crop
// with three landmarks at a yaw inside block 0's sector, so that no model
// Load accepts can over-read, end the process or hang in extraction.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/general/drovane_support/log.h"
#include "core/recognition/models/recognition_model.h"
#include "core/recognition/models/recognition_model_manager.h"
#include "core/recognition/reference_alignment.h"
#include "core/recognition/template_extractor.h"
#include "testing/recognition_model_writer.h"

namespace velmorra {
namespace {

void DropRecord(int, const char*, const char*) {}

// A template the model accepts, its codes cycled from the input from
// `start` on.
RecognitionTemplate TemplateFromBytes(const RecognitionModel& model,
                                      const uint8_t* data, size_t size,
                                      size_t start) {
  RecognitionTemplate t;
  const uint64_t stages = model.stage_features.size();
  t.precodes = SharedArray<IntegerTreePrecode>(stages);
  size_t next = start;
  auto byte = [&]() -> uint8_t {
    return size == 0 ? 0 : data[next++ % size];
  };
  for (uint64_t s = 0; s < stages; ++s) {
    IntegerTreePrecode& p = t.precodes[s];
    p.ordering = SharedArray<uint8_t>(
        static_cast<uint64_t>(model.stage_ordering_bytes[s]));
    p.magnitude = SharedArray<uint8_t>(
        static_cast<uint64_t>(model.stage_magnitude_bytes[s]));
    for (uint64_t i = 0; i < p.ordering.size(); ++i) p.ordering[i] = byte();
    for (uint64_t i = 0; i < p.magnitude.size(); ++i) p.magnitude[i] = byte();
  }
  return t;
}

void CompareBothWays(const RecognitionModel& model,
                     const SharedArray<RecognitionTemplate>& first,
                     const SharedArray<RecognitionTemplate>& second,
                     const Rect& rect) {
  for (uint8_t prune : {0, 1}) {
    Matrix<float> chosen(rect);
    Matrix<float> direct(rect);
    model.CompareBlock(first, second, 0, prune, &chosen);
    model.CompareBlockDirect(first, second, 0, prune, &direct);
    for (int32_t r = rect.y; r < rect.y + rect.height; ++r) {
      if (std::memcmp(chosen.row(r) + rect.x, direct.row(r) + rect.x,
                      sizeof(float) * static_cast<size_t>(rect.width)) != 0) {
        std::abort();
      }
    }
  }
}

// The crop and landmarks every accepted model extracts from.
const PreExtractionData& FixedFace() {
  static const PreExtractionData* face = [] {
    auto* data = new PreExtractionData;
    data->image = Matrix<float>(Rect{0, 0, 64, 64});
    for (int32_t r = 0; r < 64; ++r) {
      for (int32_t c = 0; c < 64; ++c) {
        data->image(r, c) = static_cast<float>((r * 37 + c * 11) % 251);
      }
    }
    data->landmarks.PushBack(FloatPoint{20.0f, 24.0f});
    data->landmarks.PushBack(FloatPoint{44.0f, 23.0f});
    data->landmarks.PushBack(FloatPoint{33.0f, 41.0f});
    return data;
  }();
  return *face;
}

void ExtractFixedFace(const RecognitionModel& model) {
  // The middle of block 0's sector (categories 0..4: -30, -18, 0, 18, 30).
  static const float kSectorMiddles[5] = {-30.0f, -18.0f, 0.0f, 18.0f,
                                          30.0f};
  RecognitionModel* models[1] = {const_cast<RecognitionModel*>(&model)};
  RecognitionModelSet set;
  set.count = 1;
  set.models = models;
  set.job = 8;
  TemplateExtractorOptions options;
  options.yaw_tolerance = 5.99f;
  options.use_reflection = 1;
  const TemplateExtractor extractor(set, options);
  Object object;
  object.detection.set_yaw(kSectorMiddles[model.preprocessing_inputs[0].yaw]);
  extractor.ExtractTemplates(FixedFace(), object);
  if (object.templates.size() < 1) std::abort();
  for (const RecognitionTemplate& t : object.templates) {
    if (!model.AcceptsTemplate(t)) std::abort();
  }
}

}  // namespace
}  // namespace velmorra

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorra;
  drovane_support::SetLogSink(DropRecord);
  testing::MemoryModelFileAccess access;
  testing::AddRecognitionModelFile(
      &access, "fuzz", std::string(reinterpret_cast<const char*>(data), size));
  RecognitionModel model;
  if (model.Load(access, "recognition", "fuzz") != kNoError) return 0;

  uint64_t records = 0;
  for (uint64_t s = 0; s < model.stage_features.size(); ++s) {
    records += model.stage_features[s].size();
  }
  SharedArray<RecognitionTemplate> pair(2);
  pair[0] = TemplateFromBytes(model, data, size, 0);
  pair[1] = TemplateFromBytes(model, data, size, size / 2 + 1);
  if (!model.AcceptsTemplate(pair[0]) || !model.AcceptsTemplate(pair[1])) {
    std::abort();
  }
  CompareBothWays(model, pair, pair, Rect{0, 1, 1, 1});
  // A stage's warp costs its patch area, times four for every halving of
  // its scale below 1 (the warp oversamples small scales up to 256 times per
  // side). On a camera frame the crop's halvings bring the largest scale
  // into [0.5, 1); the fixed crop does not, so the work is bounded here so
  // that a large valid model is not taken for a hang.
  double work = 0.0;
  for (const PreprocessingInput& input : model.preprocessing_inputs) {
    for (const ExtractionStage& stage : input.stages) {
      const Rect& w = stage.pretransform_classification_window;
      const float s = AlignmentScale(FixedFace().landmarks, stage.alignment_ref);
      const double oversampling =
          s >= 1.0f ? 1.0 : 4.0 / (static_cast<double>(s) * s);
      work += static_cast<double>(w.width) * w.height *
              (std::isfinite(oversampling) ? oversampling : 1e30);
    }
  }
  if (work <= 4194304.0) ExtractFixedFace(model);
  // The large block exercises the specialised trees and packed codes.
  if (records <= 64) {
    SharedArray<RecognitionTemplate> first(30);
    SharedArray<RecognitionTemplate> second(100);
    for (size_t i = 0; i < 30; ++i) {
      first[i] = TemplateFromBytes(model, data, size, 13 * i);
    }
    for (size_t i = 0; i < 100; ++i) {
      second[i] = TemplateFromBytes(model, data, size, 7 * i + 3);
    }
    CompareBothWays(model, first, second, Rect{0, 0, 100, 30});
  }
  return 0;
}
