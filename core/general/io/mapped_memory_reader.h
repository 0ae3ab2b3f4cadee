// A Reader over a whole file mapped read-only into memory: the reader of
// model files. Header fields are copied out through Read; the arrays and
// matrices behind them are used where they lie in the mapping (see the
// mapped views of core/general/io/reader.h), addressed from data() through
// MappedAddressAt and bounded by mapped_end().
//
// The mapping belongs to the reader: it exists from a successful Open until
// the reader is destroyed, and everything that points into it is valid only
// that long (model objects keep the reader alive beside their views). The
// file descriptor is closed before Open returns. One thread at a time.
#ifndef CORE_GENERAL_IO_MAPPED_MEMORY_READER_H_
#define CORE_GENERAL_IO_MAPPED_MEMORY_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/general/io/reader.h"

namespace velmorra {

class MappedMemoryReader : public Reader {
 public:
  MappedMemoryReader() = default;
  ~MappedMemoryReader() override;
  MappedMemoryReader(const MappedMemoryReader&) = delete;
  MappedMemoryReader& operator=(const MappedMemoryReader&) = delete;

  // Maps the whole file at `path` and sets the position to 0. 0; 1 "file
  // not found" when the file cannot be opened; 3 "io error" when its size
  // cannot be read or it cannot be mapped (an empty file cannot), the latter
  // after the error line "Memory mapping failed". A mapping held from an
  // earlier Open is released first.
  Status Open(const std::string& path);

  // Copies the next n bytes to `dst` and advances. 0; 4 "read error", with
  // nothing copied and the position unchanged, when fewer than n remain.
  Status Read(void* dst, size_t n) override;

  // The bytes between the position and the end of the mapping; false while
  // nothing is mapped.
  bool Remaining(uint64_t* bytes) const override;

  // The start of the mapping (null while nothing is mapped), its length,
  // and the offset of the next byte Read delivers.
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  uint64_t position() const { return position_; }

  // The mapping is the memory the views of a model file point into.
  const uint8_t* mapped_data() const override { return data_; }
  uint64_t mapped_size() const override { return size_; }

 private:
  void Unmap();

  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

}  // namespace velmorra

#endif  // CORE_GENERAL_IO_MAPPED_MEMORY_READER_H_
