#include "core/general/io/stdio_file_writer.h"

#include <unistd.h>

namespace velmorra {

StdioFileWriter::~StdioFileWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

Status StdioFileWriter::Open(const std::string& path) {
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
  ok = ::fsync(fileno(file)) == 0 && ok;
  ok = std::fclose(file) == 0 && ok;
  return ok ? kNoError : kWriteError;
}

}  // namespace velmorra
