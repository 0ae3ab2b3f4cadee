// In-memory stand-ins for the byte source and sink, for tests of code that
// reads and writes fields.
//
// MemoryReader serves the bytes it was given: a Read that asks for more
// than remain copies nothing and returns 4, like the reader of a mapped
// file, and its bytes are the memory that views made through it point
// into; `fail_with` makes every Read fail with that status instead.
// MemoryWriter collects what is written; after `capacity` bytes it takes
// nothing more and every Write that does not fit returns 5.
#ifndef TESTING_MEMORY_IO_H_
#define TESTING_MEMORY_IO_H_

#include <cstdint>
#include <string>

#include "core/general/io/reader.h"
#include "core/general/io/writer.h"

namespace velmorra {
namespace testing {

class MemoryReader : public Reader {
 public:
  explicit MemoryReader(std::string bytes, Status fail_with = kNoError)
      : bytes_(std::move(bytes)), fail_with_(fail_with) {}

  Status Read(void* dst, size_t n) override;
  bool Remaining(uint64_t* bytes) const override;
  const uint8_t* mapped_data() const override {
    return reinterpret_cast<const uint8_t*>(bytes_.data());
  }
  uint64_t mapped_size() const override { return bytes_.size(); }

  uint64_t position() const { return position_; }
  int reads() const { return reads_; }

 private:
  std::string bytes_;
  Status fail_with_;
  uint64_t position_ = 0;
  int reads_ = 0;
};

class MemoryWriter : public Writer {
 public:
  explicit MemoryWriter(uint64_t capacity = UINT64_MAX,
                        Status fail_with = kWriteError)
      : capacity_(capacity), fail_with_(fail_with) {}

  Status Write(const void* src, size_t n) override;

  const std::string& bytes() const { return bytes_; }
  int writes() const { return writes_; }

 private:
  std::string bytes_;
  uint64_t capacity_;
  Status fail_with_;
  int writes_ = 0;
};

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_MEMORY_IO_H_
