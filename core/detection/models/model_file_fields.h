// Named field reads for the readers of detection-model files.
//
// A model file is refused at its first bad field with status 4 and one
// error line that says where the fault lies (stage, feature, field) and what
// it is. The readers of records below the model (raw features, tables,
// parameter blocks) do not know their stage and feature, so they describe
// the fault into a string that their caller completes and logs; a reader
// called with no such string logs the description itself. Either way one
// line names the fault; a failed Read is also reported by the checked read
// of core/general/io/reader.h with its own "read error" line just before.
//
// Counts read from a file are bounded before memory is taken for them: n
// records of at least b bytes each must fit in the bytes the reader has
// left. A reader that cannot tell its length (not a mapped file) admits no
// records at all.
#ifndef CORE_DETECTION_MODELS_MODEL_FILE_FIELDS_H_
#define CORE_DETECTION_MODELS_MODEL_FILE_FIELDS_H_

#include <cstdint>
#include <string>
#include <type_traits>

#include "core/general/io/reader.h"
#include "core/general/status.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// Reports that `field` is wrong, as "<field>: <problem>": into *fault when
// fault is not null, else as one error line. Returns 4.
Status RefuseModelField(std::string* fault, const std::string& field,
                        const std::string& problem);

// Whether `count` records of at least `least_bytes` bytes each still fit in
// what `reader` has left to read. False when the reader cannot tell.
bool CountFitsRemaining(const Reader* reader, uint64_t count,
                        uint64_t least_bytes);

// The bytes `reader` has left; 0 when it cannot tell.
uint64_t RemainingOrZero(const Reader* reader);

// One fixed-size value through the checked reads; a short file is refused
// as "<field>: the file ends inside it".
Status ReadModelField(Reader* reader, uint8_t* out, const char* field,
                      std::string* fault);
Status ReadModelField(Reader* reader, int32_t* out, const char* field,
                      std::string* fault);
Status ReadModelField(Reader* reader, uint32_t* out, const char* field,
                      std::string* fault);
Status ReadModelField(Reader* reader, float* out, const char* field,
                      std::string* fault);
Status ReadModelField(Reader* reader, uint64_t* out, const char* field,
                      std::string* fault);

// A flag byte: any nonzero byte is true. The byte is never loaded as a bool,
// whose only valid representations are 0 and 1.
Status ReadModelFlag(Reader* reader, bool* out, const char* field,
                     std::string* fault);

// Where `count` elements of `element_size` bytes at `offset` lie in
// [base, end): 0 and their address, or the refusal of `field` (the elements
// reach outside the data region). Shared by the array, cell and matrix reads.
Status LocateModelArray(const uint8_t* base, const uint8_t* end,
                        uint64_t offset, uint64_t count, uint64_t element_size,
                        const char* field, std::string* fault,
                        const uint8_t** address);

// An array reference (u32 count, u32 offset from base): `out` becomes a view
// without holder of that many elements inside [base, end). On any failure
// `out` is left empty.
Status ReadModelArrayView(Reader* reader, const uint8_t* base,
                          const uint8_t* end, uint64_t element_size,
                          const char* field, std::string* fault,
                          uint64_t* count, const uint8_t** address);

template <typename T>
Status ReadModelArrayView(Reader* reader, const uint8_t* base,
                          const uint8_t* end, const char* field,
                          std::string* fault, SharedArray<T>* out) {
  static_assert(std::is_trivially_copyable_v<T>, "elements are raw bytes");
  uint64_t count = 0;
  const uint8_t* address = nullptr;
  *out = SharedArray<T>();
  const Status status = ReadModelArrayView(reader, base, end, sizeof(T), field,
                                           fault, &count, &address);
  if (status != kNoError) return status;
  *out = SharedArray<T>(reinterpret_cast<T*>(const_cast<uint8_t*>(address)),
                        count, SharedPtr<void>());
  return kNoError;
}

// Grid sides read from a file (first and last index, inclusive): the side is
// last - first + 1 in 64 bits, must not be negative, must fit a 32-bit side,
// and the last index must lie below INT32_MAX so that loops up to it end.
// 0 and the side, or the refusal of `field`.
Status CheckModelSide(int32_t first, int32_t last, const char* field,
                      std::string* fault, int64_t* side);

// A matrix reference (i32 first column, first row, last column, last row,
// u32 offset): `out` becomes a view without holder of the row-major floats
// inside [base, end), absolute numbering kept. On failure `out` is left a
// default matrix.
Status ReadModelMatrixView(Reader* reader, const uint8_t* base,
                           const uint8_t* end, const char* field,
                           std::string* fault, Matrix<float>* out);

}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_MODEL_FILE_FIELDS_H_
