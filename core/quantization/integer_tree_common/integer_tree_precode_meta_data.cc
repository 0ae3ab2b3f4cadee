/*
 * Reads the method byte and then the two array references in file order, returning at the first
 * failure so that later fields keep what they held. Whatever status the reader gives, the caller
 * sees kReadError.
 */
#include "core/quantization/integer_tree_common/integer_tree_precode_meta_data.h"

namespace velmorra {

Status ReadPrecodeMetaData(IntegerTreePrecodeMetaData* meta_data,
                           Reader* reader, const uint8_t* base,
                           const uint8_t* end) {
  uint8_t method = 0;
  Status status = Reader::ReadU8Checked(reader, &method);
  if (status != kNoError) return kReadError;
  // Stored before the arrays are read, so it is set even when a reference is then refused.
  meta_data->precode_method = method;
  status = ReadMappedArrayView(reader, base, end,
                               &meta_data->min_float_values);
  if (status != kNoError) return kReadError;
  status = ReadMappedArrayView(reader, base, end,
                               &meta_data->inverse_intervals);
  if (status != kNoError) return kReadError;
  return kNoError;
}

}  // namespace velmorra
