// In-memory stand-ins for the byte source and sink, for tests, fuzz targets
// and benchmarks of code that reads and writes fields. Header-only, so that
// programs which do not link the test library can use them too.
//
// SpanReader serves bytes owned elsewhere (they must outlive it): a Read
// that asks for more than remain copies nothing and returns 4, like the
// reader of a mapped file, and its bytes are the memory that views made
// through it point into. It tells the bytes that remain unless made with
// tells_remaining = false, which stands for a stream (a pipe) whose length
// nobody knows; `fail_with` makes every Read fail with that status instead.
// MemoryReader is the same over its own copy of the bytes.
// MemoryWriter collects what is written; after `capacity` bytes it takes
// nothing more and every Write that does not fit returns `fail_with`.
#ifndef TESTING_MEMORY_IO_H_
#define TESTING_MEMORY_IO_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "core/general/io/reader.h"
#include "core/general/io/writer.h"
#include "core/general/status.h"

namespace velmorra {
namespace testing {

class SpanReader : public Reader {
 public:
  SpanReader(const void* data, size_t size, bool tells_remaining = true,
             Status fail_with = kNoError)
      : data_(static_cast<const uint8_t*>(data)),
        size_(size),
        tells_remaining_(tells_remaining),
        fail_with_(fail_with) {}
  explicit SpanReader(const std::string& bytes, bool tells_remaining = true)
      : SpanReader(bytes.data(), bytes.size(), tells_remaining) {}

  Status Read(void* dst, size_t n) override {
    ++reads_;
    if (fail_with_ != kNoError) return fail_with_;
    if (n > size_ - position_) return kReadError;
    if (n != 0) std::memcpy(dst, data_ + position_, n);
    position_ += n;
    return kNoError;
  }

  bool Remaining(uint64_t* bytes) const override {
    if (!tells_remaining_) return false;
    *bytes = size_ - position_;
    return true;
  }

  const uint8_t* mapped_data() const override { return data_; }
  uint64_t mapped_size() const override { return size_; }

  uint64_t position() const { return position_; }
  int reads() const { return reads_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  bool tells_remaining_;
  Status fail_with_;
  int reads_ = 0;
};

namespace memory_io_internal {
// Holds the bytes so that they exist before the SpanReader base views them.
struct OwnedBytes {
  std::string bytes;
};
}  // namespace memory_io_internal

class MemoryReader : private memory_io_internal::OwnedBytes,
                     public SpanReader {
 public:
  explicit MemoryReader(std::string bytes, Status fail_with = kNoError)
      : OwnedBytes{std::move(bytes)},
        SpanReader(OwnedBytes::bytes.data(), OwnedBytes::bytes.size(),
                   /*tells_remaining=*/true, fail_with) {}
  MemoryReader(const MemoryReader&) = delete;
  MemoryReader& operator=(const MemoryReader&) = delete;
};

class MemoryWriter : public Writer {
 public:
  explicit MemoryWriter(uint64_t capacity = UINT64_MAX,
                        Status fail_with = kWriteError)
      : capacity_(capacity), fail_with_(fail_with) {}

  Status Write(const void* src, size_t n) override {
    ++writes_;
    if (n > capacity_ - bytes_.size()) return fail_with_;
    bytes_.append(static_cast<const char*>(src), n);
    return kNoError;
  }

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
