// Feeds arbitrary bytes as a detection-model file through an in-memory
// models directory into DetectionModel::Read, then reads everything a
// search would read of a model that loads: every stage's settings, every
// packed input, every quantizer block's method, every table cell's first
// and last entry, and the job check of a list of three such models. A file
// that loads must be usable: no read outside the mapping, no fatal end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/detection/models/byte_detection_feature.h"
#include "core/detection/models/detection_model.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/detection/models/float_detection_feature.h"
#include "core/general/drovane_support/log.h"
#include "testing/detection_model_writer.h"

namespace {

void DropRecord(int, const char*, const char*) {}

template <typename Cell>
float TouchCells(const velmorra::Matrix<Cell>& grid) {
  float sum = 0.0f;
  for (int32_t y = grid.row_first(); y <= grid.row_last(); ++y) {
    for (int32_t x = grid.col_first(); x <= grid.col_last(); ++x) {
      const Cell& cell = grid(y, x);
      if (cell.count == 0) continue;
      sum += static_cast<float>(cell.at(cell.entry_first)) +
             static_cast<float>(cell.at(cell.entry_last));
    }
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmorra::drovane_support::SetLogSink(DropRecord);
  velmorra::testing::MemoryModelFileAccess access;
  const std::string path = access.ModelPath4("detection", "g", "m");
  access.AddFile(path, std::string(reinterpret_cast<const char*>(data), size));
  velmorra::DetectionModel model;
  if (model.Read(access, "detection", "g", "m") != velmorra::kNoError) {
    return 0;
  }
  // The kind decides which concrete features the stages hold.
  const bool byte_model = model.is_byte_log_likelihood;
  float sum = 0.0f;
  const velmorra::IndexRange range = model.stages.range();
  for (int32_t s = range.first; s <= range.last; ++s) {
    const velmorra::DetectionStage& stage = model.stages[s];
    sum += stage.heuristic_threshold + stage.heuristic_weight;
    for (const auto& feature : stage.features) {
      sum += static_cast<float>(feature->quantizer()->quantization_method());
      for (const velmorra::PackedLocalIndex& input : feature->local_indices()) {
        sum += input.magnitude_weight() +
               static_cast<float>(input.subband_index() + input.step() +
                                  input.column_offset() + input.row_offset());
      }
      if (byte_model) {
        sum += TouchCells(
            static_cast<const velmorra::ByteDetectionFeature&>(*feature)
                .table_grid());
      } else {
        sum += TouchCells(
            static_cast<const velmorra::FloatDetectionFeature&>(*feature)
                .table_grid());
      }
    }
  }
  velmorra::SharedArray<velmorra::DetectionModel*> models(3);
  for (uint64_t i = 0; i < 3; ++i) models[i] = &model;
  const velmorra::DetectionModelList list(8, models, nullptr, nullptr);
  sum += static_cast<float>(velmorra::JobModelsFault(list).size());
  volatile float sink = sum;
  (void)sink;
  return 0;
}
