// A Writer over a stdio stream opened for binary writing. The stream
// belongs to the writer; the destructor closes it without looking at the
// result, so writers of files that matter call Close() and check it.
#ifndef CORE_GENERAL_IO_STDIO_FILE_WRITER_H_
#define CORE_GENERAL_IO_STDIO_FILE_WRITER_H_

#include <cstdio>
#include <string>

#include "core/general/io/writer.h"

namespace velmorra {

class StdioFileWriter : public Writer {
 public:
  StdioFileWriter() = default;
  // Takes over a stream that is already open for writing (null: unopened).
  explicit StdioFileWriter(FILE* file) : file_(file) {}
  ~StdioFileWriter() override;
  StdioFileWriter(const StdioFileWriter&) = delete;
  StdioFileWriter& operator=(const StdioFileWriter&) = delete;

  // 0, or 5 "write error" when fopen(path, "wb") fails. An existing file is
  // truncated, a missing one created. A stream held from an earlier Open
  // is closed first, without a check.
  Status Open(const std::string& path);

  // 0 when all n bytes went; 5 when no stream is open or fewer went.
  Status Write(const void* src, size_t n) override;

  // fflush, fsync and fclose, each checked: 0, or 5 when any fails or no
  // stream is open. The stream is closed either way. A stream that cannot
  // be synced at all (a pipe, a memory stream) counts as synced.
  Status Close() override;

 private:
  FILE* file_ = nullptr;
};

}  // namespace velmorra

#endif  // CORE_GENERAL_IO_STDIO_FILE_WRITER_H_
