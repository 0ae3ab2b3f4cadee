// A byte sink, and the checked field writes that the engine's file writers
// are built from.
//
// Write either takes all n bytes and returns 0, or returns the
// implementation's failure code (5 "write error" for files). The checked
// writes move one value or one run of values through Write; a failure
// writes one error line (priority 6) from this unit whose text is the
// status text, and the status is handed back so that a caller can or
// together the statuses of many fields. Values travel in the machine's byte
// order (little-endian on every target) with no padding.
//
// A writer is not locked: one thread at a time.
#ifndef CORE_GENERAL_IO_WRITER_H_
#define CORE_GENERAL_IO_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/general/status.h"

namespace velmorra {

class Writer {
 public:
  virtual ~Writer() = default;

  virtual Status Write(const void* src, size_t n) = 0;

  // Completes the output: everything written reaches its destination
  // (for a file: flushed, synced to the device and closed, each step
  // checked). 0, or 5 when any step fails. Nothing may be written after.
  virtual Status Close() { return kNoError; }

  // One value: a Write of its bytes. 0, or the Write's status after the
  // error line.
  static Status WriteU8Checked(Writer* writer, uint8_t value);
  static Status WriteU32Checked(Writer* writer, uint32_t value);
  static Status WriteU32Checked(Writer* writer, int32_t value);
  static Status WriteU32Checked(Writer* writer, float value);
  static Status WriteU64Checked(Writer* writer, uint64_t value);
};

namespace writer_internal {
// One Write of count * element_size bytes, logged on failure as a run of
// values; 5 without writing when that product does not fit in size_t.
Status WriteRunChecked(Writer* writer, const void* src, uint64_t count,
                       uint64_t element_size);
}  // namespace writer_internal

// `n` elements at `data` as one Write of n * sizeof(T) bytes.
template <typename T>
Status WriteArrayChecked(Writer* writer, const T* data, uint64_t n) {
  static_assert(std::is_trivially_copyable_v<T>, "elements are raw bytes");
  return writer_internal::WriteRunChecked(writer, data, n, sizeof(T));
}

}  // namespace velmorra

#endif  // CORE_GENERAL_IO_WRITER_H_
