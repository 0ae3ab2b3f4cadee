#include "core/general/io/mapped_memory_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/general/logging.h"

namespace velmorra {

MappedMemoryReader::~MappedMemoryReader() { Unmap(); }

void MappedMemoryReader::Unmap() {
  if (data_ != nullptr) {
    ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
  }
  data_ = nullptr;
  size_ = 0;
  position_ = 0;
}

Status MappedMemoryReader::Open(const std::string& path) {
  Unmap();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kFileNotFound;
  struct stat status;
  if (::fstat(fd, &status) != 0 || status.st_size < 0 ||
      static_cast<uint64_t>(status.st_size) > SIZE_MAX) {
    ::close(fd);
    return kIoError;
  }
  const size_t size = static_cast<size_t>(status.st_size);
  // A zero length is refused by mmap itself, so an empty file fails here.
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  // The mapping keeps the file open on its own.
  ::close(fd);
  if (mapping == MAP_FAILED) {
    LOG(ERROR) << "Memory mapping failed";
    return kIoError;
  }
  data_ = static_cast<const uint8_t*>(mapping);
  size_ = size;
  position_ = 0;
  return kNoError;
}

Status MappedMemoryReader::Read(void* dst, size_t n) {
  // position_ never exceeds size_, so the subtraction cannot wrap.
  if (n > size_ - position_) return kReadError;
  if (n == 0) return kNoError;
  std::memcpy(dst, data_ + position_, n);
  position_ += n;
  return kNoError;
}

bool MappedMemoryReader::Remaining(uint64_t* bytes) const {
  if (data_ == nullptr) return false;
  *bytes = size_ - position_;
  return true;
}

}  // namespace velmorra
