// A byte source. Read either stores all n bytes and returns 0, or returns
// the implementation's failure code. There is no seek: callers read fields
// in file order and learn of a short input only through a failed Read.
#ifndef CORE_GENERAL_IO_READER_H_
#define CORE_GENERAL_IO_READER_H_

#include <cstddef>
#include <cstdint>

#include "core/general/status.h"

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
};

}  // namespace velmorra

#endif  // CORE_GENERAL_IO_READER_H_
