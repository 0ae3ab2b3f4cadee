/*
 * Reads through a stdio stream while counting the bytes consumed, so that Remaining can subtract
 * that count from the size recorded by Open without touching the stream. Open must succeed before
 * Read can.
 */
#include "core/general/io/stdio_file_reader.h"

#include <sys/stat.h>

namespace velmorra {

StdioFileReader::~StdioFileReader() {
  if (file_ != nullptr) std::fclose(file_);
}

Status StdioFileReader::Open(const std::string& path) {
  if (file_ != nullptr) std::fclose(file_);
  size_ = 0;
  position_ = 0;
  size_known_ = false;
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) return kFileNotFound;
  struct stat status;
  // Only a regular file has a length to rely on; for a pipe or a device Remaining returns false.
  if (::fstat(fileno(file_), &status) == 0 && S_ISREG(status.st_mode)) {
    size_ = static_cast<uint64_t>(status.st_size);
    size_known_ = true;
  }
  return kNoError;
}

Status StdioFileReader::Read(void* dst, size_t n) {
  if (file_ == nullptr) return kReadError;
  const size_t got = std::fread(dst, 1, n, file_);
  // Counted even when the read falls short, because those bytes have left the stream.
  position_ += got;
  return got == n ? kNoError : kReadError;
}

bool StdioFileReader::Remaining(uint64_t* bytes) const {
  if (file_ == nullptr || !size_known_) return false;
  *bytes = position_ <= size_ ? size_ - position_ : 0;
  return true;
}

}  // namespace velmorra
