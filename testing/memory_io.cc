/*
 * Copies bytes out of and into strings while counting calls; a refused request leaves the position
 * and the contents as they were.
 */
#include "testing/memory_io.h"

#include <cstring>

namespace velmorra {
namespace testing {

Status MemoryReader::Read(void* dst, size_t n) {
  ++reads_;
  if (fail_with_ != kNoError) return fail_with_;
  // Comparing with the bytes that remain cannot wrap, as position_ + n could for a huge n.
  if (n > bytes_.size() - position_) return kReadError;
  if (n != 0) std::memcpy(dst, bytes_.data() + position_, n);
  position_ += n;
  return kNoError;
}

bool MemoryReader::Remaining(uint64_t* bytes) const {
  *bytes = bytes_.size() - position_;
  return true;
}

Status MemoryWriter::Write(const void* src, size_t n) {
  ++writes_;
  if (n > capacity_ - bytes_.size()) return fail_with_;
  bytes_.append(static_cast<const char*>(src), n);
  return kNoError;
}

}  // namespace testing
}  // namespace velmorra
