// A byte source, and the checked field reads that the engine's file readers
// are built from.
//
// Read either stores all n bytes and returns 0, or returns the
// implementation's failure code. There is no seek: callers read fields in
// file order and learn of a short input only through a failed Read.
//
// The checked reads move one value or one run of values through Read; a
// failure writes one error line (priority 6) from this unit whose text is
// the status text ("read error"), and the status is handed back so that a
// caller can or together the statuses of many fields. Values travel in the
// machine's byte order (little-endian on every target) with no padding.
//
// The mapped views read a small descriptor and point an array or a matrix
// into memory owned elsewhere (a model file's mapping): nothing is copied and
// the view has no holder, so it is valid only while that memory lives. Each
// descriptor is checked against the region [base, end) it points into; one
// that reaches outside makes no view and gives 4 "read error" with its line.
// A model reader passes base = MappedAddressAt(data offset) and
// end = mapped_end() of the reader it reads the descriptors from.
// Views place no condition on alignment: code that reads their elements one
// by one loads them through LoadUnaligned (core/general/io/unaligned_load.h).
//
// A reader is not locked: one thread at a time.
#ifndef CORE_GENERAL_IO_READER_H_
#define CORE_GENERAL_IO_READER_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/general/status.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

class Reader {
 public:
  virtual ~Reader() = default;

  virtual Status Read(void* dst, size_t n) = 0;

  // The bytes left to read, where the reader knows them (a mapping's
  // extent, a file's size); false where it cannot tell. Readers of counted
  // records check counts against it before they take memory.
  virtual bool Remaining(uint64_t* bytes) const {
    (void)bytes;
    return false;
  }

  // A reader over memory that stays addressable while it lives (a mapped
  // file) tells where that memory lies, so that the arrays behind a file's
  // fields can be used in place: its first byte and its length. Other
  // readers have none (null and 0), and every view into them is refused.
  virtual const uint8_t* mapped_data() const { return nullptr; }
  virtual uint64_t mapped_size() const { return 0; }

  // mapped_data() + offset, the end included; null when the offset lies
  // beyond the end or nothing is mapped. Model readers take their data base
  // from here, so that an offset read from a corrupt file never forms a
  // pointer outside the memory.
  const uint8_t* MappedAddressAt(uint64_t offset) const {
    const uint8_t* data = mapped_data();
    return data != nullptr && offset <= mapped_size() ? data + offset
                                                      : nullptr;
  }
  // The end of the memory: the `end` of the view readers below.
  const uint8_t* mapped_end() const { return mapped_data() + mapped_size(); }

  // One value: a Read of its size into `out`. 0, or the Read's status after
  // the error line. On failure `out` holds whatever the Read left there.
  static Status ReadU8Checked(Reader* reader, uint8_t* out);
  static Status ReadU32Checked(Reader* reader, uint32_t* out);
  static Status ReadU32Checked(Reader* reader, int32_t* out);
  static Status ReadU32Checked(Reader* reader, float* out);
  static Status ReadU64Checked(Reader* reader, uint64_t* out);
};

namespace reader_internal {
// One Read of count * element_size bytes, logged on failure as a run of
// values; 4 without reading when that product does not fit in size_t.
Status ReadRunChecked(Reader* reader, void* dst, uint64_t count,
                      uint64_t element_size);
}  // namespace reader_internal

// `n` elements as one Read of n * sizeof(T) bytes into `data`, which must
// hold them. A byte count that does not fit in size_t fails with 4 without
// reading.
template <typename T>
Status ReadArrayChecked(Reader* reader, T* data, uint64_t n) {
  static_assert(std::is_trivially_copyable_v<T>, "elements are raw bytes");
  return reader_internal::ReadRunChecked(reader, data, n, sizeof(T));
}

// Where `count` elements of `element_size` bytes lie when they start
// `offset` bytes after `base`: true, with *address = base + offset, when all
// of them lie inside [base, end); false when any byte would lie outside (or
// base is null or beyond end). Zero elements always fit; their address is
// base + offset when that lies inside the region and null when it does not.
// The arithmetic is overflow-safe for every input. `element_size` > 0.
bool LocateMappedElements(const uint8_t* base, const uint8_t* end,
                          uint64_t offset, uint64_t count,
                          uint64_t element_size, const uint8_t** address);

// Reads an array reference (u32 element count, u32 byte offset from
// `base`) and locates its elements in [base, end). 0 and the count and
// address; 4 when either read failed (each failure logged) or the elements
// do not fit (one error line).
Status ReadMappedArrayDescriptor(Reader* reader, const uint8_t* base,
                                 const uint8_t* end, uint64_t element_size,
                                 uint64_t* count, const uint8_t** address);

// Reads an array reference and makes `out` a view without holder of that
// many T at base + offset. 0; 4, with `out` left empty, when the descriptor
// could not be read or reaches outside [base, end). The elements are
// read-only memory when the region is a mapping.
template <typename T>
Status ReadMappedArrayView(Reader* reader, const uint8_t* base,
                           const uint8_t* end, SharedArray<T>* out) {
  static_assert(std::is_trivially_copyable_v<T>, "elements are raw bytes");
  uint64_t count = 0;
  const uint8_t* address = nullptr;
  const Status status = ReadMappedArrayDescriptor(reader, base, end, sizeof(T),
                                                  &count, &address);
  if (status != kNoError) {
    *out = SharedArray<T>();
    return status;
  }
  *out = SharedArray<T>(reinterpret_cast<T*>(const_cast<uint8_t*>(address)),
                        count, SharedPtr<void>());
  return kNoError;
}

// Reads a matrix reference (i32 first column c0, first row r0, last column
// c1, last row r1, u32 byte offset, in this order) and makes `out` a view
// without holder of rows r0..r1 and columns c0..c1 over row-major floats at
// base + offset, row stride c1 - c0 + 1, absolute numbering kept. The ranges
// must satisfy last >= first - 1 with at most 2^31 - 1 rows and columns and
// last below 2^31 - 1, and the (c1 - c0 + 1) * (r1 - r0 + 1) floats must lie
// inside [base, end).
// 0; 4, with `out` left a default matrix, when a field could not be read
// (each failure logged) or the descriptor breaks these rules (one error
// line). The view's capacity is 0, so Matrix::Resize never grows into the
// mapping.
Status ReadMappedMatrixView(Reader* reader, const uint8_t* base,
                            const uint8_t* end, Matrix<float>* out);

}  // namespace velmorra

#endif  // CORE_GENERAL_IO_READER_H_
