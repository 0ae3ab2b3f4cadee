// What the feature evaluators need of a model's features, checked once when
// the model is read (and, for what depends on the detection job, when a job
// is set up), so that no evaluation at frame time can reach a fatal line or
// read past a table or parameter array. Each function returns the first
// fault as a short rule text, or an empty string.
#ifndef CORE_DETECTION_MODELS_FEATURE_EVALUATION_RULES_H_
#define CORE_DETECTION_MODELS_FEATURE_EVALUATION_RULES_H_

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/detection/models/detection_model.h"
#include "core/detection/models/log_likelihood_table.h"
#include "core/detection/models/raw_detection_feature.h"
#include "core/types/matrix.h"

namespace velmorra {

// The largest c such that every cell of `cells` covers the codes 1 .. c: 0
// when a cell lacks code 1 or the grid has no cells.
template <typename Entry>
int64_t CodesCoveredByEveryCell(
    const Matrix<LogLikelihoodTableCell<Entry>>& cells) {
  if (cells.empty()) return 0;
  int64_t covered = INT32_MAX;
  for (int32_t y = cells.row_first(); y <= cells.row_last(); ++y) {
    for (int32_t x = cells.col_first(); x <= cells.col_last(); ++x) {
      const LogLikelihoodTableCell<Entry>& cell = cells(y, x);
      if (!cell.covers(1)) return 0;
      covered = std::min<int64_t>(covered, cell.entry_last);
    }
  }
  return covered;
}

// The first feature of stage 1, which the response map scores (byte and
// float models alike): method 0 or 1; one input with 12 thresholds or three
// with 4 each; built with sampling 1 (`using_sampling`); a grid of 4 to 8
// columns and 5 to 10 rows at (0, 0) whose every cell covers the codes 1 to
// 13 (one input) or 1 to 125 (three). `covered_codes` is
// CodesCoveredByEveryCell of the feature's table.
std::string ResponseMapFeatureFault(const RawDetectionFeature& feature,
                                    const Rect& table_bounds,
                                    int64_t covered_codes,
                                    int32_t using_sampling);

// A feature of a later stage of a byte model, whose candidates are at
// `resolution` (2, 1 or 0) and whose transform has `transform_sampling`
// (1 to 3): a method and input count of the candidate evaluation (method 1
// with 3, 6, 7, 12 or 14 inputs, method 0 with at least one, method 10 with
// 8, 10, 16 or 20); methods 0 and 1 with their likelihoods in the table, its
// cells covering every code they can make (13, 125, 700) and their arrays as
// long as the code reads (method 0: 12 thresholds; 3 inputs: thresholds
// 0..2 of 4, projections 0..2 of 3; rings: thresholds 0 of 6, 1 and 2 of 4,
// the last of 3, projections 0..2 of n); three-input steps 2^(resolution -
// shift) with a shift no larger than the resolution.
std::string LaterByteFeatureFault(const RawDetectionFeature& feature,
                                  const ByteLogLikelihoodTable& table,
                                  int32_t resolution,
                                  int32_t transform_sampling);

// A feature of a later stage of a float model, likewise: method 0 with at
// least one input (threshold 0 of 12 values, cells covering 1..13), method
// 1 with 3, 6, 7, 12 or 14 inputs (at least 3 threshold arrays, thresholds
// 0..2 of 4 values for 3 inputs and of 6 for more, projections 0..2 of n;
// cells covering 1..125, or 1..343 (m + 1) with m the last threshold
// array's length), method 6 with 8, 10, 16 or 20 inputs (cells covering
// every code its tree can stop with); method 10 is a byte-model method.
// Method-1 steps: 2^(transform_sampling - 3 + resolution) for all inputs,
// or, for three inputs whose first weight is exactly 1, 2^(resolution -
// shift) per input; no exponent may be negative.
std::string LaterFloatFeatureFault(const RawDetectionFeature& feature,
                                   const FloatLogLikelihoodTable& table,
                                   int32_t resolution,
                                   int32_t transform_sampling);

// What a job asks of its byte models: method 1 (projection codes) in a
// later stage only under jobs 7, 8 and 12 to 15.
std::string JobByteFeatureFault(int32_t job, const DetectionModel& model);

// What a job asks of its float models: method 1 in a later stage only under
// jobs 2, 3, 9 and 10.
std::string JobFloatFeatureFault(int32_t job, const DetectionModel& model);

}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_FEATURE_EVALUATION_RULES_H_
