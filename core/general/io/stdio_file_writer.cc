#include "core/general/io/stdio_file_writer.h"

#include <unistd.h>

#include <cerrno>

namespace velmorra {

StdioFileWriter::~StdioFileWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

Status StdioFileWriter::Open(const std::string& path) {
  if (file_ != nullptr) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "wb");
  return file_ != nullptr ? kNoError : kWriteError;
}

Status StdioFileWriter::Write(const void* src, size_t n) {
  if (file_ == nullptr) return kWriteError;
  return std::fwrite(src, 1, n, file_) == n ? kNoError : kWriteError;
}

Status StdioFileWriter::Close() {
  if (file_ == nullptr) return kWriteError;
  FILE* file = file_;
  file_ = nullptr;
  bool ok = std::fflush(file) == 0;
  // A memory stream has no descriptor, and a pipe or a terminal has nothing
  // to sync and says so with EINVAL; neither is a failure of the output.
  const int fd = fileno(file);
  ok = (fd < 0 || ::fsync(fd) == 0 || errno == EINVAL) && ok;
  ok = std::fclose(file) == 0 && ok;
  return ok ? kNoError : kWriteError;
}

}  // namespace velmorra
