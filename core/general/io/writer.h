// A byte sink. Write either takes all n bytes and returns 0, or returns the
// implementation's failure code (5 "write error" for files).
#ifndef CORE_GENERAL_IO_WRITER_H_
#define CORE_GENERAL_IO_WRITER_H_

#include <cstddef>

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
};

}  // namespace velmorra

#endif  // CORE_GENERAL_IO_WRITER_H_
