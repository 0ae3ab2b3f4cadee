// A Reader over bytes owned elsewhere and a Writer into a string, both
// header-only for the programs that do not link the test library (fuzz
// targets, benchmarks); tests may use them too.
//
// SpanReader reads from bytes that must outlive it; a read past the end
// copies nothing and returns 4 "read error". It tells the bytes that remain
// unless made with tells_remaining = false, which stands for a stream (a
// pipe) whose length nobody knows.
#ifndef TESTING_SPAN_IO_H_
#define TESTING_SPAN_IO_H_

#include <cstdint>
#include <cstring>
#include <string>

#include "core/general/io/reader.h"
#include "core/general/io/writer.h"
#include "core/general/status.h"

namespace velmorra {
namespace testing {

class SpanReader : public Reader {
 public:
  SpanReader(const void* data, size_t size, bool tells_remaining = true)
      : data_(static_cast<const uint8_t*>(data)),
        size_(size),
        tells_remaining_(tells_remaining) {}
  explicit SpanReader(const std::string& bytes, bool tells_remaining = true)
      : SpanReader(bytes.data(), bytes.size(), tells_remaining) {}

  Status Read(void* dst, size_t n) override {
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

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  bool tells_remaining_;
};

// Appends everything to a string; never fails.
class StringWriter : public Writer {
 public:
  Status Write(const void* src, size_t n) override {
    bytes_.append(static_cast<const char*>(src), n);
    return kNoError;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_SPAN_IO_H_
