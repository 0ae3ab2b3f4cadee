// Reads the input as a whole model file through both instances of the
// model-file reader (detection and classification meta data), then uses
// everything the reader let through as the features would: every weight,
// local index, threshold, projection, mean, scale and matrix element is
// loaded, every tree is walked with codes taken from the input, and every
// table entry is read. Whatever validation accepts must stay inside the
// file, and a walk must stop at a code inside the range its validation
// reported.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/detection/models/detection_model_reader.h"
#include "core/general/drovane_support/log.h"
#include "core/general/io/unaligned_load.h"
#include "core/quantization/integer_tree_common/integer_tree.h"
#include "core/quantization/integer_tree_common/integer_tree_parameters.h"
#include "testing/detection_model_writer.h"

namespace velmorra {
namespace {

constexpr char kPath[] = "models/detection/fuzz/model.bin";

void DropRecord(int, const char*, const char*) {}

// Codes for the walks, cycled from the input.
class CodeSource {
 public:
  CodeSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() {
    if (size_ == 0) return 0;
    const uint8_t code = data_[next_ % size_];
    ++next_;
    return code;
  }
  float NextFloat() {
    uint8_t bytes[4] = {Next(), Next(), Next(), Next()};
    return LoadUnaligned<float>(bytes);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t next_ = 0;
};

float Touch(const SharedArray<float>& array) {
  float sum = 0.0f;
  for (uint64_t k = 0; k < array.size(); ++k) {
    sum += LoadUnaligned(array.data(), k);
  }
  return sum;
}

float Touch(const Matrix<float>& matrix) {
  float sum = 0.0f;
  // Element by element from the first one: a row pointer of a matrix that
  // starts at a column other than 0 lies outside the mapping.
  const uint64_t elements = static_cast<uint64_t>(matrix.width() > 0 ? matrix.width() : 0) *
                            static_cast<uint64_t>(matrix.height() > 0 ? matrix.height() : 0);
  for (uint64_t k = 0; k < elements; ++k) {
    sum += LoadUnaligned(matrix.data(), k);
  }
  return sum;
}

void CheckCode(uint32_t code, const IntegerTreeCodeRange& range) {
  if (code < range.least || code > range.greatest) __builtin_trap();
}

float TouchFeature(const RawDetectionFeature& feature, CodeSource* codes) {
  float sum = Touch(feature.magnitude_weights);
  const uint64_t m = feature.local_indices.size();
  for (uint64_t k = 0; k < m; ++k) {
    sum += static_cast<float>(feature.local_index(k).level());
  }
  for (const SharedArray<float>& array :
       feature.method0_parameters.thresholds) {
    sum += Touch(array);
  }
  for (const auto* list : {&feature.method1_parameters.thresholds,
                           &feature.method1_parameters.projections}) {
    for (const SharedArray<float>& array : *list) sum += Touch(array);
  }
  if (feature.quantization_method() == 6) {
    const Method6QuantizerParameters& block = feature.method6_parameters;
    sum += Touch(block.mean) + Touch(block.scale) + Touch(block.projection);
    std::vector<uint8_t> categories(m);
    std::vector<float> magnitudes(m);
    for (uint64_t r = 0; r < m; ++r) {
      categories[r] = codes->Next();
      magnitudes[r] = codes->NextFloat();
    }
    const uint16_t code =
        EvaluateFloatIntegerTree(categories.data(), magnitudes.data(),
                                 block.tree);
    CheckCode(code, feature.tree_codes);
  }
  if (feature.quantization_method() == 10) {
    const IntegerTreeParameters& block = feature.integer_tree_parameters;
    sum += Touch(block.coefficient_mean) +
           Touch(block.coefficient_scale_factor) +
           Touch(block.linear_transform) +
           Touch(block.precode_meta_data.min_float_values) +
           Touch(block.precode_meta_data.inverse_intervals);
    std::vector<uint8_t> ordering(m);
    std::vector<uint8_t> magnitude(m);
    std::vector<float> inputs(m);
    for (uint64_t r = 0; r < m; ++r) {
      ordering[r] = codes->Next();
      magnitude[r] = codes->Next();
      inputs[r] = codes->NextFloat();
    }
    CheckCode(block.tree.Walk(ordering.data(), magnitude.data()),
              feature.tree_codes);
    if (m <= 64) {
      CheckCode(EvaluateIntegerTreeReference(block, inputs.data(),
                                             static_cast<int32_t>(m)),
                feature.tree_codes);
    }
    switch (m) {
      case 8:
        CheckCode(EvaluateIntegerTree8(block, inputs.data()),
                  feature.tree_codes);
        break;
      case 10:
        CheckCode(EvaluateIntegerTree10(block, inputs.data()),
                  feature.tree_codes);
        break;
      case 16:
        CheckCode(EvaluateIntegerTree16(block, inputs.data()),
                  feature.tree_codes);
        break;
      case 20:
        CheckCode(EvaluateIntegerTree20(block, inputs.data()),
                  feature.tree_codes);
        break;
      case 35:
        CheckCode(EvaluateIntegerTree35(block, inputs.data()),
                  feature.tree_codes);
        break;
      default:
        break;
    }
  }
  return sum;
}

// A cell's entries lie side by side, so its first and last entry bound what
// the cell can reach; touching every entry would make the target quadratic
// in the input (many cells may share one long run of entries).
template <typename Entry>
float TouchTables(const SharedArray<SharedArray<LogLikelihoodTable<Entry>>>&
                      tables) {
  float sum = 0.0f;
  for (const auto& stage : tables) {
    for (const LogLikelihoodTable<Entry>& table : stage) {
      if (table.cells.empty()) continue;
      for (int32_t y = table.cells.row_first(); y <= table.cells.row_last();
           ++y) {
        for (int32_t x = table.cells.col_first(); x <= table.cells.col_last();
             ++x) {
          const LogLikelihoodTableCell<Entry>& cell = table.cells(y, x);
          if (cell.entry_last < cell.entry_first) continue;
          sum += static_cast<float>(cell.at(cell.entry_first));
          sum += static_cast<float>(cell.at(cell.entry_last));
        }
      }
    }
  }
  return sum;
}

template <typename MetaData>
float ReadAndUse(const testing::MemoryModelFileAccess& access,
                 CodeSource* codes) {
  SharedPtr<Reader> holder;
  RawDetectionModel<MetaData> model;
  if (ReadDetectionModelFile(&holder, &access, kPath, &model) != kNoError) {
    return 0.0f;
  }
  float sum = 0.0f;
  for (const SharedArray<RawDetectionFeature>& stage : model.stages) {
    for (const RawDetectionFeature& feature : stage) {
      sum += TouchFeature(feature, codes);
    }
  }
  return sum + TouchTables(model.byte_tables) + TouchTables(model.float_tables);
}

}  // namespace
}  // namespace velmorra

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorra;
  drovane_support::SetLogSink(DropRecord);
  testing::MemoryModelFileAccess access;
  access.AddFile(kPath,
                 std::string(reinterpret_cast<const char*>(data), size));
  CodeSource codes(data, size);
  volatile float sink =
      ReadAndUse<proto::DetectionModelMetaData>(access, &codes) +
      ReadAndUse<proto::ClassificationModelMetaData>(access, &codes);
  (void)sink;
  return 0;
}
