// Detection features: the units that score windows in a model's stages.
//
// A feature is built once, when its model is read, from one raw feature
// record and its log-likelihood table, and then only evaluated: any number
// of threads may evaluate the same feature at once. Everything that depends
// only on the model is decided at construction: each input's subband,
// position and stride are packed into one 64-bit word, and the lighting
// half is decided once per feature. Arrays (parameter blocks, weights,
// tables) stay in the model file's mapping and are shared, never copied.
//
// The constructors keep fatal checks for what a caller must never pass (a
// quantization method, table bounds or sampling outside those supported);
// model files are validated when read, so no file reaches them.
#ifndef CORE_DETECTION_MODELS_DETECTION_FEATURE_H_
#define CORE_DETECTION_MODELS_DETECTION_FEATURE_H_

#include <cstdint>
#include <cstring>

#include "core/detection/models/log_likelihood_table.h"
#include "core/detection/models/quantizer_parameters.h"
#include "core/detection/models/raw_detection_feature.h"
#include "core/image_transformation/lighting_correction/lighting_correction.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"
#include "core/quantization/integer_tree_common/integer_tree_parameters.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

class CandidateList;

// Methods of the Quantizer family.
constexpr int32_t kQuantizationMethod0 = 0;
constexpr int32_t kQuantizationMethod1 = 1;
constexpr int32_t kQuantizationMethod6 = 6;
constexpr int32_t kIntegerTree7 = 10;

// The step of an input whose code cells are not a fixed stride apart in its
// subband (samplings 2 and 3).
constexpr int32_t kNoStep = -1000;

// One input of a feature in one 64-bit word, so that the evaluation loops
// read one word per input. Bits 0-31 the magnitude weight (a float), 32-42
// the step (signed), 43-47 the column offset, 48-52 the row offset, 53-54
// the subband, 55-56 the level, 57 the second-half flag; bits 58-63 are 0.
// The offsets keep the low 5 bits of the positions they are made from.
class PackedLocalIndex {
 public:
  PackedLocalIndex() = default;
  PackedLocalIndex(float magnitude_weight, int32_t step, int64_t column,
                   int64_t row, int32_t subband, int32_t level,
                   bool second_half);

  float magnitude_weight() const {
    const uint32_t bits = static_cast<uint32_t>(word_);
    float weight;
    std::memcpy(&weight, &bits, sizeof(weight));
    return weight;
  }
  // Sign-extended from its 11 bits.
  int32_t step() const {
    const int32_t field = static_cast<int32_t>((word_ >> 32) & 0x7FF);
    return field >= 0x400 ? field - 0x800 : field;
  }
  int32_t column_offset() const {
    return static_cast<int32_t>((word_ >> 43) & 31);
  }
  int32_t row_offset() const { return static_cast<int32_t>((word_ >> 48) & 31); }
  int32_t subband() const { return static_cast<int32_t>((word_ >> 53) & 3); }
  int32_t level() const { return static_cast<int32_t>((word_ >> 55) & 3); }
  bool second_half() const { return ((word_ >> 57) & 1) != 0; }
  // Matrix (level - 1) * 4 + subband of a level transform.
  int32_t subband_index() const { return (level() - 1) * 4 + subband(); }
  uint64_t word() const { return word_; }

 private:
  uint64_t word_ = 0;
};

// The quantizer of a feature: its method's parameter block, whose arrays it
// shares with the raw record (they point into the mapping). There is no
// run-time type information: evaluators dispatch on quantization_method()
// and then take the block of that method.
class Quantizer {
 public:
  virtual ~Quantizer() = default;
  virtual int32_t quantization_method() const = 0;
};

// The quantizer of method kMethod, holding a copy of its Block.
template <typename Block, int32_t kMethod>
class BlockQuantizer : public Quantizer {
 public:
  explicit BlockQuantizer(const Block& parameters) : parameters_(parameters) {}
  int32_t quantization_method() const override { return kMethod; }
  const Block& parameters() const { return parameters_; }

 private:
  Block parameters_;
};

using Method0Quantizer =
    BlockQuantizer<Method0QuantizerParameters, kQuantizationMethod0>;
using Method1Quantizer =
    BlockQuantizer<Method1QuantizerParameters, kQuantizationMethod1>;
using Method6Quantizer =
    BlockQuantizer<Method6QuantizerParameters, kQuantizationMethod6>;
using IntegerTree7Quantizer = BlockQuantizer<IntegerTreeParameters, kIntegerTree7>;

// A new quantizer of the raw feature's method holding a copy of its block.
// Fatal (": quantization_method is " and the value) for a method other than
// 0, 1, 6 and 10.
SharedPtr<Quantizer> MakeQuantizer(const RawDetectionFeature& raw);

