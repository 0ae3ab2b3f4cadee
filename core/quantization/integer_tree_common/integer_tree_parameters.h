// The parameter block of the method-10 quantizer (the byte detection
// features' and the attribute classifier's integer trees): standardisation,
// linear transform, precode meta data and the 4-byte tree.
//
// File form, in order (little-endian, no padding; arrays, the matrix and the
// tree as references into the data region):
//   u8   use_coefficient_normalization (nonzero: set)
//   u8   use_linear_transform (not used: the transform is always applied)
//   u8   flag (not used)
//   1+8+8 precode meta data (integer_tree_precode_meta_data.h)
//   i32  value (not used)
//   i32  num_variables; must be above 0
//   20   linear transform: i32 first column, first row, last column, last
//        row, u32 byte offset of row-major floats
//   8    coefficient mean: u32 count, u32 offset
//   8    coefficient scale factor: u32 count, u32 offset
//   8    tree: u32 node count, u32 offset (4-byte nodes)
//
// The arrays, the matrix and the tree are views without holder into the
// model file's mapping, valid while its reader lives. A block is read once
// and then only read; copies share the views.
#ifndef CORE_QUANTIZATION_INTEGER_TREE_COMMON_INTEGER_TREE_PARAMETERS_H_
#define CORE_QUANTIZATION_INTEGER_TREE_COMMON_INTEGER_TREE_PARAMETERS_H_

#include <cstdint>

#include "core/general/io/reader.h"
#include "core/general/status.h"
#include "core/quantization/integer_tree_common/integer_tree.h"
#include "core/quantization/integer_tree_common/integer_tree_precode_meta_data.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

struct IntegerTreeParameters {
  IntegerTree tree;
  bool use_coefficient_normalization = false;
  SharedArray<float> coefficient_mean;
  SharedArray<float> coefficient_scale_factor;
  bool use_linear_transform = false;
  // Rows j and columns k: projection j is the sum over k of (j, k) x'[k].
  Matrix<float> linear_transform;
  IntegerTreePrecodeMetaData precode_meta_data;
  bool flag = false;
  int32_t value = 0;
  int32_t num_variables = 0;
};

// Reads one block in file order; every view must lie inside [base, end).
// 0; 4 at the first field that cannot be read or points outside (logged by
// the element reader, the tree also by read_integer_tree), reading nothing
// after it. num_variables of 0 or below gives 4 right after that field (28
// bytes into the block) with the error line "num_variables_>0 " + the value
// + ">0": it is file data, so the load fails instead of the process.
Status ReadIntegerTreeParameters(IntegerTreeParameters* block, Reader* reader,
                                 const uint8_t* base, const uint8_t* end);

// Whether a block read by ReadIntegerTreeParameters can be evaluated on
// `inputs` values without reading outside its arrays: min_float_values and
// inverse_intervals hold at least `inputs` floats, so do the mean and the
// scale factor when use_coefficient_normalization is set, the linear
// transform covers rows and columns 0 .. inputs - 1, and the tree passes
// ValidateIntegerTree with ordering and magnitude sequences of `inputs`
// codes. 0, with the least and greatest code a walk can stop at in `codes`
// (may be null); else 4 with one error line, "read error: " and the field
// at fault.
// `inputs` above 0.
Status ValidateIntegerTreeParameters(const IntegerTreeParameters& block,
                                     int64_t inputs,
                                     IntegerTreeCodeRange* codes);
// The same test without a line, for readers that name the stage and feature
// in their own line: null when the block is usable, else the field at fault
// ("min_float_values", "inverse_intervals", "coefficient_mean",
// "coefficient_scale_factor", "linear_transform" or "tree").
const char* IntegerTreeParametersFault(const IntegerTreeParameters& block,
                                       int64_t inputs,
                                       IntegerTreeCodeRange* codes);

}  // namespace velmorra

#endif  // CORE_QUANTIZATION_INTEGER_TREE_COMMON_INTEGER_TREE_PARAMETERS_H_
