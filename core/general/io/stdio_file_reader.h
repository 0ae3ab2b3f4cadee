// A Reader over a stdio stream opened for binary reading. The stream
// belongs to the reader and is closed by its destructor.
#ifndef CORE_GENERAL_IO_STDIO_FILE_READER_H_
#define CORE_GENERAL_IO_STDIO_FILE_READER_H_

#include <cstdio>
#include <string>

#include "core/general/io/reader.h"

namespace velmorra {

class StdioFileReader : public Reader {
 public:
  StdioFileReader() = default;
  ~StdioFileReader() override;
  StdioFileReader(const StdioFileReader&) = delete;
  StdioFileReader& operator=(const StdioFileReader&) = delete;

  // 0, or 1 "file not found" when fopen(path, "rb") fails, whatever the
  // reason. A stream held from an earlier Open is closed first.
  Status Open(const std::string& path);

  // 0 when all n bytes came; 4 "read error" when no stream is open or fewer
  // bytes came (the stream is then wherever fread left it).
  Status Read(void* dst, size_t n) override;

  // The file's size at Open less the bytes consumed since.
  bool Remaining(uint64_t* bytes) const override;

 private:
  FILE* file_ = nullptr;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  bool size_known_ = false;
};

}  // namespace velmorra

#endif  // CORE_GENERAL_IO_STDIO_FILE_READER_H_
