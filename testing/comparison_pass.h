// One recognizer pass set up by hand for tests: a model, two template
// lists with their gallery indices, an output matrix with a zeroed count
// mask, and the BlockComparisonContext that points at them, so that a test
// can merge blocks directly or hand them to a comparison job.
#ifndef TESTING_COMPARISON_PASS_H_
#define TESTING_COMPARISON_PASS_H_

#include <cstdint>

#include "core/recognition/recognizer.h"

namespace velmorra {
namespace testing {

struct ComparisonPass {
  ComparisonPass(const RecognitionModel& model,
                 SharedArray<RecognitionTemplate> first_templates,
                 SharedArray<RecognitionTemplate> second_templates,
                 ArrayList<int32_t> first_positions,
                 ArrayList<int32_t> second_positions, SparseMatrix matrix)
      : first(first_templates),
        second(second_templates),
        first_indices(first_positions),
        second_indices(second_positions),
        output(matrix) {
    const int32_t rows = static_cast<int32_t>(matrix.row_range().length());
    const int32_t columns = static_cast<int32_t>(matrix.col_range().length());
    mask.Allocate(Rect{0, 0, columns, rows});
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t c = 0; c < columns; ++c) mask(r, c) = 0;
    }
    context.model = &model;
    context.first = &first;
    context.second = &second;
    context.first_indices = &first_indices;
    context.second_indices = &second_indices;
    context.count_mask = &mask;
    context.output = &output;
  }
  ComparisonPass(const ComparisonPass&) = delete;
  ComparisonPass& operator=(const ComparisonPass&) = delete;

  ComparisonBlock Block(const Rect& rect) { return {&context, rect}; }
  void Merge(const Rect& rect) { CompareAndMergeBlock(Block(rect)); }

  SharedArray<RecognitionTemplate> first;
  SharedArray<RecognitionTemplate> second;
  ArrayList<int32_t> first_indices;
  ArrayList<int32_t> second_indices;
  SparseMatrix output;
  Matrix<uint8_t> mask;
  BlockComparisonContext context;
};

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_COMPARISON_PASS_H_