// The column, row and step of one input for the code cell (0, 0) of the
// feature's window, before the offsets are cut to 5 bits: `ox`, `oy` the
// feature's table offset, `c`, `w` the input's column and row, `level` its
// level, `sampling` the stage's (1 to 3). Computed in 64 bits.
struct InputPlacement {
  int64_t column;
  int64_t row;
  int32_t step;
};
InputPlacement PlaceInput(int32_t sampling, int32_t level, int64_t ox,
                          int64_t oy, int64_t c, int64_t w);

class DetectionFeature {
 public:
  // `table_bounds`: the cells of the feature's table, (x_first, y_first,
  // width, height); ignored for a feature that carries its likelihoods,
  // whose bounds are (log_likelihood_shift_j, log_likelihood_shift_i, 1,
  // 1). Fatal: a method outside 0, 1, 6 and 10; bounds of several cells
  // that do not start at (0, 0); a sampling outside 1 to 3 for a feature
  // with inputs. `classification_window` and `correction_method` are the
  // stage's; the method must be 0 to 3.
  DetectionFeature(const RawDetectionFeature& raw, const Rect& table_bounds,
                   int32_t using_sampling, const Rect& classification_window,
                   int32_t correction_method);
  virtual ~DetectionFeature() = default;

  // One response (sum of log likelihoods) per position of `response_map`'s
  // ranges, from the level's transform: the first-stage scan.
  virtual void ComputeResponseMap(const WaveletTransform& level_transform,
                                  Matrix<float>* response_map) const = 0;
  // Adds the feature's log likelihood to each candidate's score; two
  // lighting scales per candidate.
  virtual void EvaluateCandidates(int32_t job,
                                  const LightingScales* lighting_factors,
                                  const WaveletTransform& level_transform,
                                  CandidateList* candidates) const = 0;

  const SharedPtr<Quantizer>& quantizer() const { return quantizer_; }
  const SharedArray<PackedLocalIndex>& local_indices() const {
    return local_indices_;
  }
  int32_t using_sampling() const { return using_sampling_; }
  const Rect& llt_bounds() const { return llt_bounds_; }
  Point llt_offset() const { return Point{llt_bounds_.x, llt_bounds_.y}; }
  bool is_log_likelihood_in_feature() const {
    return is_log_likelihood_in_feature_;
  }
  int32_t log_likelihood_shift_i() const { return log_likelihood_shift_i_; }
  int32_t log_likelihood_shift_j() const { return log_likelihood_shift_j_; }

 private:
  SharedPtr<Quantizer> quantizer_;
  SharedArray<PackedLocalIndex> local_indices_;
  int32_t using_sampling_ = 0;
  Rect llt_bounds_;
  bool is_log_likelihood_in_feature_ = false;
  int32_t log_likelihood_shift_i_ = 0;
  int32_t log_likelihood_shift_j_ = 0;
};

// The table bounds of a table record: (x_first, y_first, width, height).
template <typename Entry>
Rect TableBounds(const LogLikelihoodTable<Entry>& table) {
  return table.cells.rect();
}

// The table part shared by the byte and float features: the feature's grid
// of table cells (sharing the table's storage) and, for a grid of one cell,
// that cell.
template <typename Entry>
class TabledDetectionFeature : public DetectionFeature {
 public:
  using Cell = LogLikelihoodTableCell<Entry>;

  // The whole table (first stages; and the empty table of a feature that
  // carries its likelihoods).
  TabledDetectionFeature(const RawDetectionFeature& raw,
                         const LogLikelihoodTable<Entry>& table,
                         int32_t using_sampling,
                         const Rect& classification_window,
                         int32_t correction_method)
      : DetectionFeature(raw, TableBounds(table), using_sampling,
                         classification_window, correction_method),
        grid_(table.cells) {
    if (grid_.width() == 1 && grid_.height() == 1) {
      single_cell_ = grid_(grid_.row_first(), grid_.col_first());
    }
  }
  // Cell (y, x) of the table alone, with table bounds (x, y, 1, 1): the
  // features of later stages. The table must hold the cell.
  TabledDetectionFeature(const RawDetectionFeature& raw,
                         const LogLikelihoodTable<Entry>& table, int32_t x,
                         int32_t y, int32_t using_sampling,
                         const Rect& classification_window,
                         int32_t correction_method)
      : DetectionFeature(raw, Rect{x, y, 1, 1}, using_sampling,
                         classification_window, correction_method),
        single_cell_(table.cells(y, x)) {
    grid_.RegionView(table.cells, Rect{x, y, 1, 1});
  }

  const Matrix<Cell>& table_grid() const { return grid_; }
  const Cell& single_cell() const { return single_cell_; }

 private:
  Matrix<Cell> grid_;
  Cell single_cell_;
};

}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_DETECTION_FEATURE_H_
