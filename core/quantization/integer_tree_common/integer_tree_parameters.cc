/*
 * Loads a parameter block in file order and then decides whether it can serve a given number of
 * inputs. Reading stops at the first failure and checks only what the block says about itself; the
 * input count enters in the separate validation step, which must run before the block is
 * evaluated. IntegerTreeParametersFault does that test and names the bad field, and
 * ValidateIntegerTreeParameters turns the name into a log line and a status.
 */
#include "core/quantization/integer_tree_common/integer_tree_parameters.h"

#include "core/general/logging.h"

namespace velmorra {

Status ReadIntegerTreeParameters(IntegerTreeParameters* block, Reader* reader,
                                 const uint8_t* base, const uint8_t* end) {
  // Flags are stored as bytes and only a nonzero byte sets one: a byte of 2
  // loaded as a bool would be undefined.
  uint8_t use_coefficient_normalization = 0;
  uint8_t use_linear_transform = 0;
  uint8_t flag = 0;
  // The || chain stops at the first failed read. The flags go to locals first, so a failure here
  // leaves the block unchanged, while later failures leave it partly filled.
  if (Reader::ReadU8Checked(reader, &use_coefficient_normalization) !=
          kNoError ||
      Reader::ReadU8Checked(reader, &use_linear_transform) != kNoError ||
      Reader::ReadU8Checked(reader, &flag) != kNoError) {
    return kReadError;
  }
  block->use_coefficient_normalization = use_coefficient_normalization != 0;
  block->use_linear_transform = use_linear_transform != 0;
  block->flag = flag != 0;
  if (ReadPrecodeMetaData(&block->precode_meta_data, reader, base, end) !=
      kNoError) {
    return kReadError;
  }
  if (Reader::ReadU32Checked(reader, &block->value) != kNoError ||
      Reader::ReadU32Checked(reader, &block->num_variables) != kNoError) {
    return kReadError;
  }
  if (block->num_variables <= 0) {
    // A file that says it has no variables is unusable, not a bug: the load
    // fails with the text of the check it replaces.
    LOG(ERROR) << "num_variables_>0 " << block->num_variables << ">0";
    return kReadError;
  }
  if (ReadMappedMatrixView(reader, base, end, &block->linear_transform) !=
          kNoError ||
      ReadMappedArrayView(reader, base, end, &block->coefficient_mean) !=
          kNoError ||
      ReadMappedArrayView(reader, base, end,
                          &block->coefficient_scale_factor) != kNoError ||
      read_integer_tree(&block->tree, reader, base, end) != kNoError) {
    return kReadError;
  }
  return kNoError;
}

namespace {

// Matrix bounds are inclusive and need not start at 0: for 8 inputs, rows and columns must begin
// at 0 or below and end at 7 or above.
bool Covers(const Matrix<float>& matrix, int64_t inputs) {
  return matrix.data() != nullptr && matrix.row_first() <= 0 &&
         matrix.col_first() <= 0 && int64_t{matrix.row_last()} >= inputs - 1 &&
         int64_t{matrix.col_last()} >= inputs - 1;
}

}  // namespace

const char* IntegerTreeParametersFault(const IntegerTreeParameters& block,
                                       int64_t inputs,
                                       IntegerTreeCodeRange* codes) {
  // Must precede the cast, which would turn -1 into a huge unsigned count; 0 would let empty
  // arrays pass.
  CHECK_GT(inputs, int64_t{0});
  const uint64_t needed = static_cast<uint64_t>(inputs);
  if (block.precode_meta_data.min_float_values.size() < needed) {
    return "min_float_values";
  }
  if (block.precode_meta_data.inverse_intervals.size() < needed) {
    return "inverse_intervals";
  }
  // Mean and scale factor may be short or empty when normalization is off.
  if (block.use_coefficient_normalization) {
    if (block.coefficient_mean.size() < needed) return "coefficient_mean";
    if (block.coefficient_scale_factor.size() < needed) {
      return "coefficient_scale_factor";
    }
  }
  if (!Covers(block.linear_transform, inputs)) return "linear_transform";
  // Comes last, so a fault found earlier leaves codes untouched; callers should read it only after
  // a null result.
  if (!ValidateIntegerTree(block.tree, inputs, inputs, codes)) return "tree";
  return nullptr;
}

Status ValidateIntegerTreeParameters(const IntegerTreeParameters& block,
                                     int64_t inputs,
                                     IntegerTreeCodeRange* codes) {
  const char* fault = IntegerTreeParametersFault(block, inputs, codes);
  if (fault == nullptr) return kNoError;
  LOG(ERROR) << ErrorCodeToString(kReadError) << ": " << fault;
  return kReadError;
}

}  // namespace velmorra
