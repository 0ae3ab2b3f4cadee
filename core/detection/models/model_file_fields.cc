/*
 * Reads single values, flags, array references and matrix references from a model file and turns a
 * failure into a described refusal. Values are read through ReadValue, and the refusal text is put
 * together in RefuseModelField, which either fills the caller's string or logs. References are
 * read as a count or index ranges plus an offset, then resolved by LocateModelArray against the
 * data region [base, end). The resulting views point into that region without owning it, so it
 * must outlive them.
 */
#include "core/detection/models/model_file_fields.h"

#include <sstream>

#include "core/general/logging.h"

namespace velmorra {
namespace {

// The size of T alone picks the read, so int32_t, uint32_t and float share the 4-byte one. T must
// be 1, 4 or 8 bytes wide, because the last branch takes any other size as 4.
template <typename T>
Status ReadValue(Reader* reader, T* out, const char* field,
                 std::string* fault) {
  Status status;
  if constexpr (sizeof(T) == 1) {
    status = Reader::ReadU8Checked(reader, out);
  } else if constexpr (sizeof(T) == 8) {
    status = Reader::ReadU64Checked(reader, out);
  } else {
    status = Reader::ReadU32Checked(reader, out);
  }
  if (status == kNoError) return kNoError;
  return RefuseModelField(fault, field, "the file ends inside it");
}

}  // namespace

Status RefuseModelField(std::string* fault, const std::string& field,
                        const std::string& problem) {
  std::string text = field + ": " + problem;
  if (fault != nullptr) {
    *fault = std::move(text);
  } else {
    LOG(ERROR) << text;
  }
  return kReadError;
}

// A result of 0 does not tell an exhausted reader from one of unknown length.
uint64_t RemainingOrZero(const Reader* reader) {
  uint64_t bytes = 0;
  return reader->Remaining(&bytes) ? bytes : 0;
}

bool CountFitsRemaining(const Reader* reader, uint64_t count,
                        uint64_t least_bytes) {
  uint64_t bytes = 0;
  if (!reader->Remaining(&bytes)) return count == 0;
  // Keeps the division below from dividing by zero; records without a minimum size pass at any
  // count.
  if (least_bytes == 0) return true;
  // Dividing avoids the overflow that count * least_bytes could have with a count taken from a
  // file. With 100 bytes left and 12-byte records, 100 / 12 is 8, so 8 records pass and 9 are
  // refused.
  return count <= bytes / least_bytes;
}

Status ReadModelField(Reader* reader, uint8_t* out, const char* field,
                      std::string* fault) {
  return ReadValue(reader, out, field, fault);
}
Status ReadModelField(Reader* reader, int32_t* out, const char* field,
                      std::string* fault) {
  return ReadValue(reader, out, field, fault);
}
Status ReadModelField(Reader* reader, uint32_t* out, const char* field,
                      std::string* fault) {
  return ReadValue(reader, out, field, fault);
}
Status ReadModelField(Reader* reader, float* out, const char* field,
                      std::string* fault) {
  return ReadValue(reader, out, field, fault);
}
Status ReadModelField(Reader* reader, uint64_t* out, const char* field,
                      std::string* fault) {
  return ReadValue(reader, out, field, fault);
}

Status ReadModelFlag(Reader* reader, bool* out, const char* field,
                     std::string* fault) {
  uint8_t byte = 0;
  const Status status = ReadModelField(reader, &byte, field, fault);
  *out = status == kNoError && byte != 0;
  return status;
}

Status LocateModelArray(const uint8_t* base, const uint8_t* end,
                        uint64_t offset, uint64_t count, uint64_t element_size,
                        const char* field, std::string* fault,
                        const uint8_t** address) {
  if (LocateMappedElements(base, end, offset, count, element_size, address)) {
    return kNoError;
  }
  *address = nullptr;
  // Integers are used because subtracting pointers that are out of order or unrelated is
  // undefined. The extent serves the message only; a null or reversed region is shown as 0 bytes.
  const uintptr_t first = reinterpret_cast<uintptr_t>(base);
  const uintptr_t last = reinterpret_cast<uintptr_t>(end);
  const uint64_t extent =
      base != nullptr && first <= last ? uint64_t{last - first} : 0;
  std::ostringstream problem;
  problem << count << " elements of " << element_size << " bytes at offset "
          << offset << " reach outside the " << extent
          << "-byte data region";
  return RefuseModelField(fault, field, problem.str());
}

Status ReadModelArrayView(Reader* reader, const uint8_t* base,
                          const uint8_t* end, uint64_t element_size,
                          const char* field, std::string* fault,
                          uint64_t* count, const uint8_t** address) {
  *count = 0;
  *address = nullptr;
  uint32_t count_field = 0;
  uint32_t offset_field = 0;
  // The short circuit stops at the first failed read, so its fault text is not replaced by that of
  // a second one.
  if (ReadModelField(reader, &count_field, field, fault) != kNoError ||
      ReadModelField(reader, &offset_field, field, fault) != kNoError) {
    return kReadError;
  }
  const Status status = LocateModelArray(base, end, offset_field, count_field,
                                         element_size, field, fault, address);
  if (status != kNoError) return status;
  *count = count_field;
  return kNoError;
}

Status CheckModelSide(int32_t first, int32_t last, const char* field,
                      std::string* fault, int64_t* side) {
  *side = int64_t{last} - first + 1;
  // The 64-bit subtraction cannot overflow: -2..3 gives 6, 0..-1 gives an allowed empty side of 0,
  // and 5..3 gives -1 and is refused.
  if (*side < 0 || *side > INT32_MAX || last == INT32_MAX) {
    std::ostringstream problem;
    problem << "range " << first << ".." << last << " is not a side";
    return RefuseModelField(fault, field, problem.str());
  }
  return kNoError;
}

Status ReadModelMatrixView(Reader* reader, const uint8_t* base,
                           const uint8_t* end, const char* field,
                           std::string* fault, Matrix<float>* out) {
  *out = Matrix<float>();
  int32_t col_first = 0;
  int32_t row_first = 0;
  int32_t col_last = 0;
  int32_t row_last = 0;
  uint32_t offset = 0;
  if (ReadModelField(reader, &col_first, field, fault) != kNoError ||
      ReadModelField(reader, &row_first, field, fault) != kNoError ||
      ReadModelField(reader, &col_last, field, fault) != kNoError ||
      ReadModelField(reader, &row_last, field, fault) != kNoError ||
      ReadModelField(reader, &offset, field, fault) != kNoError) {
    return kReadError;
  }
  int64_t width = 0;
  int64_t height = 0;
  if (CheckModelSide(col_first, col_last, field, fault, &width) != kNoError ||
      CheckModelSide(row_first, row_last, field, fault, &height) !=
          kNoError) {
    return kReadError;
  }
  const uint8_t* address = nullptr;
  // Both sides are at most INT32_MAX, so their product stays below 2^62 and fits int64_t; a zero
  // side asks for 0 elements.
  const Status status =
      LocateModelArray(base, end, offset, static_cast<uint64_t>(width * height),
                       sizeof(float), field, fault, &address);
  if (status != kNoError) return status;
  *out = Matrix<float>::UnownedView(
      reinterpret_cast<float*>(const_cast<uint8_t*>(address)), col_first,
      row_first, col_last, row_last);
  return kNoError;
}

}  // namespace velmorra
