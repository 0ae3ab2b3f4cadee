#include "core/general/io/reader.h"

#include <cstring>

#include "core/general/logging.h"

namespace velmorra {
namespace {

// Every value read of the engine goes through here, so that all of them
// report a failure with the same line.
Status ReadValueChecked(Reader* reader, void* dst, size_t n) {
  const Status status = reader->Read(dst, n);
  if (status != kNoError) LOG(ERROR) << ErrorCodeToString(status);
  return status;
}

// A descriptor that was read whole but points outside its region.
Status RefuseDescriptor() {
  LOG(ERROR) << ErrorCodeToString(kReadError);
  return kReadError;
}

}  // namespace

Status Reader::ReadU8Checked(Reader* reader, uint8_t* out) {
  return ReadValueChecked(reader, out, sizeof(*out));
}

Status Reader::ReadU32Checked(Reader* reader, uint32_t* out) {
  return ReadValueChecked(reader, out, sizeof(*out));
}

Status Reader::ReadU32Checked(Reader* reader, int32_t* out) {
  return ReadValueChecked(reader, out, sizeof(*out));
}

Status Reader::ReadU32Checked(Reader* reader, float* out) {
  return ReadValueChecked(reader, out, sizeof(*out));
}

Status Reader::ReadU64Checked(Reader* reader, uint64_t* out) {
  return ReadValueChecked(reader, out, sizeof(*out));
}

namespace reader_internal {

Status ReadRunChecked(Reader* reader, void* dst, uint64_t count,
                      uint64_t element_size) {
  Status status = kReadError;
  if (element_size == 0 || count <= SIZE_MAX / element_size) {
    status = reader->Read(dst, static_cast<size_t>(count * element_size));
  }
  if (status != kNoError) LOG(ERROR) << ErrorCodeToString(status);
  return status;
}

}  // namespace reader_internal

bool LocateMappedElements(const uint8_t* base, const uint8_t* end,
                          uint64_t offset, uint64_t count,
                          uint64_t element_size, const uint8_t** address) {
  CHECK_GT(element_size, uint64_t{0});
  // Addresses are compared as integers: no pointer outside the region is
  // ever formed.
  const uintptr_t first = reinterpret_cast<uintptr_t>(base);
  const uintptr_t last = reinterpret_cast<uintptr_t>(end);
  const bool region_valid = base != nullptr && first <= last;
  const uint64_t extent = region_valid ? uint64_t{last - first} : 0;
  const bool offset_inside = region_valid && offset <= extent;
  *address = offset_inside ? base + offset : nullptr;
  if (count == 0) return true;
  return offset_inside && count <= (extent - offset) / element_size;
}

Status ReadMappedArrayDescriptor(Reader* reader, const uint8_t* base,
                                 const uint8_t* end, uint64_t element_size,
                                 uint64_t* count, const uint8_t** address) {
  uint32_t count_field = 0;
  uint32_t offset_field = 0;
  Status status = Reader::ReadU32Checked(reader, &count_field);
  status |= Reader::ReadU32Checked(reader, &offset_field);
  *count = 0;
  *address = nullptr;
  if (status != kNoError) return kReadError;
  if (!LocateMappedElements(base, end, offset_field, count_field, element_size,
                            address)) {
    *address = nullptr;
    return RefuseDescriptor();
  }
  *count = count_field;
  return kNoError;
}

Status ReadMappedMatrixView(Reader* reader, const uint8_t* base,
                            const uint8_t* end, Matrix<float>* out) {
  int32_t col_first = 0;
  int32_t row_first = 0;
  int32_t col_last = 0;
  int32_t row_last = 0;
  uint32_t offset = 0;
  Status status = Reader::ReadU32Checked(reader, &col_first);
  status |= Reader::ReadU32Checked(reader, &row_first);
  status |= Reader::ReadU32Checked(reader, &col_last);
  status |= Reader::ReadU32Checked(reader, &row_last);
  status |= Reader::ReadU32Checked(reader, &offset);
  *out = Matrix<float>();
  if (status != kNoError) return kReadError;

  // The sides are taken in 64 bits: a 32-bit difference of two file values
  // can overflow. A side must fit the matrix's 32-bit numbering, and a last
  // row or column below INT32_MAX keeps every loop "r <= row_last" finite.
  const int64_t width = int64_t{col_last} - col_first + 1;
  const int64_t height = int64_t{row_last} - row_first + 1;
  constexpr int64_t kMaxSide = INT32_MAX;
  if (width < 0 || height < 0 || width > kMaxSide || height > kMaxSide ||
      col_last == INT32_MAX || row_last == INT32_MAX) {
    return RefuseDescriptor();
  }
  const uint8_t* address = nullptr;
  if (!LocateMappedElements(base, end, offset,
                            static_cast<uint64_t>(width * height),
                            sizeof(float), &address)) {
    return RefuseDescriptor();
  }
  *out = Matrix<float>::UnownedView(
      reinterpret_cast<float*>(const_cast<uint8_t*>(address)), col_first,
      row_first, col_last, row_last);
  return kNoError;
}

}  // namespace velmorra
