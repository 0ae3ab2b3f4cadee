/*
 * Reads the parameter blocks of quantizer methods 0, 1 and 6 from a model file and checks a method
 * 6 block against the feature's input count. Each read function resets its block and then takes
 * the fields from the shared reader in file order, so the reads cannot be rearranged. The first
 * failure ends the block and is described through fault. Reading method 6 does not look at the
 * input count, so Method6ParametersCover belongs between that read and any use that indexes by
 * input.
 */
#include "core/detection/models/quantizer_parameters.h"

#include <sstream>

#include "core/detection/models/model_file_fields.h"

namespace velmorra {
namespace {

// A list of `count` array references (8 bytes each in the file) named
// "<name>[k]". The count is bounded by the bytes left before the list takes
// memory; count <= 0 gives an empty list.
Status ReadFloatArrayList(Reader* reader, const uint8_t* base,
                          const uint8_t* end, int64_t count, const char* name,
                          std::string* fault, FloatArrayList* list) {
  *list = FloatArrayList();
  // Also keeps a negative count away from the cast to uint64_t below, which would turn it into a
  // huge number.
  if (count <= 0) return kNoError;
  if (!CountFitsRemaining(reader, static_cast<uint64_t>(count),
                          2 * sizeof(uint32_t))) {
    std::ostringstream problem;
    problem << count << " array references do not fit in the "
            << RemainingOrZero(reader) << " bytes left";
    return RefuseModelField(fault, name, problem.str());
  }
  FloatArrayList::Resize(list, count);
  for (int64_t k = 0; k < count; ++k) {
    // The element is read under an empty name, so the indexed name, such as thresholds[2], is
    // built just when an element fails.
    std::string element_fault;
    if (ReadModelArrayView(reader, base, end, "", &element_fault,
                           &(*list)[static_cast<uint64_t>(k)]) != kNoError) {
      *list = FloatArrayList();
      std::ostringstream field;
      field << name << "[" << k << "]";
      // The element's own text starts with its empty field name and ": ".
      return RefuseModelField(fault, field.str(), element_fault.substr(2));
    }
  }
  return kNoError;
}

}  // namespace

// m comes from the caller, whereas method 1 takes its counts from the file. If the thresholds
// fail, their list is empty but extra keeps what was read, so a block is not to be used after an
// error.
Status ReadMethod0QuantizerParameters(Method0QuantizerParameters* block,
                                      Reader* reader, const uint8_t* base,
                                      const uint8_t* end, int64_t m,
                                      std::string* fault) {
  *block = Method0QuantizerParameters();
  Status status =
      ReadModelArrayView(reader, base, end, "extra", fault, &block->extra);
  if (status != kNoError) return status;
  return ReadFloatArrayList(reader, base, end, m, "thresholds", fault,
                            &block->thresholds);
}

Status ReadMethod1QuantizerParameters(Method1QuantizerParameters* block,
                                      Reader* reader, const uint8_t* base,
                                      const uint8_t* end, std::string* fault) {
  *block = Method1QuantizerParameters();
  int32_t threshold_count = 0;
  int32_t projection_count = 0;
  // The || chain runs left to right, so each count is filled before the list that needs it is
  // read. A T of 0 or less gives no thresholds, and reading goes on with V.
  if (ReadModelArrayView(reader, base, end, "extra", fault, &block->extra) !=
          kNoError ||
      ReadModelField(reader, &threshold_count, "T", fault) != kNoError ||
      ReadFloatArrayList(reader, base, end, threshold_count, "thresholds",
                         fault, &block->thresholds) != kNoError ||
      ReadModelField(reader, &projection_count, "V", fault) != kNoError ||
      ReadFloatArrayList(reader, base, end, projection_count, "projections",
                         fault, &block->projections) != kNoError) {
    return kReadError;
  }
  return kNoError;
}

Status ReadMethod6QuantizerParameters(Method6QuantizerParameters* block,
                                      Reader* reader, const uint8_t* base,
                                      const uint8_t* end, std::string* fault) {
  *block = Method6QuantizerParameters();
  // Stops at the first field that fails, so fault names that one and the fields after it keep
  // their reset values.
  if (ReadModelFlag(reader, &block->standardize, "standardisation flag",
                    fault) != kNoError ||
      ReadModelFlag(reader, &block->second_flag, "second flag", fault) !=
          kNoError ||
      ReadModelFlag(reader, &block->third_flag, "third flag", fault) !=
          kNoError ||
      ReadModelFlag(reader, &block->fourth_flag, "fourth flag", fault) !=
          kNoError ||
      ReadModelField(reader, &block->first_value, "first value", fault) !=
          kNoError ||
      ReadModelField(reader, &block->second_value, "second value", fault) !=
          kNoError ||
      ReadModelMatrixView(reader, base, end, "projection matrix", fault,
                          &block->projection) != kNoError ||
      ReadModelArrayView(reader, base, end, "mean", fault, &block->mean) !=
          kNoError ||
      ReadModelArrayView(reader, base, end, "scale", fault, &block->scale) !=
          kNoError ||
      ReadModelArrayView(reader, base, end, "tree", fault, &block->tree) !=
          kNoError) {
    return kReadError;
  }
  return kNoError;
}

// The last indices are inclusive: for m = 3, rows and columns must start at 0 or below and end at
// 2 or above. A larger matrix passes, and m <= 0 asks for nothing. The ends are widened to int64_t
// so that m need not be narrowed.
bool MatrixCoversSquare(const Matrix<float>& matrix, int64_t m) {
  if (m <= 0) return true;
  return matrix.row_first() <= 0 && matrix.col_first() <= 0 &&
         int64_t{matrix.row_last()} >= m - 1 &&
         int64_t{matrix.col_last()} >= m - 1;
}

// Tells whether a block is large enough for a feature of m inputs. codes goes to the tree check
// alone, which runs last, so a refusal before it leaves codes untouched.
Status Method6ParametersCover(const Method6QuantizerParameters& block,
                              int64_t m, std::string* fault,
                              IntegerTreeCodeRange* codes) {
  // A negative m becomes 0 before the cast, so it asks for no entries instead of close to 2^64.
  const uint64_t needed = m > 0 ? static_cast<uint64_t>(m) : 0;
  std::ostringstream inputs;
  inputs << "holds fewer than the feature's " << m << " inputs";
  // Without standardize, mean and scale may be short or empty and still pass.
  if (block.standardize && block.mean.size() < needed) {
    return RefuseModelField(fault, "mean", inputs.str());
  }
  if (block.standardize && block.scale.size() < needed) {
    return RefuseModelField(fault, "scale", inputs.str());
  }
  if (!MatrixCoversSquare(block.projection, m)) {
    std::ostringstream problem;
    problem << "rows " << block.projection.row_first() << ".."
            << block.projection.row_last() << " and columns "
            << block.projection.col_first() << ".."
            << block.projection.col_last() << " do not cover 0.." << m - 1;
    return RefuseModelField(fault, "projection matrix", problem.str());
  }
  // m bounds the ranks the tree may test: for m = 3 the highest is 2.
  if (!ValidateFloatIntegerTree(block.tree, m, codes)) {
    std::ostringstream problem;
    problem << "a walk of its " << block.tree.size()
            << " nodes leaves the array or tests a rank beyond " << m - 1;
    return RefuseModelField(fault, "tree", problem.str());
  }
  return kNoError;
}

}  // namespace velmorra
