// Loads the input as a recognition-model file. When Load accepts it, two
// templates that the model accepts are made from the input's bytes and
// compared: a 1 x 1 block and, for models of modest size, a 30 x 100 block
// of templates drawn from the input, with and without pruning. Whatever Load
// lets through must be scored without leaving the mapping, the templates or
// the block, and every strategy must give the bits of direct evaluation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/general/drovane_support/log.h"
#include "core/recognition/models/recognition_model.h"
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
