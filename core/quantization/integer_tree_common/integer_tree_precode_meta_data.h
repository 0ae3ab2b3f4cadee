// How an integer-tree quantizer turns ranked magnitudes into magnitude
// codes: absolute or relative magnitudes, and per rank the smallest value
// and the inverse width of one code step.
//
// File form: one byte, the precode method; an array reference (u32 count,
// u32 byte offset from the data base) of `min_float_values`; one of
// `inverse_intervals`. The arrays are views without holder into the model
// file's mapping, valid while its reader lives; floats in them may lie at any
// address and are read through LoadUnaligned.
#ifndef CORE_QUANTIZATION_INTEGER_TREE_COMMON_INTEGER_TREE_PRECODE_META_DATA_H_
#define CORE_QUANTIZATION_INTEGER_TREE_COMMON_INTEGER_TREE_PRECODE_META_DATA_H_

#include <cstdint>

#include "core/general/io/reader.h"
#include "core/general/status.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

enum IntegerTreePrecodeMethod : int32_t {
  kAbsoluteMagnitude = 0,
  // Rank r > 0 is coded as the ratio of its magnitude to rank r - 1's.
  kRelativeMagnitude = 1,
};

struct IntegerTreePrecodeMetaData {
  SharedArray<float> min_float_values;
  SharedArray<float> inverse_intervals;
  // The stored byte, widened. Only 1 means relative magnitudes; every other
  // value (2 too) codes absolute ones.
  int32_t precode_method = kAbsoluteMagnitude;

  bool uses_relative_magnitudes() const {
    return precode_method == kRelativeMagnitude;
  }
};

// Reads the method byte and the two array references from `reader`; the
// arrays must lie inside [base, end). 0; 4 at the first field that cannot be
// read or points outside (logged by the element reader), reading no further
// and leaving that array empty.
Status ReadPrecodeMetaData(IntegerTreePrecodeMetaData* meta_data,
                           Reader* reader, const uint8_t* base,
                           const uint8_t* end);

}  // namespace velmorra

#endif  // CORE_QUANTIZATION_INTEGER_TREE_COMMON_INTEGER_TREE_PRECODE_META_DATA_H_
